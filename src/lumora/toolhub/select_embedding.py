"""The embedding's entry names and parameters, under the name the tools' code imported them by."""

import sys

from lumora.embedding import params as _module

# one module under both names: what is set on one is seen by the other
sys.modules[__name__] = _module
