"""The cells x genes matrix as a plain table, for the straightforward reference computations."""

import numpy as np
import pandas as pd
import scipy.sparse as sp

__all__ = ["dense_table"]


def dense_table(adata, layer=None):
    """``adata.X`` (or a layer) as a DataFrame of ordinary float columns.

    ``AnnData.to_df`` is not that on every anndata: from 0.14 a sparse matrix comes back
    as pandas sparse columns, on which comparisons, ``.loc`` row assignment and
    group-bys give other dtypes and fill values, so references built on it drift
    from the numbers they spell out.
    """
    X = adata.X if layer is None else adata.layers[layer]
    X = X.toarray() if sp.issparse(X) else np.asarray(X)
    return pd.DataFrame(X, index=adata.obs_names.copy(), columns=adata.var_names.copy())
