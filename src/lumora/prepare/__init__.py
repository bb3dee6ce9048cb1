"""Make a user's own scanpy dataset ready for the assistant and its tools.

Each function writes into the dataset in place: :func:`dataset` the
annotation columns and parameters, :func:`deg` the differential-expression
maps, :func:`markers` the marker database; :func:`check` lists every entry
the assistant and the tools read and which function makes it.
"""

from .check import check
from .dataset import dataset
from .deg import deg
from .markers import markers

__all__ = ["dataset", "deg", "markers", "check"]
