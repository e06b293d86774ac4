// The random stream: eight xoshiro256++ generators stepped side by side.
#include "orvane/random.hpp"

#include <cstring>

namespace orvane {

namespace {

// Advances x by a fixed increment and mixes the new value, so successive calls on the same x give
// a sequence of well-spread 64-bit words; x is updated in place.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Four 64-bit unsigned lanes in 32 bytes; arithmetic applies lane by lane, and shifts on unsigned
// lanes are logical, so (x << 23) | (x >> 41) is a rotate left by 23.
typedef std::uint64_t lanes4 __attribute__((vector_size(32)));

// xoshiro256++ steps of eight generators at once, as two independent groups
// of four lanes: out[8i + j] is step i of generator j.
__attribute__((target_clones("avx2", "default"))) void refill_block(std::uint64_t (*state)[8], std::uint64_t* out,
                                                                    int words) {
    // state[w][lane] is word w of generator lane: a holds generators 0 to 3 and b holds generators
    // 4 to 7.
    lanes4 a[4], b[4];
    for (int w = 0; w < 4; ++w) {
        std::memcpy(&a[w], state[w], sizeof a[w]);
        std::memcpy(&b[w], state[w] + 4, sizeof b[w]);
    }
    for (int i = 0; i < words; i += 8) {
        // The output rotl(s0 + s3, 23) + s0 is taken from the state before this step updates it.
        const lanes4 sa = a[0] + a[3], sb = b[0] + b[3];
        const lanes4 ra = ((sa << 23) | (sa >> 41)) + a[0];
        const lanes4 rb = ((sb << 23) | (sb >> 41)) + b[0];
        const lanes4 ta = a[1] << 17, tb = b[1] << 17;
        a[2] ^= a[0];
        b[2] ^= b[0];
        a[3] ^= a[1];
        b[3] ^= b[1];
        a[1] ^= a[2];
        b[1] ^= b[2];
        a[0] ^= a[3];
        b[0] ^= b[3];
        a[2] ^= ta;
        b[2] ^= tb;
        // Final xoshiro step: s3 rotated left by 45.
        a[3] = (a[3] << 45) | (a[3] >> 19);
        b[3] = (b[3] << 45) | (b[3] >> 19);
        std::memcpy(out + i, &ra, sizeof ra);
        std::memcpy(out + i + 4, &rb, sizeof rb);
    }
    // Writing the lanes back lets the next refill continue each generator's sequence.
    for (int w = 0; w < 4; ++w) {
        std::memcpy(state[w], &a[w], sizeof a[w]);
        std::memcpy(state[w] + 4, &b[w], sizeof b[w]);
    }
}

}  // namespace

// The seed is taken by value and stepped 32 times; lane 0 gets the first four outputs, lane 1 the
// next four, and so on.
RandomStream::RandomStream(std::uint64_t seed) {
    for (int lane = 0; lane < kLanes; ++lane)
        for (int word = 0; word < 4; ++word) state_[word][lane] = splitmix64(seed);
}

// Refills the whole block, so pos_ goes back to its start.
void RandomStream::refill() {
    refill_block(state_, block_, kBlock);
    pos_ = 0;
}

}  // namespace orvane
