"""Sankey diagram of how items move across ordered label sequences."""

from __future__ import annotations

import numpy as np

from ._optional import require

__all__ = ["plot_sankey"]


def _pair_links(left: list, right: list, th) -> list:
    """(left label, right label, count) of each link between two levels.

    Links come ordered by left label, then right label, both ascending by
    character code; with ``th`` above 0 links of fewer than ``th`` items are
    left out.
    """
    src_lst, src_codes = np.unique(np.asarray(left, dtype=str), return_inverse=True)
    tgt_lst, tgt_codes = np.unique(np.asarray(right, dtype=str), return_inverse=True)
    n_tgt = max(len(tgt_lst), 1)
    # One grouping pass over the items: combined codes sort by (left, right).
    combos, counts = np.unique(src_codes * n_tgt + tgt_codes, return_counts=True)
    if th > 0:
        keep = counts >= th
        combos, counts = combos[keep], counts[keep]
    return [(str(src_lst[c // n_tgt]), str(tgt_lst[c % n_tgt]), int(n)) for c, n in zip(combos, counts)]


def _sankey_nodes_links(lst, th):
    """Node labels and the link lists (sources, targets, values) of the whole diagram.

    Nodes are the first level's labels in ascending order, then each later
    level's labels in the order of their first link from the level before.
    """
    levels = [list(lst[k]) for k in range(len(lst))]
    lengths = sorted({len(level) for level in levels})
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

    for k in range(1, len(levels)):
        left = ["L%i_%s" % (k, v) for v in levels[k - 1]]
        right = ["L%i_%s" % (k + 1, v) for v in levels[k]]
        links = _pair_links(left, right, th)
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


def plot_sankey(lst, title=None, fs=12, WH=(700, 800), th=0, title_y=0.85):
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
    """
    if len(lst) < 2:
        print("ERROR: Input must have length of 2 or more.")
        return None
    width, height = WH[0], WH[1]
    lbl_all, sall, tall, vall = _sankey_nodes_links(lst, th)

    go = require("go")
    link = dict(source=sall, target=tall, value=vall)
    node = dict(label=lbl_all, pad=50, thickness=5)
    trace = go.Sankey(link=link, node=node)
    layout = go.Layout(height=height, width=width)
    fig = go.Figure(trace, layout)
    if title is not None:
        text = '<span style="font-size: ' + "%i" % fs + 'px;">' + title + "</span>"
        fig.update_layout(title=dict(text=text, y=title_y, x=0.5, xanchor="center", yanchor="top"))
    fig.show()
    return None
