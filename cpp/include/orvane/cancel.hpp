#pragma once
// Cooperative cancellation and deadlines for long kernels. A kernel calls
// poll() between chunks of work (every few milliseconds at most) and returns
// early when poll() answers true. After Ctrl-C its outputs are unused; after
// the deadline (timed_out()) the kernel leaves its best state so far in its
// outputs, since a time budget that ran out is an answer, not an error.
#include <chrono>

namespace orvane {

class Cancel {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Cancel() = default;
    virtual bool poll() { return deadline_passed(); }
    // A point where the kernel may briefly give up shared resources (called
    // far more often than poll, so it must be cheap when it does nothing).
    virtual void pause() {}

    void set_deadline(Clock::time_point t) {
        deadline_ = t;
        has_deadline_ = true;
    }
    // Seconds from now; a non-positive or non-finite budget sets no deadline
    // when `seconds` is infinite and an expired one when it is <= 0.
    void set_budget(double seconds) {
        if (!(seconds < 1e9)) return;
        set_deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
    }
    bool has_deadline() const { return has_deadline_; }
    Clock::time_point deadline() const { return deadline_; }
    // True once a poll found the deadline passed.
    bool timed_out() const { return timed_out_; }

protected:
    bool deadline_passed() {
        if (!timed_out_ && has_deadline_ && Clock::now() >= deadline_) timed_out_ = true;
        return timed_out_;
    }

private:
    Clock::time_point deadline_{};
    bool has_deadline_ = false;
    bool timed_out_ = false;
};

}  // namespace orvane
