"""Bounded in-memory history of the assistant's transactions, newest first."""

from __future__ import annotations

__all__ = ["transaction_history"]


def _label(record) -> str:
    query = record.get("query") if isinstance(record, dict) else None
    if query is None:
        return type(record).__name__
    text = " ".join(str(query).split())
    return text if len(text) <= 60 else text[:57] + "..."


class transaction_history:
    """The assistant's transaction history.

    ``buf`` holds the records themselves (not copies), index 0 being the
    newest, so a change made to ``buf[i]`` is a change of the held record.
    At most ``max_buf_len`` records are held: adding to a full history drops
    the oldest.  The ``flag`` of :meth:`add` and :meth:`pop` is verbosity.
    """

    def __init__(self, max_buf_len: int = 40):
        max_buf_len = int(max_buf_len)
        if max_buf_len < 1:
            raise ValueError(f"max_buf_len must be at least 1, got {max_buf_len}")
        self.max_buf_len = max_buf_len
        self.buf: list = []

    def __len__(self) -> int:
        return len(self.buf)

    def __iter__(self):
        return iter(self.buf)

    def __getitem__(self, index):
        return self.buf[index]

    def __repr__(self) -> str:
        return f"transaction_history({len(self.buf)}/{self.max_buf_len})"

    def add(self, record, flag: bool = False) -> None:
        """Make ``record`` the newest entry (index 0), dropping the oldest past the bound."""
        self.buf.insert(0, record)
        dropped = self.buf[self.max_buf_len :]
        del self.buf[self.max_buf_len :]
        if flag:
            print(f"ℹ️ INFO: history entry added: {_label(record)} ({len(self.buf)}/{self.max_buf_len})")
            for old in dropped:
                print(f"ℹ️ INFO: oldest history entry dropped: {_label(old)}")

    def pop(self, index: int, flag: bool = False):
        """Remove and return the entry at ``index`` of ``buf`` (``IndexError`` when there is none)."""
        record = self.buf.pop(int(index))
        if flag:
            print(f"ℹ️ INFO: history entry removed: {_label(record)} ({len(self.buf)}/{self.max_buf_len})")
        return record
