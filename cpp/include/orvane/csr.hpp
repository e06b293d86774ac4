#pragma once
// A square matrix in compressed sparse row form, as the kernels read it:
// row i holds entries indices[indptr[i] .. indptr[i+1]) with their values.
// 64-bit offsets and column indices, so matrices with more than 2^31 stored
// entries work. Column indices within a row are sorted and distinct.
#include <cstdint>

namespace orvane {

struct CsrView {
    std::int64_t n = 0;
    const std::int64_t* indptr = nullptr;   // n + 1 entries
    const std::int64_t* indices = nullptr;  // indptr[n] entries
    const double* data = nullptr;           // indptr[n] entries

    std::int64_t nnz() const { return indptr[n]; }
};

}  // namespace orvane
