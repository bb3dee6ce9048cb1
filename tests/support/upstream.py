"""Runs of the real upstream tools (liana, gseapy, infercnvpy) on a prepared dataset, as a user makes them.

Each helper imports its tool when called; a test module calls :func:`require` first, so that it
skips cleanly where a tool cannot be installed or imported. Runs are kept small (100 permutations,
fixed seeds).
"""

from __future__ import annotations

import importlib

import numpy as np
import pandas as pd
import pytest

N_PERMS = 100


def require(*names: str) -> None:
    """Skip the calling test module unless every named tool imports here.

    Any failure counts, not only ``ImportError``: with the newest releases a tool may install and
    then fail on import (liana's mudata raises ``TypeError`` on Python 3.13.0 with anndata 0.14;
    infercnvpy 0.6.1 imports a scanpy module that scanpy 1.13 no longer has).
    """
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as exc:  # noqa: BLE001 - the reason is shown in the skip
            pytest.skip(f"{name} cannot be imported here ({type(exc).__name__}: {exc})", allow_module_level=True)


def log_normalised_copy(adata):
    """A copy with ``.X`` normalised to 10,000 counts per cell and log1p, what the upstream tools expect."""
    import scanpy as sc

    work = adata.copy()
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    return work


def liana_by_condition_and_sample(adata, groupby="celltype_for_cci"):
    """liana's CellPhoneDB-method results: ``{condition: table}`` and the one ``by_sample`` table."""
    import liana as li

    work = log_normalised_copy(adata)
    per_condition = {}
    for cond in work.obs["condition"].cat.categories:
        cells = work[(work.obs["condition"] == cond).to_numpy()].copy()
        li.mt.cellphonedb(
            cells, groupby=groupby, resource_name="consensus", use_raw=False, n_perms=N_PERMS, seed=0, verbose=False
        )
        per_condition[str(cond)] = cells.uns["liana_res"]
    li.mt.cellphonedb.by_sample(
        work,
        sample_key="sample",
        groupby=groupby,
        resource_name="consensus",
        use_raw=False,
        n_perms=N_PERMS,
        seed=0,
        verbose=False,
    )
    return per_condition, work.uns["liana_res"]


def prerank(deg_table: pd.DataFrame, gene_sets: dict):
    """gseapy's prerank of a stored DEG table by its ``score``."""
    import gseapy as gp

    rnk = deg_table["score"].astype(float)
    return gp.prerank(
        rnk=rnk,
        gene_sets=gene_sets,
        permutation_num=N_PERMS,
        min_size=3,
        max_size=1000,
        seed=0,
        threads=1,
        outdir=None,
        verbose=False,
    )


def enrich_up(deg_table: pd.DataFrame, gene_sets: dict, background):
    """gseapy's enrichment of the up genes of a stored DEG table (``None`` when it finds no hit)."""
    import gseapy as gp

    up = deg_table.index[(deg_table["pval_adj"] <= 0.05) & (deg_table["log2_FC"] > 0.25)].tolist()
    if not up:
        return None
    return gp.enrich(gene_list=up, gene_sets=gene_sets, background=list(background), outdir=None, verbose=False).res2d


def chromosome_lengths() -> pd.Series:
    """Length of chr1..chr22, chrX and chrY in GRCh38: the end of each chromosome's last band in the shipped table."""
    from lumora.prepare import load_cytobands

    bands = load_cytobands()
    return bands.groupby("chromosome", sort=False)["end"].max()


def pseudo_genome(var_names, seed: int = 0) -> pd.DataFrame:
    """``chromosome``, ``start``, ``end`` for genes without known positions: dealt to chr1..chr22 by a seeded
    draw weighted by length, spread evenly along each chromosome. A user brings real positions from a GTF."""
    lengths = chromosome_lengths()
    rng = np.random.default_rng(seed)
    chrom = rng.choice(lengths.index.to_numpy(), size=len(var_names), p=(lengths / lengths.sum()).to_numpy())
    start = np.zeros(len(var_names), dtype=np.int64)
    for name in lengths.index:
        rows = np.flatnonzero(chrom == name)
        start[rows] = (np.arange(rows.size) + 0.5) * lengths[name] // max(rows.size, 1)
    return pd.DataFrame({"chromosome": chrom, "start": start, "end": start + 1000}, index=pd.Index(var_names))


def infercnv(adata, *, reference_cat, window_size, step):
    """infercnvpy run on a log-normalised copy of ``adata`` (whose ``.var`` has positions): the copy."""
    import infercnvpy as cnv

    work = log_normalised_copy(adata)
    cnv.tl.infercnv(
        work, reference_key="condition", reference_cat=reference_cat, window_size=window_size, step=step, n_jobs=1
    )
    return work
