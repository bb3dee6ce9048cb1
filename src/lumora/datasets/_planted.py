"""Truths planted in the synthetic dataset, so that analyses can be shown to recover them.

The builder (:func:`lumora.datasets.synthetic`) draws its counts from a model in which every gene has
some background expression everywhere; the genes named here are then redrawn so that
a known fraction of the cells of each group expresses them. The redraw uses its own
random stream, so the rest of the dataset is the same with or without it, and every
stored result is computed afterwards from the final counts.
"""

from __future__ import annotations

import itertools

import numpy as np
import pandas as pd
import scipy.sparse as sp

__all__ = [
    "PLANTED_DE",
    "PLANTED_CCI_UP",
    "PLANTED_CCI_COUNTERPART",
    "DB_ONLY_SUBSETS",
    "ABSENT_MARKERS",
    "CNV_READY",
    "plant_expression",
    "shared_markers",
]

#: Expressing-fraction truths, per sample over all cells, and within every minor cell
#: type once it has a few dozen cells per sample (from the CNV_READY size on; "celltype"
#: names one to check):
#:
#: - "up": expressed by about ``fraction_ref`` of the cells of each reference-condition
#:   sample and about ``fraction_other`` of the cells of every other sample;
#: - "at_filter": expressing fractions over all cells of the samples of the last
#:   condition average ``at_filter_fraction`` or the nearest value above it that the
#:   sample sizes allow (within 0.001 from a few hundred cells per sample; exactly 0.2 is
#:   out of reach: the mean of three fractions of 1/5 comes out one step above it in
#:   floating point), and about half that elsewhere;
#: - "never": no cell expresses these genes (they also form one pathway, whose
#:   gene-set rows therefore carry an enrichment of exactly 0).
PLANTED_DE = {
    "up": ("KRAS", "SMAD4", "GATA6"),
    "fraction_ref": 0.05,
    "fraction_other": 0.8,
    "celltype": "CD8+ T cell",
    "at_filter": "LSM1",
    "at_filter_fraction": 0.2,
    "never": ("SOX2", "ECT2", "DDHD2"),
}

#: Interactions (ids of the per-condition and per-sample tables of a tumour dataset)
#: detected only in the non-reference conditions: each is in the table of every tumour
#: condition and sample (p-value significant there) and in no table of the reference
#: condition or its samples. The ligand is switched on in the sender there, the receptor
#: is specific to the receiver everywhere. In reference samples the aneuploid sender is
#: absent; its diploid counterpart stands in for it there, detected with a clearly
#: lower mean, so that a per-sample test of that interaction can see it rise.
PLANTED_CCI_UP = (
    "CXCL9_CXCR3--Macrophage|CD8+ T cell",
    "DLL4_NOTCH1--Endothelial cell|CD8+ T cell",
    "CSF1_CSF1R--Aneuploid Epithelial cell|Macrophage",
)

#: The planted interactions that reference samples hold through their diploid
#: counterpart: the only ones a per-sample test between conditions can measure, since
#: no reference sample detects the others at all.
PLANTED_CCI_COUNTERPART = tuple(i for i in PLANTED_CCI_UP if "Aneuploid" in i)

#: Subsets of the marker database found in no cell (not even as an unused category):
#: subset -> (minor, major, markers). Two begin with "Mac" and share CD68, one begins
#: with "Mono"; some of their markers are not genes of the dataset.
DB_ONLY_SUBSETS = {
    "Macrophage M1": ("Macrophage", "Myeloid cell", ["CD68", "CD80", "CD86", "IL1B", "NOS2"]),
    "Macrophage M2": ("Macrophage", "Myeloid cell", ["CD68", "CD163", "MRC1", "MSR1"]),
    "Monocyte non-classical": ("Monocyte", "Myeloid cell", ["FCGR3A", "CX3CR1", "LST1", "CD68"]),
}

#: Markers of the database that no dataset holds as a gene.
ABSENT_MARKERS = ("CX3CR1", "IL1B", "LST1", "MRC1", "MSR1", "NOS2")

#: A size at which three tumour samples hold well over 50 aneuploid cells of the
#: tumour-origin type, also after the copy-number detection caps every sample at the
#: median sample size, so that the planted gains can be detected with its defaults.
CNV_READY = {"n_cells": 3000, "n_genes": 600}


def shared_markers(subsets: dict, min_subsets: int = 3) -> dict:
    """Marker -> sorted subsets listing it, for markers listed by at least ``min_subsets``.

    ``subsets`` maps a subset to a tuple whose third entry is its marker list.
    """
    owners: dict = {}
    for name, entry in subsets.items():
        for g in dict.fromkeys(entry[2]):
            owners.setdefault(g, []).append(name)
    return {g: tuple(sorted(s)) for g, s in sorted(owners.items()) if len(s) >= min_subsets}


# (gene, sender rule, fraction where the rule holds, expression level); rules are read
# by _cci_masks. Elsewhere a gene keeps a trace of expression (_TRACE of the cells).
_CCI_GENES = [
    ("CXCL9", "alt Macrophage", 0.9, 4.0),
    ("CXCR3", "CD8+ T cell", 0.9, 3.0),
    ("DLL4", "alt Endothelial cell", 0.9, 4.0),
    ("NOTCH1", "CD8+ T cell", 0.9, 3.0),
    ("CSF1", "tumour Epithelial cell", 0.95, 6.0),
    ("CSF1R", "Macrophage Monocyte", 0.9, 3.0),
]
_TRACE = 0.02
# the diploid epithelium expresses CSF1 a little, so the interaction exists in normal samples
_CSF1_DIPLOID = 0.15


def plant_expression(X, obs: pd.DataFrame, gidx: dict, conditions, tumor: bool, seed: int):
    """Return ``X`` (cells x genes CSR counts) with the planted genes redrawn."""
    rng = np.random.default_rng([seed, 17])
    n = X.shape[0]
    sample = obs["sample"].astype(str).to_numpy()
    cond = obs["condition"].astype(str).to_numpy()
    minor = obs["celltype_minor"].astype(str).to_numpy()
    alt = cond != conditions[0]
    planted = {}

    samples = sorted(set(sample))
    s_code = pd.Categorical(sample, categories=samples).codes.astype(np.int64)
    sizes = np.bincount(s_code, minlength=len(samples))
    s_cond = np.array([cond[s_code == i][0] for i in range(len(samples))])
    group, _ = pd.factorize(pd.MultiIndex.from_arrays([sample, minor]))

    # differential genes: as close to the fraction as the sample's size allows, spread
    # over its minor types in proportion, so that the fraction holds within each of them
    k_sample = np.zeros(len(samples), dtype=np.int64)
    for c in conditions:
        idx = np.flatnonzero(s_cond == c)
        f = PLANTED_DE["fraction_ref"] if c == conditions[0] else PLANTED_DE["fraction_other"]
        k_sample[idx] = _even_counts(sizes[idx], f)
    for g in PLANTED_DE["up"]:
        planted[g] = _draw(_pick(group, _spread(k_sample, s_code, group, rng), rng), 2.0, rng)

    # a gene exactly at the fraction filter in one condition
    k = _exact_mean_counts(sizes, s_cond, conditions, PLANTED_DE["at_filter_fraction"])
    planted[PLANTED_DE["at_filter"]] = _draw(_pick(s_code, k, rng), 1.0, rng)

    for g in PLANTED_DE["never"]:
        planted[g] = np.zeros(n)

    # ligand-receptor pairs of the planted interactions
    masks = _cci_masks(obs, alt, tumor)
    for g, rule, f, level in _CCI_GENES:
        frac = np.where(masks[rule], f, _TRACE)
        if g == "CSF1":
            frac = np.where(masks["diploid Epithelial cell"] & ~masks[rule], _CSF1_DIPLOID, frac)
        planted[g] = _draw(_pick_fraction(group, frac, rng), np.where(masks[rule], level, 0.5), rng)

    planted = {g: v for g, v in planted.items() if g in gidx}
    cols = np.array([gidx[g] for g in planted], dtype=np.int64)
    X = X.copy()
    X.data[np.isin(X.indices, cols)] = 0.0
    X.eliminate_zeros()
    P = np.stack(list(planted.values()), axis=1).astype(np.float32)
    rows, j = np.nonzero(P)
    add = sp.csr_matrix((P[rows, j], (rows, cols[j])), shape=X.shape)
    X = (X + add).tocsr().astype(np.float32)
    X.sort_indices()
    return X


def _cci_masks(obs, alt, tumor):
    minor = obs["celltype_minor"].astype(str).to_numpy()
    major = obs["celltype_major"].astype(str).to_numpy()
    aneu = obs["ploidy_dec"].astype(str).to_numpy() == "Aneuploid"
    epi = major == "Epithelial cell"
    return {
        "alt Macrophage": alt & (minor == "Macrophage"),
        "CD8+ T cell": minor == "CD8+ T cell",
        "alt Endothelial cell": alt & (minor == "Endothelial cell"),
        # the tumour cells themselves; in a dataset without them, the epithelium of the other conditions
        "tumour Epithelial cell": epi & (aneu if tumor else alt),
        "diploid Epithelial cell": epi & ~aneu,
        "Macrophage Monocyte": np.isin(minor, ["Macrophage", "Monocyte"]),
    }


def _pick(groups, k_by_group, rng):
    """A mask choosing exactly ``k_by_group[g]`` random cells of each group ``g``."""
    u = rng.random(len(groups))
    order = np.lexsort((u, groups))
    g_sorted = groups[order]
    rank = np.arange(len(groups)) - np.searchsorted(g_sorted, g_sorted, side="left")
    chosen = np.zeros(len(groups), dtype=bool)
    chosen[order] = rank < np.asarray(k_by_group)[g_sorted]
    return chosen


def _spread(k_sample, s_code, group, rng):
    """Deal each sample's count over its groups in proportion to their sizes; the count per group.

    Largest remainders first, ties at random.
    """
    n_groups = group.max() + 1
    size = np.bincount(group, minlength=n_groups)
    g_sample = np.zeros(n_groups, dtype=np.int64)
    g_sample[group] = s_code
    s_size = np.bincount(s_code)
    want = k_sample[g_sample] * size / s_size[g_sample]
    k = np.floor(want).astype(np.int64)
    left = k_sample - np.bincount(g_sample, weights=k, minlength=len(k_sample)).astype(np.int64)
    order = np.lexsort((rng.random(n_groups), -(want - k), g_sample))
    rank = np.arange(n_groups) - np.searchsorted(g_sample[order], g_sample[order], side="left")
    k[order] += rank < left[g_sample[order]]
    return k


def _even_counts(sizes, target):
    """Counts giving these samples nearly one fraction, within a tenth of ``target``.

    Whole counts cannot all hit ``target``; a common fraction that every size rounds to
    closely keeps the samples alike, as replicates of one condition are. The fractions
    are never all equal, which would leave a test of them without variance.
    """
    if sizes.size == 0:
        return np.zeros(0, dtype=np.int64)
    lo, hi = 0.9 * target, 1.1 * target
    options = []
    for n in sizes:
        options += [k / n for k in range(int(np.floor(lo * n)), int(np.ceil(hi * n)) + 1)]
    best, best_key = None, None
    for f in sorted(set(options)) or [target]:
        k = np.clip(np.rint(f * sizes), 0, sizes).astype(np.int64)
        frac = k / sizes
        if sizes.size > 1 and np.ptp(frac) == 0:
            continue
        key = (np.ptp(frac), abs(frac.mean() - target))
        if best_key is None or key < best_key:
            best, best_key = k, key
    if best is None:  # every common fraction is hit exactly: move one cell
        best = np.rint(target * sizes).astype(np.int64)
        best[-1] += 1 if best[-1] < sizes[-1] else -1
    return best


def _pick_fraction(groups, frac_per_cell, rng):
    """Choose a fraction of each group; groups share one fraction per cell.

    The count is rounded at random (up with the probability of the remainder), so small
    groups reach the fraction on average rather than all rounding the same way.
    """
    n_groups = groups.max() + 1
    size = np.bincount(groups, minlength=n_groups)
    frac = np.bincount(groups, weights=frac_per_cell, minlength=n_groups) / np.maximum(size, 1)
    want = frac * size
    k = np.floor(want).astype(np.int64) + (rng.random(n_groups) < want - np.floor(want))
    return _pick(groups, k, rng)


def _draw(chosen, level, rng):
    """Counts of at least 1 in the chosen cells, 0 elsewhere."""
    level = np.broadcast_to(np.asarray(level, dtype=float), chosen.shape)
    return np.where(chosen, 1.0 + rng.poisson(level), 0.0)


def _exact_mean_counts(sizes, s_cond, conditions, target):
    """Expressing cells per sample.

    In the last condition, counts whose per-sample fractions average ``target`` or the nearest value above it that the sample sizes
    allow, as a per-condition mean over a table of fractions computes it; about half
    ``target`` elsewhere.

    Exactly ``target`` is often out of reach: whole counts over unequal sample sizes
    rarely average to a round number, and in floating point the mean of three fractions
    of 1/5 comes out one step above 0.2, never at it.
    """
    k = np.rint(sizes * target / 2).astype(np.int64)
    inside = np.flatnonzero(s_cond == conditions[-1])
    if inside.size:
        k[inside] = _counts_at_least(sizes[inside], target)
    return k


def _counts_at_least(sizes, target, reach=3):
    base = np.rint(sizes * target).astype(np.int64)
    free = min(sizes.size, 3)  # vary the counts of the last three samples by a few cells
    steps = np.array(list(itertools.product(range(-reach, reach + 1), repeat=free)), dtype=np.int64)
    cand = np.tile(base, (len(steps), 1))
    cand[:, sizes.size - free :] += steps
    cand = cand[((cand >= 0) & (cand <= sizes)).all(axis=1)]
    fractions = pd.DataFrame((cand / sizes).T)
    means = fractions.groupby(np.zeros(sizes.size, dtype=np.int64), sort=False).mean().to_numpy()[0]
    if not (means >= target).any():
        return base
    # the smallest mean not below the target, then the smallest change
    order = np.lexsort((np.abs(cand - base).sum(axis=1), np.where(means >= target, means, np.inf)))
    return cand[order[0]]
