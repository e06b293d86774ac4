#pragma once
// Matrices as CSV text: one line per row, values joined by ',', each line
// ending in '\n'; integers in decimal, booleans as True/False, floats as the
// shortest text that reads back to the same value, in the layout of Python's
// repr (fixed notation for decimal exponents -4..15, always with a point;
// scientific otherwise: "1e-05", "1.5e+16"), NaN as an empty field.
#include <cstddef>
#include <cstdint>

namespace orvane::csv {

// Longest text of one value: "-" + 17 digits + "e-308"-style exponent, or an int64.
inline constexpr std::size_t kMaxField = 32;

// Room one line of `cols` values may need.
inline std::size_t line_capacity(std::int64_t cols) { return static_cast<std::size_t>(cols) * (kMaxField + 1) + 1; }

// One row of `cols` values as a CSV line written at `out` (line_capacity(cols)
// chars); returns its length. T: bool, std::int64_t, std::uint64_t, float, double.
template <class T>
std::size_t format_row(const T* row, std::int64_t cols, char* out);

}  // namespace orvane::csv
