"""Cells of the synthetic dataset.

The cell-type taxonomy and its markers, samples and conditions, counts drawn from them, and the
embeddings and clusters an upstream pipeline leaves.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import scipy.sparse as sp

from ._genome import _named_genes
from ._planted import DB_ONLY_SUBSETS, shared_markers

#: The tumour-origin major cell type of a tumour dataset.
TUMOR_ORIGIN = "Epithelial cell"

#: The cell-type taxonomy: subset -> (minor type, major type, subset markers, weight in the
#: reference condition, weight in the others). A subset of weight 0 is found in no cell.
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
SHARED_MARKERS = shared_markers({**TAXONOMY, **DB_ONLY_SUBSETS})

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


_HOUSEKEEPING = {"ACTB": 12.0, "GAPDH": 8.0, "MALAT1": 20.0, "B2M": 10.0, "HLA-A": 3.0, "HLA-B": 3.0, "CD74": 2.0}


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
