"""The conversational assistant."""

from .. import toolhub  # noqa: F401
from .gateway import *  # noqa: F401,F403
from .jsonreply import *  # noqa: F401,F403
from .context import *  # noqa: F401,F403
from .router import *  # noqa: F401,F403
from .assistant import lumora  # noqa: F401
