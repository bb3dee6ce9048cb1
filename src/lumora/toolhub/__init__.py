"""The tools the assistant calls, their config records, schemas and registries."""

from .. import figkit  # noqa: F401  (figkit loads first)
from .. import deg  # noqa: F401
from .helpers import *  # noqa: F401,F403
