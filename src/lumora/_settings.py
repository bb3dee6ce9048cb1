"""Memory settings of datasets larger than memory, as ``lumora.settings`` (importing it loads nothing else)."""

__all__ = ["settings"]


class _Settings:
    """Memory settings of the chunked reads; change them on :data:`settings`.

    chunk_bytes
        What one row chunk of a backed matrix may take in memory (its stored
        values and positions).
    max_subset_bytes
        What a subset loaded into memory for a recomputation may take; a larger
        one is refused by name, with the remedy.
    max_subset_cells
        How many cells of a subset of a dataset not in memory are embedded
        anew (``plot_umap`` with ``targets``): PCA, neighbours and UMAP hold
        every cell they embed, so their memory grows with the cells, not with
        the bytes read.  A larger subset is embedded through a seeded sample
        of this many of its cells, and its other cells are placed by their
        nearest sample cells (``lumora.toolhub.embed_subset_sample``).  None
        embeds every cell of a subset.
    """

    def __init__(self):
        self.chunk_bytes = 64 << 20
        self.max_subset_bytes = 4 << 30
        self.max_subset_cells = 50_000


settings = _Settings()
