"""Random draws of the library and the tools, each from a generator of its own call.

Every function that draws takes ``random_state`` (default :data:`RANDOM_STATE`):
the same call then keeps the same cells and places the same points, in one
process and in the next, and the process-wide generators (``random``,
``numpy.random``) are neither read nor advanced.
"""

from __future__ import annotations

import numpy as np

__all__ = ["RANDOM_STATE", "generator", "draw_positions"]

#: Default ``random_state`` of every drawing function.
RANDOM_STATE = 0


def generator(random_state=RANDOM_STATE) -> np.random.Generator:
    """The generator of one call: a seed (int) makes a new one; a ``numpy.random.Generator`` is used as given.

    None draws fresh entropy from the system (still without touching the global generators).
    """
    if isinstance(random_state, np.random.RandomState):
        random_state = int(random_state.randint(np.iinfo(np.int32).max))
    return np.random.default_rng(random_state)


def draw_positions(n: int, k: int, rng: np.random.Generator) -> np.ndarray:
    """``k`` distinct positions of ``0 .. n-1``, uniformly without replacement, in the order drawn."""
    return np.asarray(rng.choice(int(n), size=int(k), replace=False), dtype=np.int64)
