#pragma once
// HTTP for compiled modules: every exchange goes through one path,
// orvane.cim._http.request (HTTP status checked, the body read in full within
// the connect and read time-outs added up, an unreachable gateway named by
// its setting). Modules using it list "orvane.cim._http" in their import
// table, and "requests" when they call http_failed. Also the error mapping
// around it: pybind11's C++-side exceptions turned into the Python ones they
// stand for, so that one handler sees every failure of a block, and the test
// for a failed exchange.
#include <string>

#include "imports.hpp"

namespace orvane::bind {

// (connect, read) time-outs in seconds.
struct Timeout {
    int connect;
    int read;
};

// `method` ("get", "post", "put") on `url` with requests' keyword arguments
// (data, headers, json, ...) -> the response, status checked, body read.
// `gateway`: the gateway's base address when url is one of its endpoints
// (None otherwise).
inline py::object http_request(const char* method, py::object url, py::dict kwargs, Timeout t,
                               py::object gateway = py::none()) {
    return imported("orvane.cim._http")
        .attr("request")(method, url, py::make_tuple(t.connect, t.read), py::arg("gateway") = gateway, **kwargs);
}

// Whether `e` is a failed exchange (requests' RequestException or a subclass).
inline bool http_failed(py::error_already_set& e) {
    return e.matches(imported("requests").attr("exceptions").attr("RequestException"));
}

// Raise Python's `type`(msg).
[[noreturn]] inline void raise_py(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// body(), with C++-side pybind11 exceptions turned into the Python exceptions
// they stand for.
template <class F>
auto as_python_errors(F&& body) {
    try {
        return body();
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception& e) {
        e.set_error();
        throw py::error_already_set();
    }
}

}  // namespace orvane::bind
