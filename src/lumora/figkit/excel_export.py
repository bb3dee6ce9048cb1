"""Tables written to an Excel workbook file, one sheet per table."""

from __future__ import annotations

from collections.abc import Mapping

import pandas as pd

from lumora.lumora_supp import save_to_excel_buffer

__all__ = ["save_to_excel"]


def save_to_excel(df_dct, file_name, index=True):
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
    """
    if isinstance(df_dct, pd.DataFrame):
        sheets = {"Sheet1": df_dct}
    elif isinstance(df_dct, Mapping):
        sheets = {key: table for key, table in df_dct.items() if table.shape[0] > 0}
    elif isinstance(df_dct, list):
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
