#pragma once
// The import table of a compiled module: every Python module that its code,
// and the binding helpers compiled into it, import at run time is listed once,
// in the table given to init_module; everything imports through imported(),
// which refuses a name the table does not list.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::bind {

namespace py = pybind11;

// One Python module a compiled module uses at run time. The table of them is
// given to init_module, so a reader sees every dependency in one place:
// `"name"` is imported while the module loads, `{"name", on_call}` only by
// the first call that needs it (heavy libraries, or modules that import this
// one). The table is kept as the module's `__imports__` ({name: "load" or
// "call"}).
enum class When { on_load, on_call };
constexpr When on_call = When::on_call;

struct Import {
    const char* name;
    When when = When::on_load;
    Import(const char* n) : name(n) {}  // NOLINT: a bare name is imported at load
    Import(const char* n, When w) : name(n), when(w) {}
};

namespace detail {
// This module's own name and table (every extension module is its own shared
// object with hidden symbols, so each has its own copy).
inline std::string module_name;
inline std::vector<std::string> declared_imports;

// The standard modules the class builder itself runs on (pyclass.hpp): every
// compiled module uses them, so no table lists them.
inline constexpr const char* kMachinery[] = {"abc", "builtins", "linecache", "logging", "types"};
}  // namespace detail

// The module `name`, which must be in this module's import table (or be the
// module itself, or one of detail::kMachinery): bodies and helpers import
// through this, never past the table.
inline py::module_ imported(const char* name) {
    const std::string wanted(name);
    const bool listed = wanted == detail::module_name ||
                        std::find(std::begin(detail::kMachinery), std::end(detail::kMachinery), wanted) !=
                            std::end(detail::kMachinery) ||
                        std::find(detail::declared_imports.begin(), detail::declared_imports.end(), wanted) !=
                            detail::declared_imports.end();
    if (!listed)
        throw std::logic_error(detail::module_name + " imports " + wanted + ", which its import table does not list");
    return py::module_::import(name);
}

// The start of every module: its docstring, its import table (see Import;
// the on-load entries are imported here) and, given the module's dotted
// name, its `logger`.
inline void init_module(py::module_ m, const char* doc, std::initializer_list<Import> imports,
                        const char* logger_name = nullptr) {
    m.doc() = doc;
    detail::module_name = py::str(m.attr("__name__")).cast<std::string>();
    py::dict table;
    for (const Import& i : imports) {
        detail::declared_imports.emplace_back(i.name);
        table[i.name] = i.when == When::on_load ? "load" : "call";
    }
    m.attr("__imports__") = table;
    if (logger_name) m.attr("logger") = imported("logging").attr("getLogger")(logger_name);
    for (const Import& i : imports)
        if (i.when == When::on_load) imported(i.name);
}

}  // namespace orvane::bind
