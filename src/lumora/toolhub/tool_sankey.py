"""Sankey tool: flow of cells between per-cell label columns, as base64 HTML.

This is the registered tool; the library function of the same name in figkit
draws from a table and is reached only through figkit.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

__all__ = ["plot_sankey"]


def plot_sankey(
    adata_t,
    *,
    obs_columns: List[str],
    text_fs: int = 12,
    min_th: int = 0,
    WH: Tuple[int, int] = (600, 800),
    title: Optional[str] = None,
    level_names: Optional[List[str]] = None,
    show: bool = True,
) -> Dict[str, Any]:
    """Tool-friendly Sankey plot from AnnData.obs columns."""
    return {"error": True, "error_message": "plot_sankey is not available yet"}
