"""The builder of the synthetic processed dataset."""

from __future__ import annotations

import numbers
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from ._cells import TAXONOMY, TUMOR_ORIGIN, _clusters, _log_normalise, _make_cells, _make_counts, _pca, _umap_like
from ._genome import MISSING_BAND_GENES, _gain_spots, _make_cnv, _make_genes
from ._planted import DB_ONLY_SUBSETS, plant_expression
from ._results import _PATHWAYS, _compute_cci, _compute_degs, _gsa_all, _gsea_all, _snap_smallest_to_zero

if TYPE_CHECKING:
    from anndata import AnnData

#: Size used by the demo and the benchmarks.
LARGE = {"n_cells": 20000, "n_genes": 2000}


def _whole(name: str, value, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    return int(value)


def _checked(n_cells, n_genes, random_state, n_samples, conditions):
    n_cells = _whole("n_cells", n_cells, 1)
    n_genes = _whole("n_genes", n_genes, 1)
    random_state = _whole("random_state", random_state, 0)
    n_samples = _whole("n_samples", n_samples, 1)
    if isinstance(conditions, str) or not isinstance(conditions, Sequence):
        raise TypeError("conditions must be a sequence of condition names")
    conditions = tuple(conditions)
    if (
        len(conditions) < 2
        or len(set(conditions)) != len(conditions)
        or not all(isinstance(c, str) and c and " " not in c for c in conditions)
    ):
        raise ValueError("conditions: at least two distinct names without blanks")
    if n_samples < len(conditions):
        raise ValueError("n_samples must be at least the number of conditions")
    if n_cells < n_samples:
        raise ValueError("n_cells must be at least n_samples")
    return n_cells, n_genes, random_state, n_samples, conditions


def synthetic(
    n_cells: int = 400,
    n_genes: int = 300,
    *,
    random_state: int = 0,
    tumor: bool = True,
    n_samples: int = 6,
    conditions: Sequence[str] = ("Normal", "Tumor"),
    gains: Sequence[tuple] | None = None,
) -> AnnData:
    """A processed synthetic breast-tissue dataset, with every entry the assistant and the tools read.

    Raw counts with a three-level cell-type taxonomy and its marker genes, samples nested in
    conditions, tumour cells with ploidy calls and copy-number gains, and the results an upstream
    pipeline stores (differential expression, gene sets, cell-cell interactions, marker and
    pathway databases, parameters). Every stored result is computed from the counts, so a
    function that recomputes one of them from ``.X`` agrees with what is stored. Known effects
    are planted for the analyses to find: see :data:`PLANTED_DE`, :data:`PLANTED_CCI_UP` and
    :data:`PLANTED_GAINS`. The same arguments give the same dataset.

    Parameters
    ----------
    n_cells
        Number of cells; at least ``n_samples``. The copy-number tools find the planted gains
        from the size :data:`CNV_READY` on.
    n_genes
        Number of genes. It must leave room for the named marker, receptor and pathway genes
        (about 190); the rest are filler genes placed on the chromosomes.
    random_state
        Seed of every draw (a whole number of at least 0).
    tumor
        A tumour dataset: epithelial cells of the non-reference conditions are mostly
        "Aneuploid" with the copy-number gains of ``gains``, ``tumor_origin_ind`` marks the
        epithelial lineage and ``usr_param["tumor_id"]`` is true. With ``False`` every cell is
        "Diploid", ``tumor_origin_ind`` is all false and ``tumor_id`` false.
    n_samples
        Number of samples, dealt to the conditions in turn ("S1" to the first condition, "S2"
        to the second, ...).
    conditions
        Condition names, the first being the reference (normal) condition. Names hold no
        blank, since ``sample_ext_for_deg`` joins condition and sample by one.
    gains
        The copy-number gains to plant in the aneuploid cells, in the form of
        :data:`PLANTED_GAINS`: (chromosome, band prefix, positions of the tumour samples that
        carry it or None for all of them). None plants :data:`PLANTED_GAINS`.

    Returns
    -------
    anndata.AnnData
        ``.X`` holds raw counts (CSR, float32), genes in genome order.

        ``.var``: ``spot_no`` (the genomic spot of ``X_cnv`` a gene falls in), ``chr``
        ("chr1" .. "chrX", categorical), ``cytogenetic_band`` ("17q12"; missing for the genes
        of :data:`MISSING_BAND_GENES` when the dataset has them).

        ``.obs`` (categorical unless noted): ``sample`` ("S1" .., zero-padded from ten samples
        on), ``condition``, ``celltype_major`` (with "T/NK cell"), ``celltype_minor``,
        ``celltype_subset`` (with "unassigned" and the unused category "pDC"),
        ``ploidy_dec``, ``tumor_origin_ind`` (bool), ``celltype_for_cci`` (minor labels, the
        epithelial lineage as "Aneuploid Epithelial cell" and "Diploid Epithelial cell" in a
        tumour dataset), ``celltype_for_deg`` (the minor labels), ``sample_for_deg``,
        ``condition_for_deg``, ``sample_ext_for_deg`` (condition, a blank, sample),
        ``cluster``.

        ``.obsm``: ``X_cnv`` (cells x genomic spots, CSR), ``X_pca``, ``X_umap``; no neighbour
        graph and no embedding of ``X_cnv``, which the tools compute when asked.

        ``.uns``:

        - ``DEG``: minor cell type -> condition + "_vs_rest" -> table; ``DEG_vs_ref``:
          -> condition + "_vs_" + reference. Tables are indexed by gene with ``log2_FC``,
          ``pval``, ``pval_adj``, ``score`` (Welch t), ``nz_pct_score`` (difference of the
          expressing fractions), ``nz_pct_pval``, ``nz_pct_test``, ``nz_pct_ref`` (fractions
          in [0, 1]), ``Rp`` (ratio of the fractions) and ``gene``, sorted by ``score``. Cell
          types with fewer than 3 cells on a side are left out. ``DEG_stat`` and
          ``DEG_vs_ref_stat``: the same keys -> ``N_DEG_up``, ``N_cells_ref``,
          ``N_cells_test``.
        - ``DEG_grouping_vars``: cell type -> its condition and sample columns.
        - ``CCI``: condition -> table; ``CCI_sample``: sample -> table; one row per
          interaction detected there (``pval`` at most :data:`CCI_DETECTED_PVAL`), indexed
          "L_R1+R2--Cell A|Cell B" over the ``celltype_for_cci`` labels, with ``mean`` of
          ligand and receptor expression and ``pval`` from 100 label permutations.
        - ``GSEA`` and ``GSEA_vs_ref``: as ``DEG``, tables indexed by term with ``Term``,
          ``ES``, ``NES``, ``NOM p-val``, ``FDR q-val``, ``FWER p-val``, ``Lead_genes``,
          ``-log(p-val)``, ``-log(q-val)``. ``GSA_up`` and ``GSA_vs_ref_up``:
          over-representation of the up genes (those ``N_DEG_up`` counts) with ``Term``,
          ``Overlap``, ``P-value``, ``Adjusted P-value``, ``Odds Ratio``, ``Genes``,
          ``-log(p-val)``, ``-log(q-val)``.
        - ``Pathways_DB`` (pathway -> genes, one name in Korean), ``Celltype_marker_DB``
          (the subsets of :data:`TAXONOMY` and of :data:`DB_ONLY_SUBSETS`),
          ``lut_sample_to_cond``, ``analysis_parameters``, ``usr_param`` (species "human",
          tissue "breast", ``tumor_id``) and ``cnv`` (``chr_pos``, the first spot of each
          chromosome).

    Raises
    ------
    TypeError
        A size or ``random_state`` that is no whole number, or ``conditions`` that is no
        sequence of names.
    ValueError
        A size below its minimum, fewer than two distinct conditions, a condition name with a
        blank, fewer samples than conditions or fewer cells than samples.

    Notes
    -----
    Every map in ``.uns`` holds its keys in sorted order and no key holds a "/", so the
    dataset is the same in memory, after writing and reading an ``.h5ad`` file and after a
    ``.zarr`` store. Cut-off values are planted: in each DEG table the p-value nearest to 0.05
    and to 0.01 (when within a quarter of it) is set to exactly that value, and in each CCI
    table the mean nearest to 0.1; in the DEG tables of the tumour-origin type
    (:data:`TUMOR_ORIGIN`) the smallest p-value of each tree is stored as 0 when below 1e-6,
    as a test reports one that underflows. A pathway of genes no cell expresses has gene-set
    rows with an enrichment of exactly 0.

    Examples
    --------
    >>> from lumora import datasets
    >>> adata = datasets.synthetic(n_cells=3000, n_genes=600, random_state=0)
    >>> adata.uns["DEG"]["CD8+ T cell"]["Tumor_vs_rest"].loc[list(datasets.PLANTED_DE["up"])]
    """
    import anndata as ad

    n_cells, n_genes, random_state, n_samples, conditions = _checked(
        n_cells, n_genes, random_state, n_samples, conditions
    )
    rng = np.random.default_rng(random_state)

    var, chr_pos, n_spots = _make_genes(n_genes, rng)
    genes = var.index.to_numpy()
    gidx = {g: i for i, g in enumerate(genes)}

    obs = _make_cells(n_cells, n_samples, conditions, tumor, rng)
    ref = conditions[0]
    tumour_samples = [
        s for s in obs["sample"].cat.categories if obs.loc[obs["sample"] == s, "condition"].iloc[0] != ref
    ]

    gain_spots = _gain_spots(var, tumour_samples, gains) if tumor else {}
    X = _make_counts(obs, var, gidx, gain_spots, rng)
    X_cnv = _make_cnv(obs, var, n_spots, gain_spots, rng)
    X = plant_expression(X, obs, gidx, conditions, tumor, random_state)
    # bands are blanked only now: the planted gains were placed by band
    var.loc[var.index.isin(MISSING_BAND_GENES), "cytogenetic_band"] = np.nan

    adata = ad.AnnData(X=X, obs=obs, var=var)
    adata.obsm["X_cnv"] = X_cnv
    logx = _log_normalise(X)
    adata.obsm["X_pca"] = _pca(logx, 30)
    adata.obsm["X_umap"] = _umap_like(obs, rng)
    adata.obs["cluster"] = _clusters(obs, rng)

    uns = adata.uns
    samples = list(obs["sample"].cat.categories)
    uns["lut_sample_to_cond"] = {s: str(obs.loc[obs["sample"] == s, "condition"].iloc[0]) for s in samples}
    uns["usr_param"] = {"species": "human", "tissue": "breast", "tumor_id": bool(tumor)}
    uns["analysis_parameters"] = {
        "CCI_DEG_BASE": "celltype_minor",
        "DEG_REF_GROUP": ref,
        "REF_NORMAL_CONDITIONS": [ref],
    }
    uns["cnv"] = {"chr_pos": chr_pos}
    db = {**TAXONOMY, **DB_ONLY_SUBSETS}
    uns["Celltype_marker_DB"] = {
        "subset_markers_dict": {s: list(db[s][2]) for s in sorted(db)},
        "subset_to_major_map": {s: db[s][1] for s in sorted(db)},
        "subset_to_minor_map": {s: db[s][0] for s in sorted(db)},
    }
    pathways = {name: [g for g in gl if g in gidx] for name, gl in sorted(_PATHWAYS.items())}
    uns["Pathways_DB"] = pathways

    deg, deg_stat, deg_ref, deg_ref_stat = _compute_degs(logx, obs, genes, conditions)
    for tree in (deg, deg_ref):
        _snap_smallest_to_zero(tree.get(TUMOR_ORIGIN, {}))
    uns["DEG"], uns["DEG_stat"] = deg, deg_stat
    uns["DEG_vs_ref"], uns["DEG_vs_ref_stat"] = deg_ref, deg_ref_stat
    uns["DEG_grouping_vars"] = {
        ct: {"condition col": "condition_for_deg", "sample col": "sample_for_deg"} for ct in deg
    }
    uns["GSEA"] = _gsea_all(deg, pathways, rng)
    uns["GSEA_vs_ref"] = _gsea_all(deg_ref, pathways, rng)
    uns["GSA_up"] = _gsa_all(deg, pathways, len(genes))
    uns["GSA_vs_ref_up"] = _gsa_all(deg_ref, pathways, len(genes))

    cci_groups_cond = {c: (obs["condition"] == c).to_numpy() for c in conditions}
    cci_groups_sample = {s: (obs["sample"] == s).to_numpy() for s in samples}
    uns["CCI"] = _compute_cci(logx, obs, gidx, cci_groups_cond, rng)
    uns["CCI_sample"] = _compute_cci(logx, obs, gidx, cci_groups_sample, rng)
    adata.uns = dict(sorted(uns.items()))
    return adata


def cnv_only(
    n_cells: int,
    n_genes: int = 400,
    *,
    random_state: int = 0,
    n_samples: int = 6,
    conditions: Sequence[str] = ("Normal", "Tumor"),
    gains: Sequence[tuple] | None = None,
):
    """What the copy-number tools read, at sizes where :func:`synthetic` would take long.

    The cells and genes of :func:`synthetic` with the same planted gains in ``.obsm["X_cnv"]``,
    ``.uns["cnv"]`` and ``.uns["lut_sample_to_cond"]``; ``.X`` holds no value.
    """
    import anndata as ad

    n_cells, n_genes, random_state, n_samples, conditions = _checked(
        n_cells, n_genes, random_state, n_samples, conditions
    )
    rng = np.random.default_rng(random_state)
    var, chr_pos, n_spots = _make_genes(n_genes, rng)
    obs = _make_cells(n_cells, n_samples, conditions, True, rng)
    tumour_samples = [
        s for s in obs["sample"].cat.categories if obs.loc[obs["sample"] == s, "condition"].iloc[0] != conditions[0]
    ]
    X_cnv = _make_cnv(obs, var, n_spots, _gain_spots(var, tumour_samples, gains), rng)
    var.loc[var.index.isin(MISSING_BAND_GENES), "cytogenetic_band"] = np.nan
    adata = ad.AnnData(X=sp.csr_matrix((n_cells, var.shape[0]), dtype=np.float32), obs=obs, var=var)
    adata.obsm["X_cnv"] = X_cnv
    samples = list(obs["sample"].cat.categories)
    adata.uns = {
        "cnv": {"chr_pos": chr_pos},
        "lut_sample_to_cond": {s: str(obs.loc[obs["sample"] == s, "condition"].iloc[0]) for s in samples},
    }
    return adata
