"""The embedding of a subset through a seeded sample of its cells, as a function users call.

The work is the embedding path's (:func:`lumora.embedding.path.embedded_subset`); this is its entry at the
tools' level: the dataset's annotations read once, the subset's cells found, the pipeline's record read.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal

from lumora._chunks import settings
from lumora._draws import RANDOM_STATE
from lumora._names import gene_positions
from lumora.embedding.cells import subset_what
from lumora.embedding.path import embedded_subset
from lumora.embedding.pipeline import MIN_SUBSET_CELLS, pipeline_names

from .door import annotations_in_memory
from .records import UMAPEmbedConfig
from .select_subsets import umap_subset_rows

if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any

    import numpy as np
    from anndata import AnnData

__all__ = ["embed_subset_sample"]


@annotations_in_memory
def embed_subset_sample(
    adata_t: AnnData,
    targets: Mapping[str, Any],
    *,
    n_cells: int | None = None,
    random_state: int | np.random.Generator = RANDOM_STATE,
    embed_cfg: UMAPEmbedConfig | None = None,
    auto_tune_subset: Literal["off", "safe", "aggressive"] = "off",
    genes: Sequence[str] = (),
) -> AnnData:
    """Embed the cells ``targets`` selects through a seeded sample of them; place the others by their neighbours.

    This is what ``plot_umap`` does with ``targets`` on a dataset not in
    memory when the subset holds more than ``lumora.settings.max_subset_cells``
    cells; the same call gives the same coordinates again.  Each cell left
    out of the sample is put at the mean position of its ``n_neighbors``
    nearest sample cells in the sample's PCA space and takes their majority
    cluster.

    Parameters
    ----------
    adata_t
        The dataset, in memory or not (backed, ``lumora.read``, dask arrays,
        ``anndata.experimental.read_lazy``).
    targets
        ``{"obs_col": column, "value": value}``: the cells whose column equals the value.
    n_cells
        How many of them are embedded; None: ``lumora.settings.max_subset_cells``.
        A subset of at most this many cells is embedded whole.
    random_state
        Seed of the sample (an int, or a ``numpy.random.Generator``).
    embed_cfg, auto_tune_subset
        The pipeline, as ``plot_umap`` takes them; the tuned counts follow the
        number of embedded cells.
    genes
        Genes whose log-normalised expression the result carries, for colouring.

    Returns
    -------
    anndata.AnnData
        Every cell of the subset in the dataset's order: ``.obs`` with the
        Leiden clusters under the cluster column ("cluster", or "cnv_cluster"
        for the copy-number embedding), the coordinates under ``.obsm["X_umap"]``
        (or ``"X_tsne"``, ``"X_cnv_umap"`` ...), ``genes`` as ``.X``, and
        ``.uns["subset_sample"]`` with ``n_cells``, ``n_embedded``, ``n_placed``,
        ``random_state``, ``n_pcs``, ``n_neighbors`` and ``embedded`` (a boolean per cell:
        embedded, or placed by its neighbours).

    Raises
    ------
    ValueError
        ``targets`` selects no cells, or fewer than an embedding needs.
    SubsetTooLarge
        The sample is smaller than an embedding needs, or takes more than
        ``lumora.settings.max_subset_bytes`` in memory.
    """
    embed_cfg = embed_cfg or UMAPEmbedConfig()
    keys, clustering_res = pipeline_names(embed_cfg)
    rows = umap_subset_rows(adata_t, targets)
    if rows is None or rows.size < MIN_SUBSET_CELLS:
        raise ValueError(
            f"targets {targets} selects {0 if rows is None else rows.size} cells of adata.obs; an "
            f"embedding needs at least {MIN_SUBSET_CELLS} cells"
        )
    limit = settings.max_subset_cells if n_cells is None else int(n_cells)
    gene_idx = gene_positions(adata_t.var_names, list(genes))
    drawn, _, _ = embedded_subset(
        adata_t,
        rows,
        subset_what(rows, targets),
        keys,
        embed_cfg,
        clustering_res,
        auto_tune_subset=auto_tune_subset,
        gene_idx=gene_idx,
        limit=limit,
        random_state=random_state,
        drawn_as_copy=False,
    )
    return drawn
