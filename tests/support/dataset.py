"""Synthetic processed single-cell dataset, shaped like the output of the upstream pipeline.

``make_dataset()`` returns an AnnData with raw counts, a three-level cell-type
taxonomy with marker genes, samples nested in conditions, tumour cells with ploidy
calls and planted copy-number gains, and the ``.uns`` results the pipeline leaves
(DEG, CCI, gene-set results, marker and pathway databases, parameters). Every stored
result is computed from the synthetic counts, so a function that recomputes one of
them from ``.X`` agrees with what is stored.

Layout in brief (see ``make_dataset`` for all entries)::

    .X                 raw counts, CSR float32, genes in genome order
    .var               spot_no, chr ("chr1".."chrX"), cytogenetic_band ("17q12")
    .obs               sample, condition, celltype_major/minor/subset, ploidy_dec,
                       tumor_origin_ind, celltype_for_cci, celltype_for_deg,
                       sample_for_deg, condition_for_deg, sample_ext_for_deg, cluster
    .obsm              X_cnv (CSR, cells x spots), X_pca, X_umap  (no X_cnv_pca/X_cnv_umap,
                       no neighbour graph: the embedding tool must compute those)
    .uns               DEG, DEG_vs_ref, DEG_stat, DEG_vs_ref_stat, DEG_grouping_vars,
                       CCI, CCI_sample, lut_sample_to_cond, GSEA, GSEA_vs_ref, GSA_up,
                       GSA_vs_ref_up, Pathways_DB, Celltype_marker_DB, analysis_parameters,
                       usr_param, cnv

Truths for the analyses to recover are exported (see ``support.planted``):
``PLANTED_DE`` (genes whose expressing fraction moves from about 5 % to 80 %, one at the
0.2 fraction filter, genes never expressed), ``PLANTED_CCI_UP`` (interactions detected
only in the tumour condition; ``PLANTED_CCI_COUNTERPART`` those of them that reference
samples hold through a diploid counterpart), ``PLANTED_GAINS`` (copy-number gains), ``DB_ONLY_SUBSETS``,
``SHARED_MARKERS`` and ``ABSENT_MARKERS`` (marker database), ``MISSING_BAND_GENES``, and
``CNV_READY``, the size at which the copy-number detection has enough tumour cells.

Every map in ``.uns`` is built with its keys in sorted order, because the ``.h5ad``
writer stores maps as HDF5 groups and reading them back yields the keys sorted: the
dataset then has the same key order in memory and after a round trip. No key holds a
"/", which the writer would turn into a nested group.

Kept free of pytest so that examples and benchmarks can import it::

    sys.path.insert(0, "tests")
    from support.dataset import make_dataset, LARGE

    adata = make_dataset(**LARGE)
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import scipy.sparse as sp
from scipy import stats

from . import planted
from .planted import ABSENT_MARKERS, CNV_READY, DB_ONLY_SUBSETS, PLANTED_CCI_COUNTERPART, PLANTED_CCI_UP, PLANTED_DE

__all__ = [
    "make_dataset",
    "make_cnv_dataset",
    "LARGE",
    "TAXONOMY",
    "LR_PAIRS",
    "PLANTED_GAINS",
    "BOUNDARY_GAINS",
    "TUMOR_ORIGIN",
    "PLANTED_DE",
    "PLANTED_CCI_UP",
    "PLANTED_CCI_COUNTERPART",
    "CCI_DETECTED_PVAL",
    "DB_ONLY_SUBSETS",
    "SHARED_MARKERS",
    "ABSENT_MARKERS",
    "MISSING_BAND_GENES",
    "CNV_READY",
]

#: Size used by the demo and the benchmarks.
LARGE = {"n_cells": 20000, "n_genes": 2000}

#: The tumour-origin major cell type of a tumour dataset.
TUMOR_ORIGIN = "Epithelial cell"

# subset -> (minor, major, subset markers, weight in the reference condition, weight in others)
TAXONOMY = {
    "Basal epithelial": ("Epithelial cell", "Epithelial cell", ["KRT5", "KRT14", "KRT17"], 8, 3),
    "C1QC+ Macrophage": ("Macrophage", "Myeloid cell", ["C1QC", "APOE", "CD68"], 5, 6),
    "CD4+ T naive": ("CD4+ T cell", "T/NK cell", ["CCR7", "SELL", "IL7R"], 8, 5),
    "CD4+ Treg": ("CD4+ T cell", "T/NK cell", ["FOXP3", "IL2RA", "CTLA4"], 2, 6),
    "CD8+ T effector": ("CD8+ T cell", "T/NK cell", ["GZMK", "GZMB", "CD8B"], 7, 5),
    "CD8+ T exhausted": ("CD8+ T cell", "T/NK cell", ["PDCD1", "HAVCR2", "LAG3"], 1, 6),
    "Classical monocyte": ("Monocyte", "Myeloid cell", ["CD14", "S100A8", "LYZ"], 5, 4),
    "Cycling epithelial": ("Epithelial cell", "Epithelial cell", ["MKI67", "TOP2A", "CCNB1"], 1, 6),
    "Inflammatory fibroblast": ("Fibroblast", "Fibroblast", ["DCN", "CXCL12", "COL1A2"], 7, 3),
    "Luminal HR+": ("Epithelial cell", "Epithelial cell", ["ESR1", "KRT8", "KRT18"], 12, 20),
    "Luminal progenitor": ("Epithelial cell", "Epithelial cell", ["KIT", "ELF5", "EPCAM"], 6, 3),
    "Lymphatic EC": ("Endothelial cell", "Endothelial cell", ["PROX1", "LYVE1"], 3, 1),
    "Memory B": ("B cell", "B cell", ["CD27", "MS4A1", "CD79A"], 3, 3),
    "Myofibroblast": ("Fibroblast", "Fibroblast", ["ACTA2", "TAGLN", "COL1A1"], 5, 4),
    "NK cell": ("NK cell", "T/NK cell", ["NKG7", "GNLY", "KLRD1"], 5, 4),
    "Naive B": ("B cell", "B cell", ["TCL1A", "MS4A1", "CD79A"], 5, 4),
    "Plasma cell": ("Plasma cell", "B cell", ["JCHAIN", "MZB1", "IGHG1"], 3, 3),
    "SPP1+ Macrophage": ("Macrophage", "Myeloid cell", ["SPP1", "CD68", "APOE"], 1, 5),
    "Vascular EC": ("Endothelial cell", "Endothelial cell", ["PECAM1", "VWF", "KDR"], 6, 4),
    "cDC2": ("Dendritic cell", "Myeloid cell", ["CD1C", "FCER1A"], 2, 2),
    # in the marker database but found in no cell: an unused category of celltype_subset
    "pDC": ("Dendritic cell", "Myeloid cell", ["LILRA4", "CLEC4C"], 0, 0),
}

#: Markers listed by three or more subsets of the marker database: marker -> subsets.
SHARED_MARKERS = planted.shared_markers({**TAXONOMY, **DB_ONLY_SUBSETS})
planted.SHARED_MARKERS.update(SHARED_MARKERS)

# extra lineage markers by minor and major type
_MINOR_MARKERS = {
    "CD4+ T cell": ["CD3D", "CD3E", "CD3G", "CD4"],
    "CD8+ T cell": ["CD3D", "CD3E", "CD3G", "CD8A", "CD8B"],
    "NK cell": ["NCAM1", "FCGR3A"],
    "B cell": ["MS4A1"],
    "Plasma cell": ["CD79A"],
    "Macrophage": ["CD68", "CD163"],
    "Monocyte": ["FCGR3A"],
    "Dendritic cell": ["HLA-DRA"],
    "Epithelial cell": ["EPCAM", "KRT8", "KRT18"],
    "Fibroblast": ["COL1A1", "COL3A1", "DCN", "FN1"],
    "Endothelial cell": ["PECAM1", "VWF", "FLT1"],
}
_MAJOR_MARKERS = {
    "T/NK cell": ["PTPRC", "CD2", "CCL5"],
    "B cell": ["PTPRC", "CD74"],
    "Myeloid cell": ["PTPRC", "CD74", "TYROBP"],
    "Epithelial cell": ["KRT8", "KRT18"],
    "Fibroblast": ["VIM"],
    "Endothelial cell": ["VIM"],
}
# genes raised in the non-reference conditions, per minor type (x factor)
_CONDITION_EFFECTS = {
    "CD8+ T cell": (["PDCD1", "HAVCR2", "LAG3", "CXCL13", "IFNG", "GZMB"], 3.0),
    "CD4+ T cell": (["FOXP3", "CTLA4", "IL2RA", "CXCL13"], 2.5),
    "Macrophage": (["SPP1", "APOE", "CD274", "MIF"], 3.0),
    "Fibroblast": (["COL1A1", "COL3A1", "ACTA2", "MMP2", "TGFB1"], 2.0),
    "Endothelial cell": (["KDR", "VEGFA", "DLL4"], 2.0),
    "NK cell": (["GZMB", "IFNG"], 1.8),
}
_ANEUPLOID_UP = ["MKI67", "TOP2A", "CCNB1", "CDK1", "ERBB2", "GRB7", "MYC", "EGFR", "AREG", "CD274", "MIF"]

# ligand-receptor pairs; "+" joins the members of a complex
LR_PAIRS = [
    ("APP", "CD74"),
    ("AREG", "EGFR"),
    ("CCL5", "CCR5"),
    ("CD274", "PDCD1"),
    ("CD40LG", "CD40"),
    ("CD80", "CTLA4"),
    ("CD86", "CD28"),
    ("COL1A1", "ITGA1+ITGB1"),
    ("CSF1", "CSF1R"),
    ("CXCL12", "CXCR4"),
    ("CXCL13", "CXCR5"),
    ("CXCL9", "CXCR3"),
    ("DLL4", "NOTCH1"),
    ("EGF", "EGFR"),
    ("FN1", "ITGA5+ITGB1"),
    ("HBEGF", "EGFR"),
    ("HLA-E", "KLRC1"),
    ("ICAM1", "ITGAL+ITGB2"),
    ("IL7", "IL7R"),
    ("JAG1", "NOTCH2"),
    ("LGALS9", "HAVCR2"),
    ("MIF", "CD74+CD44"),
    ("MIF", "CD74+CXCR4"),
    ("PDCD1LG2", "PDCD1"),
    ("SPP1", "CD44"),
    ("SPP1", "ITGA4+ITGB1"),
    ("TGFB1", "TGFBR1+TGFBR2"),
    ("TNF", "TNFRSF1A"),
    ("VCAM1", "ITGA4+ITGB1"),
    ("VEGFA", "FLT1"),
    ("VEGFA", "KDR"),
]

_PATHWAYS = {
    "Angiogenesis": ["VEGFA", "KDR", "FLT1", "PECAM1", "VWF", "DLL4", "NOTCH1", "JAG1", "HIF1A"],
    "Antigen processing and presentation": ["HLA-A", "HLA-B", "HLA-E", "B2M", "HLA-DRA", "CD74", "TAP1", "CIITA"],
    "Chemokine signaling": ["CCL5", "CCR5", "CXCL9", "CXCL10", "CXCL12", "CXCL13", "CXCR3", "CXCR4", "CXCR5"],
    "Collagen formation": ["COL1A1", "COL1A2", "COL3A1", "DCN", "MMP2", "FN1", "ACTA2", "TAGLN"],
    "ERBB2 signaling": [
        "ERBB2",
        "ERBB3",
        "EGFR",
        "GRB2",
        "GRB7",
        "SHC1",
        "PIK3CA",
        "AKT1",
        "NRG1",
        "EGF",
        "AREG",
        "HBEGF",
    ],
    "Epithelial mesenchymal transition": ["VIM", "SNAI2", "ZEB1", "TWIST1", "FN1", "COL3A1", "MMP2", "TGFB1"],
    "Interferon gamma response": ["IFNG", "STAT1", "IRF1", "ISG15", "IFIT1", "CXCL9", "CXCL10", "HLA-A", "B2M"],
    "Hypoxia": ["HIF1A", "LDHA", "PGK1", "VEGFA", "GAPDH"],
    "T cell activation": ["CD3D", "CD3E", "CD3G", "CD28", "ZAP70", "LCK", "IL2", "IL2RA", "CD2", "IL7R"],
    "T cell exhaustion": ["PDCD1", "HAVCR2", "LAG3", "CTLA4", "TOX", "CXCL13"],
    # a Korean pathway name, as a user's own database may hold
    "세포 주기 (cell cycle)": ["MKI67", "TOP2A", "CCNB1", "CDK1", "PCNA", "MCM2", "MYC", "CCND1"],
    # genes no cell expresses: nothing to rank, so an enrichment of exactly 0
    "Neural stem cell maintenance": list(PLANTED_DE["never"]),
}

# (symbol, chromosome, band) of every named gene; filler genes are added around them
_NAMED_GENES = """
CD3D 11 q23.3; CD3E 11 q23.3; CD3G 11 q23.3; CD4 12 p13.31; CD8A 2 p11.2; CD8B 2 p11.2; CCR7 17 q21.2;
SELL 1 q24.2; IL7R 5 p13.2; FOXP3 X p11.23; IL2RA 10 p15.1; CTLA4 2 q33.2; GZMK 5 q11.2; GZMB 14 q12;
PDCD1 2 q37.3; HAVCR2 5 q33.3; LAG3 12 p13.31; NKG7 19 q13.41; GNLY 2 p11.2; KLRD1 12 p13.2; NCAM1 11 q23.2;
FCGR3A 1 q23.3; MS4A1 11 q12.2; CD79A 19 q13.2; TCL1A 14 q32.13; CD27 12 p13.31; JCHAIN 4 q13.3; MZB1 5 q31.2;
IGHG1 14 q32.33; CD68 17 p13.1; CD163 12 p13.31; C1QC 1 p36.12; APOE 19 q13.32; SPP1 4 q22.1; CD14 5 q31.3;
S100A8 1 q21.3; LYZ 12 q15; CD1C 1 q23.1; FCER1A 1 q23.2; LILRA4 19 q13.42; CLEC4C 12 p13.31; EPCAM 2 p21;
KRT8 12 q13.13; KRT18 12 q13.13; KRT5 12 q13.13; KRT14 17 q21.2; KRT17 17 q21.2; ESR1 6 q25.1; KIT 4 q12;
ELF5 11 p13; MKI67 10 q26.2; TOP2A 17 q21.2; CCNB1 5 q13.2; CDK1 10 q21.2; PCNA 20 p12.3; MCM2 3 q21.3;
COL1A1 17 q21.33; COL1A2 7 q21.3; COL3A1 2 q32.2; DCN 12 q21.33; CXCL12 10 q11.21; ACTA2 10 q23.31;
TAGLN 11 q23.3; MMP2 16 q12.2; FN1 2 q35; VIM 10 p13; PECAM1 17 q23.3; VWF 12 p13.31; KDR 4 q12;
FLT1 13 q12.3; PROX1 1 q32.3; LYVE1 11 p15.4; PTPRC 1 q31.3; CD2 1 p13.1; CCL5 17 q12; CD74 5 q32;
TYROBP 19 q13.12; HLA-DRA 6 p21.32; HLA-A 6 p22.1; HLA-B 6 p21.33; HLA-E 6 p21.33; B2M 15 q21.1;
TAP1 6 p21.32; CIITA 16 p13.13; ERBB2 17 q12; GRB7 17 q12; STARD3 17 q12; PGAP3 17 q12; EGFR 7 p11.2;
KRAS 12 p12.1; CDKN2A 9 p21.3; TP53 17 p13.1; SMAD4 18 q21.2; GATA6 18 q11.2; SOX2 3 q26.33; BRAF 7 q34;
MYC 8 q24.21; CCND1 11 q13.3; MCL1 1 q21.2; COPS5 8 q13.2; EIF3E 8 q23.1; TPD52 8 q21.13; ECT2 3 q26.31;
LSM1 8 p11.23; DDHD2 8 p11.23; INTS8 8 q22.1; CXCL13 4 q21.1; CXCR5 11 q23.3; CCR5 3 p21.31; CXCR4 2 q22.1;
CXCR3 X q13.1; CXCL9 4 q21.1; CXCL10 4 q21.1; CD274 9 p24.1; PDCD1LG2 9 p24.1; CD80 3 q13.33;
CD86 3 q13.33; CD28 2 q33.2; TGFB1 19 q13.2; TGFBR1 9 q22.33; TGFBR2 3 p24.1; CD44 11 p13; ITGA4 2 q31.3;
ITGB1 10 p11.22; VCAM1 1 p21.2; ITGA1 5 q11.2; ITGA5 12 q13.13; MIF 22 q11.23; TNF 6 p21.33;
TNFRSF1A 12 p13.31; KLRC1 12 p13.2; EGF 4 q25; AREG 4 q13.3; HBEGF 5 q31.3; VEGFA 6 p21.1; DLL4 15 q15.1;
NOTCH1 9 q34.3; JAG1 20 p12.2; NOTCH2 1 p12; IL7 8 q21.13; CSF1 1 p13.3; CSF1R 5 q32; LGALS9 17 q11.2;
CD40LG X q26.3; CD40 20 q13.12; ICAM1 19 p13.2; ITGAL 16 p11.2; ITGB2 21 q22.3; APP 21 q21.3; IFNG 12 q15;
STAT1 2 q32.2; IRF1 5 q31.1; ISG15 1 p36.33; IFIT1 10 q23.31; SNAI2 8 q11.21; ZEB1 10 p11.22;
TWIST1 7 p21.1; HIF1A 14 q23.2; LDHA 11 p15.1; PGK1 X q21.1; ACTB 7 p22.1; GAPDH 12 p13.31;
MALAT1 11 q13.1; IL2 4 q27; ZAP70 2 q11.2; LCK 1 p35.1; GRB2 17 q25.1; SHC1 1 q21.3; PIK3CA 3 q26.32;
AKT1 14 q32.33; ERBB3 12 q13.2; NRG1 8 p12; TOX 8 q12.1; TPX2 20 q11.21; AURKA 20 q13.2; ZNF217 20 q13.2
"""
_HOUSEKEEPING = {"ACTB": 12.0, "GAPDH": 8.0, "MALAT1": 20.0, "B2M": 10.0, "HLA-A": 3.0, "HLA-B": 3.0, "CD74": 2.0}

_CHROMS = [str(i) for i in range(1, 23)] + ["X"]
# approximate protein-coding gene counts per chromosome, used to place filler genes
_CHROM_WEIGHT = np.array(
    [
        2050,
        1300,
        1080,
        750,
        880,
        1040,
        930,
        680,
        780,
        730,
        1300,
        1030,
        320,
        600,
        600,
        850,
        1180,
        270,
        1470,
        540,
        230,
        440,
        840,
    ],
    dtype=float,
)
_ACROCENTRIC = {"13", "14", "15", "21", "22"}

#: Copy-number gains planted in the aneuploid tumour cells: (chromosome, band prefix,
#: which tumour samples by position; None = all of them). One per chromosome arm, none
#: touching a genome end (the start of chr1 or the end of chrX).
PLANTED_GAINS = [("1", "q", None), ("8", "q", None), ("17", "q1", (0, 1)), ("20", "q", (-1,))]
#: ``PLANTED_GAINS`` and a gain at the start of chromosome 2 (its p arm), right after the
#: one at the end of chromosome 1 (its q arm): two gains on either side of a chromosome end.
BOUNDARY_GAINS = PLANTED_GAINS + [("2", "p", None)]
_PLANTED_LOSS = ("9", "p2")  # CDKN2A region, lost in every tumour sample


def _filler_symbol(i: int) -> str:
    pre = ("AC", "AL", "AP", "LINC")[i % 4]
    return f"LINC{2000 + i:05d}" if pre == "LINC" else f"{pre}{(104729 * (i + 1)) % 900000 + 10000:06d}.{1 + i % 3}"


#: Filler genes whose cytogenetic band is missing (NaN), when the dataset has them.
MISSING_BAND_GENES = tuple(_filler_symbol(i) for i in (1, 2, 3))


def make_dataset(
    n_cells: int = 400,
    n_genes: int = 300,
    *,
    seed: int = 0,
    tumor: bool = True,
    n_samples: int = 6,
    conditions=("Normal", "Tumor"),
    gains=None,
):
    """Build a processed dataset of ``n_cells`` cells and ``n_genes`` genes.

    Parameters
    ----------
    n_cells, n_genes
        Size. ``n_genes`` must leave room for the named marker, receptor and pathway
        genes (about 190); the rest are filler genes.
    seed
        Everything is drawn from ``numpy.random.default_rng(seed)``.
    tumor
        A tumour dataset: epithelial cells of the non-reference conditions are mostly
        "Aneuploid" with planted copy-number gains, ``tumor_origin_ind`` marks the
        epithelial lineage and ``usr_param["tumor_id"]`` is true. With ``False`` every
        cell is "Diploid", ``tumor_origin_ind`` is all false and ``tumor_id`` false.
    n_samples
        Samples, dealt to the conditions in turn (S1 -> first condition, S2 -> second, ...).
    conditions
        Condition names, the first being the reference (normal) condition. Names must
        not hold a blank, since sample_ext_for_deg joins condition and sample by one.
    gains
        The copy-number gains to plant, in the form of ``PLANTED_GAINS`` (None: those;
        ``BOUNDARY_GAINS`` adds one on either side of a chromosome end).

    Entries
    -------
    ``.obs`` (categorical unless noted): ``sample`` ("S1".., zero-padded from ten samples
    on), ``condition``, ``celltype_major`` (with "T/NK cell"), ``celltype_minor``,
    ``celltype_subset`` (with "unassigned" and the unused category "pDC"),
    ``ploidy_dec``, ``tumor_origin_ind`` (bool), ``celltype_for_cci`` (minor labels, the
    epithelial lineage as "Aneuploid Epithelial cell"/"Diploid Epithelial cell" in a
    tumour dataset), ``celltype_for_deg`` (= minor), ``sample_for_deg``,
    ``condition_for_deg``, ``sample_ext_for_deg`` (condition + " " + sample), ``cluster``.

    ``.uns``:

    - ``DEG``: minor cell type -> condition + "_vs_rest" -> DEG table; ``DEG_vs_ref``:
      -> condition + "_vs_" + reference. Tables are indexed by gene with ``log2_FC``,
      ``pval``, ``pval_adj``, ``score`` (Welch t), ``nz_pct_score`` (difference of the
      expressing fractions), ``nz_pct_pval``, ``nz_pct_test``, ``nz_pct_ref`` (fractions
      in [0, 1]), ``Rp`` (ratio of the fractions), ``gene``; sorted by ``score``. Cell
      types with fewer than 3 cells on a side are left out. ``DEG_stat`` /
      ``DEG_vs_ref_stat``: same keys -> {"N_DEG_up", "N_cells_ref", "N_cells_test"}.
    - ``DEG_grouping_vars``: cell type -> {"condition col": "condition_for_deg",
      "sample col": "sample_for_deg"}.
    - ``CCI``: condition -> CCI table; ``CCI_sample``: sample -> CCI table; one row per
      interaction detected in that condition or sample (``pval`` at most
      ``CCI_DETECTED_PVAL``), rows "L_R1+R2--Cell A|Cell B" over ``celltype_for_cci``
      labels, ``mean`` as CellPhoneDB computes it, ``pval`` from 100 label permutations
      (multiples of 0.01). Some interactions are detected in every condition, some in
      one only, and a sample's table differs from its condition's.
    - ``GSEA`` / ``GSEA_vs_ref``: as DEG -> table indexed by term with ``Term``, ``ES``,
      ``NES``, ``NOM p-val``, ``FDR q-val``, ``FWER p-val``, ``Lead_genes``,
      ``-log(p-val)``, ``-log(q-val)``; a set none of whose genes carries any signal has
      ES and NES 0 and p-value 1. ``GSA_up`` / ``GSA_vs_ref_up``: over-representation of
      the up genes (those ``N_DEG_up`` counts) with ``Term``, ``Overlap``, ``P-value``,
      ``Adjusted P-value``, ``Odds Ratio``, ``Genes``, ``-log(p-val)``, ``-log(q-val)``;
      a table is empty when no up gene is in any pathway.
    - ``Pathways_DB``: name -> genes (one Korean name, one of genes no cell expresses);
      ``Celltype_marker_DB`` (also the subsets of ``DB_ONLY_SUBSETS``);
      ``lut_sample_to_cond``; ``analysis_parameters`` {"CCI_DEG_BASE": "celltype_minor",
      "DEG_REF_GROUP": reference, "REF_NORMAL_CONDITIONS": [reference]}; ``usr_param``
      {"species": "human", "tissue": "breast", "tumor_id": bool}; ``cnv`` {"chr_pos"}.

    Cut-off values are planted: in each DEG table the p-value nearest to 0.05 and to
    0.01 (when within a quarter of it) is set to exactly that value, and in each CCI
    table the mean nearest to 0.1. In the DEG tables of the tumour-origin type, the
    smallest p-value of each tree is stored as 0 when below 1e-6, as a test reports one
    that underflows.
    """
    import anndata as ad

    conditions = tuple(conditions)
    if len(conditions) < 2 or len(set(conditions)) != len(conditions) or any(" " in c for c in conditions):
        raise ValueError("conditions: at least two distinct names without blanks")
    if n_samples < len(conditions):
        raise ValueError("n_samples must be at least the number of conditions")
    if n_cells < n_samples:
        raise ValueError("n_cells must be at least n_samples")
    rng = np.random.default_rng(seed)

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
    X = planted.plant_expression(X, obs, gidx, conditions, tumor, seed)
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


def make_cnv_dataset(
    n_cells: int, n_genes: int = 400, *, seed: int = 0, n_samples: int = 6, conditions=("Normal", "Tumor"), gains=None
):
    """What the copy-number tools read, at sizes where ``make_dataset`` would take long: the
    cells and genes of ``make_dataset`` with the same planted gains in ``.obsm["X_cnv"]``,
    ``.uns["cnv"]`` and ``.uns["lut_sample_to_cond"]``; ``.X`` holds no value.
    """
    import anndata as ad

    rng = np.random.default_rng(seed)
    var, chr_pos, n_spots = _make_genes(n_genes, rng)
    obs = _make_cells(n_cells, n_samples, tuple(conditions), True, rng)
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


# --- genes and genome -----------------------------------------------------------------------


def _band_key(band: str) -> tuple:
    arm = band[0]
    digits = tuple(int(ch) for ch in band[1:] if ch.isdigit())
    # p arm runs from the telomere (high numbers) to the centromere, q arm outwards
    return (0, tuple(-d for d in digits)) if arm == "p" else (1, digits)


def _synthetic_bands(chrom: str) -> list:
    arms = ["q"] if chrom in _ACROCENTRIC else ["p", "q"]
    return [
        f"{arm}{r}{b}" + (f".{s}" if s else "")
        for arm in arms
        for r in (1, 2, 3)
        for b in (1, 2, 3, 4)
        for s in ((1, 2) if b == 1 else (0,))
    ]


def _named_genes() -> list:
    return [tuple(item.split()) for item in _NAMED_GENES.replace("\n", " ").split(";") if item.strip()]


def _make_genes(n_genes: int, rng):
    named = _named_genes()
    if n_genes < len(named):
        raise ValueError(f"n_genes must be at least {len(named)} (the named marker and receptor genes)")
    n_fill = n_genes - len(named)
    fill_chr = rng.choice(len(_CHROMS), size=n_fill, p=_CHROM_WEIGHT / _CHROM_WEIGHT.sum())
    rows = [(sym, ch, band) for sym, ch, band in named]
    for i, ci in enumerate(fill_chr):
        ch = _CHROMS[ci]
        bands = _synthetic_bands(ch)
        band = bands[rng.integers(len(bands))]
        rows.append((_filler_symbol(i), ch, band))
    df = pd.DataFrame(rows, columns=["symbol", "chrom", "band"])
    df["order"] = rng.random(len(df))
    df["ckey"] = df["chrom"].map({c: i for i, c in enumerate(_CHROMS)})
    df["bkey"] = df["band"].map(_band_key)
    df = df.sort_values(["ckey", "bkey", "order"], kind="stable").reset_index(drop=True)

    # genomic spots: windows of consecutive genes that never cross a chromosome
    spot_no = np.empty(len(df), dtype=np.int64)
    chr_pos = {}
    first = 0
    for ch in _CHROMS:
        rows_c = np.flatnonzero(df["chrom"].to_numpy() == ch)
        if rows_c.size == 0:
            continue
        s_c = max(1, int(round(rows_c.size * 0.75)))
        spot_no[rows_c] = first + (np.arange(rows_c.size) * s_c) // rows_c.size
        chr_pos[f"chr{ch}"] = int(first)
        first += s_c
    var = pd.DataFrame(
        {
            "spot_no": spot_no,
            "chr": pd.Categorical([f"chr{c}" for c in df["chrom"]], categories=[f"chr{c}" for c in _CHROMS]),
            "cytogenetic_band": [f"{c}{b}" for c, b in zip(df["chrom"], df["band"], strict=False)],
        },
        index=pd.Index(df["symbol"].to_numpy(), name=None),
    )
    var["cytogenetic_band"] = var["cytogenetic_band"].astype(str)
    return var, chr_pos, int(first)


def _gain_spots(var, tumour_samples, gains=None) -> dict:
    """sample -> (spots gained, spots lost) for the aneuploid cells of that sample."""
    gains = PLANTED_GAINS if gains is None else gains
    chrom = var["chr"].astype(str).str[3:].to_numpy()
    band = var["cytogenetic_band"].to_numpy()
    arm = np.array([b[len(c) :] for b, c in zip(band, chrom, strict=False)])
    spot = var["spot_no"].to_numpy()
    out = {s: (set(), set()) for s in tumour_samples}
    for ch, prefix, which in gains:
        sel = set(spot[(chrom == ch) & np.char.startswith(arm.astype(str), prefix)])
        chosen = (
            tumour_samples
            if which is None
            else [tumour_samples[i] for i in which if -len(tumour_samples) <= i < len(tumour_samples)]
        )
        for s in chosen:
            out[s][0].update(sel)
    loss = set(spot[(chrom == _PLANTED_LOSS[0]) & np.char.startswith(arm.astype(str), _PLANTED_LOSS[1])])
    for s in tumour_samples:
        out[s][1].update(loss - out[s][0])
    return {s: (np.array(sorted(g), dtype=np.int64), np.array(sorted(l), dtype=np.int64)) for s, (g, l) in out.items()}


# --- cells --------------------------------------------------------------------------------------


def _make_cells(n_cells, n_samples, conditions, tumor, rng) -> pd.DataFrame:
    width = len(str(n_samples))
    samples = [f"S{i + 1:0{width}d}" for i in range(n_samples)]
    cond_of = {s: conditions[i % len(conditions)] for i, s in enumerate(samples)}
    share = rng.dirichlet(np.full(n_samples, 8.0))
    sizes = np.maximum(1, np.floor(share * (n_cells - n_samples)).astype(int) + 1)
    sizes[np.argmax(sizes)] += n_cells - sizes.sum()

    subsets = sorted(TAXONOMY)
    w_ref = np.array([TAXONOMY[s][3] for s in subsets], dtype=float)
    w_alt = np.array([TAXONOMY[s][4] for s in subsets], dtype=float)
    sample_col, subset_col = [], []
    for s, n in zip(samples, sizes, strict=False):
        base = w_ref if cond_of[s] == conditions[0] else w_alt
        p = rng.dirichlet(base * 20.0 + 1e-9) * (base > 0)
        p /= p.sum()
        subset_col.append(rng.choice(len(subsets), size=n, p=p))
        sample_col += [s] * n
    sub_code = np.concatenate(subset_col)
    subset = np.array(subsets, dtype=object)[sub_code]
    minor = np.array([TAXONOMY[s][0] for s in subset], dtype=object)
    major = np.array([TAXONOMY[s][1] for s in subset], dtype=object)
    sample = np.array(sample_col, dtype=object)
    condition = np.array([cond_of[s] for s in sample], dtype=object)

    epi = major == TUMOR_ORIGIN
    in_tumour_sample = condition != conditions[0]
    aneuploid = np.zeros(n_cells, dtype=bool)
    if tumor:
        aneuploid = epi & in_tumour_sample & (rng.random(n_cells) < 0.8)
    ploidy = np.where(aneuploid, "Aneuploid", "Diploid")
    tumor_origin = epi.copy() if tumor else np.zeros(n_cells, dtype=bool)

    # the finest label is left open for a few cells, more often among tumour cells
    unassigned = rng.random(n_cells) < np.where(aneuploid, 0.08, 0.02)
    subset_lab = np.where(unassigned, "unassigned", subset)

    if tumor:
        for_cci = np.where(epi, np.where(aneuploid, "Aneuploid ", "Diploid ") + major.astype(str), minor)
    else:
        for_cci = minor
    barcodes = _barcodes(n_cells, rng)
    index = [f"{s}_{b}-1" for s, b in zip(sample, barcodes, strict=False)]

    def cat(values, categories=None):
        cats = sorted(set(values)) if categories is None else list(categories)
        return pd.Categorical(values, categories=cats)

    obs = pd.DataFrame(
        {
            "sample": cat(sample, samples),
            "condition": cat(condition, conditions),
            "celltype_major": cat(major),
            "celltype_minor": cat(minor),
            "celltype_subset": cat(subset_lab, sorted(set(subsets) | {"unassigned"})),
            "ploidy_dec": cat(ploidy, ["Aneuploid", "Diploid"]),
            "tumor_origin_ind": tumor_origin,
            "celltype_for_cci": cat(for_cci),
            "celltype_for_deg": cat(minor),
            "sample_for_deg": cat(sample, samples),
            "condition_for_deg": cat(condition, conditions),
            "sample_ext_for_deg": cat(
                [f"{c} {s}" for c, s in zip(condition, sample, strict=False)], [f"{cond_of[s]} {s}" for s in samples]
            ),
        },
        index=pd.Index(index, name=None),
    )
    return obs


def _barcodes(n, rng) -> list:
    letters = np.array(list("ACGT"))
    codes = rng.integers(0, 4, size=(n, 16))
    out = ["".join(row) for row in letters[codes]]
    seen = set()
    for i, b in enumerate(out):  # collisions are astronomically rare; keep the index unique anyway
        while b in seen:
            b = "".join(letters[rng.integers(0, 4, size=16)])
        seen.add(b)
        out[i] = b
    return out


# --- expression ---------------------------------------------------------------------------------


def _make_counts(obs, var, gidx, gain_spots, rng, chunk=4000):
    n_genes = var.shape[0]
    base = rng.lognormal(np.log(0.4), 1.2, size=n_genes)
    named = [gidx[sym] for sym, _, _ in _named_genes()]
    base[named] = np.maximum(base[named], 0.3)
    for g, level in _HOUSEKEEPING.items():
        if g in gidx:
            base[gidx[g]] = level
    # per-cell group: (subset, tumour condition, aneuploid, sample)
    subset = obs["celltype_subset"].astype(str).to_numpy()
    # unassigned cells still express the programme of their true subset: recover it from the minor level
    true_subset = subset.copy()
    minor = obs["celltype_minor"].astype(str).to_numpy()
    first_subset_of_minor = {}
    for s in sorted(TAXONOMY):
        first_subset_of_minor.setdefault(TAXONOMY[s][0], s)
    um = subset == "unassigned"
    true_subset[um] = [first_subset_of_minor[m] for m in minor[um]]
    ref = obs["condition"].cat.categories[0]
    alt = obs["condition"].astype(str).to_numpy() != ref
    aneu = obs["ploidy_dec"].astype(str).to_numpy() == "Aneuploid"
    sample = obs["sample"].astype(str).to_numpy()
    keys = pd.MultiIndex.from_arrays([true_subset, alt, aneu, sample])
    codes, uniq = pd.factorize(keys)

    sample_effect = {s: rng.lognormal(0.0, 0.1, size=n_genes) for s in obs["sample"].cat.categories}
    spot = var["spot_no"].to_numpy()
    G = np.empty((len(uniq), n_genes))
    for k, (sub, is_alt, is_aneu, smp) in enumerate(uniq):
        minor_t, major_t = TAXONOMY[sub][0], TAXONOMY[sub][1]
        m = np.ones(n_genes)
        for g in _MAJOR_MARKERS.get(major_t, []):
            m[gidx[g]] *= 6.0
        for g in _MINOR_MARKERS.get(minor_t, []):
            m[gidx[g]] *= 8.0
        for g in TAXONOMY[sub][2]:
            m[gidx[g]] *= 15.0
        if is_alt and minor_t in _CONDITION_EFFECTS:
            gl, f = _CONDITION_EFFECTS[minor_t]
            for g in gl:
                m[gidx[g]] *= f
        if is_aneu:
            for g in _ANEUPLOID_UP:
                m[gidx[g]] *= 3.0
            gains, losses = gain_spots.get(smp, (np.array([], int), np.array([], int)))
            m[np.isin(spot, gains)] *= 1.8  # dosage: gained regions are expressed more
            m[np.isin(spot, losses)] *= 0.5
        G[k] = base * m * sample_effect[smp]

    n = obs.shape[0]
    size = rng.lognormal(0.0, 0.35, size=n)
    dispersion = 2.0
    blocks = []
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        mu = (G[codes[start:stop]] * size[start:stop, None]).astype(np.float32)
        lam = rng.gamma(dispersion, 1.0 / dispersion, size=mu.shape).astype(np.float32) * mu
        counts = rng.poisson(lam).astype(np.float32)
        blocks.append(sp.csr_matrix(counts))
    X = sp.vstack(blocks, format="csr").astype(np.float32)
    X.sort_indices()
    return X


def _make_cnv(obs, var, n_spots, gain_spots, rng, chunk=4000):
    n = obs.shape[0]
    aneu = obs["ploidy_dec"].astype(str).to_numpy() == "Aneuploid"
    sample = obs["sample"].astype(str).to_numpy()
    blocks = []
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        noise = rng.normal(0.0, 0.09, size=(stop - start, n_spots))
        # neighbouring spots share their noise, as a smoothed copy-number profile does
        pad = np.pad(noise, ((0, 0), (2, 2)), mode="edge")
        cs = np.cumsum(pad, axis=1)
        cs = np.concatenate([np.zeros((cs.shape[0], 1)), cs], axis=1)
        smooth = (cs[:, 5:] - cs[:, :-5]) / 5.0
        for i in np.flatnonzero(aneu[start:stop]):
            gains, losses = gain_spots.get(sample[start + i], (None, None))
            if gains is None:
                continue
            amp = rng.normal(0.3, 0.05)
            smooth[i, gains] += amp
            smooth[i, losses] -= amp * 0.7
        smooth[np.abs(smooth) < 0.04] = 0.0
        blocks.append(sp.csr_matrix(smooth.astype(np.float32)))
    return sp.vstack(blocks, format="csr")


def _log_normalise(X):
    totals = np.asarray(X.sum(axis=1)).ravel()
    scale = np.where(totals > 0, 1e4 / np.maximum(totals, 1), 0.0)
    L = (sp.diags(scale) @ X.astype(np.float64)).tocsr()
    L.data = np.log1p(L.data)
    return L


def _pca(logx, n_comps):
    var_ = np.asarray(logx.multiply(logx).mean(axis=0)).ravel() - np.asarray(logx.mean(axis=0)).ravel() ** 2
    top = np.argsort(-var_)[: min(500, logx.shape[1])]
    D = logx[:, top].toarray().astype(np.float64)
    D -= D.mean(axis=0)
    # a small eigenproblem: a multi-threaded BLAS only adds contention here
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        cov = D.T @ D / max(1, D.shape[0] - 1)
        w, v = np.linalg.eigh(cov)
    order = np.argsort(-w)[: min(n_comps, len(w))]
    return (D @ v[:, order]).astype(np.float32)


def _umap_like(obs, rng):
    minor = obs["celltype_minor"]
    cats = list(minor.cat.categories)
    ang = np.linspace(0, 2 * np.pi, len(cats), endpoint=False)
    centre = np.stack([8 * np.cos(ang), 8 * np.sin(ang)], axis=1)
    sub_codes = obs["celltype_subset"].cat.codes.to_numpy()
    sub_shift = np.stack([np.cos(sub_codes * 2.4), np.sin(sub_codes * 2.4)], axis=1) * 1.2
    xy = centre[minor.cat.codes.to_numpy()] + sub_shift + rng.normal(0, 0.6, size=(obs.shape[0], 2))
    return xy.astype(np.float32)


def _clusters(obs, rng):
    codes = obs["celltype_minor"].cat.codes.to_numpy().copy()
    flip = rng.random(len(codes)) < 0.05
    codes[flip] = rng.integers(0, codes.max() + 1, size=flip.sum())
    labels = codes.astype(str)
    return pd.Categorical(labels, categories=sorted(set(labels), key=int))


# --- differential expression --------------------------------------------------------------------


def _bh(p):
    p = np.asarray(p, dtype=float)
    n = p.size
    order = np.argsort(p)
    ranked = p[order] * n / np.arange(1, n + 1)
    ranked = np.minimum.accumulate(ranked[::-1])[::-1]
    out = np.empty(n)
    out[order] = np.minimum(ranked, 1.0)
    return out


class _GroupSums:
    """Per-gene sums, sums of squares and expressing counts of groups of cells, taken in
    one pass, so that the moments of any union of groups cost no further pass over L."""

    def __init__(self, L, codes, n_groups):
        G = sp.csr_matrix((np.ones(len(codes)), (codes, np.arange(len(codes)))), shape=(n_groups, len(codes)))
        self.n = np.bincount(codes, minlength=n_groups)
        self.s1 = np.asarray((G @ L).todense())
        self.s2 = np.asarray((G @ L.multiply(L)).todense())
        self.nz = np.asarray((G @ (L > 0).astype(np.float64)).todense())

    def moments(self, groups):
        n = int(self.n[groups].sum())
        mean = self.s1[groups].sum(axis=0) / n
        var = np.maximum(self.s2[groups].sum(axis=0) / n - mean**2, 0.0) * n / max(n - 1, 1)
        return n, mean, var, self.nz[groups].sum(axis=0) / n


def _snap(values, targets=(0.05, 0.01)):
    """Move the value nearest to each common cut-off onto it exactly."""
    values = values.copy()
    for t in targets:
        i = int(np.argmin(np.abs(values - t)))
        if abs(values[i] - t) < 0.25 * t:  # only a small nudge, so the table still tells the truth
            values[i] = t
    return values


def _deg_table(sums, test, ref, genes):
    n_t, m_t, v_t, f_t = sums.moments(test)
    n_r, m_r, v_r, f_r = sums.moments(ref)
    with np.errstate(divide="ignore", invalid="ignore"):
        t, p = stats.ttest_ind_from_stats(m_t, np.sqrt(v_t), n_t, m_r, np.sqrt(v_r), n_r, equal_var=False)
    t = np.nan_to_num(t, nan=0.0)
    p = np.nan_to_num(p, nan=1.0)
    lfc = np.log2((np.expm1(m_t) + 1e-9) / (np.expm1(m_r) + 1e-9))
    pooled = (f_t * n_t + f_r * n_r) / (n_t + n_r)
    se = np.sqrt(pooled * (1 - pooled) * (1 / n_t + 1 / n_r))
    with np.errstate(divide="ignore", invalid="ignore"):
        z = np.where(se > 0, (f_t - f_r) / se, 0.0)
    nz_p = 2 * stats.norm.sf(np.abs(z))
    p = _snap(p)
    nz_p = _snap(nz_p)
    df = pd.DataFrame(
        {
            "log2_FC": lfc,
            "pval": p,
            "pval_adj": _bh(p),
            "score": t,
            "nz_pct_score": f_t - f_r,
            "nz_pct_pval": nz_p,
            "nz_pct_test": f_t,
            "nz_pct_ref": f_r,
            "Rp": (f_t + 1e-3) / (f_r + 1e-3),
            "gene": genes,
        },
        index=pd.Index(genes),
    )
    df = df.sort_values("score", ascending=False, kind="stable")
    stat = {
        "N_DEG_up": int(((df["pval_adj"] <= 0.05) & (df["log2_FC"] > 0.25)).sum()),
        "N_cells_ref": int(n_r),
        "N_cells_test": int(n_t),
    }
    return df, stat


def _snap_smallest_to_zero(tables: dict, below=1e-6):
    """Store the smallest p-value of these tables as 0, as a test reports one that
    underflows; only when it is already far below any cut-off."""
    if not tables:
        return
    key = min(tables, key=lambda k: tables[k]["pval"].min())
    tab = tables[key]
    i = int(np.argmin(tab["pval"].to_numpy()))
    if tab["pval"].iloc[i] < below:
        pval = tab["pval"].to_numpy().copy()
        pval[i] = 0.0
        tab["pval"] = pval
        tab["pval_adj"] = _bh(pval)


def _compute_degs(L, obs, genes, conditions, min_cells=3):
    minor = obs["celltype_minor"].astype(str).to_numpy()
    cond = obs["condition"].astype(str).to_numpy()
    ref = conditions[0]
    codes, keys = pd.factorize(pd.MultiIndex.from_arrays([minor, cond]))
    sums = _GroupSums(L, codes, len(keys))
    g_minor = keys.get_level_values(0).to_numpy()
    g_cond = keys.get_level_values(1).to_numpy()
    deg, deg_stat, deg_ref, deg_ref_stat = {}, {}, {}, {}
    for ct in sorted(set(minor)):
        in_ct = g_minor == ct
        rest_tabs, rest_stats, ref_tabs, ref_stats = {}, {}, {}, {}
        for c in sorted(conditions):
            test = np.flatnonzero(in_ct & (g_cond == c))
            other = np.flatnonzero(in_ct & (g_cond != c))
            if sums.n[test].sum() >= min_cells and sums.n[other].sum() >= min_cells:
                rest_tabs[f"{c}_vs_rest"], rest_stats[f"{c}_vs_rest"] = _deg_table(sums, test, other, genes)
            if c != ref:
                base = np.flatnonzero(in_ct & (g_cond == ref))
                if sums.n[test].sum() >= min_cells and sums.n[base].sum() >= min_cells:
                    key = f"{c}_vs_{ref}"
                    ref_tabs[key], ref_stats[key] = _deg_table(sums, test, base, genes)
        if rest_tabs:
            deg[ct], deg_stat[ct] = rest_tabs, rest_stats
        if ref_tabs:
            deg_ref[ct], deg_ref_stat[ct] = ref_tabs, ref_stats
    return deg, deg_stat, deg_ref, deg_ref_stat


# --- gene-set results ----------------------------------------------------------------------------


def _neglog(p, floor):
    return -np.log10(np.maximum(np.asarray(p, dtype=float), floor))


def _running_es(hits, weights):
    """Enrichment scores of the rows of ``hits`` (sets x ranked genes), and the peak positions."""
    w = np.where(hits, weights[None, :], 0.0)
    tot = w.sum(axis=1, keepdims=True)
    k = hits.sum(axis=1, keepdims=True)
    n = hits.shape[1]
    p_hit = np.cumsum(w, axis=1) / np.where(tot > 0, tot, 1)
    p_miss = np.cumsum(~hits, axis=1) / np.maximum(n - k, 1)
    run = p_hit - p_miss
    imax, imin = run.argmax(axis=1), run.argmin(axis=1)
    vmax = run[np.arange(len(run)), imax]
    vmin = run[np.arange(len(run)), imin]
    es = np.where(np.abs(vmax) >= np.abs(vmin), vmax, vmin)
    peak = np.where(np.abs(vmax) >= np.abs(vmin), imax, imin)
    return es, peak


def _null_es(positions, weights):
    """Enrichment scores of sets given by the positions of their genes (one set per row).

    The running sum rises only at a member and falls only elsewhere, so its maximum lies
    at a member (or at the first position) and its minimum just before a member (or at
    the last position): scoring those points alone gives what _running_es gives."""
    n = len(weights)
    pos = np.sort(positions, axis=1)
    k = pos.shape[1]
    w = weights[pos]
    cum = np.cumsum(w, axis=1)
    tot = w.sum(axis=1, keepdims=True)
    tot = np.where(tot > 0, tot, 1)
    prev = np.concatenate([np.zeros((len(pos), 1)), cum[:, :-1]], axis=1)
    misses = (pos - np.arange(k)) / max(n - k, 1)  # share of non-members up to each member
    at_member = cum / tot - misses
    before = np.where(pos > 0, prev / tot - misses, np.inf)
    first = np.where(pos[:, 0] > 0, -1.0 / max(n - k, 1), -np.inf)  # the first position, a non-member
    last = cum[:, -1] / tot[:, 0] - (n - k) / max(n - k, 1)
    vmax = np.maximum(at_member.max(axis=1), first)
    vmin = np.minimum(before.min(axis=1), last)
    return np.where(np.abs(vmax) >= np.abs(vmin), vmax, vmin)


def _gsea_table(deg_df, pathways, rng, n_perm=100):
    ranked = deg_df.sort_values("score", ascending=False, kind="stable")
    genes = ranked.index.to_numpy()
    weights = np.abs(ranked["score"].to_numpy())
    pos = {g: i for i, g in enumerate(genes)}
    n = len(genes)
    rows, tested = [], []
    for name, gl in pathways.items():
        idx = [pos[g] for g in gl if g in pos]
        if len(idx) < 3:
            continue
        if not weights[idx].any():
            # no member carries any signal (none is expressed): nothing is enriched
            rows.append((name, 0.0, 0.0, 1.0, ""))
            continue
        tested.append((name, idx))
    if tested:
        # a random set of each size per permutation: the ranks of the first k of n random
        # keys are the positions a random permutation gives k genes
        keys = rng.random((len(tested), n_perm, n))
        k_max = max(len(idx) for _, idx in tested)
        ranks = (keys[:, :, None, :] < keys[:, :, :k_max, None]).sum(axis=3)
        null_hits = [ranks[r, :, : len(idx)] for r, (_, idx) in enumerate(tested)]
        hits = np.zeros((len(tested), n), dtype=bool)
        for r, (_, idx) in enumerate(tested):
            hits[r, idx] = True
        observed, peaks = _running_es(hits, weights)
    for r, (name, idx) in enumerate(tested):
        es, peak, null = float(observed[r]), int(peaks[r]), _null_es(null_hits[r], weights)
        same = null[null >= 0] if es >= 0 else null[null < 0]
        norm = np.abs(same).mean() if same.size else 1.0
        nes = es / norm if norm > 0 else 0.0
        p = float((np.abs(same) >= abs(es)).sum() / max(same.size, 1))
        lead = [genes[i] for i in sorted(idx) if (i <= peak if es >= 0 else i >= peak)]
        rows.append((name, es, nes, p, ";".join(lead)))
    order = {name: i for i, name in enumerate(pathways)}
    rows.sort(key=lambda row: order[row[0]])
    term, es, nes, p, lead = (list(c) for c in zip(*rows, strict=False)) if rows else ([], [], [], [], [])
    p = np.array(p, dtype=np.float64)
    q = _bh(p) if len(p) else p
    cols = {
        "Term": term,
        "ES": np.array(es, dtype=np.float64),
        "NES": np.array(nes, dtype=np.float64),
        "NOM p-val": p,
        "FDR q-val": q,
        "FWER p-val": np.minimum(p * len(p), 1.0),
        "Lead_genes": lead,
        "-log(p-val)": _neglog(p, 1.0 / (10 * n_perm)),
        "-log(q-val)": _neglog(q, 1.0 / (10 * n_perm)),
    }
    return _table(cols, order=np.argsort(-cols["NES"], kind="stable"))


def _gsea_all(deg, pathways, rng):
    return {ct: {key: _gsea_table(tab, pathways, rng) for key, tab in comps.items()} for ct, comps in deg.items()}


def _gsa_table(deg_df, pathways, n_universe):
    chosen = (deg_df["pval_adj"].to_numpy() <= 0.05) & (deg_df["log2_FC"].to_numpy() > 0.25)
    up = set(deg_df.index[chosen])
    rows, ks, sizes = [], [], []
    n_up = len(up)
    for name, gl in pathways.items():
        members = list(gl)
        overlap = sorted(up.intersection(members))
        if not overlap:
            continue
        k, n_set = len(overlap), len(members)
        odds = (k / max(n_set - k, 1)) / (max(n_up - k, 1) / max(n_universe - n_set - n_up + k, 1))
        rows.append((name, f"{k}/{n_set}", odds, ";".join(overlap)))
        ks.append(k)
        sizes.append(n_set)
    term, overlap, odds, genes = (list(c) for c in zip(*rows, strict=False)) if rows else ([], [], [], [])
    p = stats.hypergeom.sf(np.array(ks) - 1, n_universe, np.array(sizes), n_up) if rows else np.zeros(0)
    q = _bh(p) if len(p) else p
    cols = {
        "Term": term,
        "Overlap": overlap,
        "P-value": p,
        "Adjusted P-value": q,
        "Odds Ratio": np.array(odds, dtype=np.float64),
        "Genes": genes,
        "-log(p-val)": _neglog(p, 1e-300),
        "-log(q-val)": _neglog(q, 1e-300),
    }
    return _table(cols, order=np.argsort(p, kind="stable"))


def _table(cols: dict, order) -> pd.DataFrame:
    """A result table indexed by its terms, rows in ``order``; text columns stay object."""
    cols = {k: (np.array(v, dtype=object) if isinstance(v, list) else v)[order] for k, v in cols.items()}
    return pd.DataFrame(cols, index=pd.Index(cols["Term"]))


def _gsa_all(deg, pathways, n_universe):
    return {ct: {key: _gsa_table(tab, pathways, n_universe) for key, tab in comps.items()} for ct, comps in deg.items()}


# --- cell-cell interactions ----------------------------------------------------------------------


#: p-value at or below which an interaction counts as detected in a condition or sample.
CCI_DETECTED_PVAL = 0.05


def _compute_cci(L, obs, gidx, groups, rng, n_perm=100, min_frac=0.1):
    """CellPhoneDB-like tables: mean of ligand (sender) and receptor (receiver) expression,
    complexes by their weakest member, p-value from label permutations within the group.

    Each table keeps only the interactions detected in its group (p-value at most
    ``CCI_DETECTED_PVAL``), as an upstream pipeline stores them: which ones pass depends
    on the group's own cells, so the tables differ between conditions and samples."""
    pairs = [(a, b) for a, b in LR_PAIRS if all(g in gidx for g in a.split("+") + b.split("+"))]
    lr_genes = sorted({g for a, b in pairs for g in a.split("+") + b.split("+")})
    col = {g: i for i, g in enumerate(lr_genes)}
    specs = sorted({x for pair in pairs for x in pair})
    members = [[col[g] for g in x.split("+")] for x in specs]
    # complexes padded with their first member, so one min over the last axis serves all
    width = max(len(mb) for mb in members)
    member_idx = np.array([mb + mb[:1] * (width - len(mb)) for mb in members])
    ia = np.array([specs.index(a) for a, _ in pairs])
    ib = np.array([specs.index(b) for _, b in pairs])
    E_all = L[:, [gidx[g] for g in lr_genes]].toarray()
    labels_all = obs["celltype_for_cci"].astype(str).to_numpy()
    columns = ["cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval"]
    out = {}
    for name in sorted(groups):
        mask = groups[name]
        E = E_all[mask]
        types, codes = np.unique(labels_all[mask], return_inverse=True)
        nt, n = len(types), len(codes)
        counts = np.maximum(np.bincount(codes, minlength=nt), 1).astype(float)[:, None]

        S0 = sp.csr_matrix((np.ones(n), (codes, np.arange(n))), shape=(nt, n))
        frac = (S0 @ (E > 0).astype(float)) / counts
        frac = frac[:, member_idx].min(axis=2)
        # the observed labels and every permutation at once: one block of type rows each
        C = np.stack([codes] + [rng.permutation(codes) for _ in range(n_perm)])
        block = (np.arange(n_perm + 1)[:, None] * nt + C).ravel()
        S = sp.csr_matrix(
            (np.ones(block.size), (block, np.tile(np.arange(n), n_perm + 1))), shape=((n_perm + 1) * nt, n)
        )
        sm = ((S @ E).reshape(n_perm + 1, nt, -1) / counts)[:, :, member_idx].min(axis=3)  # perm x types x specs
        # (perm, pair, sender, receiver)
        M = (sm[:, :, ia].transpose(0, 2, 1)[:, :, :, None] + sm[:, :, ib].transpose(0, 2, 1)[:, :, None, :]) / 2.0
        obs_mean = M[0]
        pv = (M[1:] >= obs_mean[None]).sum(axis=0) / n_perm
        expressed = (frac[:, ia].T[:, :, None] >= min_frac) & (frac[:, ib].T[:, None, :] >= min_frac)
        pv = np.where(expressed, pv, 1.0)
        k, i, j = np.nonzero((obs_mean > 0) & (pv <= CCI_DETECTED_PVAL))
        gene_a = np.array([a for a, _ in pairs], dtype=object)[k]
        gene_b = np.array([b for _, b in pairs], dtype=object)[k]
        cell_a, cell_b = types.astype(object)[i], types.astype(object)[j]
        gene_pair = gene_a + "_" + gene_b
        cell_pair = cell_a + "|" + cell_b
        df = pd.DataFrame(
            dict(
                zip(
                    columns,
                    [cell_a, cell_b, gene_a, gene_b, gene_pair, cell_pair, obs_mean[k, i, j], pv[k, i, j]],
                    strict=False,
                )
            ),
            index=pd.Index(gene_pair + "--" + cell_pair),
        )
        for c in columns[:6]:
            df[c] = df[c].astype(str)
        if len(df):
            df["mean"] = _snap(df["mean"].to_numpy(), targets=(0.1,))
        out[name] = df
    return out
