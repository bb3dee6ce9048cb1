"""The annotation columns and parameters every tool reads, from the user's own column names."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
import scipy.sparse as sp

from lumora._chunks import is_out_of_core, sample_blocks
from lumora._kernels import category_codes, count_code_pairs
from lumora._names import as_written, name_problem, refuse_unstorable, storable_entry

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["dataset", "counts_problem", "refuse_lazy"]

# The sample and condition columns the differential-expression results were computed over; the tools
# find them again through DEG_grouping_vars.
SAMPLE_FOR_DEG = "sample_for_deg"
CONDITION_FOR_DEG = "condition_for_deg"
# The cell-type level the DEG and CCI results are keyed by (analysis_parameters["CCI_DEG_BASE"]).
DEG_BASE = "celltype_minor"

# A log-normalised matrix shows a fraction within its first few thousand stored values; reading them
# all keeps a count matrix with one corrected value from passing.
_FRACTION_EXAMPLE_DIGITS = 4


def _stored_values(X) -> np.ndarray | None:
    """The explicitly stored values of a matrix (None when it cannot be read in memory).

    Of a matrix not in memory (backed, or a dask array), the values of a
    bounded sample of it: reading all of it would take the memory the
    dataset is kept on disk to spare.
    """
    if is_out_of_core(X):
        return np.concatenate([_stored_values(block) for block in sample_blocks(X)] or [np.zeros(0)])
    if sp.issparse(X):
        return np.asarray(X.data)
    if isinstance(X, np.ndarray):
        return X.ravel()
    if hasattr(X, "__array__") and not (type(X).__module__ or "").startswith(("anndata", "h5py", "zarr")):
        return np.asarray(X).ravel()
    return None


def _what_is_not_counts(X) -> str | None:
    """Why a matrix does not hold counts ("negative values", "fractions such as 0.6931"); None when it does."""
    values = _stored_values(X)
    if values is None:
        return None
    if values.size == 0:
        return None
    if not np.issubdtype(values.dtype, np.number) or np.issubdtype(values.dtype, np.complexfloating):
        return "values of type " + str(values.dtype)
    if np.issubdtype(values.dtype, np.integer):
        negative = values < 0
        return "negative values" if negative.any() else None
    finite = np.isfinite(values)
    if not finite.all():
        return "missing or infinite values"
    if (values < 0).any():
        return "negative values"
    fraction = values != np.round(values)
    if fraction.any():
        example = round(float(values[np.argmax(fraction)]), _FRACTION_EXAMPLE_DIGITS)
        return "fractions such as " + repr(example)
    return None


def _where_counts_are(adata) -> str | None:
    """The statement that moves counts found elsewhere in the dataset into ``.X``; None when there are none."""
    for name in adata.layers.keys():
        if not isinstance(name, str):  # newer anndata lists .X itself under None
            continue
        if _what_is_not_counts(adata.layers[name]) is None:
            return "adata.X = adata.layers[" + repr(name) + "].copy()"
    raw = adata.raw
    if raw is not None and _what_is_not_counts(raw.X) is None:
        return "adata = adata.raw.to_adata()"
    return None


def counts_problem(adata) -> str | None:
    """Why ``adata.X`` is not a count matrix, with the remedy; None when it is."""
    what = _what_is_not_counts(adata.X)
    if what is None:
        return None
    found = _where_counts_are(adata)
    remedy = (
        "The counts are in the dataset: " + found + " puts them there."
        if found is not None
        else "Counts usually are in a 'counts' layer (adata.layers['counts']) or in adata.raw; neither holds "
        "them here, so load the counts from the data the dataset was made from."
    )
    return (
        "adata.X must hold the raw counts (the tools normalise them to 10,000 per cell and log1p "
        "themselves), but it holds " + what + ". " + remedy
    )


def refuse_lazy(adata, function: str) -> None:
    """Refuse a dataset from ``anndata.experimental.read_lazy``.

    Its ``.obs`` and ``.uns`` are read from the file on demand, so what ``function`` writes into them would
    not stay.
    """
    from lumora._open import is_lazy

    if is_lazy(adata):
        raise TypeError(
            f"lumora.prepare.{function} writes into adata.obs and adata.uns, which a dataset from "
            "anndata.experimental.read_lazy reads from its file on demand. Open the file with lumora.read(path) "
            "instead: its matrices stay on disk and its annotations are held in memory, where they can be written."
        )


def _categories(texts: list) -> pd.Index:
    """Categories of text labels, in pandas' text type, or in Python objects where that type cannot hold a label.

    pandas 3's Arrow-backed text refuses half a surrogate pair; held as objects, the label is refused
    below by name, not by an encoding error.
    """
    try:
        return pd.Index(texts)
    except UnicodeEncodeError:
        return pd.Index(texts, dtype=object)


def _labels(obs: pd.DataFrame, column: str) -> pd.Series:
    """A label column as strings (categories kept in their order), missing labels left missing."""
    values = obs[column]
    if isinstance(values.dtype, pd.CategoricalDtype):
        return values.cat.rename_categories(_categories([str(c) for c in values.cat.categories]))
    text = values.astype(object).where(values.notna(), None)
    text = text.map(lambda v: None if v is None else str(v))
    return text.astype(pd.CategoricalDtype(_categories(sorted(text.dropna().unique()))))


def _require_labels(labels: pd.Series, column: str, role: str) -> None:
    missing = int(labels.isna().sum())
    if missing:
        raise ValueError(
            f"{missing} cell(s) have no label in adata.obs[{column!r}], the {role} column; every cell needs its "
            f"{role}. Label them, or drop those cells (adata = adata[adata.obs[{column!r}].notna()].copy())."
        )


def _refuse_unstorable(labels: pd.Series, column: str, role: str) -> None:
    """Refuse labels no stored result or figure could carry ("", only spaces, ".", NUL, half a surrogate pair)."""
    present = [str(c) for c in labels.cat.remove_unused_categories().cat.categories]
    bad = [c for c in present if name_problem(c) is not None]
    example = repr(bad[0]) if bad else "''"
    refuse_unstorable(
        present,
        f"labels of adata.obs[{column!r}] (the {role} column)",
        "Rename them before lumora.prepare.dataset, for example: "
        f"adata.obs[{column!r}] = adata.obs[{column!r}].astype(str).replace({{{example}: 'a name'}})",
    )


def _sample_to_condition(samples: pd.Series, conditions: pd.Series, sample: str, condition: str) -> dict:
    """``{sample: condition}``; refuses a sample found in more than one condition."""
    # The distinct (sample, condition) pairs, counted on the category codes: labels as a Python string per cell
    # would cost a gigabyte at ten million cells.
    s_codes = category_codes(samples)
    s_names = np.asarray([str(c) for c in samples.cat.categories], dtype=object)
    c_names = np.asarray([str(c) for c in conditions.cat.categories], dtype=object)
    s_at, c_at = np.nonzero(count_code_pairs(s_codes, category_codes(conditions), len(s_names), len(c_names)))
    pairs = pd.DataFrame({"s": s_names[s_at], "c": c_names[c_at]}).drop_duplicates()
    shared = pairs[pairs.duplicated("s", keep=False)]
    if not shared.empty:

        def first_cell(name):
            return min(int(np.argmax(s_codes == k)) for k in np.intersect1d(np.flatnonzero(s_names == name), s_at))

        first = min(set(shared["s"]), key=first_cell)  # the one whose cells come first
        found_in = sorted(shared.loc[shared["s"] == first, "c"])
        others = sorted(set(shared["s"]) - {first})
        more = (" (so are " + ", ".join(repr(s) for s in others) + ")") if others else ""
        raise ValueError(
            f"sample {first!r} of adata.obs[{sample!r}] is found in {len(found_in)} conditions of "
            f"adata.obs[{condition!r}] ({', '.join(repr(c) for c in found_in)}){more}; each sample must belong "
            "to one condition, since the tools compare conditions sample by sample. Name a sample column that "
            f"separates them, for example adata.obs['sample_id'] = adata.obs[{condition!r}].astype(str) + '_' + "
            f"adata.obs[{sample!r}].astype(str), then sample='sample_id'."
        )
    order = [str(s) for s in samples.cat.categories if (pairs["s"] == str(s)).any()]
    lut = dict(zip(pairs["s"], pairs["c"], strict=False))
    return {s: lut[s] for s in order}


def _cells_labelled_otherwise(held: pd.Series, new: pd.Series) -> int:
    """How many cells' labels in ``held``, as text, differ from the categorical ``new`` (missing equals missing)."""
    if isinstance(held.dtype, pd.CategoricalDtype):
        # compared as codes: a Python string per cell would cost a gigabyte at ten million cells
        position = {label: i for i, label in enumerate(new.cat.categories)}
        lookup = np.asarray([position.get(str(c), -2) for c in held.cat.categories] + [-1], dtype=np.int64)
        return int((lookup[held.cat.codes.to_numpy()] != new.cat.codes.to_numpy()).sum())
    text = held.astype(object).where(held.notna(), None).map(lambda v: None if v is None else str(v))
    return int((text.to_numpy() != new.astype(object).where(new.notna(), None).to_numpy()).sum())


def _refuse_overwriting(obs: pd.DataFrame, columns: dict) -> None:
    """Refuse to replace a user's own sample, condition or cell-type column that holds other labels.

    A column this function wrote before (a second call) or the user's column named as its own
    source holds the same labels and passes.
    """
    for name in _OWN_NAMES:
        if name not in obs.columns:
            continue
        differ = _cells_labelled_otherwise(obs[name], columns[name])
        if differ:
            raise ValueError(
                f"adata.obs already has a {name!r} column whose labels differ from the ones this call writes "
                f"there ({differ} of {len(obs)} cells); it would be overwritten. Keep it under another name first "
                f"(adata.obs = adata.obs.rename(columns={{{name!r}: {name + '_own'!r}}})), or pass overwrite=True "
                "to replace it."
            )


# The columns a user's own data often already has under these names.
_OWN_NAMES = ("sample", "condition", "celltype_major", "celltype_minor", "celltype_subset")


def dataset(
    adata: AnnData,
    *,
    sample: str,
    condition: str,
    celltype_major: str,
    celltype_minor: str | None = None,
    celltype_subset: str | None = None,
    reference: str,
    species: str = "human",
    tissue: str | None = None,
    overwrite: bool = False,
) -> None:
    """Write the annotation columns and parameters the assistant and the tools read.

    The user's own ``.obs`` columns are copied under the names the tools
    read, and ``.uns`` gains ``usr_param``, ``analysis_parameters`` and
    ``lut_sample_to_cond``. Nothing is computed from the expression.

    Parameters
    ----------
    adata
        The dataset, with raw counts in ``.X``; changed in place.
    sample
        ``.obs`` column of the sample of each cell. Each sample belongs to one condition.
    condition
        ``.obs`` column of the condition of each cell; at least two conditions.
    celltype_major, celltype_minor, celltype_subset
        ``.obs`` columns of the cell-type labels, coarse to fine. A finer
        level not given copies the coarser one. Differential expression and
        cell-cell interactions are keyed by the minor level.
    reference
        The reference condition (for example the healthy one), a value of
        the ``condition`` column.
    species
        Species of the cells, shown to the model.
    tissue
        Tissue the cells come from, shown to the model ("unknown" when not given).
    overwrite
        Replace the dataset's own ``sample``, ``condition``, ``celltype_major``,
        ``celltype_minor`` or ``celltype_subset`` column when it holds other labels
        than the ones written there (refused otherwise).

    Writes
    ------
    ``.obs``: ``sample``, ``condition``, ``celltype_major``,
    ``celltype_minor``, ``celltype_subset``, ``celltype_for_deg`` and
    ``celltype_for_cci`` (the minor labels), ``sample_for_deg``,
    ``condition_for_deg`` and ``sample_ext_for_deg`` (condition + " " + sample).
    ``.uns``: ``usr_param`` ``{"species", "tissue", "tumor_id"}`` (``tumor_id``
    false unless already set, as :func:`lumora.prepare.cnv_from_infercnvpy`
    does), ``analysis_parameters`` ``{"CCI_DEG_BASE": "celltype_minor",
    "DEG_REF_GROUP": reference, "REF_NORMAL_CONDITIONS": [reference]}`` and
    ``lut_sample_to_cond`` ``{sample: condition}``. Labels are kept as written
    ("/", "%", "+", spaces, any script); where one keys a stored map it is
    stored as :func:`lumora._names.stored_name` gives it ("CD4+/CD25 T Reg" as
    "CD4+%2FCD25 T Reg"), so that any .h5ad writer keeps it whole.

    Returns
    -------
    None
        ``adata`` is changed in place (what it writes is listed under Writes).

    Raises
    ------
    KeyError
        A named column is not in ``.obs``.
    TypeError
        A column is not named by text, or the dataset is one from
        ``anndata.experimental.read_lazy`` (open it with :func:`lumora.read`).
    ValueError
        A sample or condition label is missing, a label cannot be stored or
        shown (empty, only spaces, ".", holding NUL or half a surrogate pair), a
        sample is found in two conditions, there are fewer than two conditions, ``reference`` is not
        a condition, ``.X`` does not hold counts (the message names where
        counts usually are, and where they are in this dataset), or, without
        ``overwrite``, a column of the dataset named as one this function writes
        (``condition``, ``celltype_minor``, ...) holds other labels.

    Examples
    --------
    >>> import lumora.prepare as lp
    >>> lp.dataset(
    ...     adata, sample="donor", condition="disease", celltype_major="cell_type", reference="normal", tissue="blood"
    ... )
    """
    refuse_lazy(adata, "dataset")
    obs = adata.obs
    named = {
        "sample": sample,
        "condition": condition,
        "celltype_major": celltype_major,
        "celltype_minor": celltype_minor,
        "celltype_subset": celltype_subset,
    }
    for role, column in named.items():
        if column is None:
            continue
        if not isinstance(column, str):
            raise TypeError(f"{role} must be the name of an .obs column (a str), got {type(column).__name__}")
        if column not in obs.columns:
            raise KeyError(
                f"adata.obs has no {column!r} column (given as {role}); the columns are: "
                + ", ".join(map(str, obs.columns))
                + ". Name the column that holds the "
                + role.replace("_", " ")
                + " of each cell."
            )
    # Read every source before writing: a user's column may carry a name this function writes.
    major = _labels(obs, celltype_major)
    minor = _labels(obs, celltype_minor) if celltype_minor is not None else major
    subset = _labels(obs, celltype_subset) if celltype_subset is not None else minor
    samples = _labels(obs, sample)
    conditions = _labels(obs, condition)
    _require_labels(samples, sample, "sample")
    _require_labels(conditions, condition, "condition")

    # Every level is shown in figures and the model's context; most also key the stored results.
    for labels, column, role in (
        (samples, sample, "sample"),
        (conditions, condition, "condition"),
        (major, celltype_major, "celltype_major"),
        (minor, celltype_minor or celltype_major, "celltype_minor"),
        (subset, celltype_subset or celltype_minor or celltype_major, "celltype_subset"),
    ):
        _refuse_unstorable(labels, column, role)

    present = [str(c) for c in conditions.cat.categories if (conditions == c).any()]
    if len(present) < 2:
        raise ValueError(
            f"adata.obs[{condition!r}] holds {len(present)} condition(s) ({', '.join(map(repr, present))}); the "
            "tools compare conditions, so at least two are needed. Name the column that tells the conditions apart."
        )
    # a numeric condition column is compared as text, as it is stored
    reference = None if reference is None else as_written([reference], present)[0]
    if reference not in present:
        raise ValueError(
            f"reference {reference!r} is not a condition of adata.obs[{condition!r}]; the conditions are "
            + ", ".join(map(repr, present))
            + ". Give one of them as the reference."
        )
    lut = _sample_to_condition(samples, conditions, sample, condition)
    problem = counts_problem(adata)
    if problem is not None:
        raise ValueError(problem)

    # Labels no cell carries (left by an earlier subset) would stand as empty cell types and conditions.
    conditions = conditions.cat.remove_unused_categories()
    major, minor, subset = (labels.cat.remove_unused_categories() for labels in (major, minor, subset))
    samples = samples.cat.set_categories(list(lut))
    # A sample belongs to one condition, so its cells' "condition sample" label is the sample's own.
    ext_order = [c + " " + s for c in conditions.cat.categories for s in lut if lut[s] == c]
    position = {label: i for i, label in enumerate(ext_order)}
    ext_codes = np.asarray([position[lut[s] + " " + s] for s in samples.cat.categories], dtype=np.int64)
    ext = pd.Series(
        pd.Categorical.from_codes(ext_codes[samples.cat.codes.to_numpy()], categories=ext_order), index=obs.index
    )
    columns = {
        "sample": samples,
        "condition": conditions,
        "celltype_major": major,
        "celltype_minor": minor,
        "celltype_subset": subset,
        "celltype_for_deg": minor,
        "celltype_for_cci": minor,
        SAMPLE_FOR_DEG: samples,
        CONDITION_FOR_DEG: conditions,
        "sample_ext_for_deg": ext,
    }
    if not overwrite:
        _refuse_overwriting(obs, columns)
    for name, values in columns.items():
        obs[name] = values.copy()

    previous = adata.uns.get("usr_param")
    tumor_id = bool(previous.get("tumor_id", False)) if isinstance(previous, dict) else False
    adata.uns["usr_param"] = {
        "species": str(species),
        "tissue": "unknown" if tissue is None else str(tissue),
        "tumor_id": tumor_id,
    }
    adata.uns["analysis_parameters"] = {
        "CCI_DEG_BASE": DEG_BASE,
        "DEG_REF_GROUP": reference,
        "REF_NORMAL_CONDITIONS": [reference],
    }
    adata.uns["lut_sample_to_cond"] = storable_entry("lut_sample_to_cond", lut)
