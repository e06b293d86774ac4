// CSV text of matrix rows, formatted like Python's repr of each value.
#include "orvane/csv.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace orvane::csv {

namespace {

// Python's repr of a float: the shortest digits that read back to the same
// value, fixed notation for decimal exponents -4..15 (always with a point),
// scientific otherwise ("1e-05", "1.5e+16"). Writes at p, returns the end.
template <class T>
char* write_float(char* p, T v) {
    if (std::isnan(v)) return p;  // NaN is an empty field
    if (std::isinf(v)) {
        const char* s = v < 0 ? "-inf" : "inf";
        const std::size_t len = std::strlen(s);
        std::memcpy(p, s, len);
        return p + len;
    }
    // Whole numbers below 2^(mantissa bits) print as their integer digits.
    constexpr T kExact = std::is_same_v<T, float> ? T(16777216.0f) : T(9007199254740992.0);
    if (std::fabs(v) < kExact && v == std::trunc(v)) {
        if (v == 0 && std::signbit(v)) *p++ = '-';
        p = std::to_chars(p, p + 24, static_cast<long long>(v)).ptr;
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    char buf[48];
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    char* e = end - 1;  // the exponent: 'e', a sign, two or three digits
    while (*e != 'e') --e;
    int exp = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
    if (exp < -4 || exp >= 16) {  // the same layout as to_chars: d[.ddd]e+XX
        std::memcpy(p, buf, static_cast<std::size_t>(end - buf));
        return p + (end - buf);
    }
    const char* m = buf;
    if (*m == '-') *p++ = *m++;
    // Significant digits: m[0], then m[2..e) when there is a fraction.
    const char* frac = m[1] == '.' ? m + 2 : e;
    const int nfrac = static_cast<int>(e - frac);
    if (exp < 0) {
        *p++ = '0';
        *p++ = '.';
        for (int k = 0; k < -exp - 1; ++k) *p++ = '0';
        *p++ = m[0];
        std::memcpy(p, frac, static_cast<std::size_t>(nfrac));
        return p + nfrac;
    }
    *p++ = m[0];
    if (nfrac <= exp) {  // whole number: the digits, zeros up to the point, ".0"
        std::memcpy(p, frac, static_cast<std::size_t>(nfrac));
        p += nfrac;
        for (int k = nfrac; k < exp; ++k) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    std::memcpy(p, frac, static_cast<std::size_t>(exp));
    p += exp;
    *p++ = '.';
    std::memcpy(p, frac + exp, static_cast<std::size_t>(nfrac - exp));
    return p + (nfrac - exp);
}

template <class T>
char* write_value(char* p, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        const char* s = v ? "True" : "False";
        const std::size_t len = v ? 4 : 5;
        std::memcpy(p, s, len);
        return p + len;
    } else if constexpr (std::is_floating_point_v<T>) {
        return write_float(p, v);
    } else {
        return std::to_chars(p, p + kMaxField, v).ptr;
    }
}

}  // namespace

template <class T>
std::size_t format_row(const T* row, std::int64_t cols, char* out) {
    char* p = out;
    for (std::int64_t j = 0; j < cols; ++j) {
        if (j) *p++ = ',';
        p = write_value(p, row[j]);
    }
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

template std::size_t format_row<bool>(const bool*, std::int64_t, char*);
template std::size_t format_row<std::int64_t>(const std::int64_t*, std::int64_t, char*);
template std::size_t format_row<std::uint64_t>(const std::uint64_t*, std::int64_t, char*);
template std::size_t format_row<float>(const float*, std::int64_t, char*);
template std::size_t format_row<double>(const double*, std::int64_t, char*);

}  // namespace orvane::csv
