"""The conversational assistant."""

from .. import toolhub  # noqa: F401
