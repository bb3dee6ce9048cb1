"""The marker tool: the marker search and its warnings, the cell filter, the plot call and the three results."""

import base64
import pickle

import pandas as pd
import pytest
from support.dataset import make_dataset
from support.planted import CNV_READY, PLANTED_DE

from lumora.figkit import plot_marker_exp
from lumora.toolhub import MarkerFindConfig, MarkerPlotConfig, plot_markers_and_expression_dot, tool_markers

KEYS = [
    "data",
    "target_cell",
    "markers",
    "table_summaries",
    "markers_used_for_plot",
    "subset",
    "title",
    "warnings",
    "img_base64",
    "images",
]
CELL = PLANTED_DE["celltype"]
BAD_TARGETS = "targets must be a dict with keys {'obs_col','value'}"
PLOT_FIELDS = list(MarkerPlotConfig.__dataclass_fields__)


@pytest.fixture(scope="module")
def big():
    """Enough cells per sample of each cell type for the plot's sample filter."""
    return make_dataset(**CNV_READY)


class _PlotCalls(list):
    """(dataset, keywords) of each plot call; ``result[0]`` is what the stand-in plot returns."""

    def __init__(self):
        super().__init__()
        self.result = [({"g": ["A"]}, "IMG")]

    def __call__(self, adata, **kwargs):
        self.append((adata, kwargs))
        return self.result[0]


@pytest.fixture
def plot_calls(monkeypatch):
    calls = _PlotCalls()
    monkeypatch.setattr(tool_markers, "plot_marker_exp", calls)
    return calls


def test_markers_of_the_planted_cell_type(big, capsys):
    snapshot = (big.obs.copy(), big.X.copy(), pickle.dumps(big.uns["DEG"]))
    find = MarkerFindConfig(surfaceome_only=False)
    res = plot_markers_and_expression_dot(big, target_cell=CELL, deg_key="DEG", find_cfg=find, show=True)

    assert list(res) == KEYS and res["images"] is res["img_base64"]
    assert base64.b64decode(res["img_base64"]).startswith(b"\x89PNG")
    assert res["data"] == "markers" and res["target_cell"] == CELL and res["subset"] is None
    # the samples with too few cells of the type for the plot are named, each with its count
    n_min = MarkerPlotConfig().N_cells_per_group_min
    per_sample = big.obs.loc[big.obs["celltype_minor"] == CELL, "sample_for_deg"].astype(str).value_counts()
    small = sorted(((k, n) for k, n in per_sample.items() if 0 < n < n_min), key=lambda kn: (-kn[1], kn[0]))
    assert small and res["warnings"] == [
        "samples ('sample_for_deg') with fewer than N_cells_per_group_min=%g cells of the selection are left out "
        "of the marker plot: %s" % (n_min, ", ".join("%s (%i)" % item for item in small))
    ]
    assert res["title"] == CELL + " marker expression pattern"
    # The planted differential genes are found for the non-reference condition and drawn.
    tumour = [k for k in res["markers"] if k != big.uns["analysis_parameters"]["DEG_REF_GROUP"]]
    for group in tumour:
        assert set(PLANTED_DE["up"]) <= set(res["markers"][group])
        assert set(PLANTED_DE["up"]) <= set(res["markers_used_for_plot"][group])
    assert set(res["table_summaries"]) == set(big.uns["DEG"][CELL])
    assert capsys.readouterr().out.startswith("Finding markers .. done. \n")

    # The plot drawn from the tool's working data is the one the whole dataset gives.
    cfg = MarkerPlotConfig()
    used, img = plot_marker_exp(
        big.copy(),
        markers=res["markers"],
        celltype_selection=CELL,
        title=res["title"],
        show=False,
        **{f: getattr(cfg, f) for f in PLOT_FIELDS},
    )
    assert used == res["markers_used_for_plot"] and img == res["img_base64"]

    obs, X, deg = snapshot
    pd.testing.assert_frame_equal(big.obs, obs)
    assert (big.X != X).nnz == 0 and pickle.dumps(big.uns["DEG"]) == deg


def test_filtered_cells_and_the_subset_entry(big):
    targets = {"obs_col": "condition", "value": "Tumor", "extra": 1}
    res = plot_markers_and_expression_dot(
        big,
        target_cell=CELL,
        deg_key="DEG",
        targets=targets,
        show=False,
        find_cfg=MarkerFindConfig(surfaceome_only=False),
    )
    assert res["subset"] == {"obs_col": "condition", "value": "Tumor"}
    assert list(res["markers_used_for_plot"]) == ["Tumor"]


def test_plot_call_and_lean_working_data(adata, plot_calls):
    plot_cfg = MarkerPlotConfig(cmap="Blues", legend=False, figsize=(6.0, 3.0))
    res = plot_markers_and_expression_dot(
        adata,
        target_cell=CELL,
        deg_key="DEG",
        plot_cfg=plot_cfg,
        show=0,
        find_cfg=MarkerFindConfig(surfaceome_only=False),
    )
    assert list(res) == KEYS and res["img_base64"] == "IMG" and res["markers_used_for_plot"] == {"g": ["A"]}
    ((work, kw),) = plot_calls
    assert list(kw) == ["markers", "celltype_selection"] + PLOT_FIELDS[:3] + ["title"] + PLOT_FIELDS[3:] + ["show"]
    assert kw["markers"] is res["markers"] and kw["celltype_selection"] == CELL and kw["show"] is False
    assert all(kw[f] == getattr(plot_cfg, f) for f in PLOT_FIELDS)
    # All cells, only the genes of the markers found, and the .uns entries the plot reads.
    genes = {g for v in res["markers"].values() for g in v}
    assert set(work.var_names) == genes and work.n_obs == adata.n_obs
    assert list(work.var_names) == [g for g in adata.var_names if g in genes]
    assert set(work.uns) == {"DEG_grouping_vars", "analysis_parameters", "Celltype_marker_DB"}
    work.obs["sample"] = "changed"
    assert (adata.obs["sample"] != "changed").all()


WARNING_CASES = [
    ({}, ["target_cell is None. Marker finding was skipped."], None),
    (
        {"target_cell": CELL, "deg_key": "DEG_nope"},
        [
            "adata.uns['DEG_nope'] not found",
            "Specified target_cell, " + CELL + ", switched to None and Marker finding skipped",
        ],
        None,
    ),
    (
        {"target_cell": 7, "deg_key": "DEG"},
        [
            "adata.uns['DEG']['7'] not found. Available: ['B cell', 'CD4+ T cell', 'CD8+ T cell', 'Endothelial cell', "
            "'Epithelial cell']...",
            "Specified target_cell, 7, switched to None and Marker finding skipped",
        ],
        None,
    ),
    (
        {"target_cell": "Martian", "deg_key": "DEG3"},
        [
            "adata.uns['DEG3']['Martian'] not found. Available: ['a', 'b', 'c']...",
            "Specified target_cell, Martian, switched to None and Marker finding skipped",
        ],
        None,
    ),
    ({"title": ""}, ["target_cell is None. Marker finding was skipped."], ""),
]


@pytest.mark.parametrize("kwargs, warnings, title", WARNING_CASES)
def test_skipped_marker_search(adata, plot_calls, capsys, kwargs, warnings, title):
    adata.uns["DEG3"] = {"a": {}, "b": {}, "c": {}}
    res = plot_markers_and_expression_dot(adata, show=False, find_cfg={"not": "a record"}, **kwargs)
    said, left_out = res["warnings"][: len(warnings)], res["warnings"][len(warnings) :]
    assert said == warnings and res["target_cell"] is None and res["title"] == title
    # every subset of the marker database with too few cells is named, with its count
    n_min = MarkerPlotConfig().N_cells_per_group_min
    per_subset = adata.obs["celltype_subset"].astype(str).value_counts()
    small = sorted(
        (
            (k, n)
            for k, n in per_subset.items()
            if 0 < n < n_min and k in adata.uns["Celltype_marker_DB"]["subset_markers_dict"]
        ),
        key=lambda kn: (-kn[1], kn[0]),
    )
    assert len(left_out) == 1 and left_out[0].startswith("groups ('celltype_subset') with fewer than ")
    assert left_out[0].split(": ", 1)[1] == ", ".join("%s (%i)" % item for item in small)
    assert res["markers"] is None and res["table_summaries"] is None
    ((work, kw),) = plot_calls
    assert kw["markers"] is None and kw["celltype_selection"] is None
    # Without markers the plot falls back on the marker database: its genes are the ones handed over.
    db = {g for v in adata.uns["Celltype_marker_DB"]["subset_markers_dict"].values() for g in v}
    assert set(work.var_names) == db & set(adata.var_names)
    assert "Finding markers" not in capsys.readouterr().out


def test_deg_key_left_out_reads_the_stored_DEG(adata, plot_calls, capsys):
    left_out = plot_markers_and_expression_dot(adata, target_cell=CELL, show=False)
    named = plot_markers_and_expression_dot(adata, target_cell=CELL, deg_key="DEG", show=False)
    assert left_out["warnings"] == named["warnings"] and left_out["target_cell"] == CELL
    assert left_out["markers"] == named["markers"] and left_out["markers"]
    assert plot_calls[0][1]["celltype_selection"] == CELL
    # A dataset without the stored tables still says what is missing.
    del adata.uns["DEG"]
    res = plot_markers_and_expression_dot(adata, target_cell=CELL, show=False)
    assert res["warnings"][:2] == [
        "adata.uns['None'] not found",
        "Specified target_cell, " + CELL + ", switched to None and Marker finding skipped",
    ]


def test_failures(adata, plot_calls, capsys):
    plot_calls.result[0] = (None, None)
    res = plot_markers_and_expression_dot(adata, target_cell=CELL, deg_key="DEG", show=False)
    assert list(res) == ["data", "error", "error_message"] and res["data"] == "markers" and res["error"] is True
    assert res["error_message"].startswith("No marker dot plot could be drawn: ")
    assert capsys.readouterr().out == "Finding markers .. \n"

    plot_calls.result[0] = ("not a pair",)
    with pytest.raises(ValueError):
        plot_markers_and_expression_dot(adata, show=False)

    targets = {"obs_col": "condition", "value": "Martian"}
    text = plot_markers_and_expression_dot(adata, targets=targets, show=False)
    assert text == "❌ ERROR: targets {'obs_col': 'condition', 'value': 'Martian'} seems not properly defined."
    text = plot_markers_and_expression_dot(adata, targets={"obs_col": 3, "value": "Tumor"}, show=False)
    assert text == "❌ ERROR: targets {'obs_col': 3, 'value': 'Tumor'} seems not properly defined."
    assert len(plot_calls) == 2

    for bad in ({}, ("condition", "Tumor"), {"obs_col": "condition"}):
        with pytest.raises(ValueError, match=r"^targets must be a dict with keys \{'obs_col','value'\}$"):
            plot_markers_and_expression_dot(adata, targets=bad, show=False)
    with pytest.raises(TypeError, match="deg_key"):
        plot_markers_and_expression_dot(adata, target_cell=CELL, deg_key=["DEG"])
    with pytest.raises(TypeError):
        plot_markers_and_expression_dot(adata, CELL)
    with pytest.raises(AttributeError, match="score_col"):
        plot_markers_and_expression_dot(adata, target_cell=CELL, deg_key="DEG", find_cfg={"x": 1}, show=False)
    assert len(plot_calls) == 2


def test_find_options_reach_the_search(adata, plot_calls, monkeypatch):
    seen = []
    real = tool_markers.find_condition_specific_markers
    monkeypatch.setattr(
        tool_markers,
        "find_condition_specific_markers",
        lambda tables, **kw: seen.append((tables, kw)) or real(tables, **kw),
    )
    find = MarkerFindConfig(
        score_col="score", n_markers_max=5, score_cutoff=0.1, pval_cutoff=0.01, fc_cutoff=2.0, surfaceome_only=False
    )
    plot_markers_and_expression_dot(adata, target_cell=CELL, deg_key="DEG_vs_ref", find_cfg=find, title="T", show=False)
    ((tables, kw),) = seen
    stored = adata.uns["DEG_vs_ref"][CELL]  # the stored tables themselves, under the comparisons' names
    assert list(tables) == list(stored) and all(tables[k] is stored[k] for k in stored)
    # the conditions the comparison keys name, so that one holding "_vs_" keeps its whole name
    assert set(kw.pop("groups")) == set(adata.obs["condition_for_deg"].dropna().astype(str))
    assert kw == {
        "score_col": "score",
        "n_markers_max": 5,
        "score_cutoff": 0.1,
        "pval_cutoff": 0.01,
        "nz_pct_fc_cutoff": 2.0,
        "surfaceome_only": False,
        "verbose": False,
    }
    assert plot_calls[0][1]["title"] == "T"
    assert len(plot_calls) == 1


def test_repeated_gene_names_are_left_out_of_the_markers_by_name(adata, plot_calls):
    # AnnData allows repeated names (it only warns): one on a marker gene, one elsewhere.
    names = adata.var_names.tolist()
    marker, other = PLANTED_DE["up"][0], [g for g in names if g not in PLANTED_DE["up"]]
    names[names.index(other[3])] = marker
    names[names.index(other[4])] = other[5]
    adata.var_names = names
    res = plot_markers_and_expression_dot(
        adata, target_cell=CELL, deg_key="DEG", show=False, find_cfg=MarkerFindConfig(surfaceome_only=False)
    )
    assert res["img_base64"] == "IMG"
    ((work, _),) = plot_calls
    genes = {g for v in res["markers"].values() for g in v}
    # Either column of the name could be read: the gene is named with the remedy, not drawn from one of them.
    assert (
        marker not in genes
        and marker not in work.var_names
        and list(work.var_names) == [g for g in names if g in genes]
    )
    assert any(repr(marker) in w and "adata.var_names_make_unique()" in w for w in res["warnings"])


@pytest.mark.parametrize(
    "case, cause",
    [
        # the small dataset holds fewer cells of the type per sample than the record's minimum
        ("samples", ["every sample ('sample_for_deg') has fewer than N_cells_per_group_min=40 cells", "{'S"]),
        ("search", ["passed the search in adata.uns['DEG']", "nz_pct_score >= 2", "p-value <= 0.05"]),
        # every marker is listed by at least one group, so the refinement removes them all
        ("refinement", ["every marker was removed", "rem_mkrs_common_in_N_groups_or_more=1"]),
    ],
)
def test_nothing_drawn_names_the_cause(adata, case, cause):
    find = MarkerFindConfig(surfaceome_only=False, score_cutoff=2 if case == "search" else 0.25)
    plot = MarkerPlotConfig(
        N_cells_per_group_min=40 if case == "samples" else 1,
        rem_mkrs_common_in_N_groups_or_more=1 if case == "refinement" else 3,
    )
    res = plot_markers_and_expression_dot(
        adata, target_cell=CELL, deg_key="DEG", find_cfg=find, plot_cfg=plot, show=False
    )
    assert list(res) == ["data", "error", "error_message"] and res["error"] is True
    assert all(part in res["error_message"] for part in cause), res["error_message"]


def test_subsets_whose_names_hold_slash_are_named_when_left_out(pbmc):
    """scanpy's PBMC subsets as shipped: 'CD4+/CD45RO+ Memory' (19 cells) is stored as 'CD4+%2FCD45RO+ Memory'."""
    import lumora.prepare as lp

    lp.dataset(
        pbmc,
        sample="donor",
        condition="disease",
        celltype_major="lineage",
        celltype_minor="bulk_labels",
        reference="healthy",
    )
    lp.markers(pbmc, n_genes=5)
    res = plot_markers_and_expression_dot(pbmc, show=False)
    n_min = MarkerPlotConfig().N_cells_per_group_min
    in_db = set(lp.stored_result(pbmc, "Celltype_marker_DB", "subset_markers_dict"))
    per_subset = pbmc.obs["celltype_subset"].astype(str).value_counts()
    small = sorted(
        ((k, n) for k, n in per_subset.items() if 0 < n < n_min and k in in_db), key=lambda kn: (-kn[1], kn[0])
    )
    assert ("CD4+/CD45RO+ Memory", 19) in small
    left_out = [w for w in res["warnings"] if w.startswith("groups ('celltype_subset') with fewer than ")]
    assert len(left_out) == 1 and left_out[0].split(": ", 1)[1] == ", ".join("%s (%i)" % item for item in small)


@pytest.mark.parametrize("deg_key, groups", [("DEG", {"healthy", "pre_vs_post"}), ("DEG_vs_ref", {"pre_vs_post"})])
def test_a_condition_whose_name_holds_vs_keeps_its_whole_name(pbmc, deg_key, groups):
    import lumora.prepare as lp

    pbmc.obs["disease"] = pbmc.obs["disease"].cat.rename_categories({"asthma": "pre_vs_post"})
    lp.dataset(
        pbmc,
        sample="donor",
        condition="disease",
        celltype_major="lineage",
        celltype_minor="cell_type",
        reference="healthy",
    )
    lp.deg(pbmc, celltypes=["CD14+ Monocyte"])
    res = plot_markers_and_expression_dot(
        pbmc,
        target_cell="CD14+ Monocyte",
        deg_key=deg_key,
        show=False,
        find_cfg=MarkerFindConfig(surfaceome_only=False),
        plot_cfg=MarkerPlotConfig(N_cells_per_group_min=10),
    )
    assert set(res["markers"]) == groups and res["markers"]["pre_vs_post"]
    assert set(res["markers_used_for_plot"]) <= groups and res["markers_used_for_plot"]
