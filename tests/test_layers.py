"""The layers of docs/architecture.md, held against the code: every import of src/orvane (Python imports anywhere in
a file, compiled modules' import tables) and every include of cpp/ and the bindings goes to the same layer or a
lower one, and nothing imports itself back in a circle."""
import ast
import pathlib
import pickle
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
CPP = ROOT / "cpp"

# Bottom to top. A Python module belongs to the first entry that is its name or a package above it.
LAYERS = [
    ("base", ["orvane", "orvane._errors", "orvane._lazy", "orvane._progress", "orvane.settings", "orvane.account"]),
    ("common", ["orvane.common"]),
    ("core", ["orvane.core"]),
    ("solvers", ["orvane.sampler", "orvane.classical", "orvane.preprocess", "orvane.hobo", "orvane.hybrid",
                 "orvane.cim", "orvane.usage"]),
    ("orchestration", ["orvane.distributed"]),
    # The local gateway is a program (the `orvane gateway` command, the tests' fixture), not part of the client.
    ("front ends", ["orvane.dimod", "orvane.plot", "orvane._problem_files", "orvane.cli", "orvane.__main__",
                    "orvane.cim.emulator"]),
]
CPP_LAYERS = ["kernels", "binding helpers", "bindings"]

# Known exceptions, each to be mended by the change noted (module -> module).
KNOWN_CIRCLES = set()
KNOWN_INCLUDE_CIRCLES = set()


def module_of(path):
    parts = list(path.relative_to(SRC).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def placed(module):
    """(layer index, the entry of LAYERS that places the module): the longest entry that names it or a package
    above it."""
    best = None
    for index, (_, members) in enumerate(LAYERS):
        for member in members:
            if (module == member or module.startswith(member + ".")) and (best is None or len(member) > len(best[1])):
                best = (index, member)
    assert best is not None, f"{module} is on no layer: add it to LAYERS and to docs/architecture.md"
    return best


def layer(module):
    return placed(module)[0]


def package(module):
    """The unit the package graph is drawn on: the entry of LAYERS that places the module."""
    return placed(module)[1]


def python_imports(path):
    """orvane modules imported anywhere in the file (inside functions too)."""
    module = module_of(path)
    base = module if path.name == "__init__.py" else module.rsplit(".", 1)[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            name = node.module or ""
            if node.level:
                name = ".".join(base.split(".")[: len(base.split(".")) - node.level + 1] + ([name] if name else []))
            folder = SRC / name.replace(".", "/")
            submodules = {alias.name for alias in node.names
                          if (folder / alias.name).is_dir() or (folder / alias.name).with_suffix(".py").exists()
                          or (folder / alias.name).with_suffix(".cpp").exists()}
            found |= {f"{name}.{sub}" for sub in submodules}
            if len(submodules) < len(node.names):  # names defined by the module itself
                found.add(name)
    return {name for name in found if name == "orvane" or name.startswith("orvane.")}


def table_imports(path):
    """The import table of a compiled module: the orvane names given to init_module."""
    text = re.sub(r"//[^\n]*", "", path.read_text())
    start = text.index("init_module(")
    return set(re.findall(r'"(orvane(?:\.\w+)*)"', text[start:text.index(";", start)]))


def python_graph():
    graph = {}
    for path in SRC.glob("orvane/**/*.py"):
        graph.setdefault(module_of(path), set()).update(python_imports(path))
    for path in SRC.glob("orvane/*/_*.cpp"):
        graph.setdefault(module_of(path), set()).update(table_imports(path))
    return {module: {target for target in targets if target != module} for module, targets in graph.items()}


def circles(graph):
    """The strongly connected components of more than one node (Tarjan)."""
    index, low, stack, on_stack, found, counter = {}, {}, [], set(), [], [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.add(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(frozenset(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def test_no_import_runs_up_a_layer():
    upward = sorted(f"{module} ({LAYERS[layer(module)][0]}) imports {target} ({LAYERS[layer(target)][0]})"
                    for module, targets in python_graph().items() for target in targets
                    if layer(target) > layer(module))
    assert not upward, "\n".join(upward)


def test_no_circle_between_packages():
    graph = {}
    for module, targets in python_graph().items():
        graph.setdefault(package(module), set()).update(package(t) for t in targets if package(t) != package(module))
    assert not circles(graph)


def test_no_circle_between_modules():
    found = set(circles(python_graph()))
    assert found <= KNOWN_CIRCLES, sorted(sorted(c) for c in found - KNOWN_CIRCLES)


# Files that still reach a package of the solvers' layer or above from inside a function, with how many times;
# each import is to move to the file's top (a package face is lazy, so `from orvane import classical` costs
# nothing until used).
KNOWN_HIDDEN_IMPORTS = {}


def test_other_packages_are_imported_where_a_reader_sees_them():
    """Code of another package of the solvers' layer or above is imported at a file's top, not in a function."""
    solvers = next(index for index, (name, _) in enumerate(LAYERS) if name == "solvers")
    hidden = {}
    for path in SRC.glob("orvane/**/*.py"):
        module = module_of(path)
        tree = ast.parse(path.read_text())
        functions = [f for f in ast.walk(tree) if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))]
        inside = {id(inner) for function in functions for node in function.body for inner in ast.walk(node)}
        for node in ast.walk(tree):
            if id(node) in inside and isinstance(node, ast.ImportFrom) and (node.module or "").startswith("orvane"):
                targets = {f"{node.module}.{alias.name}" if (SRC / node.module.replace(".", "/") / alias.name).is_dir()
                           else node.module for alias in node.names}
                if any(layer(t) >= solvers and package(t) != package(module) for t in targets):
                    hidden[module] = hidden.get(module, 0) + 1
    worse = {module: count for module, count in hidden.items() if count > KNOWN_HIDDEN_IMPORTS.get(module, 0)}
    assert not worse, worse


def cpp_files():
    files = list(CPP.glob("include/orvane/*.hpp")) + list(CPP.glob("src/*.cpp")) + list(CPP.glob("bind/*.hpp"))
    return files + list(SRC.glob("orvane/*/*.cpp")) + list(SRC.glob("orvane/*/*.hpp"))


def cpp_layer(path):
    if path.is_relative_to(CPP / "include") or path.is_relative_to(CPP / "src"):
        return 0
    return 1 if path.is_relative_to(CPP / "bind") else 2


def cpp_unit(path):
    """A kernel's header and source are one unit (cpp/include/orvane/x.hpp with cpp/src/x.cpp)."""
    if cpp_layer(path) == 0:
        return "kernel " + path.stem
    return str(path.relative_to(ROOT))


def includes(path):
    """The files of this tree that `path` includes, found as the build finds them."""
    found = []
    for name in re.findall(r'^#include "([^"]+)"', path.read_text(), re.M):
        for folder in (path.parent, CPP / "include", CPP / "bind"):
            if (folder / name).exists():
                found.append((folder / name).resolve())
                break
        else:
            pytest.fail(f"{path.relative_to(ROOT)} includes {name}, which is not in the tree")
    return found


def test_includes_go_down_and_kernels_know_no_python():
    for path in cpp_files():
        text = path.read_text()
        if cpp_layer(path) == 0:
            assert not re.search(r"#include [<\"](pybind11|Python\.h|numpy)", text), path
        for target in includes(path):
            assert cpp_layer(target) <= cpp_layer(path), f"{path.relative_to(ROOT)} includes {target}"
            if cpp_layer(target) == 2:  # a header beside a binding serves that package only
                assert target.parent == path.parent, f"{path.relative_to(ROOT)} includes {target}"


def test_no_circle_of_includes():
    graph = {}
    for path in cpp_files():
        unit = cpp_unit(path)
        graph.setdefault(unit, set()).update(cpp_unit(t) for t in includes(path) if cpp_unit(t) != unit)
    found = set(circles(graph))
    assert found <= KNOWN_INCLUDE_CIRCLES, sorted(sorted(c) for c in found - KNOWN_INCLUDE_CIRCLES)


@pytest.mark.parametrize("path", sorted(SRC.glob("orvane/*/_*.cpp")), ids=lambda p: p.stem)
def test_binding_names_its_kernel_first(path):
    """The opening comment names every kernel the binding includes, or says it has none."""
    text = path.read_text()
    opening = text[: text.index("#include")]
    seen, todo = set(), [path]
    while todo:  # through the helpers it includes
        for target in includes(todo.pop()):
            if target not in seen:
                seen.add(target)
                todo.append(target)
    shared = ("cancel", "check", "csr", "energy", "tiles", "random")
    kernels = {f"orvane/{t.name}" for t in seen if cpp_layer(t) == 0 and t.stem not in shared}
    if kernels:
        assert all(kernel in opening for kernel in kernels), (sorted(kernels), opening)
    else:
        assert "No kernel of its own" in opening, opening


def test_the_error_keeps_its_paths():
    """OrvaneError lives beneath every layer and is the same class under each path user code and pickles name."""
    import orvane._errors
    import orvane.core
    import orvane.core._errors

    assert orvane.core.OrvaneError is orvane.core._errors.OrvaneError is orvane._errors.OrvaneError
    stored = b"\x80\x04\x95#\x00\x00\x00\x00\x00\x00\x00\x8c\x13orvane.core._errors\x94\x8c\x0bOrvaneError\x94\x93\x94."
    assert pickle.loads(stored) is orvane.core.OrvaneError
    error = pickle.loads(pickle.dumps(orvane.core.OrvaneError("checkpoint file x cannot be read")))
    assert type(error) is orvane.core.OrvaneError and error.args == ("checkpoint file x cannot be read",)
