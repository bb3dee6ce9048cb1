"""Stored results come in one order: a dataset in memory, its .h5ad file and two openings of its zarr store
give byte-identical figures and tables in the same order, and an answer's code run on the file gives the answer.

The builder writes every map sorted, which is also the order the .h5ad reader gives; a user's pipeline
(and ``lumora.prepare``) writes them in the order of the labels' categories.  The dataset here is such a
one: its categories are not sorted and its maps follow them.  zarr lists a group's members in no fixed
order; each opening here lists them in another one.
"""

import base64

import anndata as ad
import pytest
import zarr
from support.dataset import make_dataset
from support.fake_llm import Reply
from support.shared import shared_dataset_files
from test_reproducible import _answer, _run_fresh, assert_same_answer
from test_scenarios import notebook, routed  # noqa: F401
from test_scenarios_tools import ASKS

import lumora.prepare as lp
from lumora import figkit, read, toolhub
from lumora._names import NAMED_LEVELS, named_entry, storable_entry
from lumora._order import ordered_entry
from lumora.lumora_main import lumora

# the .obs columns whose labels key the stored maps
_LABEL_COLUMNS = (
    "condition",
    "condition_for_deg",
    "sample",
    "sample_for_deg",
    "celltype_minor",
    "celltype_for_deg",
    "celltype_subset",
)


def _reversed_map(value, levels):
    if levels <= 0 or not isinstance(value, dict):
        return value
    return {k: _reversed_map(value[k], levels - 1) for k in reversed(list(value))}


def _in_unsorted_order(adata):
    """Categories reversed, and every stored map built in their order (the builder's reversed)."""
    for column in _LABEL_COLUMNS:
        adata.obs[column] = adata.obs[column].cat.reorder_categories(list(reversed(adata.obs[column].cat.categories)))
    for entry, levels in NAMED_LEVELS.items():
        adata.uns[entry] = _reversed_map(adata.uns[entry], levels + entry.endswith("_stat"))
    adata.uns["Celltype_marker_DB"] = {k: _reversed_map(v, 1) for k, v in adata.uns["Celltype_marker_DB"].items()}
    return adata


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    adata = _in_unsorted_order(make_dataset())
    return adata, shared_dataset_files(tmp_path_factory, "stored_order", lambda: adata)


def _open_zarr(path, opening, monkeypatch):
    """The store read with each group listing its members in another order at each opening."""
    listed = zarr.Group.keys

    def keys(self):
        members = list(listed(self))
        turn = opening % max(len(members), 1)
        return iter(
            (members[::-1] if opening % 2 else members)[turn:] + (members[::-1] if opening % 2 else members)[:turn]
        )

    with monkeypatch.context() as m:
        m.setattr(zarr.Group, "keys", keys)
        m.setattr(zarr.Group, "__iter__", keys)
        return ad.read_zarr(path)


@pytest.fixture(scope="module")
def openings(saved):
    adata, folder = saved
    mp = pytest.MonkeyPatch()
    try:
        zarr_first = _open_zarr(folder / "dataset.zarr", 1, mp)
        zarr_second = _open_zarr(folder / "dataset.zarr", 2, mp)
    finally:
        mp.undo()
    return {
        "memory": adata,
        "h5ad": ad.read_h5ad(folder / "dataset.h5ad"),
        "zarr": zarr_first,
        "zarr again": zarr_second,
    }


def test_the_openings_list_the_stored_maps_in_other_orders(openings):
    # else the comparisons below would show nothing
    memory = openings["memory"].uns
    for name in ("h5ad", "zarr", "zarr again"):
        other = openings[name].uns
        assert any(list(other[e]) != list(memory[e]) for e in ("CCI", "CCI_sample", "lut_sample_to_cond")), name
        assert list(other["DEG"]["CD8+ T cell"]) != list(memory["DEG"]["CD8+ T cell"]) or name == "zarr again", name
    assert list(openings["zarr"].uns["CCI_sample"]) != list(openings["zarr again"].uns["CCI_sample"])


CD8 = "CD8+ T cell"
# (tool, arguments): each draws panels, boxes or rows in the order of a stored map
CALLS = {
    "deg panels by comparison": ("plot_degs_gene_ranking", {"target_cells": [CD8, "Macrophage"]}),
    "deg against the reference": (
        "plot_degs_gene_ranking",
        {"target_cells": [CD8], "compute_cfg": {"deg_mode": "DEG_vs_ref"}},
    ),
    "gsea bars by comparison": ("plot_gsea_go", {"target_cells": [CD8, "Macrophage"]}),
    "go dots": (
        "plot_gsea_go",
        {"target_cells": [CD8, "Macrophage"], "plot_type": "dot", "compute_cfg": {"gsa_mode": "go"}},
    ),
    "cci dots per condition": ("plot_cci_dots", {"target_cells": ["Macrophage", CD8]}),
    "cci dots per sample": (
        "plot_cci_dots",
        {"target_cells": ["Macrophage", CD8], "compute_cfg": {"aggregation_level": "sample"}},
    ),
    "cci boxes": ("plot_box_for_cci_with_signif_difference", {"target_genes": ["CSF1"]}),
    "marker database dots": ("plot_markers_and_expression_dot", {}),
    "markers of one cell type": (
        "plot_markers_and_expression_dot",
        {"target_cell": CD8, "plot_cfg": {"N_cells_per_group_min": 2}},
    ),
}


def _records(tool, planner):
    records = toolhub.TOOL_CONFIG_MAP.get(tool, {})
    return {k: (records[k](**v) if k in records and isinstance(v, dict) else v) for k, v in planner.items()}


def _pngs(images):
    """Every figure of a result as PNG bytes, in its order."""
    if isinstance(images, dict):
        return [(k, b) for k, v in images.items() for b in _pngs(v)]
    if isinstance(images, (list, tuple)):
        return [b for v in images for b in _pngs(v)]
    return [base64.b64decode(images)] if images else []


def _orders(value):
    """The key order of every map in a result's tables."""
    if isinstance(value, dict):
        return [list(value), *[_orders(v) for v in value.values()]]
    if isinstance(value, (list, tuple)):
        return [_orders(v) for v in value]
    return None


@pytest.mark.parametrize("case", list(CALLS))
def test_a_tool_draws_the_same_bytes_from_memory_h5ad_and_each_zarr_opening(openings, case):
    tool, planner = CALLS[case]
    results = {}
    for name, adata in openings.items():
        result = toolhub.TOOL_FUNCS[tool](adata, show=False, **_records(tool, planner))
        assert isinstance(result, dict) and result.get("img_base64"), (name, result)
        results[name] = result
    want = results["memory"]
    for name, got in results.items():
        assert _pngs(got["img_base64"]) == _pngs(want["img_base64"]), f"{case}: {name}"
        assert _orders(got.get("table_summaries")) == _orders(want.get("table_summaries")), f"{case}: {name}"


def test_per_sample_cci_means_come_in_one_order(openings):
    tables = {
        name: figkit.get_cci_means(adata, cci_idx_lst=None, cells=[CD8, "Macrophage"])
        for name, adata in openings.items()
    }
    for name, table in tables.items():
        assert list(table.index) == list(tables["memory"].index), name
        assert list(table.columns) == list(tables["memory"].columns), name


def test_the_order_is_the_categories_order_then_the_rest_sorted(saved):
    adata = saved[0].copy()
    conditions = list(adata.obs["condition"].cat.categories)
    assert conditions == ["Tumor", "Normal"]  # not sorted: the order comes from the categories
    assert list(ordered_entry(adata, "CCI")) == conditions
    assert list(ordered_entry(adata, "DEG")[CD8]) == [c + "_vs_rest" for c in conditions]
    assert list(ordered_entry(adata, "lut_sample_to_cond")) == list(adata.obs["sample"].cat.categories)
    subsets = ordered_entry(adata, "Celltype_marker_DB")["subset_markers_dict"]
    in_cells = [s for s in adata.obs["celltype_subset"].cat.categories if s in subsets]
    assert list(subsets) == in_cells + sorted(set(subsets) - set(in_cells))
    assert list(ordered_entry(adata, "Pathways_DB")) == sorted(adata.uns["Pathways_DB"])
    # statistics are no labels: sorted
    assert list(ordered_entry(adata, "DEG_stat")[CD8]["Tumor_vs_rest"]) == sorted(
        adata.uns["DEG_stat"][CD8]["Tumor_vs_rest"]
    )
    # a comparison goes by its longest condition; keys no label names follow, sorted
    adata.uns["CCI"] = {"zz": None, "Normal": None, "aa": None, "Tumor": None}
    assert list(ordered_entry(adata, "CCI")) == ["Tumor", "Normal", "aa", "zz"]
    assert ordered_entry(adata, "GSEA_vs_ref", None) is not None and ordered_entry(adata, "missing", None) is None


@pytest.mark.parametrize("tool", ["plot_degs_gene_ranking", "plot_cci_dots", "plot_box_for_cci_with_signif_difference"])
def test_an_answers_code_run_on_the_saved_file_gives_the_answer(fake_llm, saved, notebook, tmp_path, tool):
    adata, folder = saved
    (tmp_path / "dataset.h5ad").symlink_to(folder / "dataset.h5ad")
    case = next(c for c, (t, _) in CALLS.items() if t == tool)
    planner = CALLS[case][1]
    fields = ASKS[tool][1]
    fake_llm.push(
        routed(["plot"], tool, plot_type_to_draw=fields["plot_type"], query_item="plot", **fields), Reply.json(planner)
    )
    record = lumora("sk-test", "gpt-5", adata.copy()).ask("Show it")
    assert record is not None and record["plot_func"] == tool
    answer = _run_fresh([(tool, record["plot_code"])], tmp_path)[tool]
    assert_same_answer(answer, _answer(record["plot_result"]), tool)


def _key_orders(value):
    """Every map's keys, depth first, in their order."""
    if not isinstance(value, dict):
        return []
    return [list(value), *[o for v in value.values() for o in _key_orders(v)]]


@pytest.fixture(scope="module")
def users_conditions(tmp_path_factory):
    """A user's conditions in their own order ("stim", "ctrl", "IFN/a"), the maps built in it, saved both ways."""
    adata = make_dataset(conditions=("ctrl", "stim", "IFN/a"))
    own = ["stim", "ctrl", "IFN/a"]
    for column in ("condition", "condition_for_deg"):
        adata.obs[column] = adata.obs[column].cat.reorder_categories(own)
    rank = {c: i for i, c in enumerate(own)}
    for entry in ("DEG", "DEG_vs_ref", "DEG_stat", "DEG_vs_ref_stat", "GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up"):
        adata.uns[entry] = {
            ct: dict(sorted(by.items(), key=lambda kv: rank[kv[0].split("_vs_")[0]]))
            for ct, by in adata.uns[entry].items()
        }
    adata.uns["CCI"] = {c: adata.uns["CCI"][c] for c in own}
    for entry in NAMED_LEVELS:  # as lumora.prepare stores them
        adata.uns[entry] = storable_entry(entry, named_entry(adata.uns, entry))
    folder = shared_dataset_files(tmp_path_factory, "users_conditions", lambda: adata)
    return {"memory": adata, "h5ad": ad.read_h5ad(folder / "dataset.h5ad"), "zarr": read(folder / "dataset.zarr")}


def test_stored_result_gives_the_tools_order_in_every_opening(users_conditions):
    memory = users_conditions["memory"]
    assert list(named_entry(memory.uns, "DEG")[CD8]) == ["stim_vs_rest", "ctrl_vs_rest", "IFN/a_vs_rest"]
    for entry in NAMED_LEVELS:
        want = _key_orders(ordered_entry(memory, entry))
        for name, adata in users_conditions.items():
            assert _key_orders(lp.stored_result(adata, entry)) == want, (entry, name)
            # given .uns alone, one order too: the sorted one
            assert _key_orders(lp.stored_result(adata.uns, entry)) == _key_orders(
                lp.stored_result(memory.uns, entry)
            ), (entry, name)
    for name, adata in users_conditions.items():
        assert list(lp.stored_result(adata, "CCI")) == ["stim", "ctrl", "IFN/a"], name
        assert list(lp.stored_result(adata, "DEG", CD8)) == ["stim_vs_rest", "ctrl_vs_rest", "IFN/a_vs_rest"], name


def _column_types(value):
    """The type of every column and index of a result's tables, by name: pandas 3 reads text as its text type
    ("str"), whose kind is that of Python objects ("O") too."""
    if isinstance(value, dict):
        return {k: _column_types(v) for k, v in value.items()}
    if hasattr(value, "dtypes") and hasattr(value, "columns"):
        return {"index": str(value.index.dtype), **{c: str(t) for c, t in value.dtypes.items()}}
    return None


@pytest.mark.parametrize("case", ["gsea bars by comparison", "cci dots per condition"])
def test_a_tools_table_has_one_set_of_column_types_whatever_the_opening(openings, case):
    tool, planner = CALLS[case]
    types = {
        name: _column_types(toolhub.TOOL_FUNCS[tool](adata, show=False, **_records(tool, planner))["table_summaries"])
        for name, adata in openings.items()
    }
    assert any(t for t in _column_types_flat(types["memory"])), types["memory"]
    for name, got in types.items():
        assert got == types["memory"], name


def _column_types_flat(value):
    if isinstance(value, dict) and "index" not in value:
        return [x for v in value.values() for x in _column_types_flat(v)]
    return [value] if value else []
