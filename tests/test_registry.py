"""The tool catalogue: registries, tool defaults, schemas, definition texts and records."""

import ast
import collections
import inspect
import json
from dataclasses import asdict, dataclass, fields

import jsonschema
import pytest

import lumora.toolhub as th

TOOL_NAMES = [
    "plot_umap",
    "plot_celltype_population",
    "plot_degs_gene_ranking",
    "plot_gsea_go",
    "plot_cci_dots",
    "plot_cnv_heatmap",
    "plot_markers_and_expression_dot",
    "plot_violin_for_gene_expression_with_signif_difference",
    "plot_box_for_gene_expression_with_signif_difference",
    "plot_box_for_cci_with_signif_difference",
    "plot_box_for_celltype_population_with_signif_difference",
    "plot_sankey",
]
BOX_TOOLS = TOOL_NAMES[8:11]


# ---------------------------------------------------------------------------
# Registries
# ---------------------------------------------------------------------------


def test_registries_hold_every_tool_in_order():
    assert list(th.TOOL_FUNCS) == TOOL_NAMES
    assert list(th.SCHEMA_REGISTRY) == TOOL_NAMES
    assert list(th.FUNCTION_DEF_REGISTRY) == TOOL_NAMES
    assert list(th.TOOL_CONFIG_MAP) == TOOL_NAMES[:-1]
    assert list(th.Config_Name_to_Class_map) == TOOL_NAMES[:-1]
    for name, fn in th.TOOL_FUNCS.items():
        assert fn.__name__ == name and fn is getattr(th, name)


def test_sankey_entry_is_the_tool_not_the_library_function():
    fn = th.TOOL_FUNCS["plot_sankey"]
    assert fn is th.plot_sankey
    assert fn.__module__.startswith("lumora.toolhub")
    assert "obs_columns" in inspect.signature(fn).parameters


def test_second_names_are_the_same_objects():
    assert th.Tool_config_map is th.TOOL_CONFIG_MAP
    assert th.FUNC_ARGS_SCHEMA_REGISTRY is th.SCHEMA_REGISTRY
    assert th.ACTION_SCHEMA_GSEA is th.ACTION_SCHEMA_GSA
    assert th.SCHEMA_REGISTRY["plot_gsea_go"] is th.ACTION_SCHEMA_GSA
    assert th.FUNCTION_DEF_REGISTRY["plot_umap"] is th.def_plot_umap


def test_config_name_map_mirrors_record_tables_with_own_map_objects():
    for tool, table in th.TOOL_CONFIG_MAP.items():
        by_name = th.Config_Name_to_Class_map[tool]
        assert list(by_name) == [cls.__name__ for cls in table.values()]
        assert list(by_name.values()) == list(table.values())
    box_tables = [th.TOOL_CONFIG_MAP[t] for t in BOX_TOOLS]
    box_names = [th.Config_Name_to_Class_map[t] for t in BOX_TOOLS]
    for maps in (box_tables, box_names):
        assert maps[0] == maps[1] == maps[2]
        assert len({id(m) for m in maps}) == 3


def test_box_schemas_share_select_and_style_maps():
    schemas = [th.SCHEMA_REGISTRY[t] for t in BOX_TOOLS]
    for key in ("select_cfg", "style"):
        assert all(s["properties"][key] is th.BOXPLOT_COMMON_PROPS[key] for s in schemas)
    for s in schemas:
        assert list(s["properties"])[-2:] == ["select_cfg", "style"]


def test_schema_arguments_are_tool_parameters_and_record_fields():
    """Any answer that keeps to a schema must convert into records and keywords."""
    for tool, schema in th.SCHEMA_REGISTRY.items():
        params = inspect.signature(th.TOOL_FUNCS[tool]).parameters
        table = th.TOOL_CONFIG_MAP.get(tool, {})
        for arg, prop in schema["properties"].items():
            assert arg in params, (tool, arg)
            if arg in table:
                field_names = [f.name for f in fields(table[arg])]
                assert set(prop["properties"]) <= set(field_names), (tool, arg)


# ---------------------------------------------------------------------------
# Tool defaults
# ---------------------------------------------------------------------------


def _rec(cls):
    return asdict(cls())


EXPECTED_DEFAULTS = {
    "plot_umap": {
        "items_to_plot": ("condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"),
        "targets": None,
        "full_name": False,
        "embed_cfg": _rec(th.UMAPEmbedConfig),
        "plot_cfg": _rec(th.UMAPPlotConfig),
        "auto_tune_subset": "off",
        "cache_full_to_parent": True,
        "force_recompute_full": False,
        "show": True,
    },
    "plot_celltype_population": {
        "targets": None,
        "compute_cfg": _rec(th.PopulationComputeConfig),
        "plot_cfg": _rec(th.PopulationPlotConfig),
        "show": True,
    },
    "plot_degs_gene_ranking": {
        "target_cells": (),
        "target_genes": (),
        "compute_cfg": _rec(th.DEGComputeConfig),
        "plot_cfg": _rec(th.DEGPlotConfig),
        "show": True,
    },
    "plot_gsea_go": {
        "target_cells": None,
        "plot_type": "bar",
        "compute_cfg": _rec(th.GSAComputeConfig),
        "bar_cfg": _rec(th.GSABarPlotConfig),
        "dot_cfg": _rec(th.GSADotPlotConfig),
        "show": True,
    },
    "plot_cci_dots": {
        "target_cells": (),
        "target_genes": (),
        "compute_cfg": _rec(th.CCIComputeConfig),
        "dot_cfg": _rec(th.CCIDotPlotConfig),
        "rename_dict": None,
        "show": True,
    },
    "plot_cnv_heatmap": {
        "targets": None,
        "compute_cfg": _rec(th.CNVComputeConfig),
        "style": _rec(th.CNVHeatmapStyle),
        "keys": _rec(th.CNVDataKeys),
        "rename_dict": None,
        "show": True,
    },
    "plot_markers_and_expression_dot": {
        "target_cell": None,
        "deg_key": None,
        "targets": None,
        "title": None,
        "find_cfg": _rec(th.MarkerFindConfig),
        "plot_cfg": _rec(th.MarkerPlotConfig),
        "show": True,
    },
    "plot_violin_for_gene_expression_with_signif_difference": {
        "target_genes": (),
        "targets": None,
        "obs_group_col": "condition",
        "group_col_out": "Group",
        "test_cfg": _rec(th.ViolinSignifTestConfig),
        "select_cfg": _rec(th.GeneSelectConfig),
        "style": _rec(th.ViolinPlotStyle),
        "show": True,
    },
    "plot_box_for_gene_expression_with_signif_difference": {
        "target_cells": (),
        "target_genes": (),
        "targets": None,
        "obs_group_col": "condition",
        "group_col_out": "Group",
        "test_cfg": _rec(th.SignifTestConfig),
        "select_cfg": _rec(th.FeatureSelectConfig),
        "style": _rec(th.BoxPlotStyle),
        "rename_dict": None,
        "show": True,
    },
    "plot_box_for_cci_with_signif_difference": {
        "target_cells": (),
        "target_genes": (),
        "targets": None,
        "test_cfg": _rec(th.SignifTestConfig),
        "select_cfg": _rec(th.FeatureSelectConfig),
        "style": _rec(th.BoxPlotStyle),
        "rename_dict": None,
        "show": True,
    },
    "plot_box_for_celltype_population_with_signif_difference": {
        "taxo_level": "minor",
        "targets": None,
        "test_cfg": _rec(th.SignifTestConfig),
        "select_cfg": _rec(th.FeatureSelectConfig),
        "style": _rec(th.BoxPlotStyle),
        "rename_dict": None,
        "show": True,
    },
    "plot_sankey": {"text_fs": 12, "min_th": 0, "WH": (600, 800), "title": None, "level_names": None, "show": True},
}


def test_tool_defaults_from_the_registries():
    got = th.build_tool_defaults_v3(th.TOOL_FUNCS, th.TOOL_CONFIG_MAP)
    assert list(got) == TOOL_NAMES
    for tool, expected in EXPECTED_DEFAULTS.items():
        assert list(got[tool]) == list(expected), tool  # parameter order
        assert got[tool] == expected, tool
    # tuples stay tuples, also inside record maps; equality alone would not tell
    assert type(got["plot_umap"]["items_to_plot"]) is tuple
    assert type(got["plot_sankey"]["WH"]) is tuple
    assert type(got["plot_umap"]["plot_cfg"]["figsize"]) is tuple
    assert type(got["plot_degs_gene_ranking"]["plot_cfg"]["figsize"]) is tuple


def test_tool_defaults_are_fresh_copies():
    a = th.build_tool_defaults_v3(th.TOOL_FUNCS, th.TOOL_CONFIG_MAP)
    a["plot_umap"]["embed_cfg"]["n_pcs"] = 99
    b = th.build_tool_defaults_v3(th.TOOL_FUNCS, th.TOOL_CONFIG_MAP)
    assert b["plot_umap"]["embed_cfg"]["n_pcs"] == 15
    assert th.UMAPEmbedConfig().n_pcs == 15


@dataclass
class _Small:
    k: int = 1
    items: tuple = ("a",)


def _unreadable(adata, *, x=1):
    return None


_unreadable.__signature__ = "not a signature"  # inspect.signature raises TypeError


def _tool(adata, *args, cfg=None, lst=[1, 2], extra=None, **kwargs):  # noqa: B006
    return None


@pytest.mark.parametrize(
    "funcs, tables, expected",
    [
        ({}, {}, {}),
        # no record table: only defaulted parameters; *args/**kwargs never appear
        ({"t": _tool}, {}, {"t": {"cfg": None, "lst": [1, 2], "extra": None}}),
        # record table wins over the parameter's own default; named varargs skipped;
        # an argument the tool lacks gets nothing
        (
            {"t": _tool},
            {"t": {"cfg": _Small, "kwargs": _Small, "missing": _Small}},
            {"t": {"cfg": {"k": 1, "items": ("a",)}, "lst": [1, 2], "extra": None}},
        ),
        # unreadable signature without record table: an empty parameter map
        ({"u": _unreadable}, {}, {"u": {}}),
        # unreadable signature: record table entries only, a record that cannot be made gives {}
        (
            {"u": _unreadable},
            {"u": {"obs": th.ObsFilter, "missing": _Small}},
            {"u": {"obs": {}, "missing": {"k": 1, "items": ("a",)}}},
        ),
    ],
)
def test_tool_defaults_signature_paths(funcs, tables, expected):
    got = th.build_tool_defaults_v3(funcs, tables)
    assert got == expected
    for tool, params in got.items():
        assert list(params) == list(expected[tool])
    if "t" in got:
        assert got["t"]["lst"] is not inspect.signature(_tool).parameters["lst"].default


def test_record_that_cannot_be_made_fails_with_a_readable_signature():
    with pytest.raises(TypeError):
        th.build_tool_defaults_v3({"t": _tool}, {"t": {"cfg": th.ObsFilter}})


@pytest.mark.parametrize("bad", [None, [], collections.OrderedDict(), collections.defaultdict(dict)])
@pytest.mark.parametrize("position", [0, 1])
def test_tool_defaults_refuse_anything_but_plain_maps(bad, position):
    args = [{}, {}]
    args[position] = bad
    name = ["tool_funcs", "Tool_config_map"][position]
    with pytest.raises(TypeError, match=name):
        th.build_tool_defaults_v3(*args)


def test_to_plain():
    @dataclass
    class Outer:
        inner: _Small = None
        pair: tuple = (1, [2])

    v = Outer(inner=_Small())
    assert th._to_plain(v) == {"inner": {"k": 1, "items": ("a",)}, "pair": (1, [2])}
    lst = [[1]]
    assert th._to_plain(lst) == lst and th._to_plain(lst)[0] is not lst[0]
    with pytest.raises(TypeError):
        th._to_plain(_Small)  # a record type, not a record


# ---------------------------------------------------------------------------
# Records: defaults that differ on purpose between record, schema and text
# ---------------------------------------------------------------------------

S = th.SCHEMA_REGISTRY


def _schema_default(schema, path):
    node = schema
    for key in path:
        node = node["properties"][key]
    return node.get("default", "<none>")


# (record, field, record default, schema, path in schema, schema default): the record
# binds at run time; the schema is only what the model is shown.
DEFAULT_CASES = [
    (th.DEGPlotConfig, "pval_cutoff", 0.05, th.ACTION_SCHEMA_DEG, ("plot_cfg", "pval_cutoff"), 0.01),
    (th.DEGPlotConfig, "figsize", (5, 2.5), th.ACTION_SCHEMA_DEG, ("plot_cfg", "figsize"), [5, 2.5]),
    (th.DEGPlotConfig, "title_fontsize", 11, th.ACTION_SCHEMA_DEG, ("plot_cfg", "title_fontsize"), 12),
    (th.GSAComputeConfig, "n_pws_to_show", 30, th.ACTION_SCHEMA_GSA, ("compute_cfg", "n_pws_to_show"), 20),
    (th.GSAComputeConfig, "nes_cutoff", 1, th.ACTION_SCHEMA_GSA, ("compute_cfg", "nes_cutoff"), 1),
    (th.CCIDotPlotConfig, "pval_cutoff", 0.05, th.ACTION_SCHEMA_CCI, ("dot_cfg", "pval_cutoff"), 0.05),
    (th.CCIDotPlotConfig, "mean_cutoff", 0.01, th.ACTION_SCHEMA_CCI, ("dot_cfg", "mean_cutoff"), 0.01),
    (th.CCIDotPlotConfig, "cmap", None, th.ACTION_SCHEMA_CCI, ("dot_cfg", "cmap"), None),
    (th.CNVHeatmapStyle, "vmax", 1, th.ACTION_SCHEMA_CNV, ("style", "vmax"), 1.0),
    (th.CNVComputeConfig, "taxo_level", "auto", th.ACTION_SCHEMA_CNV, ("compute_cfg", "taxo_level"), "auto"),
    (th.CNVComputeConfig, "target_cells", (), th.ACTION_SCHEMA_CNV, ("compute_cfg", "target_cells"), []),
    (th.MarkerPlotConfig, "linewidth", 2, th.ACTION_SCHEMA_MARKER, ("plot_cfg", "linewidth"), 2.0),
    (th.MarkerPlotConfig, "figsize", None, th.ACTION_SCHEMA_MARKER, ("plot_cfg", "figsize"), None),
    (th.UMAPPlotConfig, "vmin", 0, th.ACTION_SCHEMA_UMAP, ("plot_cfg", "vmin"), "<none>"),
    (th.UMAPPlotConfig, "figsize", (4, 4), th.ACTION_SCHEMA_UMAP, ("plot_cfg", "figsize"), "<none>"),
    (th.PopulationComputeConfig, "sort_by", (), th.ACTION_SCHEMA_POPULATION, ("compute_cfg", "sort_by"), []),
    (
        th.PopulationPlotConfig,
        "legend_bbox_to_anchor",
        (1.05, 0.5),
        th.ACTION_SCHEMA_POPULATION,
        ("plot_cfg", "legend_bbox_to_anchor"),
        [1.05, 0.5],
    ),
    (th.ViolinSignifTestConfig, "pval_cutoff", 0.01, th.ACTION_SCHEMA_VIOLIN, ("test_cfg", "pval_cutoff"), 0.01),
    (th.ViolinSignifTestConfig, "log2_FC_cutoff", 0.1, th.ACTION_SCHEMA_VIOLIN, ("test_cfg", "log2_FC_cutoff"), 1.0),
    (th.ViolinSignifTestConfig, "min_nz_pct", 0.2, th.ACTION_SCHEMA_VIOLIN, ("test_cfg", "min_nz_pct"), 0.2),
    (th.GeneSelectConfig, "keyword_match", "exact", th.ACTION_SCHEMA_VIOLIN, ("select_cfg", "keyword_match"), "exact"),
    (th.ViolinPlotStyle, "figsize", (2.5, 2.0), th.ACTION_SCHEMA_VIOLIN, ("style", "figsize"), [2.5, 2.0]),
    (th.SignifTestConfig, "pval_cutoff", 0.1, th.ACTION_SCHEMA_BOX_GENE, ("test_cfg", "pval_cutoff"), 0.1),
    (th.SignifTestConfig, "log2_FC_cutoff", 0.1, th.ACTION_SCHEMA_BOX_GENE, ("test_cfg", "log2_FC_cutoff"), 1.0),
    (th.SignifTestConfig, "log2_FC_cutoff", 0.1, th.ACTION_SCHEMA_BOX_CCI, ("test_cfg", "log2_FC_cutoff"), 0.0),
    (
        th.SignifTestConfig,
        "log2_FC_cutoff",
        0.1,
        th.ACTION_SCHEMA_BOX_POPULATION,
        ("test_cfg", "log2_FC_cutoff"),
        0.0,
    ),
    (th.SignifTestConfig, "ref_group", None, th.ACTION_SCHEMA_BOX_GENE, ("test_cfg", "ref_group"), "<none>"),
    (th.SignifTestConfig, "min_nz_pct", 0.2, th.ACTION_SCHEMA_BOX_GENE, ("test_cfg", "min_nz_pct"), 0.2),
    (
        th.FeatureSelectConfig,
        "keyword_match",
        "contains",
        th.ACTION_SCHEMA_BOX_CCI,
        ("select_cfg", "keyword_match"),
        "contains",
    ),
    (th.BoxPlotStyle, "figsize", (3.5, 3.5), th.ACTION_SCHEMA_BOX_POPULATION, ("style", "figsize"), [3.5, 3.5]),
]


@pytest.mark.parametrize(
    "cls, field, record_default, schema, path, schema_default",
    DEFAULT_CASES,
    ids=[f"{c[0].__name__}.{c[1]}-{i}" for i, c in enumerate(DEFAULT_CASES)],
)
def test_record_and_schema_defaults(cls, field, record_default, schema, path, schema_default):
    got = getattr(cls(), field)
    assert got == record_default and type(got) is type(record_default)
    assert getattr(cls, field) == record_default  # readable on the class too
    shown = _schema_default(schema, path)
    assert shown == schema_default and type(shown) is type(schema_default)


def test_record_defaults_reach_the_tool_defaults_not_the_schema_defaults():
    d = th.build_tool_defaults_v3(th.TOOL_FUNCS, th.TOOL_CONFIG_MAP)
    assert d["plot_degs_gene_ranking"]["plot_cfg"]["pval_cutoff"] == 0.05
    assert d["plot_gsea_go"]["compute_cfg"]["n_pws_to_show"] == 30
    assert d["plot_box_for_cci_with_signif_difference"]["test_cfg"]["log2_FC_cutoff"] == 0.1
    assert d["plot_markers_and_expression_dot"]["deg_key"] is None  # schema shows "DEG"


# ---------------------------------------------------------------------------
# Records: construction
# ---------------------------------------------------------------------------

FIELD_COUNTS = {
    "UMAPEmbedConfig": 6, "UMAPPlotConfig": 9, "PopulationComputeConfig": 3, "PopulationPlotConfig": 17,
    "DEGComputeConfig": 2, "DEGPlotConfig": 13, "GSAComputeConfig": 9, "GSABarPlotConfig": 12,
    "GSADotPlotConfig": 14, "CCIComputeConfig": 3, "CCIDotPlotConfig": 13, "CNVComputeConfig": 8,
    "CNVHeatmapStyle": 15, "CNVDataKeys": 2, "MarkerFindConfig": 6, "MarkerPlotConfig": 19,
    "ViolinSignifTestConfig": 4, "GeneSelectConfig": 4, "ViolinPlotStyle": 19, "ObsFilter": 2,
    "SignifTestConfig": 4, "FeatureSelectConfig": 4, "BoxPlotStyle": 19,
}  # fmt: skip


def test_twenty_three_records_with_their_field_counts():
    assert {n: len(fields(getattr(th, n))) for n in FIELD_COUNTS} == FIELD_COUNTS


def test_records_store_values_unchanged_and_refuse_unknown_fields():
    genes = ["CD3E", "CD8A"]
    sel = th.GeneSelectConfig(genes_to_plot=genes)
    assert sel.genes_to_plot is genes
    assert th.UMAPPlotConfig(vmax="1.5").vmax == "1.5"
    assert th.PopulationComputeConfig(taxo_level="auto").taxo_level == "auto"
    assert th.MarkerPlotConfig(standard_scale=None).standard_scale is None
    assert th.UMAPEmbedConfig(n_pcs=30) == th.UMAPEmbedConfig(n_pcs=30, n_neighbors=11, n_top_genes=2000)
    assert th.SignifTestConfig(min_nz_pct=0.3).min_nz_pct == 0.3
    with pytest.raises(TypeError, match="n_comps"):
        th.UMAPEmbedConfig(n_comps=10)
    assert th.ObsFilter("condition", "Tumor") == th.ObsFilter(obs_col="condition", value="Tumor")
    with pytest.raises(TypeError):
        th.ObsFilter(obs_col="condition")


def test_value_sets_and_annotation_texts():
    from typing import get_args

    assert get_args(th.TaxoLevel) == ("major", "minor", "subset", "ploidy")
    assert "auto" in th.ACTION_SCHEMA_CNV["properties"]["compute_cfg"]["properties"]["taxo_level"]["enum"]
    assert th.CNVComputeConfig.__annotations__["taxo_level"] == "TaxoLevel"
    assert th.DEGPlotConfig.__annotations__["figsize"] == "Tuple[float, float]"
    assert get_args(th.GSASource) == ("GSEA", "GSEA_vs_ref", "GSA_up", "GSA_vs_ref_up")
    assert "equality on one obs column" in th.ObsFilter.__doc__


# ---------------------------------------------------------------------------
# Schemas
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("tool", TOOL_NAMES)
def test_schema_is_valid_json_schema(tool):
    jsonschema.Draft7Validator.check_schema(S[tool])


def _tops(tool):
    return list(S[tool]["properties"])


SCHEMA_ORDER = {
    "plot_umap": ["items_to_plot", "targets", "embed_cfg", "plot_cfg", "full_name", "auto_tune_subset",
                  "cache_full_to_parent", "force_recompute_full"],
    "plot_celltype_population": ["targets", "compute_cfg", "plot_cfg"],
    "plot_degs_gene_ranking": ["target_cells", "target_genes", "compute_cfg", "plot_cfg"],
    "plot_gsea_go": ["target_cells", "plot_type", "compute_cfg", "bar_cfg", "dot_cfg"],
    "plot_cci_dots": ["target_cells", "target_genes", "compute_cfg", "dot_cfg"],
    "plot_cnv_heatmap": ["targets", "compute_cfg", "style"],
    "plot_markers_and_expression_dot": ["target_cell", "deg_key", "targets", "find_cfg", "plot_cfg"],
    "plot_violin_for_gene_expression_with_signif_difference": ["target_genes", "obs_group_col", "targets",
                                                               "test_cfg", "select_cfg", "style"],
    "plot_box_for_gene_expression_with_signif_difference": ["target_genes", "targets", "test_cfg", "select_cfg",
                                                            "style"],
    "plot_box_for_cci_with_signif_difference": ["target_cells", "target_genes", "test_cfg", "select_cfg", "style"],
    "plot_box_for_celltype_population_with_signif_difference": ["taxo_level", "test_cfg", "select_cfg", "style"],
    "plot_sankey": ["obs_columns", "text_fs", "min_th", "WH", "title", "level_names", "show"],
}  # fmt: skip


def _walk(node, out):
    """Every property map of a schema, depth first."""
    for prop in node.get("properties", {}).values():
        out.append(prop)
        _walk(prop, out)
    return out


_ORDER_A = ["type", "properties", "required", "enum", "items", "minItems", "maxItems", "nullable", "default",
            "description"]  # fmt: skip
_ORDER_POPULATION = ["type", "nullable", "enum", "items", "minItems", "maxItems", "default"]


def _in_order(keys, order):
    idx = [order.index(k) for k in keys]
    return idx == sorted(idx)


def test_schema_key_order_on_the_wire():
    for tool, order in SCHEMA_ORDER.items():
        schema = json.loads(json.dumps(S[tool], ensure_ascii=False))
        assert list(schema) == (["type", "properties", "required"] if tool == "plot_sankey" else ["type", "properties"])
        assert list(schema["properties"]) == order, tool
    for tool in ("plot_degs_gene_ranking", "plot_gsea_go", "plot_cnv_heatmap"):
        for prop in _walk(S[tool], []):
            assert _in_order(list(prop), _ORDER_A), (tool, list(prop))
    for cfg in ("compute_cfg", "plot_cfg"):
        for prop in S["plot_celltype_population"]["properties"][cfg]["properties"].values():
            assert _in_order(list(prop), _ORDER_POPULATION), list(prop)
    marker_targets = S["plot_markers_and_expression_dot"]["properties"]["targets"]
    assert list(marker_targets) == ["type", "default", "description", "properties", "required", "nullable"]
    assert json.dumps(S["plot_sankey"], ensure_ascii=False).endswith('"required": ["obs_columns"]}')
    assert '"default"' not in json.dumps(S["plot_umap"])
    assert "→" in json.dumps(S["plot_sankey"], ensure_ascii=False)


# Nested property order follows the record's field order, except where noted.
NESTED_ORDER = [
    ("plot_umap", "embed_cfg", th.UMAPEmbedConfig, ()),
    ("plot_umap", "plot_cfg", th.UMAPPlotConfig, ()),
    ("plot_celltype_population", "compute_cfg", th.PopulationComputeConfig, ()),
    ("plot_celltype_population", "plot_cfg", th.PopulationPlotConfig, ()),
    ("plot_degs_gene_ranking", "compute_cfg", th.DEGComputeConfig, ()),
    ("plot_degs_gene_ranking", "plot_cfg", th.DEGPlotConfig, ()),
    ("plot_gsea_go", "bar_cfg", th.GSABarPlotConfig, ("ax",)),
    ("plot_gsea_go", "dot_cfg", th.GSADotPlotConfig, ()),
    ("plot_cci_dots", "compute_cfg", th.CCIComputeConfig, ()),
    ("plot_cci_dots", "dot_cfg", th.CCIDotPlotConfig, ()),
    ("plot_cnv_heatmap", "compute_cfg", th.CNVComputeConfig, ()),
    ("plot_cnv_heatmap", "style", th.CNVHeatmapStyle, ()),
    ("plot_markers_and_expression_dot", "find_cfg", th.MarkerFindConfig, ()),
    ("plot_markers_and_expression_dot", "plot_cfg", th.MarkerPlotConfig, ()),
    ("plot_violin_for_gene_expression_with_signif_difference", "test_cfg", th.ViolinSignifTestConfig, ()),
    ("plot_violin_for_gene_expression_with_signif_difference", "select_cfg", th.GeneSelectConfig, ()),
    ("plot_box_for_gene_expression_with_signif_difference", "test_cfg", th.SignifTestConfig, ()),
    ("plot_box_for_gene_expression_with_signif_difference", "select_cfg", th.FeatureSelectConfig, ()),
]


@pytest.mark.parametrize("tool, arg, cls, left_out", NESTED_ORDER, ids=[f"{t}.{a}" for t, a, _, _ in NESTED_ORDER])
def test_nested_properties_follow_record_fields(tool, arg, cls, left_out):
    expected = [f.name for f in fields(cls) if f.name not in left_out]
    assert list(S[tool]["properties"][arg]["properties"]) == expected


def test_nested_properties_that_leave_the_record_order():
    gsa = S["plot_gsea_go"]["properties"]["compute_cfg"]["properties"]
    assert list(gsa) == ["gsa_mode", "use_ref", "taxo_level", "comp_item", "pval_cutoff", "nes_cutoff", "sort_by",
                         "ascending", "n_pws_to_show"]  # fmt: skip
    violin_style = S["plot_violin_for_gene_expression_with_signif_difference"]["properties"]["style"]["properties"]
    assert list(violin_style) == ["ncols", "figsize", "dpi", "scale", "inner", "cmap"]
    box_style = th.BOXPLOT_COMMON_PROPS["style"]["properties"]
    assert list(box_style) == ["ncols", "figsize", "dpi", "xtick_rotation", "stripplot", "annot_fmt"]


GENE_BOX = "plot_box_for_gene_expression_with_signif_difference"
POP_BOX = "plot_box_for_celltype_population_with_signif_difference"
VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"

ANSWER_CASES = [
    # extra keys are never refused: no schema sets additionalProperties
    *[(t, {"not_an_argument": 1}, t != "plot_sankey") for t in TOOL_NAMES],
    *[(t, {}, t != "plot_sankey") for t in TOOL_NAMES],
    ("plot_sankey", {"obs_columns": ["celltype_major", "celltype_minor"], "bogus": True}, True),
    # nulls: only a type list admits null; "nullable" is not a JSON Schema keyword,
    # so nulls must be dropped before validation
    ("plot_sankey", {"obs_columns": ["a", "b"], "title": None, "level_names": None}, True),
    (VIOLIN, {"style": {"inner": None}}, True),
    ("plot_celltype_population", {"plot_cfg": {"title": None}}, False),
    ("plot_markers_and_expression_dot", {"target_cell": None}, False),
    # required keys, enums and pair sizes
    ("plot_umap", {"targets": {"obs_col": "celltype_major"}}, False),
    ("plot_umap", {"auto_tune_subset": "medium"}, False),
    ("plot_umap", {"plot_cfg": {"vmax": 1.5}}, False),
    ("plot_celltype_population", {"compute_cfg": {"taxo_level": "celltype_minor"}}, False),
    ("plot_celltype_population", {"compute_cfg": {"taxo_level": "subset"}}, True),
    ("plot_degs_gene_ranking", {"compute_cfg": {"deg_mode": "DEG_vs_ref"}}, True),
    ("plot_degs_gene_ranking", {"compute_cfg": {"deg_mode": "deg"}}, False),
    ("plot_degs_gene_ranking", {"plot_cfg": {"figsize": [5]}}, False),
    ("plot_degs_gene_ranking", {"plot_cfg": {"figsize": [5, 2.5, 1]}}, False),
    ("plot_gsea_go", {"compute_cfg": {"gsa_mode": "GSEA"}}, False),
    ("plot_gsea_go", {"compute_cfg": {"sort_by": "NES"}}, True),
    ("plot_gsea_go", {"compute_cfg": {"sort_by": True}}, False),
    ("plot_gsea_go", {"dot_cfg": {"figsize": [4]}}, False),
    ("plot_cci_dots", {"compute_cfg": {"aggregation_level": "sample"}}, True),
    ("plot_cnv_heatmap", {"compute_cfg": {"groupby": "sample"}}, True),
    ("plot_cnv_heatmap", {"compute_cfg": {"groupby": "sample_for_deg"}}, False),
    ("plot_cnv_heatmap", {"compute_cfg": {"taxo_level": "auto"}}, True),
    ("plot_cnv_heatmap", {"targets": {"obs_col": "celltype_major", "value": "T cell"}}, True),
    ("plot_cnv_heatmap", {"style": {"figsize": [15, 10, 1]}}, False),
    ("plot_markers_and_expression_dot", {"deg_key": "DEG_vs_ref"}, True),
    ("plot_markers_and_expression_dot", {"plot_cfg": {"standard_scale": "col"}}, False),
    (VIOLIN, {"targets": {"value": "Tumor"}}, False),
    (GENE_BOX, {"targets": {"value": "Tumor"}}, True),  # the gene box schema requires nothing
    (POP_BOX, {"taxo_level": "ploidy"}, False),
    ("plot_sankey", {"obs_columns": ["celltype_major"]}, False),
    ("plot_sankey", {"obs_columns": []}, False),  # what a missing required key is filled with
    ("plot_sankey", {"obs_columns": ["a", "b"], "text_fs": 5}, False),
    ("plot_sankey", {"obs_columns": ["a", "b"], "text_fs": 41}, False),
    ("plot_sankey", {"obs_columns": ["a", "b"], "text_fs": 40, "min_th": 0}, True),
    ("plot_sankey", {"obs_columns": ["a", "b"], "min_th": -1}, False),
    ("plot_sankey", {"obs_columns": ["a", "b"], "WH": [600.5, 800]}, False),
    ("plot_sankey", {"obs_columns": ["a", "b"], "title": 3}, False),
]


@pytest.mark.parametrize(
    "tool, answer, valid", ANSWER_CASES, ids=[f"{i}-{c[0][:30]}" for i, c in enumerate(ANSWER_CASES)]
)
def test_model_answers_against_schemas(tool, answer, valid):
    errors = list(jsonschema.Draft7Validator(S[tool]).iter_errors(answer))
    assert (not errors) is valid, [e.message for e in errors]


# ---------------------------------------------------------------------------
# Definition texts
# ---------------------------------------------------------------------------


def _text_parts(text):
    """(records, function) of a definition text: record name -> [(field, default)], and the def node."""
    tree = ast.parse(text)
    records = {}
    func = None
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            body = []
            for stmt in node.body:
                if isinstance(stmt, ast.AnnAssign):
                    default = ast.literal_eval(stmt.value) if stmt.value is not None else "<required>"
                    body.append((stmt.target.id, default))
                elif isinstance(stmt, ast.Assign):
                    body.append((stmt.targets[0].id, ast.literal_eval(stmt.value)))
            records.setdefault(node.name, []).append(body)
        elif isinstance(node, ast.FunctionDef):
            func = node
    return records, func


# Defaults the texts show on purpose differently from the records
TEXT_DEVIATIONS = {
    ("DEGPlotConfig", "pval_cutoff"): 0.01,
    ("DEGPlotConfig", "figsize"): (4, 2),
    ("DEGPlotConfig", "title_fontsize"): 12,
    ("GSAComputeConfig", "n_pws_to_show"): 20,
    ("CCIDotPlotConfig", "pval_cutoff"): 0.1,
    ("CCIDotPlotConfig", "mean_cutoff"): 0.1,
    ("ViolinSignifTestConfig", "pval_cutoff"): 0.1,
}


def _record_default(cls, f):
    return "<required>" if f.default is f.default_factory else f.default  # both MISSING for required fields


@pytest.mark.parametrize("tool", TOOL_NAMES)
def test_definition_text_matches_records_and_signature(tool):
    records, func = _text_parts(th.FUNCTION_DEF_REGISTRY[tool])
    for name, versions in records.items():
        cls = getattr(th, name)
        expected = [(f.name, TEXT_DEVIATIONS.get((name, f.name), _record_default(cls, f))) for f in fields(cls)]
        for body in versions:
            # a text may show a shortened record (its first fields), never other fields or defaults
            assert body == expected[: len(body)], (tool, name)
    assert func.name == tool
    sig = inspect.signature(th.TOOL_FUNCS[tool])
    runtime = [(p.name, p.default) for p in sig.parameters.values() if p.kind is p.KEYWORD_ONLY]
    if tool != "plot_sankey":
        runtime = [(n, d) for n, d in runtime if n != "show"]  # the texts never show `show`
    shown_defaults = [None] * (len(func.args.kwonlyargs) - len(func.args.kw_defaults)) + func.args.kw_defaults
    shown = [
        (a.arg, ast.literal_eval(d) if d is not None else inspect.Parameter.empty)
        for a, d in zip(func.args.kwonlyargs, shown_defaults, strict=False)
    ]
    known = {
        ("plot_umap", "items_to_plot"): (
            "condition", "celltype_major", "celltype_minor", "celltype_subset", "ploidy_dec", "sample"
        ),
        ("plot_degs_gene_ranking", "target_cells"): inspect.Parameter.empty,
    }  # fmt: skip
    runtime = [(n, known.get((tool, n), d)) for n, d in runtime]
    assert shown == runtime
    assert [a.arg for a in func.args.args] == [next(iter(sig.parameters))]


def test_full_records_in_texts():
    """Records the texts must show in full (the shortened forms are tested above)."""
    expected_full = {
        "plot_degs_gene_ranking": ["DEGComputeConfig", "DEGPlotConfig"],
        "plot_gsea_go": ["GSAComputeConfig", "GSABarPlotConfig", "GSADotPlotConfig"],
        "plot_cnv_heatmap": ["CNVComputeConfig", "CNVHeatmapStyle", "CNVDataKeys"],
        "plot_markers_and_expression_dot": ["MarkerFindConfig", "MarkerPlotConfig", "ObsFilter"],
        VIOLIN: ["ObsFilter", "ViolinSignifTestConfig", "GeneSelectConfig", "ViolinPlotStyle"],
        POP_BOX: ["ObsFilter", "SignifTestConfig", "FeatureSelectConfig", "BoxPlotStyle"],
    }
    for tool, names in expected_full.items():
        records, _ = _text_parts(th.FUNCTION_DEF_REGISTRY[tool])
        assert list(records) == names
        for name in names:
            assert len(records[name][-1]) == len(fields(getattr(th, name))), (tool, name)
    records, _ = _text_parts(th.def_plot_box_for_gene_expression_with_signif_difference)
    assert [f for f, _ in records["SignifTestConfig"][0]] == ["ref_group", "pval_cutoff"]
    records, _ = _text_parts(th.def_plot_cci_dots)
    assert [len(v) for v in records["CCIComputeConfig"]] == [3, 2]
    assert records["CCIDotPlotConfig"][0] == records["CCIDotPlotConfig"][1]


def test_texts_show_records_with_their_own_docstrings():
    """Where a text shows a record as it is, the docstring it shows is the record's."""
    cases = {
        VIOLIN: ["ObsFilter", "GeneSelectConfig", "ViolinPlotStyle"],
        GENE_BOX: ["FeatureSelectConfig", "BoxPlotStyle"],
        POP_BOX: ["FeatureSelectConfig", "BoxPlotStyle"],
    }
    for tool, names in cases.items():
        tree = ast.parse(th.FUNCTION_DEF_REGISTRY[tool])
        classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
        for name in names:
            assert ast.get_docstring(classes[name]) == inspect.getdoc(getattr(th, name)), (tool, name)


def test_box_texts_are_composed_of_shared_blocks():
    gene = th.def_plot_box_for_gene_expression_with_signif_difference
    cci = th.def_plot_box_for_cci_with_signif_difference
    pop = th.def_plot_box_for_celltype_population_with_signif_difference
    head = gene[: gene.index("\n# ====")]
    section = {t: s[s.index("\n# ====") :] for t, s in (("gene", gene), ("cci", cci), ("pop", pop))}
    assert cci.startswith(head)
    assert th.def_plot_box == head + section["gene"] + section["cci"] + section["pop"]
    assert not pop.startswith(head) and "min_nz_pct = 0.2" in pop
    names = [n.name for n in ast.parse(th.def_plot_box).body if isinstance(n, ast.FunctionDef)]
    assert names == BOX_TOOLS


def test_texts_start_with_a_line_end_and_quote_their_docstring_lines():
    for tool in ("plot_degs_gene_ranking", "plot_gsea_go", "plot_cnv_heatmap"):
        assert th.FUNCTION_DEF_REGISTRY[tool].startswith("\n")
    assert "Tool-schema friendly wrapper around `brenquil.plot_deg`." in th.def_plot_degs_gene_ranking
    assert "Metadata dict for downstream logging/tests; None if invalid targets" in th.def_plot_umap
    assert "for a given cell type. \n" in th.def_plot_markers_and_expression_dot
    assert "    deg_key: str = None,\n" in th.def_plot_markers_and_expression_dot  # text, default null
    assert "is injected at runtime (NOT part of tool schema)" in th.def_plot_sankey


# ---------------------------------------------------------------------------
# Box-plot code snippet
# ---------------------------------------------------------------------------


def test_code_snippet_lines():
    text = th.make_code_snippet_plot_box(
        "plot_box_for_cci_with_signif_difference", {"target_cells": ["T cells"], "show": False}
    )
    assert text == (
        "out = plot_box_for_cci_with_signif_difference(\n    adata,\n    target_cells=['T cells'],\n    show=False,\n)"
    )
    assert th.make_code_snippet_plot_box("any_name", {}, adata_var_name="adata_t") == (
        "out = any_name(\n    adata_t,\n)"
    )
    args = {
        "style": th.BoxPlotStyle(ncols=2),
        "WH": (600, 800),
        "targets": {"obs_col": "sample", "value": "P1"},
        "pval": 0.1,
        3: None,
    }
    lines = th.make_code_snippet_plot_box("t", args).split("\n")
    assert lines[2] == "    style=" + repr(th.BoxPlotStyle(ncols=2)) + ","
    assert lines[3:7] == [
        "    WH=(600, 800),",
        "    targets={'obs_col': 'sample', 'value': 'P1'},",
        "    pval=0.1,",
        "    3=None,",
    ]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None, {}), {}),
        (("t", None), {}),
        (("t", collections.OrderedDict()), {}),
        (("t", {}), {"adata_var_name": None}),
        (("t", {}, "adata"), {}),  # the variable name is keyword-only
    ],
)
def test_code_snippet_refuses_wrong_types(args, kwargs):
    with pytest.raises(TypeError):
        th.make_code_snippet_plot_box(*args, **kwargs)
