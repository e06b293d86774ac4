#pragma once
// Sparse Ising matrices: any scipy.sparse input is converted once, by the
// support layer (orvane.core._matrix.as_csr: the same checks and messages as
// dense input), to CSR with int64 indices and float64 values; this header
// takes its buffers as an orvane::CsrView for the kernels.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "imports.hpp"
#include "orvane/csr.hpp"

namespace orvane::bind {

namespace py = pybind11;

// True for scipy.sparse matrices and arrays (scipy is not imported to ask).
inline bool is_sparse(py::handle obj) { return imported("orvane.core._matrix").attr("is_sparse")(obj).cast<bool>(); }

struct CsrMatrix {
    py::object csr;  // keeps the buffers alive
    py::array_t<std::int64_t, py::array::c_style> indptr, indices;
    py::array_t<double, py::array::c_style> data;
    bool integer_dtype = false;
    orvane::CsrView view() const { return {n(), indptr.data(), indices.data(), data.data()}; }
    std::int64_t n() const { return indptr.shape(0) - 1; }
    std::int64_t nnz() const { return data.shape(0); }
};

inline CsrMatrix as_csr_matrix(py::handle obj, const std::string& what = "ising_matrix") {
    CsrMatrix m;
    m.csr = imported("orvane.core._matrix").attr("as_csr")(obj, what);
    m.indptr = m.csr.attr("indptr").cast<py::array_t<std::int64_t, py::array::c_style>>();
    m.indices = m.csr.attr("indices").cast<py::array_t<std::int64_t, py::array::c_style>>();
    m.data = m.csr.attr("data").cast<py::array_t<double, py::array::c_style>>();
    m.integer_dtype = m.csr.attr("is_integer").cast<bool>();
    return m;
}

}  // namespace orvane::bind
