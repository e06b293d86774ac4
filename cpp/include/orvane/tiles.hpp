#pragma once
// Walking an n x n row-major matrix in square tiles, so that the strided
// (transposed) side of each access stays in cache: the one way every kernel
// transposes, symmetrises or compares a matrix with its transpose.
#include <algorithm>
#include <cstdint>

namespace orvane {

inline constexpr std::int64_t kTile = 64;

// f(i, j) for every i, j < n (only j >= i with `upper`), tile by tile. f
// returns false to stop the walk; for_tiles then returns false.
template <class F>
bool for_tiles(std::int64_t n, bool upper, F&& f) {
    for (std::int64_t i0 = 0; i0 < n; i0 += kTile)
        for (std::int64_t j0 = upper ? i0 : 0; j0 < n; j0 += kTile) {
            const std::int64_t i1 = std::min(n, i0 + kTile), j1 = std::min(n, j0 + kTile);
            for (std::int64_t i = i0; i < i1; ++i)
                for (std::int64_t j = upper ? std::max(j0, i) : j0; j < j1; ++j)
                    if (!f(i, j)) return false;
        }
    return true;
}

// t = a^T.
template <class T, class U>
void transpose(const T* a, std::int64_t n, U* t) {
    for_tiles(n, false, [&](std::int64_t i, std::int64_t j) {
        t[j * n + i] = static_cast<U>(a[i * n + j]);
        return true;
    });
}

// Whether a == a^T.
template <class T>
bool is_symmetric(const T* a, std::int64_t n) {
    return for_tiles(n, true, [&](std::int64_t i, std::int64_t j) { return a[i * n + j] == a[j * n + i]; });
}

}  // namespace orvane
