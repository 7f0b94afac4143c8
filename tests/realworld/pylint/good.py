"""A tidy module."""


def double(value):
    """Doubles a value."""
    return value * 2
