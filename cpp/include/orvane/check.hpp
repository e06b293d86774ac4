#pragma once
// Invariant guards that stay compiled in. A failed guard is a bug in the
// kernel, never the caller's fault: it throws std::logic_error instead of
// running into undefined behaviour (an empty minimum, an index past the end).
#include <stdexcept>

#define ORVANE_CHECK(cond, what)                                                               \
    do {                                                                                       \
        if (!(cond)) throw std::logic_error(std::string("internal error: ") + (what));         \
    } while (0)
