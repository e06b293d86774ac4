"""The package's own exception, beneath every layer that raises it (``orvane.core``
re-exports it; ``orvane.common`` raises it without importing the modelling layer)."""


class OrvaneError(Exception):
    """The kit's own consistency failure, built with one message text."""
