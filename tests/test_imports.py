"""Every compiled module declares the Python modules it imports in one table, and its stub repeats it."""
import ast
import importlib
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
BINDINGS = sorted(SRC.glob("orvane/*/_*.cpp"))


def module_name(path):
    return ".".join(path.relative_to(SRC).with_suffix("").parts)


def params():
    return [pytest.param(path, id=module_name(path)) for path in BINDINGS]


@pytest.mark.parametrize("path", params())
def test_binding_imports_only_through_its_table(path):
    module = importlib.import_module(module_name(path))
    source = path.read_text()
    assert "py::module_::import(" not in source, "import through imported(), which checks the table"
    used = set(re.findall(r'\bimported\("([\w.]+)"\)', source)) - {"builtins", module.__name__}
    assert used <= set(module.__imports__), sorted(used - set(module.__imports__))
    assert set(module.__imports__.values()) <= {"load", "call"}


@pytest.mark.parametrize("path", params())
def test_stub_states_the_import_table(path):
    module = importlib.import_module(module_name(path))
    doc = ast.get_docstring(ast.parse(path.with_suffix(".pyi").read_text())) or ""
    stated = {}
    for when, label in (("load", "Imports at load:"), ("call", "Imports on first use:")):
        match = re.search(re.escape(label) + r"(.*?)\.\n", doc + "\n", re.S)
        names = match.group(1).split(",") if match else []
        stated.update({n.strip(): when for n in names if n.strip() not in ("", "none")})
    assert stated == module.__imports__


def test_load_time_imports_are_loaded():
    import sys

    for path in BINDINGS:
        module = importlib.import_module(module_name(path))
        for name, when in getattr(module, "__imports__", {}).items():
            if when == "load":
                assert name in sys.modules, f"{module.__name__}: {name}"
