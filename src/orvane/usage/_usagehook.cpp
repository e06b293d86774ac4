// orvane.usage._usagehook: the track_data decorator. Off by default: the
// decorator then returns the function itself.
// No kernel of its own.
#include "pyclass.hpp"

using namespace orvane::bind;

namespace {

// module-name.Class.method or module-name.function, from func's metadata.
py::str derive_name(py::handle func) {
    // Takes only the last dotted part of the module name: rfind returns npos when there is no dot,
    // and npos + 1 wraps to 0, so an undotted module name is kept whole.
    std::string module = py::str(func.attr("__module__"));
    module = module.substr(module.rfind('.') + 1);
    py::list parts = py::str(func.attr("__qualname__")).attr("split")(".");
    std::size_t count = parts.size();
    // Only the last two parts of __qualname__ are kept: module "pkg.algs" with qualname
    // "Solver.run" gives "algs.Solver.run", and qualname "solve" gives "algs.solve".
    if (count >= 2)
        return py::str(module + "." + std::string(py::str(parts[count - 2])) + "." +
                       std::string(py::str(parts[count - 1])));
    return py::str(module + "." + std::string(py::str(parts[0])));
}

// Post on a plain (non-daemon) thread, started and never joined.
void post_in_background(py::handle uid, py::handle name, const char* stage, py::handle error_info) {
    py::module_ post = imported("orvane.usage._usagepost");
    py::object status = post.attr("TaskStatus").attr(stage);
    // Each event gets its own thread, so the tracked call never waits on the HTTP post.
    py::object thread = imported("threading")
                            .attr("Thread")(py::arg("target") = post.attr("post_sdk_data"),
                                            py::arg("args") = py::make_tuple(uid, name, status, error_info));
    thread.attr("start")();
}

py::object call_tracked(py::object func, py::object alg_name, py::tuple args, py::dict kwargs) {
    // A falsy alg_name, such as None or an empty string, falls back to the derived name.
    py::object name = py::bool_(alg_name) ? alg_name : py::object(derive_name(func));
    // One uuid1 per call is shared by the start event and its end or exception event, so the two
    // can be paired.
    py::object uid = imported("uuid").attr("uuid1")();
    // The start event is posted before func runs, so it goes out even when func raises.
    post_in_background(uid, name, "START_CALL", py::str(""));
    py::object result;
    try {
        result = func(*args, **kwargs);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are reported, with str() of the exception as error_info;
        // BaseException-only errors such as KeyboardInterrupt or SystemExit propagate with no
        // closing event.
        if (e.matches(PyExc_Exception)) post_in_background(uid, name, "EXCEPTION_CALL", py::str(e.value()));
        // Rethrows the original Python exception, so the caller sees exactly what func raised.
        throw;
    }
    // Reached only on a normal return.
    post_in_background(uid, name, "END_CALL", py::str(""));
    return result;
}

}  // namespace

PYBIND11_MODULE(_usagehook, m) {
    init_module(m, "The track_data decorator for usage tracking.",
                {"orvane.usage._usagepost", {"functools", on_call}, {"threading", on_call}, {"uuid", on_call}});

    def_function(
        m, "track_data", "alg_name=None, enabled=False",
        [m](py::object alg_name, py::object enabled) -> py::object {
            return forwarder(
                m, "track_data.<locals>.decorator", "func",
                py::cpp_function([m, alg_name, enabled](py::object func) -> py::object {
                    // enabled is read once, when the decorator is applied, not on each call; when
                    // it is falsy the function comes back unchanged with no wrapper.
                    if (!py::bool_(enabled)) return func;
                    // The wrapper holds func and alg_name, and every call goes through
                    // call_tracked.
                    py::object wrapper = forwarder(m, "track_data.<locals>.wrapper", "*args, **kwargs",
                                                   py::cpp_function([func, alg_name](py::tuple args, py::dict kwargs) {
                                                       return call_tracked(func, alg_name, args, kwargs);
                                                   }),
                                                   nullptr);
                    // functools.wraps copies func's name, qualname, docstring and module onto the
                    // wrapper and sets __wrapped__ to func.
                    return imported("functools").attr("wraps")(func)(wrapper);
                }),
                "Wrap func to post start/end/exception usage events (or return func when tracking is off).");
        },
        "Decorator factory for usage tracking.\n\n"
        "With enabled falsy (the default) the decorator returns the function itself.\n"
        "Otherwise each call posts a start event, then an end or exception event, each\n"
        "from a background thread; the algorithm name is alg_name, or derived from the\n"
        "function as module.Class.method / module.function.");
}
