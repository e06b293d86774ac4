#pragma once
// Logging from compiled modules through the module's own `logger` attribute.
#include <pybind11/pybind11.h>

#include "imports.hpp"

namespace orvane::bind {

namespace py = pybind11;

// The module's `logger` attribute, looked up at call time.
template <class... A>
void log(const char* module, const char* level, const char* fmt, A&&... args) {
    py::object logger = imported(module).attr("logger");
    logger.attr(level)(fmt, std::forward<A>(args)...);
}

}  // namespace orvane::bind
