"""Settings of lumora, as ``lumora.settings`` (importing it loads nothing else).

The memory of datasets larger than memory, and the reply tokens a model on a server of one's own may take.
"""

import math
import numbers

__all__ = ["settings"]

# setting -> (what it takes, None allowed); each is a whole number of at least 1.
_WHOLE_NUMBERS = {
    "chunk_bytes": ("a whole number of bytes of at least 1", False),
    "max_subset_bytes": ("a whole number of bytes of at least 1", False),
    "max_subset_cells": ("a whole number of cells of at least 1, or None for every cell", True),
    "reply_tokens_router": ("a whole number of tokens of at least 1", False),
    "reply_tokens_planner": ("a whole number of tokens of at least 1", False),
    "reply_tokens_explanation": ("a whole number of tokens of at least 1", False),
}


def _checked(name: str, value):
    """``value`` as the plain ``int`` the setting holds, or the error naming the setting and what it takes."""
    takes, none_ok = _WHOLE_NUMBERS[name]
    if value is None and none_ok:
        return None
    said = f"lumora.settings.{name} takes {takes}; got {value!r}"
    # bool is an int to Python, never a size to a person; a text is not read as a number.
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(said)
    if isinstance(value, numbers.Integral):
        number = int(value)
    else:
        # 5e4 is written as a float and means a whole number; NaN, inf and 2.5 mean none.
        if not math.isfinite(value) or value != int(value):
            raise ValueError(said)
        number = int(value)
    if number < 1:
        raise ValueError(said)
    return number


class _Settings:
    """Settings of the chunked reads and of a model server of one's own; change them on :data:`settings`.

    chunk_bytes
        What one row chunk of a backed matrix may take in memory (its stored
        values and positions).
    max_subset_bytes
        What a subset loaded into memory for a recomputation may take; a larger
        one is refused by name, with the remedy.
    max_subset_cells
        How many cells of a subset of a dataset not in memory are embedded
        anew (``plot_umap`` with ``targets``): PCA, neighbours and UMAP hold
        every cell they embed, so their memory grows with the cells, not with
        the bytes read.  A larger subset is embedded through a seeded sample
        of this many of its cells, and its other cells are placed by their
        nearest sample cells (``lumora.toolhub.embed_subset_sample``).  None
        embeds every cell of a subset.
    reply_tokens_router, reply_tokens_planner, reply_tokens_explanation
        How many tokens the reply of a model on a server of one's own may take
        (``max_tokens``), by the kind of request: the routing of a question, the
        other structured answers (a tool's arguments, a pathway, an earlier
        answer to reuse, a change to re-run), and an explanation or general
        answer.  A model that never stops would otherwise write to the end of
        its context; a model that reasons before it answers may need more.
        Every token of the cap counts into the context the server must hold.

    Each takes a whole number of at least 1 (a whole-valued float such as
    ``5e4`` is taken as that number); anything else is refused where it is
    set, with the setting named.
    """

    def __init__(self):
        self.chunk_bytes = 64 << 20
        self.max_subset_bytes = 4 << 30
        self.max_subset_cells = 50_000
        self.reply_tokens_router = 1024
        self.reply_tokens_planner = 1024
        self.reply_tokens_explanation = 1536

    def __setattr__(self, name, value):
        # Checked where it is set: a wrong value would otherwise surface deep in a read, or not at all.
        if name not in _WHOLE_NUMBERS:
            raise AttributeError(
                f"lumora.settings has no setting {name!r}; its settings are " + ", ".join(_WHOLE_NUMBERS)
            )
        object.__setattr__(self, name, _checked(name, value))


settings = _Settings()
