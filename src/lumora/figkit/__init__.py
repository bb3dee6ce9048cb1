"""The analysis and plotting library.

Loading it binds, in order: the standard-library and required analysis modules
the library works with, the optional packages with their availability flags
(``SCANVPY``, ``STATANNOT``, ``SEABORN``; see ``_optional``: a missing package
prints one warning line and is never installed from here), ``get_abbreviations``
from the sibling ``supp``, and the library's functions from their subject
files.  Nothing else happens at load: no warning filters, backend or plotting
defaults are set, no data is read.

A subject file adds its functions with one import line in the last block.
"""

# Standard library, bound under their own names for the library's users.
import base64
import copy
import datetime
import io
import math
import numbers
import os
import random
import re
import sys
import time
import warnings

# Package data is looked up with the standard library's resource files.
from importlib.resources import files
from typing import Dict, List, Optional, Tuple  # noqa: UP035  (typing's names are part of the module's namespace)

# Required analysis and plotting modules.
import matplotlib as mpl
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from IPython.display import display
from matplotlib import cm, colormaps
from matplotlib.patches import Rectangle
from matplotlib.pyplot import figure
from scipy import signal, stats
from sklearn import cluster, mixture

# Optional packages: sc and anndata, Annotator, sns, go are bound only when importable.
from . import _optional
from ._optional import SCANVPY, SEABORN, STATANNOT

globals().update(_optional.bound_names())

from lumora.supp import get_abbreviations  # noqa: E402

from .cci import (  # noqa: E402
    cci_get_all_pairs,
    cci_get_df_to_plot,
    cci_get_diff_interactions,
    cci_get_ni_mat,
    cci_remove_common,
    cpdb_get_gp_n_cp,
    get_cci_means,
    get_cci_ni_mat,
    get_subset_from_cci_result_df,
    test_group_diff,
)
from .cci_circle import center, get_arc, get_arc_pnts, get_circ, norm, plot_cci_circ, plot_cci_circ_group, vrot, vrot2  # noqa: E402
from .cci_dot import plot_cci_dot, plot_cci_dot_  # noqa: E402
from .cnv_diagnostic import get_normal_pdf, plot_td_stats  # noqa: E402
from .cnv_heatmap import plot_cnv, plot_cnv_250810  # noqa: E402
from .cnv_markers import get_amp_regions_for_known_markers, get_genomic_spot_containing_gene  # noqa: E402
from .cnv_regions import check_cnv_hit, find_signif_CNV_gain_regions, find_signif_CNV_gain_regions_  # noqa: E402
from .cnv_spots import (  # noqa: E402
    break_regions,
    find_chrm_of_genomic_spots,
    find_genes_in_genomic_spots,
    find_genomic_spots_of_cnv_peaks,
    get_band_from_a_spot,
    get_band_from_spot_list,
    get_cnv_gain_dec,
    get_mean_and_std_from_gmm,
    get_mean_and_std_from_gmm_250318,
)
from .cnv_summary import get_col_colors, plot_cnv_hit, plot_cnv_stat  # noqa: E402
from .deg_ranking import plot_deg  # noqa: E402
from .excel_export import save_to_excel  # noqa: E402
from .expression import get_gene_expression_mean  # noqa: E402
from .gsa import (  # noqa: E402
    filter_gsa_result,
    get_gsa_summary,
    plot_gsa_all,
    plot_gsa_bar,
    plot_gsa_bar_,
    plot_gsa_dot,
    plot_gsa_result,
)
from .marker_dot import plot_marker_exp, plot_marker_exp_inner  # noqa: E402
from .marker_refine import get_best_markers, update_markers_dict2  # noqa: E402
from .markers import (  # noqa: E402
    find_condition_specific_markers,
    get_markers_all4,
    get_markers_from_deg,
    load_surfaceome_genes,
    remove_common,
    remove_mac_common_markers,
)
from .pct_box import plot_pct_box  # noqa: E402
from .population import get_population, get_population_per_sample, plot_population, plot_population_grouped  # noqa: E402

# Library functions, one line per subject file.
from .samples import get_sample_and_group_from_sample_ext, get_sample_to_group_dict, get_sample_to_group_map  # noqa: E402
from .sankey import plot_sankey  # noqa: E402
from .tumor_markers import add_to_subset_markers, find_tumor_origin  # noqa: E402
from .violin import plot_violin  # noqa: E402

# The library's public names: its functions, the availability flags and the abbreviation map. The
# modules and names bound above for the library's own use (np, pd, Rectangle, display, the typing
# names, ...) stay attributes, but are not part of it.
__all__ = [
    # availability of the optional plotting packages
    "SCANVPY",
    "SEABORN",
    "STATANNOT",
    "get_abbreviations",
    # samples and groups
    "get_sample_and_group_from_sample_ext",
    "get_sample_to_group_dict",
    "get_sample_to_group_map",
    # cell-type populations
    "get_population",
    "get_population_per_sample",
    "plot_population",
    "plot_population_grouped",
    "plot_pct_box",
    # expression
    "get_gene_expression_mean",
    "plot_violin",
    "plot_sankey",
    # differential expression figures
    "plot_deg",
    # gene sets
    "filter_gsa_result",
    "get_gsa_summary",
    "plot_gsa_all",
    "plot_gsa_bar",
    "plot_gsa_bar_",
    "plot_gsa_dot",
    "plot_gsa_result",
    # cell-cell interactions
    "cci_get_all_pairs",
    "cci_get_df_to_plot",
    "cci_get_diff_interactions",
    "cci_get_ni_mat",
    "cci_remove_common",
    "cpdb_get_gp_n_cp",
    "get_cci_means",
    "get_cci_ni_mat",
    "get_subset_from_cci_result_df",
    "test_group_diff",
    "plot_cci_dot",
    "plot_cci_dot_",
    "plot_cci_circ",
    "plot_cci_circ_group",
    # circle-diagram geometry
    "center",
    "get_arc",
    "get_arc_pnts",
    "get_circ",
    "norm",
    "vrot",
    "vrot2",
    # copy number
    "plot_cnv",
    "plot_cnv_250810",
    "find_signif_CNV_gain_regions",
    "find_signif_CNV_gain_regions_",
    "check_cnv_hit",
    "plot_cnv_hit",
    "plot_cnv_stat",
    "get_col_colors",
    "get_amp_regions_for_known_markers",
    "get_genomic_spot_containing_gene",
    "get_normal_pdf",
    "plot_td_stats",
    # genomic spots and bands
    "break_regions",
    "find_chrm_of_genomic_spots",
    "find_genes_in_genomic_spots",
    "find_genomic_spots_of_cnv_peaks",
    "get_band_from_a_spot",
    "get_band_from_spot_list",
    "get_cnv_gain_dec",
    "get_mean_and_std_from_gmm",
    "get_mean_and_std_from_gmm_250318",
    # markers
    "plot_marker_exp",
    "plot_marker_exp_inner",
    "find_condition_specific_markers",
    "get_markers_all4",
    "get_markers_from_deg",
    "load_surfaceome_genes",
    "remove_common",
    "remove_mac_common_markers",
    "get_best_markers",
    "update_markers_dict2",
    "add_to_subset_markers",
    "find_tumor_origin",
    # tables
    "save_to_excel",
]


def __dir__():
    # Tab completion offers the library, not the modules it works with.
    return sorted(__all__)
