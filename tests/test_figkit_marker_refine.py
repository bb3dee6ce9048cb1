"""Marker refinement by expressing fractions, best markers per group, tumour origin and tumour subsets."""

import copy

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from support.dense_markers import dense_best_markers, dense_update

from lumora.figkit import (
    add_to_subset_markers,
    find_tumor_origin,
    get_best_markers,
    remove_mac_common_markers,
    update_markers_dict2,
)


def _assert_same(got, want):
    assert got[0] == want[0] and list(got[0]) == list(want[0])
    pd.testing.assert_frame_equal(got[1], want[1], check_dtype=False)
    np.testing.assert_allclose(got[2], want[2], equal_nan=True)
    np.testing.assert_allclose(got[3], want[3], equal_nan=True)


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(3)
    n = 120
    genes = [f"g{i:02d}" for i in range(24)]
    p = rng.uniform(0.05, 0.9, size=(4, len(genes)))
    y = pd.Series(rng.choice(["T", "B", "NK", "M"], size=n), index=[f"c{i}" for i in range(n)])
    code = y.map({"T": 0, "B": 1, "NK": 2, "M": 3}).to_numpy()
    X = pd.DataFrame(
        (rng.random((n, len(genes))) < p[code]) * rng.integers(1, 5, (n, len(genes))), index=y.index, columns=genes
    ).astype(float)
    X["dead"] = 0.0  # expressed by no cell
    mkr = {
        "T": genes[:10] + ["dead", "g00"],
        "B": genes[6:16],
        "NK": genes[12:22] + ["dead"],
        "Ghost": genes[:5],
    }  # no cell is labelled Ghost
    return X, y.sample(frac=1, random_state=1), mkr  # y shuffled: matched by cell identifier


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"cutoff": 0.0, "Npt": 4},
        {"cutoff": 0.5, "Npt": 3},
        {"cutoff": 0.99},  # nothing reaches it: every group falls back
        {"cutoff": 0.2, "Npt": 8, "Npt_tot": 21},
        {"cutoff": 0.1, "Npt": 8, "Npt_tot": 20},
        {"cutoff": 0.1, "Npt": 8, "Npt_tot": None},
        {"cutoff": 0.1, "Npt": 10, "Npt_tot": 25, "rend": {"NK": "nk", "Ghost": "gh", "T": "t", "Absent": "a"}},
        {"rend": {"NK": "only NK"}},  # a single named group: single-group path
    ],
)
def test_refinement_equals_the_dense_way(table, kwargs, capsys):
    X, y, mkr = table
    mkrs_all = list(X.columns)[::-1] + ["not_listed"]
    X = X.assign(not_listed=1.0)
    before = copy.deepcopy(mkr)
    got = update_markers_dict2(mkrs_all, mkr, X, y, **kwargs)
    want = dense_update(mkrs_all, mkr, X, y, **kwargs)
    _assert_same(got, want)
    assert mkr == before
    printed = capsys.readouterr().out
    cap_on = (kwargs.get("Npt_tot") or 0) > 20
    assert printed.startswith("Num markers selected: ") == cap_on


def test_refinement_orders_messages_and_edge_groups(table, capsys):
    X, y, mkr = table
    mkr = {"T": mkr["T"], "B": mkr["B"], "NK": mkr["NK"]}
    res, df, pe_lst, _ = update_markers_dict2(list(X.columns), mkr, X, y, cutoff=0.0, Npt=3)
    assert list(res) == ["T", "B", "NK"] and list(df.index) == ["B", "NK", "T"]
    assert "dead" not in df.columns and all(len(v) == 3 for v in res.values())
    # pe_lst follows the sorted groups: B's three fractions come first
    np.testing.assert_allclose(pe_lst[:3], df.loc["B", res["B"]].to_numpy())

    res, _, pe_lst, _ = update_markers_dict2(list(X.columns), mkr, X, y, cutoff=0.0, Npt=500, Npt_tot=10_000, prn=False)
    assert capsys.readouterr().out == "Num markers selected: 30 -> 30 \n"  # ended whatever prn says
    # single group: the unexpressed candidate stays, and is chosen with cutoff 0
    res, df, pe_lst, pex_lst = update_markers_dict2(list(X.columns), {"T": ["dead", "g00"]}, X, y, cutoff=0.0)
    assert set(res["T"]) == {"dead", "g00"} and "dead" in df.columns and len(pe_lst) == 2
    all_t = pd.Series("T", index=X.index)
    _, _, pe_lst, pex_lst = update_markers_dict2(["g00"], {"T": ["g00"]}, X, all_t)
    assert len(pe_lst) == 1 and pex_lst == []
    assert update_markers_dict2([], {}, X, y)[0] == {}
    empty = update_markers_dict2(["g00"], {}, X, y)
    assert empty[1].shape == (0, 0) and empty[2:] == ([], [])


def test_refinement_errors_reach_the_caller(table):
    X, y, mkr = table
    with pytest.raises(KeyError):
        update_markers_dict2(["absent"], {"T": ["absent"], "B": ["g01"]}, X, y)
    with pytest.raises(KeyError):
        update_markers_dict2(["g01"], {"T": ["g01"]}, X, y.iloc[5:])
    with pytest.raises(KeyError):
        update_markers_dict2(["g01"], {"T": ["g01"]}, X, y, rend={"Other": "o"})


# --- best markers per group ------------------------------------------------------------------------


def _assert_best_equal(got, want):
    assert got[0] == want[0] and list(got[0]) == list(want[0])
    assert got[2] == want[2]
    assert sorted(got[1].var_names) == sorted(want[1].var_names)
    assert list(got[1].obs_names) == list(want[1].obs_names)
    pd.testing.assert_series_equal(got[1].obs[got[2]], want[1].obs[want[2]])
    pd.testing.assert_frame_equal(got[1].obs, want[1].obs)
    assert list(got[1].obsm) == list(want[1].obsm)
    for key in want[1].obsm:
        a, b = got[1].obsm[key], want[1].obsm[key]
        assert type(a) is type(b)
        np.testing.assert_array_equal(a.toarray() if sp.issparse(a) else a, b.toarray() if sp.issparse(b) else b)
    genes = list(want[1].var_names)
    np.testing.assert_array_equal(got[1][:, genes].X.toarray(), want[1].X.toarray())
    assert got[1].uns.keys() == want[1].uns.keys()


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"N_cells_min": 5, "N_markers_per_group_max": 2, "N_markers_total": 21, "nz_frac_cutoff": 0.3},
        {"rem_mkrs_common_in_N_groups_or_more": 1, "N_cells_min": 1},
        {"rem_mkrs_common_in_N_groups_or_more": 0, "N_markers_per_group_max": 40},
    ],
)
def test_best_markers_equal_the_dense_pipeline(adata, kwargs):
    before = adata.copy()
    got = get_best_markers(adata, var_group_col="condition", prn=False, **kwargs)
    names = {
        "rem_mkrs_common_in_N_groups_or_more": "rem_n",
        "N_markers_per_group_max": "N_per_group",
        "N_markers_total": "N_total",
    }
    want = dense_best_markers(adata, **{names.get(k, k): v for k, v in kwargs.items()})
    if want[0] is None:
        assert got == (None, None, None)
        return
    _assert_best_equal(got, want)
    assert got[2] == "celltype_subset"
    assert got[1].obs["celltype_subset"].map(type).eq(str).all()
    assert list(got[0]) == sorted(got[0])
    assert adata.obs.equals(before.obs) and adata.uns["Celltype_marker_DB"] == before.uns["Celltype_marker_DB"]


def test_best_markers_with_given_markers_keep_the_callers_dict_and_column(adata):
    counts = adata.obs["celltype_minor"].value_counts()
    ge20 = counts[counts >= 20].index[:3].tolist()
    below = counts[(counts > 0) & (counts < 20)].index[0]
    exact = counts.index[counts == counts[ge20[-1]]][0]
    mkr = {ct: list(adata.var_names[i * 7 : (i + 1) * 7]) + ["NOT_A_GENE"] for i, ct in enumerate(ge20 + [below])}
    mkr["No cells"] = list(adata.var_names[:5])
    before = copy.deepcopy(mkr)
    got = get_best_markers(adata, mkr, "celltype_minor", N_cells_min=int(counts[exact]), prn=False)
    want = dense_best_markers(adata, mkr, "celltype_minor", N_cells_min=int(counts[exact]))
    _assert_best_equal(got, want)
    assert mkr == before
    assert exact in got[0] and below not in got[0] and "No cells" not in got[0]
    assert isinstance(got[1].obs["celltype_minor"].dtype, pd.CategoricalDtype)
    assert "NOT_A_GENE" not in got[1].var_names
    assert get_best_markers(adata, mkr, "celltype_minor", N_cells_min=10**6) == (None, None, None)
    with pytest.raises(KeyError):
        get_best_markers(adata, mkr, "no_such_column")


def test_shared_marker_removal_counts_groups_without_cells(adata):
    # m is listed by two groups with cells and one without; the cell-less group still counts
    counts = adata.obs["celltype_minor"].value_counts()
    a, b = counts.index[:2]
    m = adata.var_names[0]
    mkr = {a: [m, adata.var_names[1]], b: [m, adata.var_names[2]], "Ghost": [m]}
    got, _, _ = get_best_markers(adata, mkr, "celltype_minor", nz_frac_cutoff=0, N_cells_min=1, prn=False)
    assert all(m not in v for v in got.values())
    mkr.pop("Ghost")
    got, _, _ = get_best_markers(adata, mkr, "celltype_minor", nz_frac_cutoff=0, N_cells_min=1, prn=False)
    assert m in got[a] and m in got[b]


def test_best_markers_work_on_sparse_columns_and_dense_matrices(adata):
    want = get_best_markers(adata, prn=False)
    for X in (sp.csc_matrix(adata.X), adata.X.toarray()):
        other = adata.copy()
        other.X = X
        _assert_best_equal(get_best_markers(other, prn=False), want)


# --- tumour origin ------------------------------------------------------------------------------------


def _obs_dataset(labels_by_flag):
    import anndata as ad

    rows = [(flag, label) for (flag, label), n in labels_by_flag.items() for _ in range(n)]
    obs = pd.DataFrame(rows, columns=["ploidy_dec", "celltype_major"], index=[f"c{i}" for i in range(len(rows))])
    return ad.AnnData(obs=obs)


@pytest.mark.parametrize(
    "counts, expected",
    [
        ({("Aneuploid", "A"): 300, ("Aneuploid", "unassigned"): 200}, "A"),
        ({("Aneuploid", "unassigned"): 100, ("Aneuploid", "B"): 5, ("Diploid", "C"): 900}, "B"),
        ({("Aneuploid", "unassigned"): 100, ("Aneuploid", "B"): 4, ("Aneuploid", "C"): 3}, "unassigned"),
        ({("Aneuploid", "unassigned"): 10, ("Diploid", "B"): 10}, "unassigned"),
    ],
)
def test_find_tumor_origin_rules(counts, expected):
    assert find_tumor_origin(_obs_dataset(counts)) == expected


def test_find_tumor_origin_on_the_dataset_and_its_errors(adata):
    from support.dataset import TUMOR_ORIGIN

    assert find_tumor_origin(adata) == TUMOR_ORIGIN
    with pytest.raises(ValueError):
        find_tumor_origin(adata, tumor_name="nothing")
    with pytest.raises(KeyError):
        find_tumor_origin(adata, tid_col="absent")


# --- subset-marker database with tumour groups ------------------------------------------------------


def _labelled(adata):
    obs = adata.obs
    lineage = (obs["celltype_major"] == "Epithelial cell").to_numpy()
    return obs, lineage


@pytest.mark.parametrize(
    "ref, tumour_label",
    [
        (None, "Epithelial cell ({c})"),  # taken from analysis_parameters: ["Normal"]
        ("Normal", "Epithelial cell ({c})"),
        (np.array(["Normal"]), "Epithelial cell ({c})"),
        ("no reference", "Tumor Epithelial cell ({c})"),
        ([], "Epithelial cell ({c})"),
    ],
)
def test_subset_column_labels(adata, ref, tumour_label):
    if ref == "no reference":
        del adata.uns["analysis_parameters"]["REF_NORMAL_CONDITIONS"]
        ref = None
    db_before = copy.deepcopy(adata.uns["Celltype_marker_DB"])
    rev = add_to_subset_markers(adata, {"clone A": ["ERBB2", "GRB7"], "clone B": ["MYC"]}, normal_ref_cond=ref)
    assert adata.uns["Celltype_marker_DB"] == db_before
    origin_subsets = {s for s, m in db_before["subset_to_major_map"].items() if m == "Epithelial cell"}
    assert not origin_subsets & set(rev)
    assert list(rev)[-2:] == ["Epithelial cell (clone A)", "Epithelial cell (clone B)"]
    assert list(rev["Epithelial cell (clone A)"]) == ["ERBB2", "GRB7"]

    obs, lineage = _labelled(adata)
    got = obs["celltype_subset_rev"].to_numpy()
    ploidy = obs["ploidy_dec"].astype(str).to_numpy()
    cond = obs["condition"].astype(str).to_numpy()
    refs = [] if ref is None and tumour_label.startswith("Tumor") else ["Normal"] if ref is None or len(ref) else []
    for i in range(len(got)):
        if not lineage[i]:
            want = str(obs["celltype_subset"].iloc[i])
        elif cond[i] in refs:
            want = f"Epithelial cell ({cond[i]})"
        elif ploidy[i] == "Diploid":
            want = "Epithelial cell (Diploid)"
        else:
            want = tumour_label.format(c=cond[i])
        assert got[i] == want
    # a second call rebuilds the same column from celltype_subset
    add_to_subset_markers(adata, {"clone A": ["ERBB2"]}, normal_ref_cond=ref)
    np.testing.assert_array_equal(adata.obs["celltype_subset_rev"].to_numpy(), got)


def test_subset_markers_origin_rule_and_warnings(adata, capsys):
    obs = adata.obs
    flagged = obs["tumor_origin_ind"].to_numpy()
    major = obs["celltype_major"].astype(str).to_numpy()
    major[flagged] = "unassigned"
    major[np.flatnonzero(flagged)[0]] = "B cell"  # one cell is enough behind "unassigned"
    adata.obs["celltype_major"] = major
    rev = add_to_subset_markers(adata, {"g": ["MYC"]})
    assert "B cell (g)" in rev and "Naive B" not in rev and "Memory B" not in rev

    adata.obs["celltype_major"] = np.where(flagged, "unassigned", obs["celltype_major"].astype(str))
    del adata.obs["celltype_subset_rev"]
    capsys.readouterr()
    assert add_to_subset_markers(adata, {"g": ["MYC"]}) is None
    assert capsys.readouterr().out == "WARNING: Tumor origin celltype not found.\n"
    assert "celltype_subset_rev" not in adata.obs
    # a given origin is taken as is, without tumor_origin_ind
    del adata.obs["tumor_origin_ind"]
    assert "Fibroblast (g)" in add_to_subset_markers(adata, {"g": ["MYC"]}, tumor_origin="Fibroblast")


def test_subset_markers_failures_leave_the_dataset_unchanged(adata, adata_normal, capsys):
    del adata_normal.obs["ploidy_dec"]
    assert add_to_subset_markers(adata_normal, {"g": ["MYC"]}) is None
    assert capsys.readouterr().out == "WARNING: Tumor cell identification not performed.\n"
    assert "celltype_subset_rev" not in adata_normal.obs

    adata.obs["celltype_subset_rev"] = "kept"
    with pytest.raises(ValueError):
        add_to_subset_markers(adata, {"g": ["MYC"]}, ref_taxo_level="celltype_subset", tumor_origin="Luminal HR+")
    del adata.obs["condition"]
    with pytest.raises(KeyError):
        add_to_subset_markers(adata, {"g": ["MYC"]})
    assert (adata.obs["celltype_subset_rev"] == "kept").all()


# --- real size -----------------------------------------------------------------------------------------


def test_best_markers_at_real_size(adata_realsize):
    from support.dataset import TAXONOMY

    got = get_best_markers(adata_realsize, prn=False)
    _assert_best_equal(got, dense_best_markers(adata_realsize))
    mkrs, sub, col = got
    # every subset with enough cells keeps markers, all drawn from its own planted list
    counts = adata_realsize.obs["celltype_subset"].value_counts()
    assert set(mkrs) == {s for s in TAXONOMY if counts.get(s, 0) >= 20}
    for subset, genes in mkrs.items():
        assert genes and set(genes) <= set(TAXONOMY[subset][2])
    assert sub.n_obs == int(counts[list(mkrs)].sum())


# --- the builder's marker-database truths ---------------------------------------------------------


def test_database_truths_shared_absent_and_cell_less_subsets(adata):
    from support.dataset import ABSENT_MARKERS, DB_ONLY_SUBSETS, SHARED_MARKERS

    mkrs, sub, _ = get_best_markers(adata, N_cells_min=1, nz_frac_cutoff=0, prn=False)
    chosen = {g for v in mkrs.values() for g in v}
    assert SHARED_MARKERS and not chosen & set(SHARED_MARKERS)
    assert not set(sub.var_names) & set(ABSENT_MARKERS)
    assert not set(mkrs) & set(DB_ONLY_SUBSETS)
    # Without the cell-less subsets of the database, a marker of only two populated
    # subsets is no longer shared by three groups and stays with both.
    db = adata.uns["Celltype_marker_DB"]["subset_markers_dict"]
    without = {s: v for s, v in db.items() if s not in DB_ONLY_SUBSETS}
    kept, _, _ = get_best_markers(adata, without, "celltype_subset", N_cells_min=1, nz_frac_cutoff=0, prn=False)
    pairs = {m: [s for s in owners if s not in DB_ONLY_SUBSETS] for m, owners in SHARED_MARKERS.items()}
    pairs = {m: owners for m, owners in pairs.items() if len(owners) == 2}
    assert pairs
    for marker, owners in pairs.items():
        assert all(marker in kept[s] for s in owners)


def test_database_mac_groups_lose_their_common_markers(adata):
    from support.dataset import DB_ONLY_SUBSETS

    db = adata.uns["Celltype_marker_DB"]["subset_markers_dict"]
    mac = [s for s in db if s.startswith("Mac")]
    common = set.intersection(*(set(db[s]) for s in mac))
    assert len(mac) >= 2 and common
    got = remove_mac_common_markers(db)
    assert got is not db
    for subset, genes in got.items():
        want = [g for g in db[subset] if g not in common] if subset in mac else list(db[subset])
        assert genes == want
    mono = [s for s in DB_ONLY_SUBSETS if s.startswith("Mono")]
    assert mono and all(common & set(got[s]) for s in mono)
