#pragma once
// Binding helpers shared by every compiled module: "Python classes with C++
// methods". Classes are ordinary Python classes built at import time (so they
// can have Python bases, pickle by reference, be subclassed and be abstract);
// their methods are small Python forwarders with real signatures that call a
// C++ body. The other helpers: imports.hpp (the import table, through which
// every helper imports), convert.hpp (typed readers of arguments and errors),
// log.hpp (the module logger), signals.hpp (Ctrl-C in long kernels).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "imports.hpp"

namespace orvane::bind {

namespace py = pybind11;

// ---------------------------------------------------------------- classes

// Create class `name` in module `m` the way a class statement would
// (bases resolved, namespace prepared by the metaclass) and bind it as a
// module attribute.
inline py::object make_class(py::module_ m, const char* name, py::tuple bases, const char* doc) {
    py::module_ types = imported("types");
    py::object resolved = types.attr("resolve_bases")(bases);
    py::tuple prep = types.attr("prepare_class")(name, resolved);
    py::object meta = prep[0];
    py::object ns = prep[1];
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    if (!resolved.is(bases)) ns["__orig_bases__"] = bases;
    py::object cls = meta(name, resolved, ns);
    m.attr(name) = cls;
    return cls;
}

namespace detail {

// Split a parameter list at top-level commas.
inline std::vector<std::string> split_params(const std::string& params) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char c : params) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (cur.find_first_not_of(" \t\n") != std::string::npos) out.push_back(cur);
    return out;
}

// The argument list that passes every parameter on, one value per parameter
// (*args as one tuple, **kwargs as one dict, a bare * skipped): a C++ body
// takes py::tuple / py::dict for them, not py::args / py::kwargs.
inline std::string call_args(const std::string& params) {
    std::string args;
    for (std::string p : split_params(params)) {
        auto eq = p.find('=');
        if (eq != std::string::npos) p = p.substr(0, eq);
        auto colon = p.find(':');
        if (colon != std::string::npos) p = p.substr(0, colon);
        auto b = p.find_first_not_of(" \t\n*");
        auto e = p.find_last_not_of(" \t\n");
        if (b == std::string::npos) continue;  // bare '*'
        if (!args.empty()) args += ", ";
        args += p.substr(b, e - b + 1);
    }
    return args;
}

// Number of names call_args passes on.
inline std::size_t passed_count(const std::string& params) {
    const std::string args = call_args(params);
    return args.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(args.begin(), args.end(), ','));
}

// Parameter count of a C++ body: function, function pointer or lambda.
template <class F>
struct arity : arity<decltype(&std::remove_reference_t<F>::operator())> {};
template <class R, class... A>
struct arity<R (*)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class... A>
struct arity<R (&)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class... A>
struct arity<R(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class C, class... A>
struct arity<R (C::*)(A...) const> : std::integral_constant<std::size_t, sizeof...(A)> {};
template <class R, class C, class... A>
struct arity<R (C::*)(A...)> : std::integral_constant<std::size_t, sizeof...(A)> {};

// A parameter string and its C++ body must agree, or the module fails to
// import (not at the first call).
template <class F>
void check_arity(const std::string& qualname, const std::string& params) {
    constexpr std::size_t takes = arity<std::decay_t<F>>::value;
    const std::size_t given = passed_count(params);
    if (given != takes)
        throw std::logic_error(qualname + "(" + params + ") passes " + std::to_string(given) +
                               " arguments but its C++ body takes " + std::to_string(takes));
}

}  // namespace detail

// A Python function `qualname`(params) whose body is `return impl(<params>)`.
// `params` is Python parameter syntax; defaults are evaluated in module `m`'s
// namespace, so they may name module constants. The function carries m's
// module name, so it pickles by reference and can be decorated.
inline py::object forwarder(py::module_ m, const std::string& qualname, const std::string& params, py::object impl,
                            const char* doc, bool abstract = false) {
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    std::string body = abstract ? "raise NotImplementedError" : "return __impl(" + detail::call_args(params) + ")";
    std::string src =
        "def __make(__impl):\n    def " + name + "(" + params + "):\n        " + body + "\n    return " + name + "\n";
    py::dict g;
    g.attr("update")(m.attr("__dict__"));
    // The source is registered with linecache, so tracebacks show the line.
    const std::string filename = "<" + std::string(py::str(m.attr("__name__"))) + ":" + qualname + ">";
    imported("linecache").attr("cache")[py::str(filename)] = py::make_tuple(
        src.size(), py::none(), imported("builtins").attr("str")(src).attr("splitlines")(true), filename);
    py::module_ builtins = imported("builtins");
    builtins.attr("exec")(builtins.attr("compile")(src, filename, "exec"), g);
    py::object f = g["__make"](impl);
    f.attr("__qualname__") = qualname;
    f.attr("__module__") = m.attr("__name__");
    f.attr("__doc__") = doc;
    return f;
}

namespace detail {

// The forwarder of cls.<name> with a C++ body (not yet attached).
template <class F>
py::object class_forwarder(py::object cls, const char* name, const std::string& params, F&& body, const char* doc) {
    py::module_ m = imported(py::str(cls.attr("__module__")).cast<std::string>().c_str());
    std::string qual = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    check_arity<F>(qual, params);
    return forwarder(m, qual, params, py::cpp_function(std::forward<F>(body)), doc);
}

}  // namespace detail

// Attach a method with a C++ body. `params` starts with self.
template <class F>
py::object def_method(py::object cls, const char* name, const std::string& params, F&& body, const char* doc) {
    py::object f = detail::class_forwarder(cls, name, params, std::forward<F>(body), doc);
    py::setattr(cls, name, f);
    return f;
}

// Attach a static method with a C++ body.
template <class F>
py::object def_static(py::object cls, const char* name, const std::string& params, F&& body, const char* doc) {
    py::object f = detail::class_forwarder(cls, name, params, std::forward<F>(body), doc);
    py::setattr(cls, name, imported("builtins").attr("staticmethod")(f));
    return f;
}

// Declare an abstract method; call finish_class(cls) after the last one.
inline void def_abstract(py::object cls, const char* name, const std::string& params, const char* doc) {
    py::module_ m = imported(py::str(cls.attr("__module__")).cast<std::string>().c_str());
    std::string qual = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    py::object f = forwarder(m, qual, params, py::none(), doc, true);
    py::setattr(cls, name, imported("abc").attr("abstractmethod")(f));
}

inline void finish_class(py::object cls) { imported("abc").attr("update_abstractmethods")(cls); }

// Attach a property with a C++ getter.
template <class F>
void def_property(py::object cls, const char* name, F&& getter, const char* doc) {
    py::object builtins = imported("builtins");
    py::object g = def_method(cls, name, "self", std::forward<F>(getter), doc);
    py::setattr(cls, name, builtins.attr("property")(g, py::none(), py::none(), doc));
}

// A module-level function with a C++ body.
template <class F>
py::object def_function(py::module_ m, const char* name, const std::string& params, F&& body, const char* doc) {
    detail::check_arity<F>(name, params);
    py::object f = forwarder(m, name, params, py::cpp_function(std::forward<F>(body)), doc);
    m.attr(name) = f;
    return f;
}

// super(cls, self).<name>, for calling a base implementation.
inline py::object super_attr(py::handle cls, py::handle self, const char* name) {
    return imported("builtins").attr("super")(cls, self).attr(name);
}

// (IsingSolver, QuboSolver) of orvane.core: the bases of every Ising solver.
inline py::tuple solver_bases() {
    py::module_ core = imported("orvane.core");
    return py::make_tuple(core.attr("IsingSolver"), core.attr("QuboSolver"));
}

}  // namespace orvane::bind
