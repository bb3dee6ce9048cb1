"""Copy-number entries from infercnvpy's results, with gene positions, bands and the tumour columns."""

from __future__ import annotations

import os
import re
from collections.abc import Sequence
from importlib.resources import files
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
import scipy.sparse as sp

from lumora._names import _as_list, as_written

from ._inputs import note_replaced, obs_labels, unknown_names
from ._require import require_prepared

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["cnv_from_infercnvpy", "load_cytobands"]

_CALLER = "cnv_from_infercnvpy"
_POSITIONS = ("chromosome", "start")


def load_cytobands(path: str | os.PathLike | None = None) -> pd.DataFrame:
    """The cytogenetic band table: ``chromosome``, ``start``, ``end`` (0-based, half-open), ``band``.

    Without ``path``, the human GRCh38 (hg38) bands that ship with lumora (862
    bands of chr1..chr22, chrX and chrY: UCSC's hg38 ``cytoBand.txt``; see
    ``cytobands_hg38.LICENSE.txt`` beside the table). A path names a BED file of
    the same layout (UCSC's ``cytoBand.txt`` of another assembly is one).

    Parameters
    ----------
    path
        A BED file of bands (chromosome, start, end, band), or None for the
        shipped GRCh38 table.

    Returns
    -------
    pandas.DataFrame
        One row per band, in file order.
    """
    source = Path(path) if path is not None else files("lumora").joinpath("data", "cytobands_hg38.bed")
    with source.open() as fh:
        table = pd.read_csv(
            fh,
            sep="\t",
            header=None,
            usecols=[0, 1, 2, 3],
            names=["chromosome", "start", "end", "band"],
            dtype={0: str, 3: str},
        )
    return table


def cnv_from_infercnvpy(
    adata: AnnData,
    cnv_adata: AnnData | None = None,
    *,
    key: str = "cnv",
    window_size: int = 100,
    step: int = 10,
    tumor_origin: str | Sequence[str] | None = None,
    ploidy: str | None = None,
    quantile: float = 0.99,
    bands: str | os.PathLike | None = None,
) -> None:
    """Store infercnvpy's copy-number matrix and the gene and cell annotations the CNV tools read.

    Writes ``.obsm["X_cnv"]``, ``.uns["cnv"]`` (``{"chr_pos": ...}``), ``.var["chr"]``,
    ``.var["spot_no"]`` and ``.var["cytogenetic_band"]``, and the tumour columns
    ``.obs["ploidy_dec"]``, ``.obs["tumor_origin_ind"]``, ``.obs["celltype_for_cci"]``
    with ``.uns["usr_param"]["tumor_id"]``.

    A gene's ``spot_no`` is the column of ``X_cnv`` whose window is centred nearest
    to it: infercnvpy sorts each chromosome's genes by ``start`` and, where a
    chromosome has more genes than ``window_size``, averages windows of
    ``window_size`` genes every ``step`` genes (otherwise the whole chromosome is
    one window). ``spot_no`` is a nullable integer column (pandas ``Int64``):
    genes infercnvpy left out (no position, an excluded chromosome such as chrX
    and chrY, which it leaves out by default) have no spot (``<NA>``) but keep
    their chromosome. A gene's band is the band of ``bands`` holding its
    ``start`` (missing where none does); the positions must be in the assembly of
    ``bands``, GRCh38 (hg38) for the shipped table.

    Tumour columns: ``tumor_origin_ind`` marks the cells whose ``celltype_major`` is
    one of ``tumor_origin``. ``ploidy_dec`` is "Aneuploid" or "Diploid": from the
    user's own ``.obs[ploidy]`` column when given (the two words, or booleans with
    true for aneuploid; a cell outside ``tumor_origin`` called "Aneuploid" there
    keeps its call, and a "WARNING: " line counts such cells), otherwise by this rule: a cell's CNV score is the mean
    absolute value of its ``X_cnv`` row; a tumour-origin cell outside the
    reference conditions (``analysis_parameters["REF_NORMAL_CONDITIONS"]``) is
    "Aneuploid" when its score exceeds the ``quantile`` of the scores of the
    tumour-origin cells of the reference conditions (of all cells outside the
    tumour-origin types when the reference conditions hold fewer than 20 of them);
    every other cell is "Diploid". ``celltype_for_cci`` is the DEG cell type
    (``analysis_parameters["CCI_DEG_BASE"]``), and ``ploidy_dec + " " +
    celltype_major`` for the tumour-origin cells. Without ``tumor_origin`` the
    dataset is not a tumour dataset: every cell is "Diploid" and ``tumor_id`` false.

    Parameters
    ----------
    adata
        The dataset, made ready by :func:`lumora.prepare.dataset`; written in place.
    cnv_adata
        The AnnData ``infercnvpy.tl.infercnv`` ran on, when not ``adata`` itself:
        the same cells (any order), genes matched by name.
    key
        infercnvpy's ``key_added``: the results are read from ``.obsm["X_" + key]``
        and ``.uns[key]``; they are stored as ``X_cnv`` and ``cnv``.
    window_size, step
        The values infercnvpy ran with (its defaults, 100 and 10); checked
        against the number of windows of each chromosome.
    tumor_origin
        ``celltype_major`` label(s) of the lineage tumours arise from, or None.
    ploidy
        An ``.obs`` column of the user's own ploidy calls, used in place of the rule.
    quantile
        The quantile of the reference scores a cell must exceed to be "Aneuploid".
    bands
        Path of a band table in BED layout, for another genome than human GRCh38.

    Returns
    -------
    None
        ``adata`` is changed in place.

    Raises
    ------
    KeyError
        The dataset was not made ready by :func:`lumora.prepare.dataset`, or the
        ``ploidy`` column is missing.
    ValueError
        Missing infercnvpy results or gene positions, windows that do not match
        ``window_size`` and ``step``, cells that differ from ``cnv_adata``'s, an
        unknown ``tumor_origin`` label, a ``ploidy`` column holding other values, or
        ``ploidy`` without ``tumor_origin``.

    Examples
    --------
    >>> import infercnvpy as cnv
    >>> # adata.var has "chromosome", "start", "end" (from a GTF, as infercnvpy expects)
    >>> cnv.tl.infercnv(adata, reference_key="condition", reference_cat="Normal")
    >>> cnv_from_infercnvpy(adata, tumor_origin="Epithelial cell")
    """
    require_prepared(adata, _CALLER)
    params = dict(adata.uns["analysis_parameters"])
    if not isinstance(adata.uns.get("usr_param"), dict):
        raise KeyError(f"{_CALLER}: adata.uns['usr_param'] is missing; call lumora.prepare.dataset(adata, ...) first")
    if not 0 < float(quantile) < 1:
        raise ValueError(f"{_CALLER}: quantile must lie strictly between 0 and 1, got {quantile!r}")
    if int(window_size) < 1 or int(step) < 1:
        raise ValueError(f"{_CALLER}: window_size and step must be positive, got {window_size!r} and {step!r}")
    src = adata if cnv_adata is None else cnv_adata
    X, chr_pos = _results(src, key)
    X = _rows_of(adata, src, X)
    spot, chrom = _gene_spots(src, chr_pos, X.shape[1], int(window_size), int(step))
    genes = adata.var_names
    spot = spot.reindex(genes)
    chrom = chrom.reindex(genes)
    band = _bands(src, load_cytobands(bands)).reindex(genes)

    major = obs_labels(adata, "celltype_major", _CALLER)
    origin_types = as_written(_as_list(tumor_origin), major)
    unknown_names(origin_types, major, "tumor_origin labels", _CALLER, "name labels of adata.obs['celltype_major']")
    if ploidy is not None and not origin_types:
        raise ValueError(f"{_CALLER}: ploidy={ploidy!r} needs tumor_origin, the cell type(s) tumours arise from")
    origin = adata.obs["celltype_major"].astype(str).isin(origin_types).to_numpy()
    if ploidy is not None:
        aneuploid = _user_ploidy(adata, ploidy)
    elif origin_types:
        aneuploid = _ploidy_by_rule(adata, X, origin, params, float(quantile))
    else:
        aneuploid = np.zeros(adata.n_obs, dtype=bool)
    base_col = params["CCI_DEG_BASE"]
    replaced = _stored_cnv_entries(adata)

    # every check has passed: only now is the dataset written
    adata.obsm["X_cnv"] = X
    adata.uns["cnv"] = {"chr_pos": {str(c): int(p) for c, p in chr_pos.items()}}
    adata.var["chr"] = pd.Categorical(chrom.to_numpy(dtype=object), categories=_natural_sorted(chrom.dropna().unique()))
    # nullable: genes infercnvpy left out (chrX and chrY by default) have no spot, and the others stay integers
    adata.var["spot_no"] = spot.astype("Int64")
    adata.var["cytogenetic_band"] = band.to_numpy(dtype=object)
    words = np.where(aneuploid, "Aneuploid", "Diploid")
    adata.obs["ploidy_dec"] = pd.Categorical(words, categories=["Aneuploid", "Diploid"])
    adata.obs["tumor_origin_ind"] = origin
    label = adata.obs[base_col].astype(str).to_numpy(dtype=object)
    major_of = adata.obs["celltype_major"].astype(str).to_numpy(dtype=object)
    label = np.where(origin, words.astype(object) + " " + major_of, label)
    adata.obs["celltype_for_cci"] = pd.Categorical(label)
    adata.uns["usr_param"] = {**adata.uns["usr_param"], "tumor_id": bool(origin_types)}
    note_replaced(_CALLER, replaced)
    if ploidy is not None:
        _warn_aneuploid_outside(aneuploid & ~origin, ploidy, origin_types)


def _stored_cnv_entries(adata) -> list:
    """The copy-number entries a conversion writes that the dataset already holds."""
    held = [f".obsm[{k!r}]" for k in ("X_cnv",) if k in adata.obsm]
    held += [f".uns[{k!r}]" for k in ("cnv",) if k in adata.uns]
    held += [f".var[{k!r}]" for k in ("chr", "spot_no", "cytogenetic_band") if k in adata.var.columns]
    held += [f".obs[{k!r}]" for k in ("ploidy_dec", "tumor_origin_ind") if k in adata.obs.columns]
    return held


def _warn_aneuploid_outside(outside: np.ndarray, column: str, origin_types: list) -> None:
    n = int(outside.sum())
    if n:
        print(
            f"WARNING: {_CALLER}: {n} cell(s) outside tumor_origin ({', '.join(map(repr, origin_types))}) are "
            f"'Aneuploid' in adata.obs[{column!r}]; ploidy_dec keeps those calls, but only tumour-origin cells are "
            "named by their ploidy in celltype_for_cci. Check the calls, or add their cell type to tumor_origin."
        )


def _natural_sorted(names) -> list:
    return sorted(
        (str(n) for n in names), key=lambda s: [int(t) if t.isdigit() else t.lower() for t in re.split(r"(\d+)", s)]
    )


def _results(src, key: str):
    obsm_key = "X_" + key
    if obsm_key not in src.obsm or not isinstance(src.uns.get(key), dict) or "chr_pos" not in src.uns[key]:
        raise ValueError(
            f"{_CALLER}: .obsm[{obsm_key!r}] and .uns[{key!r}]['chr_pos'] are missing; run "
            f"infercnvpy.tl.infercnv(adata, key_added={key!r}) first"
        )
    X = src.obsm[obsm_key]
    X = X.tocsr() if sp.issparse(X) else np.asarray(X)
    chr_pos = dict(sorted(((str(c), int(p)) for c, p in src.uns[key]["chr_pos"].items()), key=lambda kv: kv[1]))
    return X, chr_pos


def _rows_of(adata, src, X):
    """The rows of ``X`` (cells of ``src``) in the order of ``adata``'s cells."""
    if src is adata:
        return X
    if set(src.obs_names) != set(adata.obs_names) or len(src.obs_names) != len(adata.obs_names):
        raise ValueError(
            f"{_CALLER}: cnv_adata must hold the same cells as adata (by obs name); "
            f"{len(set(adata.obs_names) - set(src.obs_names))} of adata's cells are not in it"
        )
    return X[src.obs_names.get_indexer(adata.obs_names)]


def _gene_spots(src, chr_pos: dict, n_spots: int, window: int, step: int):
    """Each gene's spot (NaN where infercnvpy left it out) and chromosome, indexed by gene."""
    lacking = [c for c in _POSITIONS if c not in src.var.columns]
    if lacking:
        raise ValueError(
            f"{_CALLER}: .var lacks {', '.join(lacking)}; the gene positions infercnvpy ran with "
            "(chromosome, start, end) are needed"
        )
    var = src.var
    chrom = var["chromosome"].astype(object).where(var["chromosome"].notna())
    start = pd.to_numeric(var["start"], errors="coerce")
    spot = pd.Series(np.nan, index=var.index, dtype=np.float64)
    bounds = list(chr_pos.values()) + [n_spots]
    for i, (name, first) in enumerate(chr_pos.items()):
        width = bounds[i + 1] - first
        rows = np.flatnonzero((chrom == name).to_numpy() & start.notna().to_numpy())
        rows = rows[np.argsort(start.to_numpy()[rows], kind="stable")]
        n = rows.size
        expected = 1 if n <= window else -(-(n - window + 1) // step)
        if n == 0 or expected != width:
            raise ValueError(
                f"{_CALLER}: {name} has {n} positioned genes and {width} windows in the results, "
                f"which window_size={window} and step={step} do not give; pass the values "
                "infercnvpy ran with and the AnnData it ran on"
            )
        if n <= window:
            local = np.zeros(n)
        else:
            # window k spans genes k*step .. k*step + window - 1, centred at k*step + (window - 1) / 2
            local = np.clip(np.rint((np.arange(n) - (window - 1) / 2) / step), 0, width - 1)
        spot.iloc[rows] = first + local
    return spot, chrom


def _bands(src, table: pd.DataFrame) -> pd.Series:
    """The band ("17q12") holding each gene's start, NaN where no band does."""
    chrom = src.var["chromosome"].astype(object)
    start = pd.to_numeric(src.var["start"], errors="coerce").to_numpy(dtype=np.float64)
    out = np.full(src.n_vars, np.nan, dtype=object)
    for name, part in table.groupby("chromosome", sort=False):
        part = part.sort_values("start")
        rows = np.flatnonzero((chrom == name).to_numpy() & np.isfinite(start))
        k = np.searchsorted(part["start"].to_numpy(), start[rows], side="right") - 1
        inside = (k >= 0) & (start[rows] < part["end"].to_numpy()[np.maximum(k, 0)])
        label = str(name).removeprefix("chr")
        out[rows[inside]] = [label + b for b in part["band"].to_numpy()[k[inside]]]
    return pd.Series(out, index=src.var.index)


def _user_ploidy(adata, column: str) -> np.ndarray:
    if column not in adata.obs.columns:
        raise KeyError(f"{_CALLER}: adata.obs has no column {column!r} (given as ploidy)")
    values = adata.obs[column]
    if pd.api.types.is_bool_dtype(values):
        return values.to_numpy(dtype=bool)
    text = values.astype(str)
    other = sorted(set(text) - {"Aneuploid", "Diploid"})
    if other:
        raise ValueError(
            f"{_CALLER}: adata.obs[{column!r}] must hold 'Aneuploid' and 'Diploid' (or booleans, true "
            f"for aneuploid); it also holds {', '.join(map(repr, other[:5]))}"
        )
    return (text == "Aneuploid").to_numpy()


def _mean_abs_rows(X, chunk: int = 4096) -> np.ndarray:
    """Mean absolute value of each row, a block of rows at a time: no copy of the whole matrix."""
    n = X.shape[0]
    sums = np.empty(n, dtype=np.float64)
    for a in range(0, n, chunk):
        b = min(a + chunk, n)
        if sp.issparse(X):
            ptr = X.indptr[a : b + 1]
            running = np.concatenate([[0.0], np.cumsum(np.abs(X.data[ptr[0] : ptr[-1]]), dtype=np.float64)])
            sums[a:b] = running[ptr[1:] - ptr[0]] - running[ptr[:-1] - ptr[0]]
        else:
            sums[a:b] = np.abs(X[a:b]).sum(axis=1, dtype=np.float64)
    return sums / max(X.shape[1], 1)


def _ploidy_by_rule(adata, X, origin: np.ndarray, params: dict, quantile: float) -> np.ndarray:
    score = _mean_abs_rows(X)
    normal = adata.obs["condition"].astype(str).isin([str(c) for c in params.get("REF_NORMAL_CONDITIONS", [])])
    normal = normal.to_numpy()
    reference = origin & normal
    if reference.sum() < 20:
        reference = ~origin
    if not reference.any():
        raise ValueError(
            f"{_CALLER}: no reference cells to set the aneuploidy threshold from (every cell is of a "
            "tumour-origin type and none is in a reference condition); pass ploidy=<your column>"
        )
    threshold = np.quantile(score[reference], quantile)
    return origin & ~normal & (score > threshold)
