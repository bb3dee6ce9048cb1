"""Make a user's own scanpy dataset ready for the assistant and its tools.

Each function writes into the dataset in place: :func:`dataset` the
annotation columns and parameters, :func:`deg` the differential-expression
maps, :func:`markers` the marker database; :func:`cci_from_liana`,
:func:`gsea_from_gseapy` and :func:`cnv_from_infercnvpy` store the results of
the upstream tools liana, gseapy and infercnvpy (whose tables are read, the
tools never imported); :func:`check` lists every entry the assistant and the
tools read and which function makes it; :func:`stored_result` reads a stored
result under the names as written.

A name is kept as written ('CD4+/CD25 T Reg'); where it keys a stored map it is
stored in a form every file writer keeps ('CD4+%2FCD25 T Reg'). Every name a
function here takes (a cell type, condition, sample or comparison, or a key of
the results handed over) may be given in either form.
"""

from .cci import cci_from_liana
from .check import check
from .cnv import cnv_from_infercnvpy, load_cytobands
from .dataset import dataset
from .deg import deg
from .gsea import gsea_from_gseapy
from .markers import markers
from .stored import stored_result

__all__ = [
    "dataset",
    "deg",
    "markers",
    "cci_from_liana",
    "gsea_from_gseapy",
    "cnv_from_infercnvpy",
    "load_cytobands",
    "check",
    "stored_result",
]
