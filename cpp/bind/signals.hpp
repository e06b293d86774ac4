#pragma once
// Ctrl-C for kernels that run without the GIL.
#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>

#include "orvane/cancel.hpp"

namespace orvane::bind {

namespace py = pybind11;

// Polls the deadline (if one is set) and, about every 100 ms, pending signals (Ctrl-C) from a kernel that runs
// without the GIL on the calling thread. A raised KeyboardInterrupt is kept
// aside; after the kernel returns (GIL held again) check() re-raises it.
// Subclasses that hold a Python-level lock during the kernel release it around
// the signal handlers with before_signals/after_signals.
class SignalCancel : public orvane::Cancel {
public:
    virtual ~SignalCancel() = default;
    bool poll() override {
        if (error_ || deadline_passed()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return false;
        last_ = now;
        py::gil_scoped_acquire gil;
        before_signals();
        if (PyErr_CheckSignals() != 0) error_.emplace();
        after_signals();
        return error_.has_value();
    }
    void check() {
        if (error_) {
            py::error_already_set e = std::move(*error_);
            error_.reset();
            throw e;
        }
    }

protected:
    virtual void before_signals() {}
    virtual void after_signals() {}

private:
    std::optional<py::error_already_set> error_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace orvane::bind
