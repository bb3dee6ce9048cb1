"""The cells an embedding takes, read into memory once: the whole dataset's, a subset's, or a seeded sample of them.

PCA, the neighbour graph, UMAP and Leiden hold every cell they embed, so
their memory grows with the cells.  For a subset of a dataset not in memory
that holds more cells than ``lumora.settings.max_subset_cells``, a seeded
sample of that many of its cells is embedded (:func:`sampled_rows` draws it)
and each other cell is placed by its nearest sample cells afterwards
(:func:`lumora.embedding.pipeline.embedded`), so memory is bounded by the
sample, not by the subset.  Every embedding's cells are read here, through one
door (:func:`cells_in_memory`): the matrix read, its values checked to be counts
where they are to be log-normalised, and the dataset made on them under one set
of anndata's name checks.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple

import anndata as ad
import numpy as np
import pandas as pd

from lumora._chunks import (
    SubsetTooLarge,
    is_out_of_core,
    obsm_in_memory,
    refuse_values_not_counts,
    rows_in_memory,
    settings,
    subset_on_rows,
    take_rows,
)
from lumora._draws import draw_positions, generator
from lumora._text import anndata_name_checks

from .pipeline import MIN_SUBSET_CELLS

__all__ = ["SAMPLE_KEY", "CellsRead", "WholePlan", "cells_in_memory", "sampled_rows", "subset_what"]

#: The entry of the drawn dataset's ``.uns`` that says what was sampled.
SAMPLE_KEY = "subset_sample"


def subset_what(rows, targets) -> str:
    """How messages name the cells at ``rows``, those ``targets`` selects."""
    return f"The {rows.size:,} cells with {targets['obs_col']} == {targets['value']!r}"


def sampled_rows(rows, what, *, limit, random_state) -> np.ndarray:
    """Which of the cells at ``rows`` are embedded, a boolean per cell: a seeded sample of ``limit`` of them.

    Every cell is embedded when ``limit`` is None or they are no more.  A
    sample too small to embed raises :class:`SubsetTooLarge`, naming ``what``.
    """
    if limit is not None and rows.size > limit and limit < MIN_SUBSET_CELLS:
        raise SubsetTooLarge(
            f"{what} are to be embedded through a sample of {limit} cells (lumora.settings.max_subset_cells), "
            f"and an embedding needs at least {MIN_SUBSET_CELLS}. Raise the limit: "
            "lumora.settings.max_subset_cells = 50_000"
        )
    embedded = np.ones(rows.size, dtype=bool)
    if limit is not None and rows.size > limit:
        embedded[:] = False
        embedded[draw_positions(rows.size, limit, generator(random_state))] = True
    return embedded


class WholePlan(NamedTuple):
    """What the whole dataset's embedding computes, from what the dataset stores."""

    reuse: bool  # its stored embedding is drawn
    need_cluster: bool  # its cells get Leiden clusters
    b_pass: bool  # it stores a graph, which is used
    need_graph: bool
    need_pca: bool

    @property
    def computes(self) -> bool:
        """Whether a working dataset is embedded (otherwise at most the caller's cells are clustered)."""
        return self.need_pca or self.need_graph or not self.reuse


def _has_graph(adata, neighbors_key: str) -> bool:
    """True when ``.uns[neighbors_key]`` names two ``.obsp`` entries that exist."""
    info = adata.uns.get(neighbors_key)
    if not isinstance(info, dict):
        return False
    ck, dk = info.get("connectivities_key"), info.get("distances_key")
    return ck in adata.obsp and dk in adata.obsp


def _whole_plan(adata_t, keys, force: bool) -> WholePlan:
    reuse = keys["embed_key"] in adata_t.obsm and not force
    need_cluster = keys["cluster_key"] not in adata_t.obs.columns
    b_pass = _has_graph(adata_t, keys["neighbors_key"])
    # A reused embedding still needs a graph when its cells are to be clustered.
    need_graph = not b_pass and (not reuse or need_cluster)
    need_pca = keys["pca_key"] not in adata_t.obsm and (not reuse or need_graph)
    return WholePlan(reuse, need_cluster, b_pass, need_graph, need_pca)


def _no_rep(pca_key: str) -> KeyError:
    # A copy-number name space reads a copy-number PCA that only the caller can provide.
    return KeyError(f"{pca_key!r} not in adata.obsm: the copy-number embedding needs a copy-number PCA")


@dataclass
class CellsRead:
    """The cells read for an embedding, handed to it once.

    ``adata``: the whole dataset's working dataset (None when nothing is computed) or the subset's cells; the
    embedding takes it out (leaving None), so that it can let the cells go once what it keeps is taken.
    ``plan``: what the whole dataset's embedding computes (None for a subset).
    """

    adata: ad.AnnData | None
    plan: WholePlan | None = None


def cells_in_memory(adata_t, rows, keys, embed_cfg, *, force=False, what=None, obsm_keys=None, say=None) -> CellsRead:
    """The cells the embedding takes, read into memory: the whole dataset (``rows`` None) or the cells at ``rows``.

    The whole dataset: a working dataset on the caller's cells.  Stored embeddings and the stored graph are
    shared (the pipeline only reads them and adds entries of its own); the expression matrix is shared too,
    unless the PCA will normalise it: then the working dataset owns a copy, read like a subset's when it is
    not in memory.  ``force``: the stored embedding is computed again.

    A subset: the cells at ``rows`` as an independent dataset in memory.  A matrix not in memory is read for
    their rows only, up to ``lumora.settings.max_subset_bytes`` (:class:`SubsetTooLarge` past it, naming
    ``what``), with only the ``.obsm`` entries ``obsm_keys`` (default: all); a dataset in memory is copied whole
    for them, ``.raw`` too.  ``say`` takes a line once they are read.

    Values to be log-normalised that cannot be counts (a negative one) raise ``ValueError``; a copy-number
    embedding without its stored PCA raises ``KeyError``.
    """
    pca_key = keys["pca_key"]
    plan = None
    X = var = obsm = uns = obsp = cells = None
    if rows is None:
        plan = _whole_plan(adata_t, keys, force)
        if not plan.computes:
            return CellsRead(None, plan)
        if plan.need_pca and embed_cfg.cnv and pca_key not in adata_t.obsm:
            raise _no_rep(pca_key)
        uns = _pipeline_uns(adata_t, keys["neighbors_key"], plan.b_pass)
        obsp = _stored_graph(adata_t, keys["neighbors_key"]) if plan.b_pass else {}
        # scanpy reads the representation the graph is built on (and the one a stored graph was built on) as
        # an array in memory: one left on disk is read for it.
        params = adata_t.uns.get(keys["neighbors_key"], {}).get("params", {}) if plan.b_pass else {}
        reads = {pca_key, params.get("use_rep")} if isinstance(params, dict) else {pca_key}
        if plan.need_pca and is_out_of_core(adata_t.X):
            # the PCA normalises its own copy: one left on disk is read for it, as a subset is
            X = take_rows(
                adata_t.X,
                np.arange(adata_t.n_obs),
                limit=settings.max_subset_bytes,
                what=f"The {adata_t.n_obs:,} cells of the whole dataset, embedded without a stored PCA,",
            )
            var = adata_t.var.copy()
        elif plan.need_pca:
            X, var = adata_t.X.copy(), adata_t.var.copy()
        else:
            X, var = adata_t.X, pd.DataFrame(index=adata_t.var_names.copy())
        obsm = {k: obsm_in_memory(v) if k in reads else v for k, v in adata_t.obsm.items()}
    elif is_out_of_core(adata_t.X):
        X, obsm = rows_in_memory(adata_t, rows, limit=settings.max_subset_bytes, what=what, obsm_keys=obsm_keys)
    else:
        cells = adata_t[rows].copy()
        X = cells.X
    # scanpy records "log1p" itself, so cells logged already are not normalised again, nor checked
    if (rows is not None or plan.need_pca) and "log1p" not in adata_t.uns:
        refuse_values_not_counts(X)
    if rows is not None:
        if cells is None:
            cells = subset_on_rows(adata_t, rows, X, obsm)
        if say is not None:
            say(f"sample read, {cells.n_obs:,} cells x {cells.n_vars:,} genes.")
        if embed_cfg.cnv and pca_key not in cells.obsm:
            raise _no_rep(pca_key)
        return CellsRead(cells)
    with anndata_name_checks(adata_t.obs.index):
        cells = ad.AnnData(
            X=X,
            obs=pd.DataFrame(index=adata_t.obs_names.copy()),
            var=var,
            obsm=obsm,
            obsp=obsp,
            uns=uns,
        )
    return CellsRead(cells, plan)


def _pipeline_uns(adata_t, neighbors_key, with_graph):
    uns = {}
    if "log1p" in adata_t.uns:
        uns["log1p"] = dict(adata_t.uns["log1p"])
    if with_graph:
        uns[neighbors_key] = dict(adata_t.uns[neighbors_key])
    return uns


def _stored_graph(adata_t, neighbors_key):
    info = adata_t.uns[neighbors_key]
    return {info[entry]: adata_t.obsp[info[entry]] for entry in ("distances_key", "connectivities_key")}
