"""Data-selection helpers shared by the tools."""

__all__: list[str] = []
