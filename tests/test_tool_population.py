"""The cell-type population tool: selection, checks in order, tables and the call of the bar plot."""

import base64

import pandas as pd
import pytest

from lumora.toolhub import PopulationComputeConfig, PopulationPlotConfig, plot_celltype_population, tool_population


@pytest.fixture
def plot_calls(monkeypatch):
    """Keywords of every call of the bar plot; the plot still runs."""
    seen = []
    real = tool_population.plot_population_grouped

    def spy(df_pct, **kwargs):
        seen.append((df_pct, kwargs))
        return real(df_pct, **kwargs)

    monkeypatch.setattr(tool_population, "plot_population_grouped", spy)
    return seen


def test_whole_dataset_result(adata, plot_calls):
    obs_before = adata.obs.copy()
    res = plot_celltype_population(adata, show=False)

    assert list(res) == ["data", "target_cell", "table_summaries", "taxo_level", "img_base64", "images"]
    assert res["data"] == "population" and res["target_cell"] is None and res["taxo_level"] == "minor"
    assert res["images"] is res["img_base64"]
    assert base64.b64decode(res["img_base64"]).startswith(b"\x89PNG")
    tables = res["table_summaries"]
    assert list(tables) == ["counts", "percentile"]
    counts, pct = tables["counts"], tables["percentile"]
    assert counts.columns[0] == "Group" and pct.columns[0] == "Group"
    assert counts.drop(columns="Group").to_numpy().sum() == adata.n_obs
    assert set(pct.columns[1:]) == set(adata.obs["celltype_minor"].unique())
    pd.testing.assert_frame_equal(adata.obs, obs_before)

    # Without a configured order the samples follow the most abundant category, and
    # every style value comes from the record, not from the library's defaults.
    ((drawn_table, kw),) = plot_calls
    numeric = pct.drop(columns="Group")
    assert kw["sort_by"] == [numeric.sum().idxmax()]
    style = PopulationPlotConfig()
    assert kw == {
        "sort_by": kw["sort_by"],
        "bar_width": style.bar_width,
        "title": None,
        "title_fs": 12,
        "title_y_pos": 1.2,
        "label_fs": 11,
        "tick_fs": 10,
        "xtick_rot": 45,
        "xtick_ha": "right",
        "legend_fs": 9,
        "legend_loc": "center left",
        "bbox_to_anchor": (1.05, 0.5),
        "legend_ncol": 1,
        "cmap": None,
        "figsize": (7, 2),
        "dpi": 100,
        "wspace": 0.3,
        "hspace": 0.2,
        "show": False,
    }
    assert drawn_table is pct


@pytest.mark.parametrize("targets", [{"obs_col": "condition", "value": "Tumor"}, ["condition", "Tumor"]])
def test_subset_by_targets(adata, targets):
    res = plot_celltype_population(adata, targets=targets, show=False)
    assert res["target_cell"] == "Tumor"
    counts = res["table_summaries"]["counts"]
    assert counts.drop(columns="Group").to_numpy().sum() == (adata.obs["condition"] == "Tumor").sum()
    assert set(counts["Group"]) == {"Tumor"}


def test_configured_order_and_level(adata, plot_calls):
    cfg = PopulationComputeConfig(taxo_level="major", sort_by=("T/NK cell",))
    res = plot_celltype_population(adata, compute_cfg=cfg, plot_cfg=PopulationPlotConfig(cmap="viridis"), show=False)
    assert res["taxo_level"] == "major"
    pct = res["table_summaries"]["percentile"]
    assert pct["T/NK cell"].is_monotonic_increasing
    assert plot_calls[0][1]["sort_by"] == ["T/NK cell"] and plot_calls[0][1]["cmap"] == "viridis"


@pytest.mark.parametrize("compute_cfg", [None, {}])
def test_empty_compute_config_takes_the_defaults(adata, compute_cfg):
    res = plot_celltype_population(adata, compute_cfg=compute_cfg, plot_cfg={}, show=False)
    assert res["taxo_level"] == "minor"


def _drop(adata, *columns):
    for column in columns:
        del adata.obs[column]
    return adata


@pytest.mark.parametrize(
    "targets, level, sample_col, dropped, message",
    [
        (
            {"obs_col": "celltype_minor", "value": "No such cells"},
            "minor",
            "sample",
            (),
            "targets {'obs_col': 'celltype_minor', 'value': 'No such cells'} seems not properly defined",
        ),
        (
            {"obs_col": "nope", "value": "Tumor"},
            "minor",
            "sample",
            (),
            "targets {'obs_col': 'nope', 'value': 'Tumor'} seems not properly defined",
        ),
        (
            {"obs_col": "condition"},
            "minor",
            "sample",
            (),
            "targets {'obs_col': 'condition'} seems not properly defined",
        ),
        ({}, "minor", "sample", (), "targets {} seems not properly defined"),
        (
            ["condition", "Tumor", "x"],
            "minor",
            "sample",
            (),
            "targets ['condition', 'Tumor', 'x'] seems not properly defined",
        ),
        # the text "1" never matches the number 1
        (
            {"obs_col": "num", "value": "1"},
            "minor",
            "sample",
            (),
            "targets {'obs_col': 'num', 'value': '1'} seems not properly defined",
        ),
        # the selection is checked first, then the level, then the sample column, then the category column
        ({}, "auto", "nope", (), "targets {} seems not properly defined"),
        (None, "auto", "nope", (), "Unknown taxo_level: auto"),
        (None, "ploidy", "nope", ("ploidy_dec",), "sample_col 'nope' not in adata.obs"),
        (None, "ploidy", "sample", ("ploidy_dec",), "❌ERROR: category_col 'ploidy_dec' not in adata.obs"),
        (None, "minor", "sample", ("condition",), "group column 'condition' not in adata.obs"),
    ],
)
def test_error_results_in_check_order(adata, targets, level, sample_col, dropped, message):
    adata.obs["num"] = 1
    _drop(adata, *dropped)
    cfg = PopulationComputeConfig(taxo_level=level, sample_col=sample_col)
    res = plot_celltype_population(adata, targets=targets, compute_cfg=cfg, show=False)
    assert res == {"error": True, "data": "population", "error_message": message}


def test_a_map_for_a_record_is_refused_by_the_first_field_read(adata):
    with pytest.raises(AttributeError):
        plot_celltype_population(adata, compute_cfg={"taxo_level": "major"}, show=False)


def test_tables_are_built_from_the_cell_annotations_alone(adata, monkeypatch):
    seen = []
    real = tool_population.get_population_per_sample

    def spy(data, *args, **kwargs):
        seen.append(data)
        return real(data, *args, **kwargs)

    monkeypatch.setattr(tool_population, "get_population_per_sample", spy)
    whole = plot_celltype_population(adata, show=False)
    part = plot_celltype_population(adata, targets={"obs_col": "condition", "value": "Tumor"}, show=False)
    # no copy of the expression matrix, its genes or anything beside .obs: all cells are read in place
    assert seen[0] is adata
    assert (seen[1].n_vars, seen[1].X, len(seen[1].obsm), len(seen[1].uns)) == (0, None, 0, 0)
    assert seen[1].n_obs == int((adata.obs["condition"] == "Tumor").sum())
    assert whole["table_summaries"]["counts"].drop(columns="Group").to_numpy().sum() == adata.n_obs
    assert part["table_summaries"]["counts"].drop(columns="Group").to_numpy().sum() == seen[1].n_obs
