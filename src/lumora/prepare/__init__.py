"""A user's own scanpy dataset made ready for the assistant and its tools.

Each function writes into the dataset in place.
"""

from .cci import cci_from_liana
from .cnv import cnv_from_infercnvpy, load_cytobands
from .gsea import gsea_from_gseapy

__all__ = ["cci_from_liana", "gsea_from_gseapy", "cnv_from_infercnvpy", "load_cytobands"]
