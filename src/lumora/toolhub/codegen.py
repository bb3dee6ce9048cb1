"""Copy-pastable call text for a box-plot tool run."""

from __future__ import annotations

from lumora._typecheck import strict_types

__all__ = ["make_code_snippet_plot_box"]


@strict_types
def make_code_snippet_plot_box(tool_name: str, args_used: dict, *, adata_var_name: str = "adata") -> str:
    """Return a call text that repeats a box-plot tool run.

    Parameters
    ----------
    tool_name
        One of "plot_box_for_gene_expression_with_signif_difference",
        "plot_box_for_cci_with_signif_difference" or
        "plot_box_for_celltype_population_with_signif_difference" (written as given).
    args_used
        The validated, normalised arguments used for execution, written in their order.
    adata_var_name
        Name of the dataset variable in the user's workspace.

    Returns
    -------
    str
        The call, ``out = <tool>(adata, ...)`` with one argument a line; for display only,
        nothing here runs it.
    """
    lines = [f"out = {tool_name}(", f"    {adata_var_name},"]
    for k, v in args_used.items():
        lines.append(f"    {k}={v!r},")
    lines.append(")")
    return "\n".join(lines)
