"""Sankey tool: flow of cells between per-cell label columns, as base64 HTML.

This is the registered tool; the library function of the same name in figkit
draws from label lists and is reached only through figkit.
"""

from __future__ import annotations

import base64
import hashlib
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
import plotly.graph_objects as go

from lumora._kernels import category_codes, count_code_pairs
from lumora._names import _as_list, _as_list_or_none
from lumora._text import as_text, category_texts
from lumora._typecheck import strict_types
from lumora.lumora_supp import display_base64_auto

from .door import annotations_in_memory, dataset_problem

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["plot_sankey", "sankey_to_base64_html"]

_DATA = "Sankey diagram"


def sankey_to_base64_html(fig: go.Figure) -> str:
    """Serialise a plotly figure to a complete HTML page (plotly.js from the CDN), as base64 text.

    The page's element id is named after the figure's content (plotly draws a
    random one), so the same figure gives the same page.

    Parameters
    ----------
    fig
        A plotly figure.

    Returns
    -------
    str
        The page as UTF-8, in base64 text (the tools' ``html_base64``). The page loads plotly.js
        from plotly's CDN; the documentation site serves its own copy instead.
    """
    div_id = "sankey-" + hashlib.sha256(fig.to_json().encode("utf-8")).hexdigest()[:16]
    html = fig.to_html(include_plotlyjs="cdn", div_id=div_id)
    return base64.b64encode(html.encode("utf-8")).decode("ascii")


def _error_result(message: str) -> dict[str, Any]:
    # The flows look for "error_message"; "warnings" keeps the message where
    # a direct caller of the tool finds it too.
    return {
        "data": _DATA,
        "img_base64": None,
        "WH": None,
        "warnings": [message],
        "error": True,
        "error_message": message,
    }


def _level_texts(column: pd.Series) -> np.ndarray:
    """Per-cell label texts of one column: missing values read "N/A", the rest their text form."""
    values = column.astype(object)
    values = values.where(~values.isna(), "N/A")
    return as_text(values).to_numpy(dtype=object)


def _level_codes(column: pd.Series):
    """(per-cell codes, code of each text, sorted distinct texts) of one level, as :func:`_level_texts` reads it.

    A categorical column is read through its category codes: the texts are made
    for its categories alone, never per cell.
    """
    if isinstance(column.dtype, pd.CategoricalDtype):
        per_code, labels = pd.factorize(category_texts(column, missing="N/A"), sort=True)
        return category_codes(column), per_code, np.asarray(labels, dtype=object)
    codes, labels = pd.factorize(_level_texts(column), sort=True)
    return codes, np.arange(len(labels)), np.asarray(labels, dtype=object)


def _present(level) -> int:
    codes, per_code, labels = level
    # one column: every cell counted under its own label
    per_label = count_code_pairs(codes, codes, len(labels), 1, first_map=per_code, second_map=np.zeros_like(per_code))
    return int(np.count_nonzero(per_label))


def _coded_pair_links(left, right, th) -> list:
    """:func:`_pair_links` of two levels given by :func:`_level_codes`: the same links in the same order."""
    n_tgt = max(len(right[2]), 1)
    counts = count_code_pairs(left[0], right[0], len(left[2]), n_tgt, first_map=left[1], second_map=right[1]).ravel()
    combos = np.flatnonzero(counts)
    counts = counts[combos]
    if th > 0:
        keep = counts >= th
        combos, counts = combos[keep], counts[keep]
    return [(left[2][c // n_tgt], right[2][c % n_tgt], int(n)) for c, n in zip(combos, counts, strict=False)]


@annotations_in_memory
@strict_types
def plot_sankey(
    adata_t: AnnData,
    *,
    obs_columns: list[str],
    text_fs: int = 12,
    min_th: int = 0,
    WH: tuple[int, int] = (600, 800),
    title: str | None = None,
    level_names: list[str] | None = None,
    show: bool = True,
) -> dict[str, Any]:
    """Sankey diagram of how cells flow between the labels of two or more ``.obs`` columns.

    Parameters
    ----------
    adata_t
        The dataset; only ``.obs`` is read.
    obs_columns
        The levels, left to right (a list of at least two column names; a
        column may be named twice).
    text_fs
        Base font size: the title uses 1.2 times it, the level captions 1.1 times.
    min_th
        Links carrying fewer cells are dropped (0 or 1 drop nothing).
    WH
        Accepted for compatibility; the figure size is derived from the data.
    title
        Figure title; by default "Sankey: " and the column names joined by arrows.
    level_names
        One caption per level; by default the column names.
    show
        Also show the page in the notebook.

    Returns
    -------
    dict
        ``data``, ``html_base64`` (the page as base64 text), ``img_base64``
        (None), ``WH`` (display size, 5 % above the figure size), ``warnings``
        and ``meta``.  On bad input ``error``/``error_message`` with the message
        also as the only warning, and no page.
    """
    show = bool(show)
    if adata_t is None:
        raise RuntimeError("adata_t is None.")
    problem = dataset_problem(adata_t)
    if problem is not None:
        return _error_result(problem)
    # Columns and level names in any list-like shape; a text is one name, never its letters.
    obs_columns, level_names = _as_list(obs_columns), _as_list_or_none(level_names)
    if len(obs_columns) < 2:
        return _error_result("obs_columns must be a list with length >= 2.")
    obs = adata_t.obs
    missing = [c for c in obs_columns if c not in obs.columns]
    if missing:
        return _error_result("obs_columns not found in adata.obs: " + str(missing))

    lst = [_level_codes(obs[c]) for c in obs_columns]
    fs, th = text_fs, min_th
    n_levels = len(lst)
    if level_names is None:
        level_names = list(obs_columns)
    if len(level_names) != n_levels:
        return _error_result("level_names length must match len(obs_columns)=" + str(n_levels))

    W = max(500, 300 + 100 * n_levels)
    n_max = max([1] + [_present(level) for level in lst])
    H = max(250, 100 + 20 * n_max)
    level_y = 1 + 0.5 / n_max
    title_y = 1 + 2 / n_max

    lbl_all: list[str] = []
    sall: list[int] = []
    tall: list[int] = []
    vall: list[int] = []
    for p in range(n_levels - 1):
        src_prefix, tgt_prefix = "L%d_" % (p + 1), "L%d_" % (p + 2)
        links = _coded_pair_links(lst[p], lst[p + 1], th)
        targets: dict[str, int] = {}
        for _, tgt, _ in links:
            targets.setdefault(tgt, len(targets))
        new_targets = [tgt_prefix + t for t in targets]
        if p == 0:
            # Links come ordered by source, so this is the sorted list of sources that keep one.
            sources = list(dict.fromkeys(src for src, _, _ in links))
            node_of = {s: i for i, s in enumerate(sources)}
            offset = len(sources)
            lbl_all = [src_prefix + s for s in sources]
        else:
            position = {label: i for i, label in enumerate(lbl_all)}
            node_of = {}
            for src, _, _ in links:
                label = src_prefix + src
                if label not in position:
                    return _error_result("Label mapping error for source label: " + label)
                node_of[src] = position[label]
            offset = len(lbl_all)
        for src, tgt, count in links:
            sall.append(node_of[src])
            tall.append(offset + targets[tgt])
            vall.append(int(count))
        lbl_all = lbl_all + new_targets

    fig = go.Figure(
        data=[
            go.Sankey(
                link={"source": sall, "target": tall, "value": vall},
                node={"label": lbl_all, "pad": 50, "thickness": 5},
            )
        ],
        layout=go.Layout(height=H, width=W),
    )
    title_text = "Sankey: " + " → ".join(obs_columns) if title is None else str(title)
    fig.add_annotation(
        x=0.5,
        y=title_y,
        xref="paper",
        yref="paper",
        text="<b>" + title_text + "</b>",
        showarrow=False,
        font={"size": int(fs * 1.2)},
        xanchor="center",
        yanchor="bottom",
    )
    fig.update_layout(title=None)

    x_pos = {k: (k - 1) / (n_levels - 1) for k in range(1, n_levels + 1)}
    node_x = [x_pos[int(label.split("_", 1)[0].replace("L", ""))] for label in lbl_all]
    fig.update_traces(node={"x": node_x})
    for i, name in enumerate(level_names, start=1):
        fig.add_annotation(
            x=x_pos[i],
            y=level_y,
            xref="paper",
            yref="paper",
            text=str(name),
            showarrow=False,
            font={"size": int(fs * 1.1)},
            xanchor="center",
            yanchor="bottom",
        )
    fig.update_layout(margin={"t": 90})

    html_b64 = sankey_to_base64_html(fig)
    result = {
        "data": _DATA,
        "html_base64": html_b64,
        "img_base64": None,
        "WH": (W * 1.05, H * 1.05),
        "warnings": [],
        "meta": {"obs_columns": list(obs_columns), "level_names": list(level_names), "min_th": th},
    }
    if show:
        display_base64_auto(html_b64, iframe_size=result["WH"])
    return result
