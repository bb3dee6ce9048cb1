"""Sankey diagram of how items move across ordered label sequences."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from ._optional import require

if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = ["plot_sankey"]


def _pair_links(left, right, th) -> list:
    """(left text, right text, count) of each link between two levels of label texts.

    ``left`` and ``right`` hold one text per item.  Links come ordered by left
    text, then right text, both ascending by character code; with ``th`` above
    0 links of fewer than ``th`` items are left out.  The Sankey tool of
    ``toolhub`` counts its links here too.
    """
    # Codes in sorted order, so the combined codes sort by (left, right); only
    # the distinct texts are ever compared.
    src_codes, src_lst = pd.factorize(np.asarray(left, dtype=object), sort=True)
    tgt_codes, tgt_lst = pd.factorize(np.asarray(right, dtype=object), sort=True)
    n_tgt = max(len(tgt_lst), 1)
    combos, counts = np.unique(src_codes.astype(np.int64) * n_tgt + tgt_codes, return_counts=True)
    if th > 0:
        keep = counts >= th
        combos, counts = combos[keep], counts[keep]
    return [(src_lst[c // n_tgt], tgt_lst[c % n_tgt], int(n)) for c, n in zip(combos, counts, strict=False)]


def _sankey_nodes_links(lst, th):
    """Node labels and the link lists (sources, targets, values) of the whole diagram.

    Nodes are the first level's labels in ascending order, then each later
    level's labels in the order of their first link from the level before.
    """
    # Each value as text, once per level: value v of level k is the node "Lk_v".
    texts = [np.array([str(v) for v in lst[k]], dtype=object) for k in range(len(lst))]
    lengths = sorted({len(level) for level in texts})
    if len(lengths) > 1:
        raise ValueError(f"all levels must have the same length (got lengths {lengths})")

    lbl_all: list[str] = []
    node_of: dict[str, int] = {}  # labels of different levels never coincide
    sall: list[int] = []
    tall: list[int] = []
    vall: list[int] = []

    def place(label: str) -> None:
        if label not in node_of:
            node_of[label] = len(lbl_all)
            lbl_all.append(label)

    for k in range(1, len(texts)):
        # Labels of one level share their prefix: it is added to the link ends only.
        left_prefix, right_prefix = "L%i_" % k, "L%i_" % (k + 1)
        links = [
            (left_prefix + source, right_prefix + target, count)
            for source, target, count in _pair_links(texts[k - 1], texts[k], th)
        ]
        if k == 1:
            for source, _, _ in links:
                place(source)
        else:
            kept = []
            for link in links:
                if link[0] in node_of:
                    kept.append(link)
                else:
                    # Only under a threshold: every link into this label was
                    # dropped in the pair before, so it has no node; its onward
                    # links are left out with it.
                    print("ERROR ... S")
            links = kept
        for source, target, count in links:
            place(target)
            sall.append(node_of[source])
            tall.append(node_of[target])
            vall.append(count)
    return lbl_all, sall, tall, vall


def plot_sankey(
    lst: Sequence[Sequence],
    title: str | None = None,
    fs: float = 12,
    WH: tuple[int, int] = (700, 800),
    th: int = 0,
    title_y: float = 0.85,
) -> None:
    """Show an interactive Sankey diagram of two or more label sequences; returns None.

    Parameters
    ----------
    lst
        Two or more levels, each a sequence with one value per item (all of one
        length).  Value v of level k becomes the node "Lk_v"; items sharing a
        value on one level and a value on the next make a link as wide as their
        number.
    title, fs, title_y
        Title (none when None), its font size in pixels and the height of its
        top edge in normalised figure coordinates.
    WH
        (width, height) of the figure in pixels.
    th
        Minimum number of items of a link, applied when above 0.

    Returns
    -------
    None
        The diagram is shown, not returned.
    """
    if len(lst) < 2:
        print("ERROR: Input must have length of 2 or more.")
        return None
    width, height = WH[0], WH[1]
    lbl_all, sall, tall, vall = _sankey_nodes_links(lst, th)

    go = require("go")
    link = {"source": sall, "target": tall, "value": vall}
    node = {"label": lbl_all, "pad": 50, "thickness": 5}
    trace = go.Sankey(link=link, node=node)
    layout = go.Layout(height=height, width=width)
    fig = go.Figure(trace, layout)
    if title is not None:
        text = '<span style="font-size: ' + "%i" % fs + 'px;">' + title + "</span>"
        fig.update_layout(title={"text": text, "y": title_y, "x": 0.5, "xanchor": "center", "yanchor": "top"})
    fig.show()
    return None
