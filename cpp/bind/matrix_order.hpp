#pragma once
// The C++ side of orvane.preprocess._rangestep._MatrixOrder, shared by the
// modules that work on one (_rangestep, _mutateprec): the working matrix and
// the statistics of its values, kept current under single-entry changes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "convert.hpp"
#include "orvane/range.hpp"

namespace orvane::bind {

namespace py = pybind11;

struct MatrixOrderState {
    py::array_t<double, py::array::c_style> matrix;  // its buffer holds the entries
    std::unique_ptr<orvane::ValueOrder> order;
    std::int64_t n = 0;
    int precision = 8;
    std::uint64_t version = 0;  // counts updates; cached arrays belong to one version
    py::object arrays;
    std::uint64_t arrays_version = UINT64_MAX;

    std::int64_t pos(std::int64_t i, std::int64_t j) const { return i * n + j; }
    double at(std::int64_t i, std::int64_t j) const { return order->at(pos(i, j)); }
};

// The state of a _MatrixOrder; TypeError for any other object.
inline MatrixOrderState& order_state(py::handle matrix_order) {
    const std::string refusal = "matrix_order must be a _MatrixOrder, got " + repr_text(matrix_order);
    py::object state;
    try {
        state = matrix_order.attr("_state");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        raise_chained(e, PyExc_TypeError, refusal);
    }
    try {
        return state.cast<MatrixOrderState&>();
    } catch (const py::cast_error&) {
        throw py::type_error(refusal);
    }
}

}  // namespace orvane::bind
