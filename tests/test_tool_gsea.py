"""The gene-set tool: source choice, sort keys, cell checks, the three drawing paths and their failures."""

import base64
import math
import pickle

import pandas as pd
import pytest
from support.planted import PLANTED_DE

from lumora.toolhub import GSABarPlotConfig, GSAComputeConfig, GSADotPlotConfig, plot_gsea_go, tool_gsea

KEYS = [
    "data",
    "table_summaries",
    "gsa_mode",
    "use_ref",
    "taxo_level",
    "comp_item",
    "plot_type",
    "requested_cells",
    "plotted_cells",
    "missing_cells",
    "cells_without_gsa",
    "warnings",
    "img_base64",
    "images",
]
BAR_NEEDS_CELLS = "'target_cells' is required for a bar plot. A dot plot is used instead"
BAR_NEEDS_ONE = "'target_cells' must be a single celltype for a bar plot. A dot plot is used instead."
NOTHING = "No GSA/GSEA entries were passed the filtering conditions"
CELL = PLANTED_DE["celltype"]
OTHER = "Macrophage"


def _png(text):
    return base64.b64decode(text).startswith(b"\x89PNG")


@pytest.fixture
def draws(monkeypatch):
    """(drawing name, first argument, keywords) of every drawing call; the drawings still run."""
    seen = []
    for name in ("plot_gsa_bar", "plot_gsa_dot"):
        real = getattr(tool_gsea, name)

        def spy(arg, _real=real, _name=name, **kwargs):
            seen.append((_name, arg, kwargs))
            return _real(arg, **kwargs)

        monkeypatch.setattr(tool_gsea, name, spy)
    return seen


def test_bar_of_one_cell_type_and_the_record_it_rewrites(adata, draws):
    stored = pickle.dumps(adata.uns["GSEA"])
    cfg = GSAComputeConfig()
    res = plot_gsea_go(adata, target_cells=[CELL], compute_cfg=cfg, show=False)

    assert list(res) == KEYS
    assert res["images"] is res["img_base64"]
    assert (res["data"], res["gsa_mode"], res["use_ref"], res["taxo_level"], res["comp_item"], res["plot_type"]) == (
        "GSEA",
        "gsea",
        False,
        "celltype_minor",
        None,
        "bar",
    )
    assert res["requested_cells"] == [CELL] and res["plotted_cells"] == [CELL]
    assert res["missing_cells"] == [] and res["cells_without_gsa"] == [] and res["warnings"] == []
    # One bar figure per comparison that keeps a positively enriched term, named by its key.
    tables = res["table_summaries"][CELL]
    assert list(tables) == list(adata.uns["GSEA"][CELL])
    drawable = [k for k, t in tables.items() if (t["NES"] >= 0).any()]
    assert list(res["img_base64"]) == drawable and drawable and all(map(_png, res["img_base64"].values()))
    for table in tables.values():
        assert len(table) <= cfg.n_pws_to_show and (table["-log(p-val)"] >= -math.log10(0.05)).all()
        assert (table["NES"].abs() >= 1).all()
        assert list(table.index) == list(table.sort_values(["-log(p-val)", "NES"], ascending=False).index)
    # The pathway that no cell expresses carries no enrichment and never survives the filter.
    assert all("Neural stem cell maintenance" not in t.index for t in tables.values())

    assert cfg.sort_by == ["-log(p-val)", "NES"]
    plot_gsea_go(adata, target_cells=[CELL], compute_cfg=cfg, show=False)
    assert cfg.sort_by == ["-log(p-val)", "NES"]
    assert pickle.dumps(adata.uns["GSEA"]) == stored

    name, drawn, kw = draws[0]
    bar = GSABarPlotConfig()
    assert name == "plot_gsa_bar" and list(drawn) == list(tables) and all(drawn[k] is tables[k] for k in tables)
    assert kw == {
        "pval_cutoff": 0.05,
        "N_max_to_show": 30,
        "title": None,
        "bar_width": bar.bar_width,
        "title_pos": bar.title_pos,
        "title_fs": 12,
        "title_ha": "center",
        "label_fs": 11,
        "tick_fs": 9,
        "wspace": 0.1,
        "hspace": 0.25,
        "Ax": None,
        "facecolor": "tab:blue",
        "edgecolor": "black",
        "show": False,
    }


# (target_cells, plot_type) -> drawing path and warnings
PATHS = [
    (None, "bar", "all", [BAR_NEEDS_CELLS]),
    (None, "dot", "all", []),
    (None, None, "all", []),
    (None, "pie", "all", []),
    ([CELL], "bar", "bar", []),
    ([CELL], None, "bar", []),
    ([CELL], "pie", "bar", []),
    ([CELL], "dot", "selected", []),
    ([CELL, OTHER], "bar", "selected", [BAR_NEEDS_ONE]),
    ([CELL, OTHER], "dot", "selected", []),
    ([CELL, OTHER], None, "selected", []),
]


@pytest.mark.parametrize("target_cells, plot_type, path, warnings", PATHS)
def test_drawing_path_table(adata, draws, target_cells, plot_type, path, warnings):
    res = plot_gsea_go(adata, target_cells=target_cells, plot_type=plot_type, show=False)
    assert list(res) == KEYS and res["warnings"] == warnings and res["plot_type"] == plot_type
    assert res["images"] is res["img_base64"]
    names = [d[0] for d in draws]
    if path == "all":
        assert names == ["plot_gsa_dot"] and draws[0][1] is res["table_summaries"]
        assert res["requested_cells"] is None and res["plotted_cells"] == []
        assert set(res["table_summaries"]) == set(adata.uns["GSEA"])
        assert _png(res["img_base64"]) and draws[0][2]["title"] == "GSEA"
    elif path == "selected":
        assert names == ["plot_gsa_dot"] and list(res["table_summaries"]) == target_cells
        assert res["plotted_cells"] == target_cells and _png(res["img_base64"])
    else:
        assert set(names) <= {"plot_gsa_bar"} and len(names) == len(target_cells)
        assert list(res["table_summaries"]) == target_cells and isinstance(res["img_base64"], dict)


@pytest.mark.parametrize("plot_type", ["dot", "bar", None])
def test_empty_request_fails_with_warnings_on_every_path(adata, plot_type):
    res = plot_gsea_go(adata, target_cells=[], plot_type=plot_type, show=False)
    assert res == {"error": True, "error_message": NOTHING, "warnings": []}


def test_cell_checks_and_unknown_names(adata):
    adata.uns["GSEA"] = {k: v for k, v in adata.uns["GSEA"].items() if k != OTHER}
    res = plot_gsea_go(adata, target_cells=["Martian cell", OTHER, CELL], show=False)
    assert res["missing_cells"] == ["Martian cell"] and res["cells_without_gsa"] == [OTHER]
    assert res["plotted_cells"] == [CELL] and list(res["table_summaries"]) == [CELL]
    assert res["warnings"] == [
        BAR_NEEDS_ONE,
        "cannot identify Martian cell.",
        OTHER + " has no entry in adata.uns['GSEA'].",
    ]

    res = plot_gsea_go(adata, target_cells=["Martian cell", "Venusian cell"], plot_type="dot", show=False)
    assert res == {
        "error": True,
        "error_message": NOTHING,
        "warnings": ["cannot identify Martian cell.", "cannot identify Venusian cell."],
    }

    # Without a taxonomy level nothing is validated: the unknown name only lacks a result.
    del adata.uns["analysis_parameters"]
    res = plot_gsea_go(adata, target_cells=["Martian cell", CELL], show=False)
    assert res["taxo_level"] is None and res["missing_cells"] == [] and res["cells_without_gsa"] == ["Martian cell"]
    assert res["warnings"][0] == "Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly"


@pytest.mark.parametrize(
    "gsa_mode, use_ref, drop, item",
    [
        ("gsea", True, "GSEA_vs_ref", "GSEA"),
        ("gsea", True, None, "GSEA_vs_ref"),
        ("go", False, None, "GSA_up"),
        ("gsa", True, None, "GSA_vs_ref_up"),
        ("anything", True, "GSA_vs_ref_up", "GSA_up"),
    ],
)
def test_source_choice(adata, gsa_mode, use_ref, drop, item):
    if drop:
        del adata.uns[drop]
    cfg = GSAComputeConfig(gsa_mode=gsa_mode, use_ref=use_ref)
    res = plot_gsea_go(adata, compute_cfg=cfg, plot_type="dot", show=False)
    assert res["data"] == item and res["use_ref"] is use_ref and res["gsa_mode"] == gsa_mode
    assert cfg.sort_by == (["-log(p-val)", "NES"] if item.startswith("GSEA") else "-log(p-val)")


@pytest.mark.parametrize("value", [None, "not a map", [1, 2]])
def test_missing_source(adata, value):
    if value is None:
        del adata.uns["GSEA"]
    else:
        adata.uns["GSEA"] = value
    res = plot_gsea_go(adata, target_cells=None, show=False)
    assert res == {
        "error": True,
        "error_message": "adata.uns['GSEA'] not found or not a dict. "
        "lumora.prepare.gsea_from_gseapy(adata, ...) makes it.",
    }


MALFORMED = "The GSEA data seem not properly formatted."


@pytest.mark.parametrize(
    "target_cells, plot_type, warnings",
    [
        (None, "bar", None),  # the whole source refuses it without warnings
        ([CELL], "bar", []),
        ([CELL], "dot", []),
        ([CELL, OTHER], "bar", [BAR_NEEDS_ONE]),
    ],
)
@pytest.mark.parametrize("stray", ["a text among the tables", {"inner": "a text in a nested map"}])
def test_every_path_refuses_a_value_that_is_no_table(adata, target_cells, plot_type, warnings, stray):
    adata.uns["GSEA"][CELL]["note"] = stray
    res = plot_gsea_go(adata, target_cells=target_cells, plot_type=plot_type, show=False)
    expected = {"error": True, "error_message": MALFORMED}
    assert res == (expected if warnings is None else expected | {"warnings": warnings})


def test_a_cell_type_entry_that_is_no_table(adata):
    adata.uns["GSEA"][OTHER] = "not a table"
    res = plot_gsea_go(adata, target_cells=[OTHER, "Martian cell"], show=False)
    assert res == {
        "error": True,
        "error_message": MALFORMED,
        "warnings": [BAR_NEEDS_ONE, "cannot identify Martian cell."],
    }


def test_nothing_left_after_filtering(adata, capsys):
    cfg = GSAComputeConfig(pval_cutoff=1e-300)
    # Whole source: nothing to draw is a failure, not an empty picture.
    res = plot_gsea_go(adata, compute_cfg=cfg, show=False)
    assert res == {"error": True, "error_message": NOTHING, "warnings": [BAR_NEEDS_CELLS]}
    # The two paths of selected cells say the same.
    res = plot_gsea_go(adata, target_cells=[CELL, OTHER], plot_type="dot", compute_cfg=cfg, show=False)
    assert res == {"error": True, "error_message": NOTHING, "warnings": []}
    res = plot_gsea_go(adata, target_cells=[CELL, "Martian cell"], compute_cfg=cfg, show=False)
    assert res == {
        "error": True,
        "error_message": NOTHING,
        "warnings": [BAR_NEEDS_ONE, "cannot identify Martian cell."],
    }
    res = plot_gsea_go(adata, target_cells=[CELL], compute_cfg=cfg, show=False)
    assert res == {"error": True, "error_message": NOTHING, "warnings": []}
    assert capsys.readouterr().out == ""


def test_single_table_selection_is_named_after_its_cell_type(adata):
    comp = next(
        k
        for k, t in adata.uns["GSEA"][CELL].items()
        if ((t["NES"] >= 1) & (t["-log(p-val)"] >= -math.log10(0.05))).any()
    )
    res = plot_gsea_go(adata, target_cells=[CELL], compute_cfg=GSAComputeConfig(comp_item=comp), show=False)
    assert list(res["img_base64"]) == [CELL] and _png(res["img_base64"][CELL])
    assert isinstance(res["table_summaries"][CELL], pd.DataFrame)

    res = plot_gsea_go(
        adata, target_cells=[CELL], show=False, compute_cfg=GSAComputeConfig(comp_item=comp, pval_cutoff=1e-300)
    )
    assert res == {"error": True, "error_message": NOTHING, "warnings": []}


def test_a_gsea_record_reused_on_go_tables_and_p_value_keys(adata):
    cfg = GSAComputeConfig()
    plot_gsea_go(adata, target_cells=[CELL], compute_cfg=cfg, show=False)
    cfg.gsa_mode = "go"  # the record now sorts by a column GO tables lack
    res = plot_gsea_go(adata, target_cells=[CELL], compute_cfg=cfg, show=False)
    assert res["data"] == "GSA_up" and cfg.sort_by == ["-log(p-val)", "NES"]
    for table in res["table_summaries"][CELL].values():
        assert table["-log(p-val)"].is_monotonic_decreasing
    # GO tables of cell types without up genes are empty: kept in the summary, not drawn.
    empty = [k for k, t in adata.uns["GSA_up"][CELL].items() if t.empty]
    assert not set(empty) & set(res["img_base64"])

    res = plot_gsea_go(adata, target_cells=[CELL], show=False, compute_cfg=GSAComputeConfig(sort_by="NOM p-val"))
    for table in res["table_summaries"][CELL].values():
        assert table["NOM p-val"].is_monotonic_increasing


def test_dot_style_and_title(adata, draws):
    dot = GSADotPlotConfig(title="", swap_ax=True, cmap="Blues")
    plot_gsea_go(adata, target_cells=[CELL, OTHER], dot_cfg=dot, show=None)
    ((_, drawn, kw),) = draws
    assert kw == {
        "pval_cutoff": 0.05,
        "title": "",
        "title_fs": 12,
        "tick_fs": 9,
        "xtick_rot": 90,
        "xtick_ha": "center",
        "label_fs": 11,
        "legend_fs": 9,
        "swap_ax": True,
        "figsize": None,
        "dpi": 100,
        "dot_size": 50,
        "cbar_frac": 0.1,
        "cbar_aspect": 10,
        "cmap": "Blues",
        "show": False,
    }


def test_config_maps_and_arguments(adata):
    # Empty maps stand for the defaults; a filled map is not a record.
    assert list(plot_gsea_go(adata, target_cells=[CELL], compute_cfg={}, bar_cfg={}, show=False)) == KEYS
    with pytest.raises(AttributeError):
        plot_gsea_go(adata, compute_cfg={"gsa_mode": "go"}, show=False)
    with pytest.raises(TypeError):
        plot_gsea_go(adata, [CELL])
    with pytest.raises(TypeError):
        plot_gsea_go(adata, cells=[CELL])
