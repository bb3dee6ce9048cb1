"""Which entries of a dataset the assistant and the tools read, and which are missing or malformed."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import pandas as pd

from lumora._names import given_name
from lumora._text import present_labels

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["check", "assistant_problem", "made_by_note", "ENTRIES"]

_DEG_COLUMNS = ("log2_FC", "pval", "pval_adj", "score", "nz_pct_test", "nz_pct_ref", "gene")
_GSEA_COLUMNS = ("Term", "NES", "-log(p-val)")
_GSA_COLUMNS = ("Term", "-log(p-val)")
_CCI_COLUMNS = ("cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "mean", "pval")

_ASSISTANT = "assistant"
_EXPRESSION_TOOLS = (
    "plot_umap, plot_violin_for_gene_expression_with_signif_difference, "
    "plot_box_for_gene_expression_with_signif_difference, plot_markers_and_expression_dot"
)


class Entry(NamedTuple):
    """One entry the assistant or a tool reads."""

    place: str  # "X", "obs", "var", "obsm" or "uns"
    key: str
    needed_by: str  # "assistant" and/or tool names
    made_by: str  # the function of lumora.prepare that writes it
    required: str  # "always", "tumour" (the assistant refuses a tumour dataset without it) or "tool"
    malformed: Callable | None = None  # adata, value -> why it is malformed, or None

    @property
    def name(self) -> str:
        return ".X" if self.place == "X" else f".{self.place}[{self.key!r}]"


def _is_map(value) -> bool:
    return hasattr(value, "keys") and hasattr(value, "__getitem__")


def _needs_keys(*keys):
    def why(adata, value):
        if not _is_map(value):
            return f"a map is expected, found {type(value).__name__}"
        missing = [k for k in keys if k not in value]
        return ("no key " + ", ".join(map(repr, missing))) if missing else None

    return why


def _tables(depth: int, columns):
    """Why a map of tables (``depth`` 1: key -> table; 2: key -> key -> table) is malformed."""

    def why(adata, value):
        if not _is_map(value):
            return f"a map is expected, found {type(value).__name__}"
        tables = list(value.items())
        if depth == 2:
            inner = [(k, v) for k, v in tables if not _is_map(v)]
            if inner:
                return f"{inner[0][0]!r} holds {type(inner[0][1]).__name__}, a map of tables is expected"
            tables = [(f"{given_name(str(k))}/{given_name(str(k2))}", t) for k, v in tables for k2, t in v.items()]
        else:
            tables = [(given_name(str(k)), t) for k, t in tables]
        for where, table in tables:
            if not isinstance(table, pd.DataFrame):
                return f"{where!r} holds {type(table).__name__}, a table is expected"
            missing = [c for c in columns if c not in table.columns]
            if missing:
                return f"the table {where!r} has no column " + ", ".join(map(repr, missing))
        return None

    return why


def _cci_tables(adata, value):
    """A map of interaction tables whose senders and receivers are labels of ``.obs["celltype_for_cci"]``.

    A copy-number conversion after the interactions renames the tumour-origin cells there; the tables
    then name cell types no cell carries, which the interaction tools cannot find.
    """
    why = _tables(1, _CCI_COLUMNS)(adata, value)
    if why is not None or "celltype_for_cci" not in adata.obs.columns:
        return why
    labels = {str(v) for v in present_labels(adata.obs["celltype_for_cci"])}  # not a string per cell
    unknown, rows, total = set(), 0, 0
    for table in value.values():
        named = table["cell_A"].astype(str).to_numpy(), table["cell_B"].astype(str).to_numpy()
        outside = ~np.isin(named[0], list(labels)) | ~np.isin(named[1], list(labels))
        rows, total = rows + int(outside.sum()), total + len(table)
        unknown |= (set(named[0]) | set(named[1])) - labels
    if not rows:
        return None
    shown = ", ".join(map(repr, sorted(unknown)[:3])) + (", ..." if len(unknown) > 3 else "")
    return (
        f"{rows} of {total} interactions name cell types that are not labels of .obs['celltype_for_cci'] "
        f"({shown}): the tables were made before those labels changed (lumora.prepare.cnv_from_infercnvpy "
        "renames the tumour-origin cells); run liana on celltype_for_cci and lumora.prepare.cci_from_liana "
        "again"
    )


def _labelled(adata, values):
    return "no cell has a label" if len(values) and not pd.notna(values).any() else None


def _counts(adata, value):
    from .dataset import counts_problem

    return counts_problem(adata)


def _usr_param(adata, value):
    why = _needs_keys("species", "tissue", "tumor_id")(adata, value)
    if why is None and not isinstance(value["tissue"], str):
        why = "'tissue' must be text"
    return why


def _analysis_parameters(adata, value):
    why = _needs_keys("CCI_DEG_BASE", "DEG_REF_GROUP", "REF_NORMAL_CONDITIONS")(adata, value)
    if why is not None:
        return why
    if str(value["CCI_DEG_BASE"]) not in adata.obs.columns:
        return f"'CCI_DEG_BASE' names {value['CCI_DEG_BASE']!r}, which is not an .obs column"
    if "condition" in adata.obs.columns and str(value["DEG_REF_GROUP"]) not in {
        str(v) for v in pd.unique(adata.obs["condition"])
    }:
        return f"'DEG_REF_GROUP' {value['DEG_REF_GROUP']!r} is not a condition of .obs['condition']"
    return None


def _rows_are_cells(adata, value):
    return None if value.shape[0] == adata.n_obs else f"{value.shape[0]} rows for {adata.n_obs} cells"


def _integers(adata, values):
    if pd.api.types.is_integer_dtype(values):
        return None  # nullable ("Int64") included: genes without a window have none
    why = f"integers are expected, found {values.dtype}"
    numbers = pd.to_numeric(values, errors="coerce")
    if pd.api.types.is_float_dtype(values) and (numbers.dropna() == numbers.dropna().round()).all():
        why += (
            f"; whole numbers with gaps are stored as a nullable integer: "
            f"adata.var[{values.name!r}] = adata.var[{values.name!r}].astype('Int64')"
        )
    return why


def _E(place, key, needed_by, made_by, required="tool", malformed=None):
    return Entry(place, key, needed_by, made_by, required, malformed)


_DATASET, _DEG, _MARKERS = "dataset", "deg", "markers"
_CCI, _GSEA, _CNV = "cci_from_liana", "gsea_from_gseapy", "cnv_from_infercnvpy"
_DEG_READERS = "plot_degs_gene_ranking, plot_markers_and_expression_dot"
_GSEA_READER = "plot_gsea_go"

ENTRIES = (
    _E("X", "", _EXPRESSION_TOOLS, "your counts (lumora.prepare.dataset checks them)", "always", _counts),
    _E("obs", "condition", _ASSISTANT + ", every between-condition tool", _DATASET, "always", _labelled),
    _E(
        "obs",
        "celltype_major",
        _ASSISTANT + ", plot_umap, plot_celltype_population, plot_sankey",
        _DATASET,
        "always",
        _labelled,
    ),
    _E(
        "obs",
        "celltype_minor",
        _ASSISTANT + ", plot_umap, plot_celltype_population, plot_sankey",
        _DATASET,
        "always",
        _labelled,
    ),
    _E("obs", "celltype_subset", _ASSISTANT + ", plot_markers_and_expression_dot", _DATASET, "always", _labelled),
    _E(
        "obs",
        "sample",
        "plot_celltype_population, the violin and box tools, plot_cnv_heatmap",
        _DATASET,
        malformed=_labelled,
    ),
    _E("obs", "celltype_for_deg", "plot_degs_gene_ranking", _DATASET),
    _E("obs", "celltype_for_cci", "plot_cnv_heatmap", _DATASET + ", " + _CNV),
    _E("obs", "sample_for_deg", "plot_markers_and_expression_dot, plot_cnv_heatmap", _DATASET),
    _E("obs", "condition_for_deg", "plot_markers_and_expression_dot, plot_cnv_heatmap", _DATASET),
    _E("obs", "sample_ext_for_deg", "figkit.find_signif_CNV_gain_regions", _DATASET),
    _E("obs", "ploidy_dec", "plot_umap, plot_cnv_heatmap (tumour datasets)", _CNV),
    _E("obs", "tumor_origin_ind", _ASSISTANT + ", plot_cnv_heatmap", _CNV, "tumour"),
    _E("var", "spot_no", "plot_cnv_heatmap", _CNV, malformed=_integers),
    _E("var", "chr", "figkit CNV marker annotation", _CNV),
    _E("var", "cytogenetic_band", "plot_cnv_heatmap", _CNV),
    _E("obsm", "X_cnv", "plot_cnv_heatmap, plot_umap", _CNV, malformed=_rows_are_cells),
    _E("obsm", "X_umap", "plot_umap (computed when missing)", "scanpy: sc.tl.umap", malformed=_rows_are_cells),
    _E("obsm", "X_pca", "plot_umap (computed when missing)", "scanpy: sc.pp.pca", malformed=_rows_are_cells),
    _E("uns", "usr_param", _ASSISTANT, _DATASET, "always", _usr_param),
    _E(
        "uns",
        "analysis_parameters",
        _ASSISTANT + ", the DEG, marker and interaction tools",
        _DATASET,
        "always",
        _analysis_parameters,
    ),
    _E(
        "uns",
        "lut_sample_to_cond",
        "plot_cci_dots, plot_box_for_cci_with_signif_difference",
        _DATASET,
        malformed=_needs_keys(),
    ),
    _E("uns", "DEG", _DEG_READERS, _DEG, malformed=_tables(2, _DEG_COLUMNS)),
    _E("uns", "DEG_vs_ref", _DEG_READERS, _DEG, malformed=_tables(2, _DEG_COLUMNS)),
    _E("uns", "DEG_stat", "plot_degs_gene_ranking", _DEG, malformed=_needs_keys()),
    _E("uns", "DEG_vs_ref_stat", "plot_degs_gene_ranking", _DEG, malformed=_needs_keys()),
    _E("uns", "DEG_grouping_vars", "plot_markers_and_expression_dot", _DEG, malformed=_needs_keys()),
    _E(
        "uns",
        "Celltype_marker_DB",
        "plot_markers_and_expression_dot",
        _MARKERS,
        malformed=_needs_keys("subset_markers_dict", "subset_to_major_map", "subset_to_minor_map"),
    ),
    _E("uns", "CCI", "plot_cci_dots", _CCI, malformed=_cci_tables),
    _E("uns", "CCI_sample", "plot_cci_dots, plot_box_for_cci_with_signif_difference", _CCI, malformed=_cci_tables),
    _E("uns", "GSEA", _GSEA_READER, _GSEA, malformed=_tables(2, _GSEA_COLUMNS)),
    _E("uns", "GSEA_vs_ref", _GSEA_READER, _GSEA, malformed=_tables(2, _GSEA_COLUMNS)),
    _E("uns", "GSA_up", _GSEA_READER, _GSEA, malformed=_tables(2, _GSA_COLUMNS)),
    _E("uns", "GSA_vs_ref_up", _GSEA_READER, _GSEA, malformed=_tables(2, _GSA_COLUMNS)),
    _E("uns", "Pathways_DB", _ASSISTANT + " (pathway names in questions)", _GSEA, malformed=_needs_keys()),
    _E("uns", "cnv", "plot_cnv_heatmap", _CNV, malformed=_needs_keys("chr_pos")),
)


def _value(adata, entry: Entry):
    """The entry's value, or a sentinel when the dataset has none."""
    if entry.place == "X":
        return adata.X
    holder = {"obs": adata.obs, "var": adata.var, "obsm": adata.obsm, "uns": adata.uns}[entry.place]
    return holder[entry.key] if entry.key in holder else _MISSING


_MISSING = object()


def _call(made: str) -> str:
    """The call a user makes for an entry: "lumora.prepare.deg(adata)", or the named scanpy call."""
    first = made.split(",")[0].split(" (")[0].strip()
    if ":" in first:
        return first.split(":", 1)[1].strip()
    takes_more = first in (_DATASET, _CCI, _GSEA, _CNV)
    return f"lumora.prepare.{first}(adata{', ...' if takes_more else ''})"


def made_by_note(key) -> str:
    """The note " lumora.prepare.deg(adata) makes it." for an entry a function here makes, else ""."""
    for entry in ENTRIES:
        if entry.key == key and entry.place != "X":
            return " " + _call(entry.made_by) + " makes it."
    return ""


def _made_by_text(made: str) -> str:
    """The makers' names in full ("lumora.prepare.dataset, lumora.prepare.cnv_from_infercnvpy")."""
    return ", ".join(
        part if ":" in part or " (" in part else "lumora.prepare." + part.strip() for part in made.split(", ")
    )


def check(adata: AnnData) -> pd.DataFrame:
    """List every entry the assistant and the tools read, with its state and the function that makes it.

    Parameters
    ----------
    adata
        The dataset; not changed.

    Returns
    -------
    pandas.DataFrame
        One row per entry, indexed by its place (``.obs['condition']``,
        ``.uns['DEG']``, ...), with the columns ``status`` ("present",
        "missing" or "malformed"), ``detail`` (what is wrong), ``required``
        ("always": the assistant refuses the dataset without it; "tumour":
        the assistant refuses it when ``usr_param["tumor_id"]`` is true;
        "tool": only the named tools need it), ``needed_by`` and ``made_by`` (the function of
        :mod:`lumora.prepare` that writes it; ``cci_from_liana``,
        ``gsea_from_gseapy`` and ``cnv_from_infercnvpy`` convert the outputs
        of liana, gseapy and infercnvpy).

    Examples
    --------
    >>> table = lp.check(adata)
    >>> table[table["status"] != "present"]
    """
    rows = []
    for entry in ENTRIES:
        value = _value(adata, entry)
        if value is _MISSING:
            status, detail = "missing", ""
        else:
            try:
                detail = entry.malformed(adata, value) if entry.malformed is not None else None
            except Exception as error:  # noqa: BLE001  (None)
                detail = f"{type(error).__name__}: {error}"
            status, detail = ("malformed", detail) if detail else ("present", "")
        rows.append(
            {
                "entry": entry.name,
                "status": status,
                "detail": detail,
                "required": entry.required,
                "needed_by": entry.needed_by,
                "made_by": _made_by_text(entry.made_by),
            }
        )
    return pd.DataFrame(rows).set_index("entry")


def _tumour(adata) -> bool:
    usr = adata.uns.get("usr_param")
    return bool(_is_map(usr) and "tumor_id" in usr and usr["tumor_id"])


def assistant_problem(adata) -> str | None:
    """Why the assistant cannot describe ``adata``, naming each missing entry and the call that makes it."""
    wanted = [
        e for e in ENTRIES if e.place != "X" and (e.required == "always" or (e.required == "tumour" and _tumour(adata)))
    ]
    missing = [e for e in wanted if _value(adata, e) is _MISSING]
    if not missing:
        return None
    calls = []
    for entry in missing:
        call = _call(entry.made_by)
        if call not in calls:
            calls.append(call)
    return (
        "the dataset has no "
        + ", ".join(e.name for e in missing)
        + ", which the assistant reads; "
        + " and ".join(calls)
        + " make"
        + ("s" if len(calls) == 1 else "")
        + " "
        + ("it" if len(missing) == 1 else "them")
        + " (lumora.prepare.check(adata) lists every entry)"
    )
