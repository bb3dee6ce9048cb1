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
import base64  # noqa: F401
import copy  # noqa: F401
import datetime  # noqa: F401
import io  # noqa: F401
import math  # noqa: F401
import numbers  # noqa: F401
import os  # noqa: F401
import random  # noqa: F401
import re  # noqa: F401
import sys  # noqa: F401
import time  # noqa: F401
import warnings  # noqa: F401
from typing import Dict, List, Optional, Tuple  # noqa: F401

# Required analysis and plotting modules.
import matplotlib as mpl  # noqa: F401
import matplotlib.pyplot as plt  # noqa: F401
import numpy as np  # noqa: F401
import pandas as pd  # noqa: F401
from IPython.display import display  # noqa: F401
from matplotlib import cm, colormaps  # noqa: F401
from matplotlib.patches import Rectangle  # noqa: F401
from matplotlib.pyplot import figure  # noqa: F401
from scipy import signal, stats  # noqa: F401
from sklearn import cluster, mixture  # noqa: F401

# Package data is looked up with the standard library's resource files.
from importlib.resources import files  # noqa: F401

# Optional packages: sc and anndata, Annotator, sns, go are bound only when importable.
from . import _optional
from ._optional import SCANVPY, SEABORN, STATANNOT  # noqa: F401

globals().update(_optional.bound_names())

from ..supp import get_abbreviations  # noqa: E402,F401

# Library functions, one line per subject file.
from .samples import get_sample_and_group_from_sample_ext, get_sample_to_group_dict, get_sample_to_group_map  # noqa: E402,F401
from .population import get_population, get_population_per_sample, plot_population, plot_population_grouped  # noqa: E402,F401
from .expression import get_gene_expression_mean  # noqa: E402,F401
from .sankey import plot_sankey  # noqa: E402,F401
from .pct_box import plot_pct_box  # noqa: E402,F401
from .violin import plot_violin  # noqa: E402,F401
from .gsa import filter_gsa_result, get_gsa_summary, plot_gsa_all, plot_gsa_bar, plot_gsa_bar_, plot_gsa_dot, plot_gsa_result  # noqa: E402,F401
from .cnv_spots import break_regions, find_chrm_of_genomic_spots, find_genes_in_genomic_spots, find_genomic_spots_of_cnv_peaks, get_band_from_a_spot, get_band_from_spot_list, get_cnv_gain_dec, get_mean_and_std_from_gmm, get_mean_and_std_from_gmm_250318  # noqa: E402,F401
from .cnv_regions import check_cnv_hit, find_signif_CNV_gain_regions, find_signif_CNV_gain_regions_  # noqa: E402,F401
from .cci import cci_get_all_pairs, cci_get_df_to_plot, cci_get_diff_interactions, cci_get_ni_mat, cci_remove_common, cpdb_get_gp_n_cp, get_cci_means, get_cci_ni_mat, get_subset_from_cci_result_df, test_group_diff  # noqa: E402,F401
from .cci_dot import plot_cci_dot, plot_cci_dot_  # noqa: E402,F401
from .cnv_heatmap import plot_cnv, plot_cnv_250810  # noqa: E402,F401
from .cnv_diagnostic import get_normal_pdf, plot_td_stats  # noqa: E402,F401
from .cnv_markers import get_amp_regions_for_known_markers, get_genomic_spot_containing_gene  # noqa: E402,F401
from .cnv_summary import get_col_colors, plot_cnv_hit, plot_cnv_stat  # noqa: E402,F401
from .markers import find_condition_specific_markers, get_markers_all4, get_markers_from_deg, load_surfaceome_genes, remove_common, remove_mac_common_markers  # noqa: E402,F401
from .marker_refine import get_best_markers, update_markers_dict2  # noqa: E402,F401
from .tumor_markers import add_to_subset_markers, find_tumor_origin  # noqa: E402,F401
from .excel_export import save_to_excel  # noqa: E402,F401
from .marker_dot import plot_marker_exp, plot_marker_exp_inner  # noqa: E402,F401
from .deg_ranking import plot_deg  # noqa: E402,F401
from .cci_circle import center, get_arc, get_arc_pnts, get_circ, norm, plot_cci_circ, plot_cci_circ_group, vrot, vrot2  # noqa: E402,F401
