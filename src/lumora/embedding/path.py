"""The embedding tool's path below its selection of cells, each stage once and in order.

The tool selects the cells (its rows) and hands them down: here they are sampled when they are many on a
dataset not in memory (:mod:`.sample`), embedded (:mod:`.pipeline`), and made into the dataset the draw
stage reads (:mod:`.draw`).  The whole dataset is embedded in place, reusing what it stores.
"""

from __future__ import annotations

from lumora._chunks import settings

from .draw import drawn_whole_dataset
from .pipeline import embed_whole
from .sample import SAMPLE_KEY, embed_subset_rows

__all__ = ["embedded_for_drawing"]

# What the tool reports of a sample it embedded through.
_SAMPLE_FIELDS = ("n_cells", "n_embedded", "n_placed", "random_state")


def embedded_for_drawing(
    adata_t,
    rows,
    targets,
    keys,
    embed_cfg,
    clustering_res,
    *,
    genes,
    gene_idx,
    out_of_core,
    auto_tune_subset,
    cache,
    force,
):
    """The dataset to draw, the (components, neighbours) used, and what was sampled (None: no sample).

    ``rows`` None embeds the whole dataset (with ``cache`` and ``force`` as ``embed_whole`` takes them);
    otherwise the cells at ``rows``, those ``targets`` selects.  ``genes`` are the drawn genes, at
    positions ``gene_idx``; ``out_of_core``: the dataset's matrix is not in memory.  Raises
    :class:`lumora._chunks.SubsetTooLarge` where the cells would take more memory than allowed.
    """
    if rows is not None:
        drawn, n_pcs, n_neighbors, through_sample = embed_subset_rows(
            adata_t,
            rows,
            targets,
            keys,
            embed_cfg,
            clustering_res,
            auto_tune_subset=auto_tune_subset,
            gene_idx=gene_idx,
            out_of_core=out_of_core,
        )
        if not through_sample:
            return drawn, n_pcs, n_neighbors, None
        info = drawn.uns[SAMPLE_KEY]
        sampled = {name: info[name] for name in _SAMPLE_FIELDS}
        sampled["max_subset_cells"] = settings.max_subset_cells
        return drawn, n_pcs, n_neighbors, sampled
    n_pcs, n_neighbors = int(embed_cfg.n_pcs), int(embed_cfg.n_neighbors)
    coords = embed_whole(adata_t, keys, embed_cfg, clustering_res, cache=cache, force=force)
    return drawn_whole_dataset(adata_t, keys, coords, genes, gene_idx), n_pcs, n_neighbors, None
