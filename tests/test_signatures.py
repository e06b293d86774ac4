"""Every public callable of the compiled modules has a real signature and a docstring."""
import importlib
import inspect

import pytest

MODULES = [
    "orvane.classical._exhaustive", "orvane.classical._tabusolve", "orvane.sampler._annealer",
    "orvane.preprocess._splitprec", "orvane.preprocess._precreduce",
    "orvane.preprocess._bound", "orvane.preprocess._rangestep", "orvane.preprocess._mutateprec",
    "orvane.usage._usagehook", "orvane.usage._usagepost", "orvane.cim._cimsolve",
    "orvane.hybrid._penaltyloop",
    "orvane.hobo._hoboreduce",
]


def callables(module):
    for name, obj in vars(module).items():
        if name.startswith("__") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if (inspect.isfunction(member) and member.__module__ == module.__name__
                        and (not attr.startswith("__") or attr == "__init__")):
                    yield f"{name}.{attr}", member
        elif inspect.isfunction(obj):
            yield name, obj


@pytest.mark.parametrize("module_name", MODULES)
def test_signatures_and_docs(module_name):
    module = importlib.import_module(module_name)
    found = list(callables(module))
    assert found
    for qualname, fn in found:
        sig = inspect.signature(fn)
        generic = [p for p in sig.parameters.values() if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        assert not generic or fn.__name__ in {"wrapper"}, f"{qualname}{sig}"
        assert fn.__doc__, f"{qualname} has no docstring"
        assert fn.__module__ == module_name and fn.__qualname__.endswith(fn.__name__)


def stub_functions(module_name):
    """(qualified name, ast function) for every def in the module's .pyi stub."""
    import ast
    import pathlib

    module = importlib.import_module(module_name)
    tree = ast.parse(pathlib.Path(module.__file__).with_name(module_name.rsplit(".", 1)[1] + ".pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield f"{node.name}.{item.name}", item


NO_DEFAULT = object()


def stub_parameters(fn):
    """[(name, kind, default)] of a stub: NO_DEFAULT, `...` (any value) or the literal."""
    import ast

    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(a.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, default))
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", None))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", default))
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", None))
    return [(name, kind, NO_DEFAULT if d is None else (... if isinstance(d, ast.Constant) and d.value is ...
                                                       else ast.literal_eval(d))) for name, kind, d in out]


@pytest.mark.parametrize("module_name", MODULES)
def test_stubs_agree_with_runtime_signatures(module_name):
    import functools

    module = importlib.import_module(module_name)
    for qualname, fn in stub_functions(module_name):
        owner, _, name = qualname.rpartition(".")
        runtime = inspect.getattr_static(functools.reduce(getattr, owner.split("."), module) if owner else module, name)
        runtime = runtime.fget if isinstance(runtime, property) else getattr(runtime, "__func__", runtime)
        params = list(inspect.signature(runtime).parameters.values())
        expected = stub_parameters(fn)
        assert [p.name for p in params] == [e[0] for e in expected], qualname
        for p, (name, kind, default) in zip(params, expected):
            assert p.kind.name == kind, f"{qualname}: {name}"
            if default is NO_DEFAULT:
                assert p.default is p.empty, f"{qualname}: {name} has a default at runtime"
            elif default is not ...:
                assert p.default == default, f"{qualname}: {name} = {p.default!r} at runtime, {default!r} in the stub"


def test_tracebacks_through_forwarders_show_the_line():
    import traceback

    from orvane.classical import BruteForceOptimizer

    try:
        BruteForceOptimizer()._solve([[1, 2, 3]])
    except ValueError:
        text = traceback.format_exc()
    assert "orvane.classical._exhaustive:BruteForceOptimizer._solve" in text
    assert "return __impl(self, ising_matrix)" in text
