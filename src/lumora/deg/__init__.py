# Differential expression between conditions of samples: Welch t-tests with
# multiple-testing correction, DEG summaries, per-group expression tables and
# the DEG ranking and volcano plots. Imports no other lumora module.

import pandas as pd
import numpy as np
import statsmodels.api as sm
from statsmodels.stats.multitest import multipletests
from scipy.stats import ttest_ind
from scipy import stats
import matplotlib.pyplot as plt

# Optional label placement for the volcano plot; probed once, never installed.
ADJUST_TEXT = True
try:
    from adjustText import adjust_text
except Exception:  # noqa: BLE001  (an optional package that fails to import in any way is absent)
    ADJUST_TEXT = False

from .pairwise import simple_DEG_pair, simple_DEG  # noqa: E402
from .summary import get_deg_summary  # noqa: E402
from .samples import get_sample_to_group_dict, get_sample_to_group_map  # noqa: E402
from .expression import get_gene_expression_mean  # noqa: E402
from .plots import plot_deg, plot_volcano  # noqa: E402

__all__ = [
    "ADJUST_TEXT",
    "simple_DEG_pair",
    "simple_DEG",
    "get_deg_summary",
    "get_sample_to_group_dict",
    "get_sample_to_group_map",
    "get_gene_expression_mean",
    "plot_deg",
    "plot_volcano",
]


def __dir__():
    # Tab completion offers the module's own names, not the packages it computes with.
    return sorted(__all__)
