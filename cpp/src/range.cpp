/*
 * Rounds doubles to a number of decimal places and keeps a live order of the distinct values of an
 * external array. ValueOrder pairs a tree of distinct values, each with a holder count and the XOR
 * of holder positions, with an ordered set of (gap, lower value) pairs for neighbouring values.
 * add and remove update both structures together. move and trial_dynamic_range build on them to
 * change one position, or to measure the effect of a change and then undo it.
 */
#include "orvane/range.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "orvane/check.hpp"

namespace orvane {

namespace {

// 10^n as numpy computes it for decimal rounding.
double power_of_ten(int n) {
    static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    // Above the table, 1e9 is multiplied by ten once per extra power: n = 11 gives 1e9 * 10 * 10 =
    // 1e11.
    if (n < 9) return p10[n];
    double r = 1e9;
    while (n-- > 9) r *= 10.;
    return r;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

double round_decimals(double x, int decimals) {
    double r;
    if (decimals >= 0) {
        const double f = power_of_ten(decimals);
        const double y = x * f;
        // If scaling overflows, for example x = 1e300 with decimals = 10, x is returned; + 0.0
        // turns -0.0 into 0.0.
        if (!std::isfinite(y)) return x + 0.0;
        // nearbyint rounds halves to even in the default rounding mode: 2.5 with decimals 0 gives
        // 2.
        r = std::nearbyint(y) / f;
    } else {
        const double f = power_of_ten(-decimals);
        // decimals = -2, x = 1234: nearbyint(12.34) = 12, times 100 gives 1200.
        r = std::nearbyint(x / f) * f;
    }
    if (!std::isfinite(r)) return x + 0.0;
    return r + 0.0;
}

double round_decimals_toward(double x, int decimals, bool down) {
    const double f = power_of_ten(decimals >= 0 ? decimals : -decimals);
    const double y = decimals >= 0 ? x * f : x / f;
    if (!std::isfinite(y)) return x + 0.0;
    // x = 1.234, decimals = 2, down: floor(123.4) = 123, which comes back as 1.23.
    const double r = down ? std::floor(y) : std::ceil(y);
    const double back = decimals >= 0 ? r / f : r * f;
    return std::isfinite(back) ? back + 0.0 : x + 0.0;
}

void round_decimals(const double* in, double* out, std::size_t count, int decimals) {
    for (std::size_t e = 0; e < count; ++e) out[e] = round_decimals(in[e], decimals);
}

ValueOrder::ValueOrder(double* values, std::int64_t count) : values_(values), count_(count) {
    std::vector<std::pair<double, std::int64_t>> sorted(static_cast<std::size_t>(count));
    for (std::int64_t p = 0; p < count; ++p) {
        // Folding -0.0 into 0.0 makes both signs one key in the tree.
        values_[p] += 0.0;
        sorted[p] = {values_[p], p};
    }
    std::sort(sorted.begin(), sorted.end());
    double prev = 0;
    bool first = true;
    for (const auto& [v, p] : sorted) {
        if (first || v != prev) {
            if (!first) gaps_.insert({v - prev, prev});
            // Keys arrive in ascending order: insertion at the end.
            tree_.insert({v, Holders{}});
            prev = v;
            first = false;
        }
        Holders& h = tree_.find(v)->second;
        ++h.count;
        // The XOR of holder positions equals the position itself once one holder remains: holders
        // 3 and 5 give 6, and removing 5 leaves 3.
        h.xor_positions ^= p;
    }
}

double ValueOrder::value(std::int64_t k) const {
    ORVANE_CHECK(k >= 0 && k < num_unique(), "rank out of range");
    return tree_.find_by_order(static_cast<std::size_t>(k))->first;
}

// Adds one to rank(v) exactly when v is held.
std::int64_t ValueOrder::rank_upper(double v) const { return rank(v) + (tree_.find(v) != tree_.end() ? 1 : 0); }

std::int64_t ValueOrder::count_of(double v) const {
    auto it = tree_.find(v);
    return it == tree_.end() ? 0 : it->second.count;
}

std::int64_t ValueOrder::sole_holder(double v) const {
    auto it = tree_.find(v);
    ORVANE_CHECK(it != tree_.end() && it->second.count == 1, "value has more than one holder");
    return it->second.xor_positions;
}

double ValueOrder::exclusive_min_gap() const {
    // Searching for (min_gap, infinity) skips every gap equal to the minimum: gaps {1, 1, 3} give
    // 3.
    auto it = gaps_.upper_bound({min_gap(), kInf});
    return it == gaps_.end() ? kInf : it->first;
}

// Tied gaps at different lower values are separate entries, so this can equal the minimum.
double ValueOrder::second_min_gap() const { return gaps_.size() < 2 ? kInf : std::next(gaps_.begin())->first; }

std::vector<std::int64_t> ValueOrder::near_min_gap_ranks(double tolerance) const {
    const double m = min_gap();
    std::vector<std::int64_t> out;
    // Gaps ascend, so the loop stops at the first one more than tolerance above the minimum.
    for (auto it = gaps_.begin(); it != gaps_.end() && std::fabs(it->first - m) <= tolerance; ++it)
        out.push_back(rank(it->second));
    std::sort(out.begin(), out.end());
    return out;
}

double ValueOrder::dynamic_range() const {
    if (tree_.size() < 2) return 0.0;
    const double span = std::prev(tree_.end())->first - tree_.begin()->first;
    // Values 0, 1, 4: span 4, minimum gap 1, result log2 4 = 2.
    return std::log2(span / min_gap());
}

std::int64_t ValueOrder::num_unique_after(std::int64_t pos, double v) const {
    const double old = values_[pos];
    if (v == old) return num_unique();
    // Values {1, 1, 2}, moving the holder of 2 to 1: 2 - 1 + 0 = 1 distinct value.
    return num_unique() - (count_of(old) == 1 ? 1 : 0) + (count_of(v) == 0 ? 1 : 0);
}

void ValueOrder::add(double v, std::int64_t pos) {
    auto it = tree_.find(v);
    if (it != tree_.end()) {
        ++it->second.count;
        it->second.xor_positions ^= pos;
        return;
    }
    it = tree_.insert({v, Holders{1, pos}}).first;
    const bool has_lo = it != tree_.begin();
    auto hi = std::next(it);
    const bool has_hi = hi != tree_.end();
    double lo_v = 0;
    if (has_lo) lo_v = std::prev(it)->first;
    // A new value between lo and hi replaces their gap with two gaps.
    if (has_lo && has_hi) gaps_.erase({hi->first - lo_v, lo_v});
    if (has_lo) gaps_.insert({v - lo_v, lo_v});
    if (has_hi) gaps_.insert({hi->first - v, v});
}

void ValueOrder::remove(double v, std::int64_t pos) {
    auto it = tree_.find(v);
    ORVANE_CHECK(it != tree_.end() && it->second.count > 0, "value not held");
    --it->second.count;
    it->second.xor_positions ^= pos;
    // Only when the last holder leaves is the value dropped and its two gaps merged.
    if (it->second.count > 0) return;
    const bool has_lo = it != tree_.begin();
    auto hi = std::next(it);
    const bool has_hi = hi != tree_.end();
    double lo_v = 0;
    if (has_lo) {
        lo_v = std::prev(it)->first;
        gaps_.erase({v - lo_v, lo_v});
    }
    if (has_hi) gaps_.erase({hi->first - v, v});
    if (has_lo && has_hi) gaps_.insert({hi->first - lo_v, lo_v});
    tree_.erase(it);
}

void ValueOrder::move(std::int64_t pos, double v) {
    v += 0.0;
    const double old = values_[pos];
    if (v != old) {
        ORVANE_CHECK(num_unique_after(pos, v) >= 2, "a value order keeps two distinct values");
        remove(old, pos);
        add(v, pos);
    }
    // The array is written even when v equals old, so it stores the sign-folded value.
    values_[pos] = v;
}

double ValueOrder::trial_dynamic_range(std::int64_t pos, double v) {
    v += 0.0;
    const double old = values_[pos];
    if (v == old) return dynamic_range();
    if (num_unique_after(pos, v) < 2) return 0.0;
    remove(old, pos);
    add(v, pos);
    const double dr = dynamic_range();
    // Undoing in reverse order restores the tree and the gaps exactly.
    remove(v, pos);
    add(old, pos);
    return dr;
}

}  // namespace orvane
