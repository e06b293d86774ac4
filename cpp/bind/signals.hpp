#pragma once
// Ctrl-C for kernels that run without the GIL.
#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>

#include "imports.hpp"
#include "orvane/cancel.hpp"

namespace orvane::bind {

namespace py = pybind11;

// Polls the deadline (if one is set) and, about every 100 ms, pending signals (Ctrl-C) from a kernel that runs
// without the GIL on the calling thread. A raised exception is kept aside;
// after the kernel returns (GIL held again) check() re-raises it. With
// keep_best, Ctrl-C stops the kernel the way its deadline does: the caller
// reports the best states found so far and calls taken_interrupt(), which logs
// it (a second Ctrl-C then raises as usual). Subclasses that hold a
// Python-level lock during the kernel release it around the signal handlers
// with before_signals/after_signals.
class SignalCancel : public orvane::Cancel {
public:
    explicit SignalCancel(bool keep_best = false) : keep_best_(keep_best) {}
    virtual ~SignalCancel() = default;
    bool poll() override {
        if (error_ || interrupted_ || deadline_passed()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return false;
        last_ = now;
        py::gil_scoped_acquire gil;
        before_signals();
        if (PyErr_CheckSignals() != 0) {
            if (keep_best_ && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                PyErr_Clear();
                interrupted_ = true;
            } else {
                error_.emplace();
            }
        }
        after_signals();
        return error_.has_value() || interrupted_;
    }
    // Sets the deadline at `seconds` on Python's time.monotonic() clock (the
    // same clock as steady_clock's on the platforms built for).
    void set_monotonic_deadline(double seconds) {
        set_deadline(Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e15)))));
    }
    bool interrupted() const { return interrupted_; }
    // With the GIL held, after the kernel: tell the process that Ctrl-C was
    // taken as "return the best so far" (the module's import table must list
    // orvane.common._interrupt).
    void taken_interrupt(const char* what) const {
        if (interrupted_) imported("orvane.common._interrupt").attr("taken")(what);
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
    bool keep_best_ = false;
    bool interrupted_ = false;
    std::optional<py::error_already_set> error_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace orvane::bind
