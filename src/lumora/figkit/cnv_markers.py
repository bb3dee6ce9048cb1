"""Known amplified cancer genes (CNA markers) inside copy-number gain regions."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from lumora._names import _as_list, _as_list_or_none

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from anndata import AnnData

__all__ = [
    "KNOWN_CNA_MARKERS",
    "known_marker_list",
    "get_amp_regions_for_known_markers",
    "get_genomic_spot_containing_gene",
]

#: Known amplified or altered cancer genes, in the order they are searched and listed.
KNOWN_CNA_MARKERS = (
    "ESR1",
    "ERBB2",
    "EGFR",
    "KRAS",
    "CDKN2A",
    "TP53",
    "SMAD4",
    "GATA6",
    "NFASC",
    "ACOT1",
    "GSDMD",
    "SOX2",
    "BRAF",
    "ALK",
    "ROS1",
    "RET",
    "NTRK",
    "INTS8",
    "ECT2",
    "LSM1",
    "DDHD2",
    "COPS5",
    "EIF3E",
    "TPD52",
)

# Terminal bold blue around a known marker in a spot's gene text.
_HIGHLIGHT_START = "\x1b[1;34m"
_HIGHLIGHT_END = "\x1b[0m"


def known_marker_list(extra=None) -> list:
    """A fresh marker search list: the built-in markers, then the symbols of ``extra``.

    Each symbol appears once, the built-in ones first in their order, then the
    caller's in theirs, so labels built from it are the same in every run.
    ``extra`` is None or names in any list-like shape; a text is one symbol.
    """
    return list(dict.fromkeys(list(KNOWN_CNA_MARKERS) + _as_list(extra)))


def _holds(genes, gene) -> bool:
    if isinstance(genes, np.ndarray):
        return genes.size > 0 and bool((genes == gene).any())
    return gene in genes


def get_genomic_spot_containing_gene(
    gene: str,
    dct: Mapping[int, Sequence[str]],
    known_markers_list: str | Sequence[str] | None = None,
    verbose: bool = True,
) -> tuple[int, str]:
    """The first spot of ``dct`` whose genes include ``gene``, and that spot's genes as one text.

    Parameters
    ----------
    gene
        A gene symbol.
    dct
        Spot gene map {spot: sequence of gene symbols}, searched in key order.
    known_markers_list
        Symbols highlighted in the text (terminal bold blue); None highlights nothing.
    verbose
        Print "gene: spot - genes" when found.

    Returns
    -------
    (spot, text), or (-1, "") when no spot holds the gene.
    """
    known_markers_list = _as_list_or_none(known_markers_list)  # a text is one symbol, not a substring test
    for key in dct.keys():
        genes = dct[key]
        if not _holds(genes, gene):
            continue
        parts = []
        for g in genes:
            if known_markers_list is not None and g in known_markers_list:
                parts.append(_HIGHLIGHT_START + str(g) + _HIGHLIGHT_END + ", ")
            else:
                parts.append("%s, " % g)
        text = "".join(parts)[:-2]
        if verbose:
            print("%12s: %4i - %s" % (gene, key, text))
        return key, text
    return -1, ""


def get_amp_regions_for_known_markers(
    adata: AnnData,
    spot_llst: Mapping[str, Sequence[int]],
    known_markers_list: str | Sequence[str] | None = None,
    verbose: bool = False,
) -> dict[str, str]:
    r"""Region labels extended with the known CNA markers each region holds.

    Parameters
    ----------
    adata
        The dataset (``.var["spot_no"]`` and ``.obsm["X_cnv"]`` are read).
    spot_llst
        Map region label -> genomic spot indices (the "spots" of a gain-region result).
    known_markers_list
        Further marker symbols (a text is one symbol).
    verbose
        Print one line per spot in which a marker is first found.

    Returns
    -------
    dict
        Region label -> label + " ($\bf{" + markers joined by ", " + "}$)", for
        the regions that hold at least one marker, in the order of ``spot_llst``.
    """
    from . import find_genes_in_genomic_spots  # looked up at call time, as the library's other names

    markers = known_marker_list(known_markers_list)
    labels = {}
    reported = set()
    for region in spot_llst.keys():
        spots = spot_llst[region]
        dct = find_genes_in_genomic_spots(adata, list(spots), spot_ext=0)
        found = []
        for marker in markers:
            spot, text = get_genomic_spot_containing_gene(marker, dct, markers, verbose=False)
            if spot >= 0:
                if spot not in reported:
                    reported.add(spot)
                    if verbose:
                        print("%15s (%4i-%4i): %6s in %4i - %s" % (region, spots[0], spots[-1], marker, spot, text))
                found.append(marker)
        if found:
            labels[region] = str(region) + " ($\\bf{" + ", ".join(found) + "}$)"
    return labels
