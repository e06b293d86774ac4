#pragma once
// Tie-breaks of the tabu binding drawn from numpy's process-wide random
// generator without the GIL, and the Ctrl-C polling that shares the
// generator's lock with other threads while a search runs.
#include <chrono>
#include <cstdint>
#include <thread>

#include "pyclass.hpp"
#include "signals.hpp"
#include "orvane/tabu.hpp"

namespace orvane::bind {

// numpy's bit generator interface (numpy/random/bitgen.h).
//
// FRAGILE: this mirrors the layout of a C struct that numpy publishes but may
// change between major versions; a mismatch would draw from the wrong
// function pointers. The tie-break tests compare every draw with
// numpy.random.choice, so a layout change fails them rather than passing
// silently.
struct BitGen {
    void* state;
    std::uint64_t (*next_uint64)(void*);
    std::uint32_t (*next_uint32)(void*);
    double (*next_double)(void*);
    std::uint64_t (*next_raw)(void*);
};

// Draws from numpy's process-wide generator exactly as its legacy
// randint(0, count) does (masked rejection sampling), so the stream is the
// same as numpy.random.choice over the candidates. Holds the generator's lock
// for its lifetime, so that draws can be made without the GIL. Create and
// destroy with the GIL held.
class GlobalDraws : public orvane::tabu::TieBreak {
public:
    GlobalDraws() {
        py::module_ random = imported("numpy.random");
        generator_ = py::hasattr(random, "get_bit_generator")
                         ? random.attr("get_bit_generator")()
                         : random.attr("mtrand").attr("_rand").attr("_bit_generator");
        capsule_ = generator_.attr("capsule");
        gen_ = static_cast<BitGen*>(PyCapsule_GetPointer(capsule_.ptr(), "BitGenerator"));
        if (!gen_) throw py::error_already_set();
        lock_ = generator_.attr("lock");
        lock_.attr("acquire")();
    }
    ~GlobalDraws() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing numpy's random generator lock");
        }
    }
    GlobalDraws(const GlobalDraws&) = delete;
    GlobalDraws& operator=(const GlobalDraws&) = delete;

    std::uint64_t below(std::uint64_t count) override {
        const std::uint64_t rng = count - 1;
        if (rng == 0) return 0;
        std::uint64_t mask = rng;
        for (int shift = 1; shift < 64; shift <<= 1) mask |= mask >> shift;
        if (rng <= 0xFFFFFFFFull) {
            if (rng == 0xFFFFFFFFull) return gen_->next_uint32(gen_->state);
            std::uint32_t v;
            while ((v = gen_->next_uint32(gen_->state) & static_cast<std::uint32_t>(mask)) > rng) {
            }
            return v;
        }
        if (rng == ~std::uint64_t(0)) return gen_->next_uint64(gen_->state);
        std::uint64_t v;
        while ((v = gen_->next_uint64(gen_->state) & mask) > rng) {
        }
        return v;
    }

    // Around running Python code (signal handlers) while holding the GIL.
    void unlock() { lock_.attr("release")(); }
    void relock() { lock_.attr("acquire")(); }

private:
    py::object generator_, capsule_, lock_;
    BitGen* gen_ = nullptr;
};

// Ctrl-C polling for the engine. Signal handlers run with the generator's
// lock released, so a handler may use numpy.random.
// Between moves, every few milliseconds, the lock is also handed over
// for a moment, so other threads' numpy.random calls are not held up for a
// whole search.
class SearchCancel : public SignalCancel {
public:
    SearchCancel(GlobalDraws& draws, bool keep_best) : SignalCancel(keep_best), draws_(draws) {}

    void pause() override {
        if ((++pauses_ & 63) != 0) return;  // the clock only every 64 moves
        const auto now = std::chrono::steady_clock::now();
        if (now - last_share_ >= std::chrono::milliseconds(2)) {
            last_share_ = now;
            py::gil_scoped_acquire gil;
            draws_.unlock();
            {
                py::gil_scoped_release nogil;
                std::this_thread::yield();
            }
            draws_.relock();
        }
    }

protected:
    void before_signals() override { draws_.unlock(); }
    void after_signals() override { draws_.relock(); }

private:
    GlobalDraws& draws_;
    std::chrono::steady_clock::time_point last_share_ = std::chrono::steady_clock::now();
    std::uint64_t pauses_ = 0;
};

}  // namespace orvane::bind
