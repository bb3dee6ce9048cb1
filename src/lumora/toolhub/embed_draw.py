"""The embedding's drawing, under the name the tools' code imported it by."""

import sys

from lumora.embedding import draw as _module

# one module under both names: what is set on one is seen by the other
sys.modules[__name__] = _module
