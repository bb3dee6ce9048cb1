"""Genes of the synthetic dataset in genome order.

Their chromosomes, cytogenetic bands and genomic spots, and the copy-number profiles of the
tumour cells.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import scipy.sparse as sp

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
    """Sample -> (spots gained, spots lost) for the aneuploid cells of that sample."""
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
