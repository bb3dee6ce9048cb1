"""Example data: a processed synthetic dataset with known effects planted in it.

:func:`synthetic` makes, in any size and from a seed, the kind of dataset the assistant
and the tools read: raw counts, cell types at three taxonomy levels, samples in conditions,
tumour cells with copy-number gains, and every result an upstream pipeline stores. The
tutorials, the demo and lumora's tests start from it.

What was planted is exported beside it, so an analysis can be checked against the truth::

    from lumora import datasets

    adata = datasets.synthetic(**datasets.CNV_READY)
    datasets.PLANTED_DE["up"]  # genes raised in every non-reference condition
    datasets.PLANTED_GAINS  # the copy-number gains of the tumour cells
"""

from . import _cells, _genome, _planted, _results
from ._build import synthetic

__all__ = [
    "synthetic",
    "CNV_READY",
    "PLANTED_DE",
    "PLANTED_CCI_UP",
    "PLANTED_CCI_COUNTERPART",
    "PLANTED_GAINS",
    "BOUNDARY_GAINS",
    "TUMOR_ORIGIN",
    "TAXONOMY",
    "DB_ONLY_SUBSETS",
    "SHARED_MARKERS",
    "ABSENT_MARKERS",
    "MISSING_BAND_GENES",
    "LR_PAIRS",
    "CCI_DETECTED_PVAL",
]

# The truths are defined beside the code that plants them; their documentation is here, where
# users import them.

#: A size (``n_cells`` and ``n_genes``) at which three tumour samples hold well over 50 aneuploid
#: cells of the tumour-origin type, so that the copy-number tools find the planted gains with
#: their defaults.
CNV_READY = _planted.CNV_READY

#: Genes planted by their expressing fractions, per sample and, from the :data:`CNV_READY` size on,
#: within every minor cell type (``"celltype"`` names one to check):
#:
#: - ``"up"``: expressed by about ``fraction_ref`` of the cells of each reference-condition sample
#:   and about ``fraction_other`` of the cells of every other sample;
#: - ``"at_filter"``: in the samples of the last condition, expressing fractions that average
#:   ``at_filter_fraction`` or the nearest value above it that the sample sizes allow, about half
#:   that elsewhere;
#: - ``"never"``: expressed by no cell (they also form one pathway, whose gene-set rows carry an
#:   enrichment of exactly 0).
PLANTED_DE = _planted.PLANTED_DE

#: Interactions (ids of the rows of ``.uns["CCI"]`` and ``.uns["CCI_sample"]``) detected only in
#: the non-reference conditions of a tumour dataset: in the table of every tumour condition and
#: sample, and in no table of the reference condition or its samples.
PLANTED_CCI_UP = _planted.PLANTED_CCI_UP

#: The interactions of :data:`PLANTED_CCI_UP` that reference samples hold through the diploid
#: counterpart of their sender, with a clearly lower mean: the ones a per-sample test between
#: conditions can measure.
PLANTED_CCI_COUNTERPART = _planted.PLANTED_CCI_COUNTERPART

#: Copy-number gains planted in the aneuploid tumour cells by default: (chromosome, band prefix,
#: positions of the tumour samples that carry it, None for all of them). One per chromosome arm,
#: none touching a genome end. A loss of 9p2 is planted in every tumour sample besides.
PLANTED_GAINS = _genome.PLANTED_GAINS

#: :data:`PLANTED_GAINS` and a gain at the start of chromosome 2, right after the one at the end
#: of chromosome 1: two gains on either side of a chromosome end (``gains=BOUNDARY_GAINS``).
BOUNDARY_GAINS = _genome.BOUNDARY_GAINS

#: The major cell type the tumour cells come from.
TUMOR_ORIGIN = _cells.TUMOR_ORIGIN

#: The cell-type taxonomy: subset -> (minor type, major type, subset markers, weight in the
#: reference condition, weight in the others). A subset of weight 0 is found in no cell.
TAXONOMY = _cells.TAXONOMY

#: Subsets of the marker database found in no cell, not even as an unused category:
#: subset -> (minor type, major type, markers); some of their markers are no gene of the dataset.
DB_ONLY_SUBSETS = _planted.DB_ONLY_SUBSETS

#: Markers that three or more subsets of the marker database list: marker -> those subsets.
SHARED_MARKERS = _cells.SHARED_MARKERS

#: Markers of the marker database that no dataset holds as a gene.
ABSENT_MARKERS = _planted.ABSENT_MARKERS

#: Genes whose cytogenetic band is missing (NaN) in ``.var``, when the dataset has them.
MISSING_BAND_GENES = _genome.MISSING_BAND_GENES

#: The ligand-receptor pairs the interaction tables are computed over; "+" joins the members of
#: a complex.
LR_PAIRS = _results.LR_PAIRS

#: The p-value at or below which an interaction counts as detected in a condition or sample: the
#: interaction tables hold only those.
CCI_DETECTED_PVAL = _results.CCI_DETECTED_PVAL
