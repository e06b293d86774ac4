#pragma once
// Reading arguments: one way for each kind of value (arrays, Ising matrices,
// integers, reals, truth values, spin vectors), one message style
// ("<name> must be ..."), numpy's or Python's own error chained as the cause;
// and raising the package's own errors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "imports.hpp"
#include "orvane/energy.hpp"

namespace orvane::bind {

namespace py = pybind11;

// ---------------------------------------------------------------- errors

// Raise `type`(msg) with the exception being handled as its cause.
[[noreturn]] inline void raise_chained(py::error_already_set& cause, PyObject* type, const std::string& msg) {
    py::raise_from(cause, type, msg.c_str());
    throw py::error_already_set();
}

// Raise OrvaneError(msg) (orvane._errors, re-exported by orvane.core).
[[noreturn]] inline void raise_orvane(const std::string& msg) {
    py::object cls = imported("orvane._errors").attr("OrvaneError");
    PyErr_SetObject(cls.ptr(), py::str(msg).ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- scalars

inline std::string repr_text(py::handle obj) { return std::string(py::repr(obj)); }

// bool(obj), with the error of a failing truth test (e.g. an array) passed on.
inline bool truthy(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// An integer (anything with __index__: int, numpy integers, bool) within
// [lo, hi]. Floats and strings are refused, not truncated or parsed.
inline std::int64_t read_int(py::handle obj, const std::string& name, std::int64_t lo = INT64_MIN,
                             std::int64_t hi = INT64_MAX) {
    py::object index;
    try {
        index = imported("operator").attr("index")(obj);
    } catch (py::error_already_set& e) {
        raise_chained(e, PyExc_TypeError, name + " must be an integer, got " + repr_text(obj));
    }
    if (index < py::int_(lo) || index > py::int_(hi))
        throw py::value_error(name + " must be between " + std::to_string(lo) + " and " + std::to_string(hi) +
                              ", got " + std::string(py::str(index)));
    return index.cast<std::int64_t>();
}

// A real number (int, float, numpy scalars; not strings or bytes), which may
// be NaN or infinite: callers that need a finite value say so themselves.
inline double read_float(py::handle obj, const std::string& name) {
    if (obj.is_none() || PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PyNumber_Check(obj.ptr()))
        throw py::type_error(name + " must be a real number, got " + repr_text(obj));
    try {
        return py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
    } catch (py::error_already_set& e) {
        raise_chained(e, PyExc_TypeError, name + " must be a real number, got " + repr_text(obj));
    }
}

// A position in [0, size): an integer (see read_int), IndexError outside.
inline std::int64_t read_index(py::handle obj, const std::string& name, std::int64_t size) {
    const std::int64_t v = read_int(obj, name);
    if (v < 0 || v >= size)
        throw py::index_error(name + " must lie in [0, " + std::to_string(size) + "), got " + std::to_string(v));
    return v;
}

// ---------------------------------------------------------------- arrays

inline py::module_ numpy() { return imported("numpy"); }

inline std::string shape_text(const py::array& a) { return py::str(py::object(a.attr("shape"))).cast<std::string>(); }

// True for scipy.sparse matrices and arrays, judged by the type's module so
// that scipy is never imported to ask.
inline bool sparse_input(py::handle obj) {
    py::object module = py::getattr(py::type::handle_of(obj), "__module__", py::none());
    if (!PyUnicode_Check(module.ptr())) return false;
    const std::string name = module.cast<std::string>();
    return name.rfind("scipy.sparse", 0) == 0 && py::hasattr(obj, "tocsr");
}

// Sparse input as a dense array for the code that needs the whole matrix
// (orvane.core._matrix.densify: refused, naming the memory it would take,
// when it would not fit comfortably); anything else unchanged.
inline py::object dense_if_sparse(py::handle obj, const std::string& what) {
    if (!sparse_input(obj)) return py::reinterpret_borrow<py::object>(obj);
    return imported("orvane.core._matrix").attr("densify")(obj, what);
}

// numpy.asarray(obj) (no copy when already an array), refusing non-numeric
// input (strings, objects, ragged lists) with a clear TypeError, numpy's own
// error chained as the cause. Sparse matrices are densified first (see
// dense_if_sparse); the heuristic solvers take their CSR path before this.
inline py::array numeric_asarray(py::handle obj, const std::string& what) {
    py::array raw;
    py::object given = dense_if_sparse(obj, what);
    try {
        raw = numpy().attr("asarray")(given);
    } catch (py::error_already_set& e) {
        raise_chained(e, PyExc_TypeError, what + " must be a numeric array");
    }
    char kind = raw.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(what + " must be a numeric array, got dtype " +
                             py::str(py::object(raw.dtype())).cast<std::string>());
    return raw;
}

// Convert to a C-contiguous array of T (see numeric_asarray for refusals).
template <class T>
py::array_t<T, py::array::c_style> as_array(py::handle obj, const std::string& what) {
    py::object np = numpy();
    py::array raw = numeric_asarray(obj, what);
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // numpy would wrap uint64 values above the int64 range to negatives.
        if (raw.dtype().kind() == 'u' && raw.dtype().itemsize() == 8 && raw.size() > 0 &&
            py::cast<std::uint64_t>(raw.attr("max")()) > std::uint64_t(INT64_MAX))
            throw py::value_error(what + " has entries above the int64 range (2^63 - 1)");
    }
    try {
        return np.attr("ascontiguousarray")(raw, py::dtype::of<T>());
    } catch (py::error_already_set& e) {
        raise_chained(e, PyExc_ValueError,
                      what + " cannot be converted to " + py::str(py::object(py::dtype::of<T>())).cast<std::string>());
    }
}

// A validated Ising matrix: square, non-empty, finite; float64 contents.
struct IsingMatrix {
    py::array_t<double, py::array::c_style> array;
    std::int64_t n = 0;
    bool integer_dtype = false;   // given as an integer (or bool) array
    bool integer_valued = false;  // every entry is a whole number
    const double* data() const { return array.data(); }
};

// The checks every Ising matrix gets before any conversion: given, numeric,
// square 2-D, non-empty. Returns numpy.asarray(obj) (no copy for an array).
inline py::array checked_square(py::handle obj, const std::string& what) {
    if (obj.is_none()) throw py::value_error(what + " must be given");
    py::array raw = numeric_asarray(obj, what);
    if (raw.ndim() != 2 || raw.shape(0) != raw.shape(1))
        throw py::value_error(what + " must be a square 2-D array, got shape " + shape_text(raw));
    if (raw.shape(0) == 0) throw py::value_error(what + " must not be empty");
    return raw;
}

inline void check_finite(const double* data, std::int64_t n, const std::string& what) {
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    if (!orvane::all_finite(data, count)) throw py::value_error(what + " must not contain NaN or infinity");
}

// For solvers that keep running energies in doubles: refuse matrices whose
// energies could overflow instead of computing with infinities.
// `count` values: the stored entries of a sparse matrix.
inline void check_energy_sum(const double* data, std::size_t count, const std::string& what) {
    if (!(orvane::abs_sum(data, count) <= 1e300))
        throw py::value_error(what +
                              " is too large: the sum of |J| exceeds 1e300, so energies could overflow; "
                              "scale the matrix down (the exhaustive solver takes any finite matrix)");
}
inline void check_energy_range(const double* data, std::int64_t n, const std::string& what) {
    check_energy_sum(data, static_cast<std::size_t>(n) * static_cast<std::size_t>(n), what);
}

inline IsingMatrix as_ising_matrix(py::handle obj, const std::string& what = "ising_matrix") {
    py::array raw = checked_square(obj, what);
    IsingMatrix m;
    m.array = as_array<double>(raw, what);
    const char kind = raw.dtype().kind();
    m.integer_dtype = kind == 'i' || kind == 'u' || kind == 'b';
    m.n = m.array.shape(0);
    check_finite(m.array.data(), m.n, what);
    const std::size_t count = static_cast<std::size_t>(m.n) * static_cast<std::size_t>(m.n);
    m.integer_valued = m.integer_dtype || orvane::all_integral(m.array.data(), count);
    return m;
}

// A new C-contiguous int64 array of the given shape.
inline py::array_t<std::int64_t> new_int_array(std::int64_t rows, std::int64_t cols) {
    return py::array_t<std::int64_t>({rows, cols});
}

// "size mismatch: <name> has <got> entries but the Ising matrix has <n> spins"
inline std::string size_mismatch(const std::string& name, std::int64_t got, std::int64_t n) {
    return "size mismatch: " + name + " has " + std::to_string(got) + " entries but the Ising matrix has " +
           std::to_string(n) + " spins";
}

// A spin vector: n entries, each -1 or +1.
inline std::vector<std::int8_t> read_spins(py::handle obj, std::int64_t n, const std::string& name) {
    auto a = as_array<double>(obj, name);
    if (a.ndim() != 1)
        throw py::value_error(name + " must be a 1-D spin vector of " + std::to_string(n) + " spins, got shape " +
                              shape_text(a));
    if (a.shape(0) != n) throw py::value_error(size_mismatch(name, a.shape(0), n));
    std::vector<std::int8_t> s(static_cast<std::size_t>(n));
    const double* p = a.data();
    for (std::int64_t i = 0; i < n; ++i) {
        if (p[i] != 1.0 && p[i] != -1.0) throw py::value_error(name + " must contain only -1 and +1");
        s[i] = p[i] > 0 ? 1 : -1;
    }
    return s;
}

}  // namespace orvane::bind
