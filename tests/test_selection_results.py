"""Tumour origin, stored CCI results and gene-set / DEG result selection."""

import anndata as ad
import numpy as np
import pandas as pd
import pytest

from lumora import figkit
from lumora.toolhub import helpers as h


def _obs_only(obs, **uns):
    adata = ad.AnnData(obs=obs)
    adata.uns.update(uns)
    return adata


def _tumour_dataset(counts, *, tumor_id="TUM", categorical=False):
    """Tumour-origin cells with the given ``celltype_major`` counts, plus a few non-origin T cells."""
    labels = [label for label, n in counts for _ in range(n)] + ["T cells"] * 3
    flags = [True] * (len(labels) - 3) + [False] * 3
    major = pd.Categorical(labels) if categorical else labels
    obs = pd.DataFrame(
        {"celltype_major": major, "tumor_origin_ind": flags}, index=[f"c{i}" for i in range(len(labels))]
    )
    return _obs_only(obs, usr_param={"tumor_id": tumor_id})


# --------------------------------------------------------------------- tumour origin


@pytest.mark.parametrize(
    "counts, tumor_id, expected",
    [
        ([("Epithelial cells", 50), ("unassigned", 2)], "TUM", "Epithelial cells"),
        ([("unassigned", 30), ("Epithelial cells", 5), ("Fibroblasts", 1)], "TUM", "unassigned, Epithelial cells"),
        ([("Epithelial cells", 50)], "", None),
        ([("Epithelial cells", 50)], 0, None),
        ([("Epithelial cells", 50)], None, None),
    ],
)
def test_tumor_origin_celltype(counts, tumor_id, expected):
    assert h.find_tumor_origin_celltype(_tumour_dataset(counts, tumor_id=tumor_id)) == expected


def test_tumor_origin_failures_raise_directly():
    with pytest.raises(KeyError):
        h.find_tumor_origin_celltype(_obs_only(pd.DataFrame(index=["a"])))
    with pytest.raises(IndexError):  # "unassigned" is the only label
        h.find_tumor_origin_celltype(_tumour_dataset([("unassigned", 4)]))
    with pytest.raises(IndexError):  # text column, no tumour-origin cell
        h.find_tumor_origin_celltype(_tumour_dataset([]))


def test_tumor_origin_categorical_without_origin_cells_reports_a_category():
    # every count is 0; ties keep category order
    assert h.find_tumor_origin_celltype(_tumour_dataset([], categorical=True)) == "T cells"


@pytest.mark.parametrize(
    "counts, expected",
    [
        # "T cells" has no tumour-origin cell: its zero count ranks last although its category comes first
        ([("Z cells", 4)], "Z cells"),
        ([("unassigned", 9), ("Z cells", 1)], "unassigned, Z cells"),
        # with "unassigned" the only origin label, a zero-count category is the second label (a text column raises)
        ([("unassigned", 9)], "unassigned, T cells"),
    ],
)
def test_tumor_origin_categorical_zero_counts_rank_last(counts, expected):
    adata = _tumour_dataset(counts, categorical=True)
    assert list(adata.obs["celltype_major"].cat.categories).index("T cells") == 0
    assert h.find_tumor_origin_celltype(adata) == expected


@pytest.mark.parametrize(
    "origin_counts, requested, enabled, expected",
    [
        ([("E", 9)], ["T", "E"], True, ["T", "E", "Aneuploid E", "Diploid E"]),
        ([("E", 9)], ["T", "E"], False, ["T", "E"]),
        ([("E", 9)], ("T", "E"), 1, ["T", "E", "Aneuploid E", "Diploid E"]),
        ([("E", 9)], [], True, []),
        ([("E", 9)], ["E", "E"], True, ["E", "E", "Aneuploid E", "Diploid E", "Aneuploid E", "Diploid E"]),
        ([("E", 9)], ["Aneuploid E"], True, ["Aneuploid E"]),
        ([("Epithelial cells", 9)], ["Epithelial"], True, ["Epithelial", "Aneuploid Epithelial", "Diploid Epithelial"]),
        ([("unassigned", 9), ("E", 2)], ["E"], True, ["E", "Aneuploid E", "Diploid E"]),
    ],
)
def test_expand_target_cells_with_ploidy(origin_counts, requested, enabled, expected):
    adata = _tumour_dataset(origin_counts)
    out = h._expand_target_cells_with_ploidy(adata, requested, enabled=enabled)
    assert out == expected and type(out) is list and out is not requested


def test_expand_swallows_lookup_failures_and_skips_the_dataset_when_disabled():
    requested = ["E"]
    # no usr_param: find_tumor_origin_celltype raises, the expansion adds nothing
    assert h._expand_target_cells_with_ploidy(_obs_only(pd.DataFrame(index=["a"])), requested, enabled=True) == ["E"]
    assert h._expand_target_cells_with_ploidy(object(), requested, enabled=False) == ["E"]
    assert requested == ["E"]
    with pytest.raises(TypeError):  # enabled is keyword-only and required
        h._expand_target_cells_with_ploidy(object(), requested)


# ----------------------------------------------------------------- CCI selection


def _cci_table(rows):
    """rows: (gene_A, gene_B, cell_A, cell_B, mean, pval)."""
    df = pd.DataFrame(rows, columns=["gene_A", "gene_B", "cell_A", "cell_B", "mean", "pval"])
    df["gene_pair"] = df["gene_A"] + "_" + df["gene_B"]
    df["cell_pair"] = df["cell_A"] + "|" + df["cell_B"]
    df.index = df["gene_pair"] + "--" + df["cell_pair"]
    return df[["cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval"]]


@pytest.fixture
def cci_dataset():
    t = _cci_table([("L1", "R1", "T", "B", 1.0, 0.01)])
    samples = {
        s: _cci_table([("L1", "R1", "T", "B", m, 0.01)])
        for s, m in [("S1", 1.0), ("S2", 2.0), ("S3", 3.0), ("S4", 4.0)]
    }
    # the conditions' order is their categories' (Tumor first), not the stored map's
    return _obs_only(
        pd.DataFrame({"condition": pd.Categorical(["Tumor"], categories=["Tumor", "Normal"])}, index=["a"]),
        CCI={"Normal": t.assign(mean=5.0), "Tumor": t},
        CCI_sample=samples,
        lut_sample_to_cond={"S1": "Tumor", "S2": "Normal", "S3": "Tumor"},
    )


def test_select_cci_condition_level(cci_dataset):
    stored = cci_dataset.uns["CCI"]
    one = h._select_cci_object(cci_dataset, "Tumor", "condition")
    assert isinstance(one, pd.DataFrame) and one["mean"].tolist() == [1.0]
    one.loc[:, "mean"] = -1.0
    assert stored["Tumor"]["mean"].tolist() == [1.0]

    for condition in ("Other", None):
        every = h._select_cci_object(cci_dataset, condition, "condition")
        assert list(every) == ["Tumor", "Normal"] and every is not stored
        assert every["Tumor"] is not stored["Tumor"]

    del cci_dataset.uns["CCI"]
    assert h._select_cci_object(cci_dataset, "Tumor", "condition") is None


@pytest.mark.parametrize("level", [None, "sample", "Condition"])
@pytest.mark.parametrize(
    "condition, expected_keys, expected_means",
    [
        ("Tumor", ["S1 (Tumor)", "S3 (Tumor)"], [1.0, 3.0]),
        (None, ["S1 (Tumor)", "S2 (Normal)", "S3 (Tumor)"], [1.0, 2.0, 3.0]),
        ("Nowhere", [], []),
    ],
)
def test_select_cci_sample_level(cci_dataset, level, condition, expected_keys, expected_means):
    out = h._select_cci_object(cci_dataset, condition, level)
    assert list(out) == expected_keys  # S4 is not in the lookup table and is left out
    assert [t["mean"].iloc[0] for t in out.values()] == expected_means
    for key, table in out.items():
        assert table is not cci_dataset.uns["CCI_sample"][key.split(" ")[0]]


def test_select_cci_sample_level_errors(cci_dataset):
    cci_dataset.uns["lut_sample_to_cond"]["S9"] = "Tumor"  # a sample without a table
    with pytest.raises(KeyError):
        h._select_cci_object(cci_dataset, "Tumor", "sample")
    del cci_dataset.uns["lut_sample_to_cond"]
    del cci_dataset.uns["CCI_sample"]
    with pytest.raises(KeyError):  # the lookup table is read first
        h._select_cci_object(cci_dataset, None, "sample")


# ------------------------------------------------------------------- CCI filter

_ROWS = [
    ("L1", "R1", "T", "T", 0.5, 0.01),
    ("L1", "R1", "T", "B", 0.5, 0.01),
    ("L2", "R10", "B", "B", 0.5, 0.01),
    ("A+B", "R2", "T", "T", 0.5, 0.01),
    ("L3", "R3", "B", "T", 0.5, 0.01),
]


def test_filter_cci_target_cells_need_both_ends(capsys):
    df = _cci_table(_ROWS)
    out = h._filter_cci_df(df, target_cells=["T"], pval_cutoff=1, mean_cutoff=0)
    assert set(out["cell_pair"]) == {"T|T"}
    # any sequence of names filters alike
    assert h._filter_cci_df(df, target_cells=("T",), pval_cutoff=1, mean_cutoff=0).equals(out)
    assert h._filter_cci_df(df, target_cells=["NK"], pval_cutoff=1, mean_cutoff=0) is None
    assert capsys.readouterr().out == "WARNING: no CCIs found for target cells: ['NK']\n"


@pytest.mark.parametrize(
    "genes, expected_pairs",
    [
        (["R1"], {"L1_R1"}),  # "R1" is not a part of "R10"
        (["A"], {"A+B_R2"}),  # a whole member of a complex
        (["A+B"], {"A+B_R2"}),  # the whole complex text is the whole value
        (["B+A", "L"], set()),  # neither a member nor the whole value
        (["R10", "L3"], {"L2_R10", "L3_R3"}),
    ],
)
def test_filter_cci_target_genes_match_whole_symbols(genes, expected_pairs, capsys):
    out = h._filter_cci_df(_cci_table(_ROWS), target_genes=genes, pval_cutoff=1, mean_cutoff=0)
    if expected_pairs:
        assert set(out["gene_pair"]) == expected_pairs
    else:
        assert out is None
        assert capsys.readouterr().out == f"WARNING: no CCIs found for target genes: {genes}\n"


def test_filter_cci_keeps_the_rows_the_gene_subset_picks(monkeypatch):
    # duplicate index labels: the rows must follow the library's row choice, not the labels
    df = _cci_table(_ROWS)
    df.index = ["same"] * len(df)
    seen = {}

    def pick_l1(table, genes, colA="gene_A", colB="gene_B"):
        seen["genes"], seen["cols"] = genes, (colA, colB)
        return table[table[colA] == "L1"].copy()

    monkeypatch.setattr(figkit, "get_subset_from_cci_result_df", pick_l1, raising=False)
    out = h._filter_cci_df(df, target_cells=["T", "B"], target_genes=["L1"], pval_cutoff=1, mean_cutoff=0)
    assert out["cell_pair"].tolist() == ["T|B", "T|T"]
    assert seen == {"genes": ["L1"], "cols": ("gene_A", "gene_B")}


def test_filter_cci_cutoffs_are_inclusive_and_result_is_sorted():
    df = _cci_table(
        [
            ("Z", "Z", "T", "T", 0.1, 0.05),  # exactly on both cut-offs: kept
            ("A", "A", "T", "T", 0.09, 0.01),  # mean below
            ("A", "A", "B", "B", 0.2, 0.06),  # pval above
            ("M", "M", "T", "T", np.nan, 0.01),  # missing mean
            ("M", "M", "B", "T", 0.3, 0.0),
        ]
    )
    before = df.copy(deep=True)
    out = h._filter_cci_df(df)
    assert out["gene_pair"].tolist() == ["M_M", "Z_Z"]
    assert list(out.columns) == list(df.columns)
    pd.testing.assert_frame_equal(df, before)
    assert h._filter_cci_df(df, pval_cutoff=0.001, mean_cutoff=5) is None


def _ranked_table():
    """Step-4 order (gene_pair, cell_pair) differs from the ranking (pval up, mean down)."""
    return _cci_table(
        [
            ("P", "P", "a", "a", 1.0, 0.001),  # P, second in rank (lower mean)
            ("P", "P", "b", "b", 2.0, 0.001),  # P, first in rank
            ("Q", "Q", "a", "a", 1.0, 0.002),
            ("R", "R", "a", "a", 1.0, 0.003),
            ("S", "S", "a", "a", 1.0, 0.004),
        ]
    )


@pytest.mark.parametrize(
    "n, expected",
    [
        (2, ["P_P--b|b", "P_P--a|a", "Q_Q--a|a"]),
        (1, ["P_P--b|b", "P_P--a|a"]),
        (True, ["P_P--b|b", "P_P--a|a"]),
        (np.int64(3), ["P_P--b|b", "P_P--a|a", "Q_Q--a|a", "R_R--a|a"]),
        (4, ["P_P--b|b", "P_P--a|a", "Q_Q--a|a", "R_R--a|a", "S_S--a|a"]),  # every pair fits: all rows, ranked
        (0, None),
        (-2, None),
        (5, ["P_P--a|a", "P_P--b|b", "Q_Q--a|a", "R_R--a|a", "S_S--a|a"]),  # no cut, sorted by pair
        (5.0, ["P_P--a|a", "P_P--b|b", "Q_Q--a|a", "R_R--a|a", "S_S--a|a"]),
        (None, ["P_P--a|a", "P_P--b|b", "Q_Q--a|a", "R_R--a|a", "S_S--a|a"]),
    ],
)
def test_filter_cci_top_gene_pairs(n, expected):
    out = h._filter_cci_df(_ranked_table(), n, pval_cutoff=1, mean_cutoff=0)
    assert (None if out is None else out.index.tolist()) == expected
    if out is not None:
        assert "neg_mean" not in out.columns


@pytest.mark.parametrize("n, expected", [(1, ["P_P"]), (2, ["P_P", "Q_Q"])])
def test_filter_cci_top_cut_one_pair_per_row(n, expected):
    df = _cci_table([(g, g, "a", "a", 1.0, p) for g, p in [("P", 0.01), ("Q", 0.02), ("R", 0.03)]])
    assert h._filter_cci_df(df, n, pval_cutoff=1, mean_cutoff=0)["gene_pair"].tolist() == expected


def test_get_cell_rename_map(monkeypatch):
    from lumora import supp

    inner = {"CD8+ T cells": "CD8T"}
    assert h._get_cell_rename_map({"celltype_minor": inner}) is inner

    fallback = {"B cells": "B"}
    monkeypatch.setattr(supp, "get_abbreviations", lambda: {"celltype_minor": fallback}, raising=False)
    assert h._get_cell_rename_map(None) is fallback
    assert h._get_cell_rename_map({"celltype_minor": "not a map"}) is fallback

    def broken():
        raise RuntimeError("no maps")

    monkeypatch.setattr(supp, "get_abbreviations", broken, raising=False)
    assert h._get_cell_rename_map(None) is None
    monkeypatch.setattr(supp, "get_abbreviations", lambda: ["celltype_minor"], raising=False)
    assert h._get_cell_rename_map(None) is None


# ------------------------------------------------------- gene-set and DEG results


@pytest.mark.parametrize(
    "mode, use_ref, keys, expected",
    [
        ("gsea", False, {"GSEA", "GSEA_vs_ref"}, "GSEA"),
        ("gsea", True, {"GSEA", "GSEA_vs_ref"}, "GSEA_vs_ref"),
        ("gsea", "yes", {"GSEA"}, "GSEA"),
        ("go", True, {"GSA_up", "GSA_vs_ref_up"}, "GSA_vs_ref_up"),
        ("gsa", False, {"GSA_up", "GSA_vs_ref_up"}, "GSA_up"),
        ("whatever", True, set(), "GSA_up"),
        ("gsea", True, set(), "GSEA"),
    ],
)
def test_select_gsa_item(mode, use_ref, keys, expected):
    adata = _obs_only(pd.DataFrame(index=["a"]), **{k: {} for k in keys})
    assert h._select_gsa_item(adata, gsa_mode=mode, use_ref=use_ref) == expected


def test_safe_get_nested():
    inner = {"x": 1}
    obj = {"B cells": inner}
    assert h._safe_get_nested(obj, None) is obj
    assert h._safe_get_nested(obj, "B cells") is inner
    assert h._safe_get_nested(obj, "missing") is obj
    assert h._safe_get_nested(obj, ["unhashable"]) is obj
    assert h._safe_get_nested(5, "x") == 5
    table = pd.DataFrame({"NES": [1.0]})
    assert h._safe_get_nested(table, "NES").tolist() == [1.0]


def _gsea_table(logp, nes=None):
    df = pd.DataFrame({"Term": [f"t{i}" for i in range(len(logp))], "-log(p-val)": logp})
    if nes is not None:
        df["NES"] = nes
    return df


def test_filter_gsea_thresholds():
    df = _gsea_table([1.30, 1.31, 2.0, 1.99, np.inf], nes=[1.0, -2.0, 0.5, 3.0, np.nan])
    before = df.copy(deep=True)
    assert h._filter_gsea(df)["Term"].tolist() == ["t2", "t3", "t1"]  # inf dropped for its missing NES
    assert h._filter_gsea(df, pval_cutoff=0.01, nes_cutoff=-1)["Term"].tolist() == ["t2"]
    assert h._filter_gsea(df, nes_cutoff=1.5)["Term"].tolist() == ["t3", "t1"]
    go = _gsea_table([1.30, 1.31, np.inf])  # no NES column: no NES filter
    assert h._filter_gsea(go, pval_cutoff=0)["Term"].tolist() == ["t2"]
    assert h._filter_gsea(go.iloc[:2], pval_cutoff=1e-9).empty
    pd.testing.assert_frame_equal(df, before)


def test_filter_gsea_limit_and_sort():
    df = _gsea_table(np.linspace(2, 10, 50), nes=np.linspace(-3, 3, 50))
    top = h._filter_gsea(df, N_max_to_show=30)
    assert len(top) == 30 and top["-log(p-val)"].is_monotonic_decreasing
    assert top["Term"].iloc[0] == "t49"
    assert len(h._filter_gsea(df.iloc[:10])) == 10
    by_nes = h._filter_gsea(df, N_max_to_show=3, nes_cutoff=2.5, sort_by=["NES"])
    assert by_nes["NES"].tolist() == sorted(by_nes["NES"], reverse=True) and len(by_nes) == 3


@pytest.mark.parametrize(
    "sort_by, expected_first, by_pvalue",
    [
        ("missing", "t49", False),  # no usable key: the most significant first
        (["missing", "NES"], "t49", False),  # the missing key is dropped, the rest still ranks
        ("NOM p-val", "t0", True),  # p-values rank ascending: the smallest first
        (["FDR q-val", "NES"], "t0", True),
    ],
)
def test_filter_gsea_sort_keys(sort_by, expected_first, by_pvalue):
    df = _gsea_table(np.linspace(2, 10, 50), nes=np.linspace(1, 3, 50))
    df["NOM p-val"] = df["FDR q-val"] = np.linspace(0.001, 0.01, 50)  # t0 holds the smallest p-value
    top = h._filter_gsea(df, N_max_to_show=5, nes_cutoff=0, sort_by=sort_by)
    assert top["Term"].iloc[0] == expected_first and len(top) == 5
    assert top["NOM p-val"].is_monotonic_increasing == by_pvalue


def test_infer_taxo_level():
    stored = _obs_only(pd.DataFrame(index=["a"]), analysis_parameters={"CCI_DEG_BASE": "minor"})
    assert h._infer_taxo_level(object(), "subset") == "subset"
    assert h._infer_taxo_level(stored, None) == "minor"
    assert h._infer_taxo_level(_obs_only(pd.DataFrame(index=["a"])), None) is None
    assert h._infer_taxo_level(_obs_only(pd.DataFrame(index=["a"]), analysis_parameters="x"), None) is None
