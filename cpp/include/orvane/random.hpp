#pragma once
// The kernels' own random numbers: a fast seeded stream of 64-bit words and
// the draws made from it (bounded integers, uniform reals). Deterministic
// given the seed on every platform built for.
#include <cstdint>

namespace orvane {

// Uniform integer in [0, bound), bound >= 1, from the words of g (Lemire's
// method, unbiased).
template <class G>
std::uint64_t draw_below(G& g, std::uint64_t bound) {
    __uint128_t m = static_cast<__uint128_t>(g.next()) * bound;
    std::uint64_t low = static_cast<std::uint64_t>(m);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            m = static_cast<__uint128_t>(g.next()) * bound;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

// Uniform double in [0, 1) from one word: a multiple of 2^-53.
inline double draw_unit(std::uint64_t word) { return static_cast<double>(word >> 11) * 0x1.0p-53; }

// Eight xoshiro256++ generators (Blackman and Vigna) interleaved: word w comes
// from generator j = w mod 8, whose state is splitmix64 outputs 4j .. 4j+3 of
// the seed. Words are made in blocks with the eight update chains side by
// side. Deterministic given the seed.
class RandomStream {
public:
    explicit RandomStream(std::uint64_t seed);

    std::uint64_t next() {
        if (pos_ == kBlock) refill();
        return block_[pos_++];
    }
    std::uint64_t below(std::uint64_t bound) { return draw_below(*this, bound); }
    double uniform() { return draw_unit(next()); }

    static constexpr int kLanes = 8;
    static constexpr int kBlock = 256;

private:
    friend class RandomCursor;
    void refill();
    alignas(32) std::uint64_t state_[4][kLanes];  // state word, generator
    alignas(32) std::uint64_t block_[kBlock];
    int pos_ = kBlock;
};

// Reads a RandomStream with the position held in the cursor itself, so a hot
// loop keeps it in a register; gives the position back when destroyed.
class RandomCursor {
public:
    explicit RandomCursor(RandomStream& stream) : stream_(stream), pos_(stream.pos_) {}
    ~RandomCursor() { stream_.pos_ = pos_; }
    RandomCursor(const RandomCursor&) = delete;
    RandomCursor& operator=(const RandomCursor&) = delete;

    std::uint64_t next() {
        if (pos_ == RandomStream::kBlock) {
            stream_.refill();
            pos_ = 0;
        }
        return stream_.block_[pos_++];
    }
    std::uint64_t below(std::uint64_t bound) { return draw_below(*this, bound); }
    double uniform() { return draw_unit(next()); }

private:
    RandomStream& stream_;
    int pos_;
};

}  // namespace orvane
