#pragma once
// Logging from compiled modules through the module's own `logger` attribute.
#include <pybind11/pybind11.h>

namespace orvane::bind {

namespace py = pybind11;

// The module's `logger` attribute, looked up at call time.
template <class... A>
void log(const char* module, const char* level, const char* fmt, A&&... args) {
    py::object logger = py::module_::import(module).attr("logger");
    logger.attr(level)(fmt, std::forward<A>(args)...);
}

}  // namespace orvane::bind
