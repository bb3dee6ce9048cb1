"""Tables written to an Excel workbook file, one sheet per table."""

from __future__ import annotations

import os
from collections.abc import Mapping

import pandas as pd

from lumora._shown import shown_name
from lumora.lumora_supp import save_to_excel_buffer

__all__ = ["save_to_excel"]


def save_to_excel(
    df_dct: pd.DataFrame | Mapping[str, pd.DataFrame | pd.Series] | list[pd.DataFrame | pd.Series],
    file_name: str | os.PathLike[str],
    index: bool = True,
) -> None:
    r"""Write a table, a map of named tables or a list of tables to the workbook ``file_name``.

    A single table becomes the sheet "Sheet1" (even without rows); a map writes
    one sheet per key, a list the sheets "Sheet<position>" counted from 1.
    Tables without rows in a map or list are skipped.  Sheet names are made
    valid and unique for Excel (at most 31 characters, none of ``[]:*?/\``,
    unique regardless of case), and text cells are always stored as text, never
    as formulas or links.  Any other input writes a workbook holding no table.
    An existing file at ``file_name`` is replaced.

    Parameters
    ----------
    df_dct
        DataFrame, map sheet name -> DataFrame, or list of DataFrames.
    file_name
        Path of the workbook to write.
    index
        Write the row labels as leading column(s).

    Returns
    -------
    None
        The workbook is written to ``file_name``.

    Raises
    ------
    TypeError
        A value of the map or list is no table (a data frame or a series);
        nothing is written then, and a workbook already at ``file_name`` is
        left as it was.
    """
    if isinstance(df_dct, pd.DataFrame):
        sheets = {"Sheet1": df_dct}
    elif isinstance(df_dct, Mapping):
        _refuse_what_is_no_table(((f"key {shown_name(k)}", v) for k, v in df_dct.items()), file_name)
        sheets = {key: table for key, table in df_dct.items() if table.shape[0] > 0}
    elif isinstance(df_dct, list):
        _refuse_what_is_no_table(((f"position {j}", v) for j, v in enumerate(df_dct)), file_name)
        sheets = {"Sheet%i" % (j + 1): table for j, table in enumerate(df_dct) if table.shape[0] > 0}
    else:
        sheets = {}

    if not sheets:
        # a workbook into which no table was written; the engine decides its contents
        with pd.ExcelWriter(file_name, engine="xlsxwriter"):
            pass
        return
    buffer = save_to_excel_buffer(sheets, index=index)
    try:
        with open(file_name, "wb") as fh:
            fh.write(buffer.getvalue())
    finally:
        buffer.close()


def _refuse_what_is_no_table(entries, file_name) -> None:
    """Refuse, before anything is written, a value that is no table: it would become a sheet of its text."""
    target = shown_name(os.fspath(file_name)) if isinstance(file_name, (str, os.PathLike)) else "the file"
    for where, value in entries:
        if not isinstance(value, (pd.DataFrame, pd.Series)):
            raise TypeError(
                f"save_to_excel: the value at {where} is no table (a pandas DataFrame or Series) but "
                f"{type(value).__name__}; nothing was written to {target}"
            )
