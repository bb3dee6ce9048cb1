"""Names and values as a message shows them: any size in, a short text out (importing it loads nothing)."""

__all__ = ["shown_name", "shown_value"]

_LIMIT = 60


def _cut(text: str, limit: int) -> str:
    half = max(1, (limit - 3) // 2)
    return text[:half] + "..." + text[-half:]


def shown_name(name, limit: int = _LIMIT) -> str:
    """``repr`` of the text of ``name``, cut in its middle when longer than ``limit`` characters.

    A name can be any size: a message repeats at most ``limit`` of its characters and says how many it has.
    """
    text = str(name)
    if len(text) <= limit:
        return repr(text)
    return repr(_cut(text, limit)) + f" ({len(text):,} characters)"


def shown_value(value, limit: int = _LIMIT) -> str:
    """``repr`` of ``value``, cut in its middle when longer than ``limit`` characters."""
    text = repr(value)
    if len(text) <= limit:
        return text
    return _cut(text, limit) + f" ({len(text):,} characters as written)"
