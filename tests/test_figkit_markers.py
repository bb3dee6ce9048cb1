"""Marker dicts from DEG tables, the cell-surface list, marker-dict utilities and the Excel export."""

import numpy as np
import openpyxl
import pandas as pd
import pytest

import lumora.figkit.markers as markers_mod
from lumora.figkit import (
    find_condition_specific_markers,
    get_markers_all4,
    get_markers_from_deg,
    load_surfaceome_genes,
    remove_common,
    remove_mac_common_markers,
    save_to_excel,
)


def _deg(genes, score, **cols):
    data = {"score": score, **cols}
    return pd.DataFrame(data, index=pd.Index(genes))


# --- markers from DEG tables -------------------------------------------------------------------


GROUPS_WITH_VS = ["healthy", "pre_vs_post", "pre"]


@pytest.mark.parametrize(
    "keys, groups, expected",
    [
        # one-vs-rest and one-vs-reference keys of conditions whose names hold "_vs_"
        (["healthy_vs_rest", "pre_vs_post_vs_rest", "pre_vs_rest"], GROUPS_WITH_VS, ["healthy", "pre_vs_post", "pre"]),
        (["pre_vs_post_vs_healthy", "pre_vs_healthy"], GROUPS_WITH_VS, ["pre_vs_post", "pre"]),
        (["healthy_vs_pre_vs_post"], GROUPS_WITH_VS, ["healthy"]),  # a reference holding "_vs_"
        (["X_vs_others"], ["X"], ["X"]),
        # a key no known group reads, and no groups given: read against "rest" or the map's shared reference
        (["odd_vs_one_vs_rest", "plain"], GROUPS_WITH_VS, ["odd_vs_one", "plain"]),
        (["healthy_vs_rest", "pre_vs_post_vs_rest"], None, ["healthy", "pre_vs_post"]),
        (["a_vs_b_vs_others", "c_vs_others"], None, ["a_vs_b", "c"]),
        (["a_vs_b_vs_ctrl", "c_vs_ctrl", "d_vs_ctrl"], None, ["a_vs_b", "c", "d"]),
        (["a_vs_b_vs_c_vs_d", "e_vs_c_vs_d"], None, ["a_vs_b", "e"]),  # a reference holding "_vs_"
        # one key alone reads either way: the first "_vs_", as before
        (["a_vs_b_vs_c"], None, ["a"]),
        (["T_vs_N", "T_vs_M", "plain", "_vs_x"], None, ["T", "plain", ""]),
    ],
)
def test_the_group_of_a_comparison_key_is_read_against_the_known_groups(keys, groups, expected):
    tables = {key: _deg([f"g{i}"], [1.0]) for i, key in enumerate(keys)}
    got = get_markers_from_deg(tables, rem_common=False, groups=groups)
    assert list(got) == expected
    table = _deg(
        ["g"],
        [0.9],
        pval=[0.01],
        nz_pct_test=[0.9],
        nz_pct_ref=[0.1],
        nz_pct_pval=[0.01],
        Rp=[9.0],
        gene=["g"],
        nz_pct_score=[0.8],
    )
    found, _ = find_condition_specific_markers(dict.fromkeys(keys, table), surfaceome_only=False, groups=groups)
    assert list(found) == expected


def test_markers_from_deg_missing_column_reports_once_and_returns_none(capsys):
    tables = {"A_vs_x": _deg(["g"], [1.0]), "B_vs_x": _deg(["g"], [1.0]), "C_vs_x": pd.DataFrame({"other": [1]})}
    tables["D_vs_x"] = pd.DataFrame({"other": [1]})
    assert get_markers_from_deg(tables, ref_col="score") is None
    assert capsys.readouterr().out == "ERROR: score not found in column name of DEG results.\n"


def test_markers_from_deg_ranking_groups_and_missing_values_last():
    first = _deg(["a", "b"], [5.0, 4.0])
    second = _deg([f"g{i}" for i in range(12)], [np.nan, 1, 9, 3, 2, 8, 7, 6, 5, 4, np.nan, 0.5])
    before = second.copy()
    got = get_markers_from_deg({"T_vs_N": first, "T_vs_M": second, "plain": first}, N_mkrs=30, rem_common=False)
    assert list(got) == ["T", "plain"]
    assert got["T"] == ["g2", "g5", "g6", "g7", "g8", "g9", "g3", "g4", "g1", "g11", "g0", "g10"]
    assert got["plain"] == ["a", "b"]
    pd.testing.assert_frame_equal(second, before)
    assert get_markers_from_deg({"T_vs_N": second}, N_mkrs=2, rem_common=False) == {"T": ["g2", "g5"]}


def test_markers_from_deg_removes_genes_of_two_or_more_groups():
    tables = {
        "P_vs_r": _deg(["G", "all", "p1"], [3, 2, 1]),
        "Q_vs_r": _deg(["G", "all", "q1"], [3, 2, 1]),
        "R_vs_r": _deg(["all", "r1", "r2"], [3, 2, 1]),
    }
    got = get_markers_from_deg(tables)
    assert {k: sorted(v) for k, v in got.items()} == {"P": ["p1"], "Q": ["q1"], "R": ["r1", "r2"]}
    single = get_markers_from_deg({"S_vs_r": _deg(["x", "y", "x"], [3, 2, 1])})
    assert sorted(single["S"]) == ["x", "y"]


# --- condition-specific markers -----------------------------------------------------------------


def _stored(genes, score, pval, test, ref):
    genes = list(genes)
    return pd.DataFrame(
        {
            "nz_pct_score": score,
            "nz_pct_pval": pval,
            "nz_pct_test": test,
            "nz_pct_ref": ref,
            "score": score,
            "Rp": 1.0,
            "gene": genes,
        },
        index=pd.Index(genes),
    )


@pytest.fixture
def no_surface(monkeypatch):
    monkeypatch.setattr(markers_mod, "load_surfaceome_genes", lambda: None)


def test_condition_markers_thresholds_inclusive_ratio_strict(no_surface):
    table = _stored(
        ["edge", "ratio_eq", "low_score", "high_p", "zeta", "Alpha", "nan_p"],
        [0.25, 0.5, 0.2, 0.5, 0.4, 0.3, 0.5],
        [0.05, 0.01, 0.01, 0.06, 0.0, 0.0, np.nan],
        [0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6],
        [0.4, 0.5, 0.1, 0.1, 0.1, 0.1, 0.1],
    )
    before = table.copy()
    mkr, filtered = find_condition_specific_markers({"T_vs_N": table}, nz_pct_fc_cutoff=1.2)
    # 0.6 > 0.4 * 1.2 passes; 0.6 > 0.5 * 1.2 (= 0.6) does not
    assert mkr == {"T": ["Alpha", "edge", "zeta"]}
    out = filtered["T_vs_N"]
    assert list(out.index) == ["edge", "zeta", "Alpha"] and out.index.name == "gene"
    assert "Rp" not in out.columns and "gene" not in out.columns
    pd.testing.assert_frame_equal(table, before)

    mkr1, _ = find_condition_specific_markers({"T_vs_N": table}, nz_pct_fc_cutoff=1)
    assert mkr1["T"] == ["Alpha", "edge", "ratio_eq", "zeta"]
    # the ratio test belongs to nz_pct_score only: tables without the fraction columns are fine
    plain = table.drop(columns=["nz_pct_test", "nz_pct_ref"])
    mkr2, _ = find_condition_specific_markers({"T_vs_N": plain}, score_col="score", nz_pct_fc_cutoff=1.5)
    assert mkr2["T"] == ["Alpha", "edge", "ratio_eq", "zeta"]


def test_condition_markers_verbose_lines_and_later_key_wins(no_surface, capsys):
    a = _stored(["b1", "b2"], [0.9, 0.8], [0.0, 0.0], [0.9, 0.9], [0.0, 0.0])
    b = _stored(["c1", "c2", "c3"], [0.9, 0.1, 0.1], [0.0, 0.0, 0.0], [0.9, 0.9, 0.9], [0.0, 0.0, 0.0])
    mkr, filtered = find_condition_specific_markers({"T_vs_N": a, "T_vs_M": b, "B_vs_N": a.iloc[:0]}, verbose=True)
    assert list(filtered) == ["T_vs_N", "T_vs_M", "B_vs_N"]
    assert mkr == {"T": ["c1"], "B": []}
    assert capsys.readouterr().out == (
        "N_markers: \n   T_vs_N (2 -> 2) \n   T_vs_M (3 -> 1) \n   B_vs_N (0 -> 0)\nN_markers_selected: T (1), B (0)\n"
    )
    assert find_condition_specific_markers({}, verbose=True) == ({}, {})
    assert capsys.readouterr().out == "N_markers: \n\nN_markers_selected: \n"


def test_condition_markers_surface_filter_ignores_case(monkeypatch):
    table = _stored(["Cd44", "EPCAM", "KRT8", "b2m"], [0.5] * 4, [0.0] * 4, [0.9] * 4, [0.1] * 4)
    monkeypatch.setattr(markers_mod, "load_surfaceome_genes", lambda: ["cd44", "epcam", "B2M".lower()])
    mkr, filtered = find_condition_specific_markers({"T_vs_N": table})
    assert mkr == {"T": ["Cd44", "EPCAM", "b2m"]}
    monkeypatch.setattr(markers_mod, "load_surfaceome_genes", lambda: [])
    mkr, filtered = find_condition_specific_markers({"T_vs_N": table})
    assert mkr == {"T": []} and list(filtered["T_vs_N"].columns) == list(table.columns.drop(["Rp", "gene"]))
    mkr, _ = find_condition_specific_markers({"T_vs_N": table}, surfaceome_only=False)
    assert mkr["T"] == ["Cd44", "EPCAM", "KRT8", "b2m"]


def test_condition_markers_score_column_removed_by_filter_fails(no_surface, capsys):
    table = _stored(["a"], [0.5], [0.0], [0.9], [0.1])
    with pytest.raises(KeyError):
        find_condition_specific_markers({"T_vs_N": table}, score_col="Rp", nz_pct_fc_cutoff=1)
    assert "ERROR: Rp not found in column name of DEG results." in capsys.readouterr().out


def test_condition_markers_on_stored_tables_respect_the_cutoffs(adata):
    tables = adata.uns["DEG"]["CD8+ T cell"]
    mkr, filtered = find_condition_specific_markers(tables, n_markers_max=5, surfaceome_only=True)
    surface = set(load_surfaceome_genes())
    for key, table in filtered.items():
        assert ((table["nz_pct_score"] >= 0.25) & (table["nz_pct_pval"] <= 0.05)).all()
        assert (table["nz_pct_test"] > table["nz_pct_ref"] * 1.2).all()
        assert all(g.lower() in surface for g in table.index)
        top = table.sort_values("nz_pct_score", ascending=False).index[:5]
        assert mkr[key.split("_vs_")[0]] == sorted(top)


def test_surface_list_file_and_missing_folder(monkeypatch, tmp_path):
    genes = load_surfaceome_genes()
    assert genes and all(g == g.lower() for g in genes) and "cd44" in genes

    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "surfaceome_genes.txt").write_text("CD44\nEpcam\n\nPTPRC")  # no final line feed
    monkeypatch.setattr(markers_mod, "files", lambda package: tmp_path)
    assert load_surfaceome_genes() == ["cd44", "epcam", "", "ptprc"]
    monkeypatch.setattr(markers_mod, "files", lambda package: tmp_path / "absent")
    assert load_surfaceome_genes() is None

    def broken(package):
        raise ModuleNotFoundError(package)

    monkeypatch.setattr(markers_mod, "files", broken)
    assert load_surfaceome_genes() is None
    table = _stored(["KRT8"], [0.5], [0.0], [0.9], [0.1])
    assert find_condition_specific_markers({"T_vs_N": table})[0] == {"T": ["KRT8"]}


# --- marker-dict utilities -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "mkr, expected, line",
    [
        ({}, {}, ""),
        ({"A": ["g1", "g2"], "B": ["g2", "g3"]}, {"A": ["g1"], "B": ["g3"]}, "A: 2 > 1, B: 2 > 1\n"),
        ({"A": ["x", "s"], "B": ["s", "y"], "C": ["s"]}, {"A": ["x"], "B": ["y"]}, "A: 2 > 1, B: 2 > 1, C: 1 > 0\n"),
        ({"A": ["g", "g"], "B": ["g9", "g1"]}, {"A": ["g"], "B": ["g1", "g9"]}, "A: 2 > 1\n"),
    ],
)
def test_remove_common(mkr, expected, line, capsys):
    got = remove_common(mkr)
    assert got == expected and list(got) == list(expected)
    assert capsys.readouterr().out == line
    assert remove_common(mkr, prn=False) == expected
    assert capsys.readouterr().out == ""


def test_markers_all4_selection_and_gene_universe(capsys):
    db = {"T1": ["g1", "g2"], "T2": ["g3", "g1"], "T3": ["g4"]}
    mkrs_all, sel = get_markers_all4(db, ["T2", "X", "T1", "T2"], genes=pd.Index(["g1", "g3", "g4"]))
    assert list(sel) == ["T2", "T1"] and sel["T1"] == ["g1", "g2"]
    assert sorted(mkrs_all) == ["g1", "g3"]
    sel["T1"].append("new")
    assert db["T1"] == ["g1", "g2"]
    for targets in (None, []):
        mkrs_all, sel = get_markers_all4(db, targets)
        assert list(sel) == ["T1", "T2", "T3"] and sorted(mkrs_all) == ["g1", "g2", "g3", "g4"]
    mkrs_all, sel = get_markers_all4(db, None, rem_cmn=True)
    assert sel == {"T1": ["g2"], "T2": ["g3"], "T3": ["g4"]}
    assert capsys.readouterr().out == "T1: 2 > 1, T2: 2 > 1\n"
    assert get_markers_all4([["g1"]], None) is None
    assert capsys.readouterr().out == "ERROR: marker input must be a dictionary.\n"


def test_mac_common_markers():
    one = {"Mac1": ["a"], "Mono1": ["a"], "mac2": ["a"]}
    assert remove_mac_common_markers(one) is one
    disjoint = {"Mac1": ["a"], "Mac2": ["b"]}
    assert remove_mac_common_markers(disjoint) is disjoint
    mkr = {"Mac1": ["m1", "m2", "m3"], "Mac2": ["m2", "m3", "m4", "m4"], "Mono1": ["m2"]}
    got = remove_mac_common_markers(mkr)
    assert got == {"Mac1": ["m1"], "Mac2": ["m4", "m4"], "Mono1": ["m2"]}
    assert got["Mono1"] is not mkr["Mono1"] and mkr["Mac1"] == ["m1", "m2", "m3"]
    assert remove_mac_common_markers({"Mac1": ["a", "b"], "Mac2": ["b", "a"]}) == {"Mac1": [], "Mac2": []}


# --- Excel export ------------------------------------------------------------------------------------


def _read(path):
    wb = openpyxl.load_workbook(path)
    return wb, {ws.title: [[c.value for c in row] for row in ws.iter_rows()] for ws in wb.worksheets}


def test_excel_sheets_from_map_list_and_table(tmp_path):
    full = pd.DataFrame({"gene": ['=HYPERLINK("http://x")', "@SUM(A1)"], "v": [1.5, 2.0]}, index=["r1", "r2"])
    empty = full.iloc[:0]
    path = tmp_path / "out.xlsx"
    long_key = "CD8+ T cell/exhausted: Tumor_vs_Normal [x]"
    save_to_excel({"K1": full, "K2": empty, long_key: full, "k1": full}, str(path))
    wb, sheets = _read(path)
    names = wb.sheetnames
    assert names[0] == "K1" and len(names) == 3
    assert all(len(n) <= 31 and not set(n) & set("[]:*?/\\") for n in names)
    assert len({n.lower() for n in names}) == 3
    assert sheets["K1"][1] == ["r1", '=HYPERLINK("http://x")', 1.5]
    ws = wb["K1"]
    assert ws["B2"].data_type == "s" and ws["B3"].data_type == "s"

    save_to_excel([full, empty, full], str(path), index=False)
    wb, sheets = _read(path)
    assert wb.sheetnames == ["Sheet1", "Sheet3"]
    assert sheets["Sheet1"][0] == ["gene", "v"]

    save_to_excel(empty, str(path))
    wb, sheets = _read(path)
    assert wb.sheetnames == ["Sheet1"] and sheets["Sheet1"] == [[None, "gene", "v"]]


@pytest.mark.parametrize("value", [[pd.DataFrame()], {"a": pd.DataFrame()}, (pd.DataFrame({"a": [1]}),), 7])
def test_excel_without_tables_still_writes_a_workbook(tmp_path, value):
    path = tmp_path / "none.xlsx"
    path.write_bytes(b"old")
    save_to_excel(value, str(path))
    wb, sheets = _read(path)
    assert all(not any(v is not None for row in rows for v in row) for rows in sheets.values())


@pytest.mark.parametrize(
    "value, where",
    [
        ({"ok": pd.DataFrame({"a": [1]}), "bad": object()}, "key 'bad'"),
        ({"bad": np.ones((2, 2))}, "key 'bad'"),
        ([pd.DataFrame({"a": [1]}), "text"], "position 1"),
    ],
)
def test_excel_refuses_what_is_no_table_before_writing_over_a_workbook(tmp_path, value, where):
    path = tmp_path / "kept.xlsx"
    save_to_excel({"mine": pd.DataFrame({"a": [1]})}, path)  # a path object, as users pass one
    before = path.read_bytes()
    with pytest.raises(TypeError, match=f"the value at {where} is no table") as info:
        save_to_excel(value, path)
    assert "kept.xlsx" in str(info.value)
    assert path.read_bytes() == before
