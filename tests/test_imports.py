"""Every compiled module declares the Python modules it imports in one table: its own code and the binding
helpers compiled into it import through imported(), which checks the table, and the table lists what they use."""
import importlib
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
BIND = ROOT / "cpp" / "bind"
BINDINGS = sorted(SRC.glob("orvane/*/_*.cpp"))
HELPERS = sorted(BIND.glob("*.hpp")) + sorted(SRC.glob("orvane/*/*.hpp"))
# Every C++ file that may touch Python: the bindings, their helpers and the package headers beside them.
PYTHON_FACING = BINDINGS + HELPERS
# Known exceptions, to be mended: none left (every C++ file imports through its table).
KNOWN_BYPASSES = {}
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "namespace", "class", "struct", "enum"}


def module_name(path):
    return ".".join(path.relative_to(SRC).with_suffix("").parts)


def code(path):
    """The file without comments (string literals kept: they hold the imported names)."""
    return re.sub(r"//[^\n]*", "", path.read_text())


def functions(text):
    """{name: body} of every function, method and lambda-holding block whose header names it."""
    found, stack, last_end = {}, [], 0
    for match in re.finditer(r"[{};]", text):
        char = match.group()
        if char == "{":
            header = text[last_end:match.start()]
            name = re.search(r"(?:~?\b(\w+))\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*(?:const\s*)?(?:override\s*)?"
                             r"(?:->\s*[\w:<>]+\s*)?(?::[^{]*)?$", header.strip())
            stack.append((name.group(1) if name and name.group(1) not in KEYWORDS else None, match.end()))
        elif char == "}" and stack:
            name, start = stack.pop()
            if name and not any(n for n, _ in stack if n):  # the outermost named block holds its lambdas
                found[name] = found.get(name, "") + text[start:match.start()]
        last_end = match.end()
    return found


def direct_imports(text):
    return set(re.findall(r'\bimported\("([\w.]+)"\)', text))


def helper_imports():
    """{helper function: every module it imports, through the helpers it calls too}."""
    bodies = {}
    for path in HELPERS:
        for name, body in functions(code(path)).items():
            bodies[name] = bodies.get(name, "") + body
    imports = {name: direct_imports(body) for name, body in bodies.items()}
    calls = {name: {other for other in bodies if other != name and re.search(rf"\b{other}\s*\(", body)}
             for name, body in bodies.items()}
    changed = True
    while changed:
        changed = False
        for name in imports:
            more = set().union(*(imports[c] for c in calls[name])) - imports[name]
            if more:
                imports[name] |= more
                changed = True
    return imports


MACHINERY = set(re.findall(r'"(\w+)"', re.search(r"kMachinery\[\] = \{([^}]*)\}",
                                                 (BIND / "imports.hpp").read_text()).group(1)))


def own_text(path):
    """A binding and the package headers beside it that it includes."""
    text = code(path)
    for header in re.findall(r'#include "(\w+\.hpp)"', text):
        beside = path.with_name(header)
        if beside.exists():
            text += code(beside)
    return text


def needed(path):
    text = own_text(path)
    need = direct_imports(text)
    for name, names in helper_imports().items():
        if re.search(rf"\b{name}\s*\(", text):
            need |= names
    return need - MACHINERY - {module_name(path)}


def params():
    return [pytest.param(path, id=module_name(path)) for path in BINDINGS]


@pytest.mark.parametrize("path", PYTHON_FACING, ids=lambda p: str(p.relative_to(ROOT)))
def test_python_is_imported_only_through_the_table(path):
    text = code(path)
    if path == BIND / "imports.hpp":
        assert text.count("py::module_::import(") == 1, "imported() is the one place that imports"
        return
    bypasses = sum(text.count(call) for call in ("py::module_::import(", "py::module::import(", "PyImport_Import"))
    assert bypasses <= KNOWN_BYPASSES.get(path.relative_to(ROOT).as_posix(), 0), "import through imported()"


@pytest.mark.parametrize("path", params())
def test_table_lists_what_the_module_and_its_helpers_import(path):
    module = importlib.import_module(module_name(path))
    assert set(module.__imports__.values()) <= {"load", "call"}
    missing = needed(path) - set(module.__imports__)
    assert not missing, f"{module.__name__} imports {sorted(missing)} without listing them"


def test_helper_imports_are_seen():
    """The scan finds the helpers' imports, through the helpers they call."""
    imports = helper_imports()
    assert imports["raise_orvane"] == {"orvane._errors"}
    assert "orvane.core._matrix" in imports["numeric_asarray"]  # via dense_if_sparse
    assert imports["as_csr_matrix"] == {"orvane.core._matrix"}
    assert imports["solver_bases"] == {"orvane.core"}
    assert imports["taken_interrupt"] == {"orvane.common._interrupt"}


def test_load_time_imports_are_loaded():
    for path in BINDINGS:
        module = importlib.import_module(module_name(path))
        for name, when in module.__imports__.items():
            if when == "load":
                assert name in sys.modules, f"{module.__name__}: {name}"
