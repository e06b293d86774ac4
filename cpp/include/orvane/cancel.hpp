#pragma once
// Cooperative cancellation for long kernels. A kernel calls poll() between
// chunks of work (every few milliseconds at most) and returns early, leaving
// its outputs unused, when poll() answers true.
namespace orvane {

class Cancel {
public:
    virtual ~Cancel() = default;
    virtual bool poll() { return false; }
    // A point where the kernel may briefly give up shared resources (called
    // far more often than poll, so it must be cheap when it does nothing).
    virtual void pause() {}
};

}  // namespace orvane
