"""The Sankey tool: argument checks, node labels, links, layout and the HTML result."""

import base64
import re

import anndata as ad
import numpy as np
import pandas as pd
import pytest

from lumora.toolhub import plot_sankey, tool_sankey


def obs_data(**columns):
    n = len(next(iter(columns.values())))
    return ad.AnnData(obs=pd.DataFrame(columns, index=[f"c{i}" for i in range(n)]))


@pytest.fixture
def figures(monkeypatch):
    """The plotly figures the tool serialises."""
    seen = []
    real = tool_sankey.sankey_to_base64_html

    def spy(fig):
        seen.append(fig)
        return real(fig)

    monkeypatch.setattr(tool_sankey, "sankey_to_base64_html", spy)
    return seen


def trace(fig):
    (sankey,) = fig.data
    return (list(sankey.node.label), list(sankey.link.source), list(sankey.link.target), list(sankey.link.value))


def error(message):
    return {
        "data": "Sankey diagram",
        "img_base64": None,
        "WH": None,
        "warnings": [message],
        "error": True,
        "error_message": message,
    }


# --- arguments -------------------------------------------------------------------


def test_missing_dataset_is_raised_before_the_column_checks():
    with pytest.raises(RuntimeError, match="adata_t is None."):
        plot_sankey(None, obs_columns="not a list")


@pytest.mark.parametrize("kwargs", [{"text_fs": "12"}, {"min_th": None}, {"text_fs": [12]}])
def test_non_numeric_sizes_are_type_errors(kwargs):
    with pytest.raises(TypeError):
        plot_sankey(obs_data(a=["x"], b=["y"]), obs_columns=["a", "b"], show=False, **kwargs)


@pytest.mark.parametrize(
    "obs_columns, level_names, message",
    [
        (["a"], None, "obs_columns must be a list with length >= 2."),
        (["a", "x", "y", "x"], None, "obs_columns not found in adata.obs: ['x', 'y', 'x']"),
        (["a", "b", "a"], ["A", "B"], "level_names length must match len(obs_columns)=3"),
    ],
)
def test_refused_arguments_give_the_error_result(obs_columns, level_names, message, monkeypatch):
    monkeypatch.setattr(tool_sankey, "display_base64_auto", lambda *a, **k: pytest.fail("displayed"))
    res = plot_sankey(obs_data(a=["x"], b=["y"]), obs_columns=obs_columns, level_names=level_names, show=True)
    assert res == error(message)
    assert list(res) == ["data", "img_base64", "WH", "warnings", "error", "error_message"]


def test_float_sizes_are_truncated(figures):
    res = plot_sankey(obs_data(a=["x"], b=["y"]), obs_columns=["a", "b"], text_fs=10.9, min_th=True, show=False)
    assert res["meta"]["min_th"] == 1
    assert figures[0].layout.annotations[0].font.size == 12


# --- nodes and links ---------------------------------------------------------------


def test_labels_sorting_and_missing_values(figures):
    adata = obs_data(
        num=[1, 2, 10, 10, 2],
        cat=pd.Categorical(["A", None, "N/A", "A", "B"]),
        real=[1.0, 1.0, 2.5, np.nan, 1.0],
    )
    plot_sankey(adata, obs_columns=["num", "cat", "real"], show=False)
    labels, sources, targets, values = trace(figures[0])
    # level 1 sorted as text, later levels in the order of their first link; missing values join "N/A"
    assert labels == ["L1_1", "L1_10", "L1_2", "L2_A", "L2_N/A", "L2_B", "L3_1.0", "L3_N/A", "L3_2.5"]
    assert list(zip(sources, targets, values, strict=False)) == [
        (0, 3, 1),
        (1, 3, 1),
        (1, 4, 1),
        (2, 5, 1),
        (2, 4, 1),  # num -> cat
        (3, 6, 1),
        (3, 7, 1),
        (5, 6, 1),
        (4, 6, 1),
        (4, 8, 1),  # cat -> real, sources A, B, N/A
    ]


def test_same_text_on_two_levels_gives_two_nodes(figures):
    adata = obs_data(major=["A", "A", "B"], minor=["A", "C", "B"])
    plot_sankey(adata, obs_columns=["major", "minor"], show=False)
    labels, sources, targets, values = trace(figures[0])
    assert labels == ["L1_A", "L1_B", "L2_A", "L2_C", "L2_B"]
    assert list(zip(sources, targets, values, strict=False)) == [(0, 2, 1), (0, 3, 1), (1, 4, 1)]

    plot_sankey(adata, obs_columns=["major", "major"], show=False)
    labels, sources, targets, values = trace(figures[1])
    assert labels == ["L1_A", "L1_B", "L2_A", "L2_B"]
    assert list(zip(sources, targets, values, strict=False)) == [(0, 2, 2), (1, 3, 1)]


@pytest.mark.parametrize(
    "min_th, kept",
    [
        (0, {("x", "p"): 2, ("x", "q"): 3}),
        (1, {("x", "p"): 2, ("x", "q"): 3}),
        (-4, {("x", "p"): 2, ("x", "q"): 3}),
        (3, {("x", "q"): 3}),
    ],
)
def test_threshold_drops_combinations_below_it(figures, min_th, kept):
    adata = obs_data(a=["x"] * 5, b=["p", "p", "q", "q", "q"])
    res = plot_sankey(adata, obs_columns=["a", "b"], min_th=min_th, show=False)
    labels, sources, targets, values = trace(figures[0])
    assert {(labels[s][3:], labels[t][3:]): v for s, t, v in zip(sources, targets, values, strict=False)} == kept
    assert res["meta"]["min_th"] == min_th


def test_a_source_lost_to_the_threshold_is_a_mapping_error():
    # every way into L2_x carries 2 cells, while L2_x -> L3_z carries 4
    adata = obs_data(
        a=["u", "u", "v", "v", "w", "w", "w"],
        b=["x", "x", "x", "x", "y", "y", "y"],
        c=["z", "z", "z", "z", "z", "z", "z"],
    )
    res = plot_sankey(adata, obs_columns=["a", "b", "c"], min_th=3, show=False)
    assert res == error("Label mapping error for source label: L2_x")


def test_a_target_dropped_in_the_next_pair_is_no_error(figures):
    adata = obs_data(a=["u"] * 3 + ["v"] * 3, b=["x"] * 3 + ["y"] * 3, c=["z", "z", "k", "z", "z", "z"])
    res = plot_sankey(adata, obs_columns=["a", "b", "c"], min_th=3, show=False)
    assert "error" not in res
    labels, sources, targets, values = trace(figures[0])
    assert labels == ["L1_u", "L1_v", "L2_x", "L2_y", "L3_z"]
    assert list(zip(sources, targets, values, strict=False)) == [(0, 2, 3), (1, 3, 3), (3, 4, 3)]


# --- layout and result ---------------------------------------------------------------


@pytest.mark.parametrize(
    "n_labels, n_levels, W, H", [(7, 2, 500, 250), (8, 2, 500, 260), (20, 4, 700, 500), (1, 3, 600, 250)]
)
def test_size_formulas(figures, n_labels, n_levels, W, H):
    n = 40
    columns = {f"c{k}": [f"v{i % n_labels}" for i in range(n)] for k in range(n_levels)}
    res = plot_sankey(obs_data(**columns), obs_columns=list(columns), WH=(1, 1), show=False)
    layout = figures[0].layout
    assert (layout.width, layout.height) == (W, H)
    assert res["WH"] == (W * 1.05, H * 1.05) and all(type(v) is float for v in res["WH"])
    title, *captions = layout.annotations
    assert title.y == pytest.approx(1 + 2 / n_labels)
    assert [c.y for c in captions] == [pytest.approx(1 + 0.5 / n_labels)] * n_levels


def test_empty_dataset_is_refused():
    res = plot_sankey(obs_data(a=[], b=[]), obs_columns=["a", "b"], show=False)
    assert res["error"] is True and res["error_message"].startswith("The dataset has no cells (adata.n_obs is 0)")


def test_figure_annotations_and_positions(figures):
    adata = obs_data(celltype_major=["T", "T", "B"], celltype_minor=["CD4", "CD8", "B"], sub=["n", "m", "b"])
    res = plot_sankey(
        adata,
        obs_columns=["celltype_major", "celltype_minor", "sub"],
        level_names=["Major", "Minor", "Subset"],
        show=False,
    )
    fig = figures[0]
    title, *captions = fig.layout.annotations
    assert title.text == "<b>Sankey: celltype_major → celltype_minor → sub</b>"
    assert (title.x, title.font.size, title.xanchor, title.yanchor) == (0.5, 14, "center", "bottom")
    assert [(c.text, c.x, c.font.size) for c in captions] == [
        ("Major", 0.0, 13),
        ("Minor", 0.5, 13),
        ("Subset", 1.0, 13),
    ]
    assert fig.layout.title.text is None and fig.layout.margin.t == 90
    assert fig.layout.margin.l is None
    labels = list(fig.data[0].node.label)
    assert list(fig.data[0].node.x) == [(int(lb[1]) - 1) / 2 for lb in labels]
    assert (fig.data[0].node.pad, fig.data[0].node.thickness) == (50, 5)
    assert res["meta"] == {
        "obs_columns": ["celltype_major", "celltype_minor", "sub"],
        "level_names": ["Major", "Minor", "Subset"],
        "min_th": 0,
    }

    plot_sankey(adata, obs_columns=["celltype_major", "celltype_minor"], title="", text_fs=16, show=False)
    title, *captions = figures[1].layout.annotations
    assert title.text == "<b></b>" and title.font.size == 19 and captions[0].font.size == 17


def test_success_result_and_display(monkeypatch):
    shown = []
    monkeypatch.setattr(tool_sankey, "display_base64_auto", lambda *a, **k: shown.append((a, k)))
    adata = obs_data(a=["x", "y"], b=["p", "q"])
    names = ["a", "b"]
    res = plot_sankey(adata, obs_columns=names, show=False)
    assert shown == []
    assert list(res) == ["data", "html_base64", "img_base64", "WH", "warnings", "meta"]
    assert res["data"] == "Sankey diagram" and res["img_base64"] is None and res["warnings"] == []
    assert res["meta"]["obs_columns"] is not names
    page = base64.b64decode(res["html_base64"]).decode("utf-8")
    assert page.lstrip().lower().startswith(("<!doctype html>", "<html"))
    assert re.search(r'<script [^>]*src="https://cdn\.plot\.ly/plotly-[^"]+\.js"', page)
    assert "Plotly.newPlot" in page and page.rstrip().endswith("</html>")

    res = plot_sankey(adata, obs_columns=names, show=True)
    assert shown == [((res["html_base64"],), {"iframe_size": res["WH"]})]
    assert shown[0][1]["iframe_size"] is res["WH"]


@pytest.mark.parametrize("min_th", [0, 2])
def test_categorical_columns_give_the_diagram_of_their_labels(figures, monkeypatch, min_th):
    # Category codes are counted in blocks; a small block makes the cells span several.
    from lumora import _kernels

    monkeypatch.setattr(_kernels, "CODE_BLOCK", 3)
    rng = np.random.default_rng(5)
    columns = {
        "major": rng.choice(["T/NK", "B", "nan", None], 40).astype(object),
        "minor": rng.choice([1, 2, 10], 40),
        "subset": rng.choice(["x", "N/A", None], 40).astype(object),
    }
    plot_sankey(obs_data(**columns), obs_columns=list(columns), min_th=min_th, show=False)
    coded = obs_data(**columns).obs.astype("category")
    coded["subset"] = coded["subset"].cat.add_categories(["unused"])
    plot_sankey(ad.AnnData(obs=coded), obs_columns=list(columns), min_th=min_th, show=False)
    assert trace(figures[1]) == trace(figures[0])
    assert figures[1].layout == figures[0].layout
