"""Opt-in usage tracking: ``track_data`` and ``post_sdk_data``."""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {
    "._usagehook": "track_data",
    "._usagepost": "post_sdk_data TaskStatus",
})
