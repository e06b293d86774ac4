"""Lazy attribute loading for packages, so that ``import orvane`` stays fast
and loads no compiled module until one is used."""
from __future__ import annotations

import importlib


def lazy_exports(package: str, exports: dict[str, str]):
    """Return ``(__getattr__, __dir__)`` for a package whose public names live
    in submodules. ``exports`` maps a public name to the relative module
    holding it; a name that maps to its own ``"."+name`` is a subpackage. It
    may also map a relative module (``"._name"``) to the names it holds, as
    one space-separated string."""
    exports = dict(exports)
    for key in [k for k in exports if k.startswith(".")]:
        exports.update(dict.fromkeys(exports.pop(key).split(), key))

    def __getattr__(name: str):
        target = exports.get(name)
        if target is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        module = importlib.import_module(target, package)
        value = module if target == "." + name else getattr(module, name)
        importlib.import_module(package).__dict__[name] = value
        return value

    def __dir__():
        return sorted(set(importlib.import_module(package).__dict__) | set(exports))

    return __getattr__, __dir__


def lazy_package(package: str, exports: dict[str, str]):
    """``(__getattr__, __dir__, __all__)`` for a package: lazy_exports, and the
    public names in the order given."""
    getattr_, dir_ = lazy_exports(package, exports)
    names = [n for key, value in exports.items() for n in (value.split() if key.startswith(".") else [key])]
    return getattr_, dir_, names
