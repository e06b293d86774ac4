#pragma once
// Value statistics of a coefficient matrix under single-entry changes: the
// sorted distinct values with their counts, the gaps between neighbouring
// distinct values, and the dynamic range log2(span / smallest gap). Every
// change of one entry updates the statistics in O(log U) (U distinct values),
// with results identical to recomputing them from all entries.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

namespace orvane {

// x rounded to `decimals` decimal places the way numpy rounds: scale by
// 10^decimals, round half to even, scale back (for negative decimals: divide,
// round, multiply). A value whose scaled form is not finite has no digits at
// that scale and is returned unchanged. Negative zero becomes zero.
double round_decimals(double x, int decimals);
// x rounded to `decimals` decimal places towards -inf (down) or +inf; x
// itself when the scaled value is not finite.
double round_decimals_toward(double x, int decimals, bool down);
// out[e] = round_decimals(in[e], decimals); in and out may be the same.
void round_decimals(const double* in, double* out, std::size_t count, int decimals);

// Distinct values, counts and gaps of the `count` entries of `values`, kept
// current while entries are changed through move(). The entries stay in the
// caller's buffer; the statistics refer to them by flat position.
class ValueOrder {
public:
    // `values` must be finite; they are read, not rounded (negative zeros
    // become zeros). The buffer must outlive the object. Queries of gaps and
    // dynamic_range need at least two distinct values.
    ValueOrder(double* values, std::int64_t count);

    std::int64_t size() const { return count_; }
    double at(std::int64_t pos) const { return values_[pos]; }

    std::int64_t num_unique() const { return static_cast<std::int64_t>(tree_.size()); }
    // The distinct value of rank k (0 = smallest); k must be in [0, num_unique).
    double value(std::int64_t k) const;
    // Number of distinct values below v (v's rank when v is held).
    std::int64_t rank(double v) const { return static_cast<std::int64_t>(tree_.order_of_key(v)); }
    // Number of distinct values not above v.
    std::int64_t rank_upper(double v) const;
    std::int64_t count_of(double v) const;
    // The flat position holding v when exactly one entry holds it.
    std::int64_t sole_holder(double v) const;

    // Gap statistics. min_gap_rank: rank of the lower end of the smallest gap
    // (the lowest one on ties). exclusive_min_gap: the smallest gap strictly
    // above the smallest (+inf when none). second_min_gap: the smallest gap
    // once the one at min_gap_rank is left out (+inf when none).
    double min_gap() const { return gaps_.begin()->first; }
    std::int64_t min_gap_rank() const { return rank(gaps_.begin()->second); }
    double exclusive_min_gap() const;
    double second_min_gap() const;
    // True when some gap is strictly larger than the smallest.
    bool has_larger_gap() const { return gaps_.rbegin()->first > gaps_.begin()->first; }
    // Ranks of the lower ends of the gaps g with |g - min_gap| <= tolerance,
    // ascending.
    std::vector<std::int64_t> near_min_gap_ranks(double tolerance) const;

    // log2((largest - smallest) / smallest gap); 0 for a single distinct value.
    double dynamic_range() const;

    // Number of distinct values once entry `pos` holds v instead.
    std::int64_t num_unique_after(std::int64_t pos, double v) const;
    // Write v to entry `pos` and update the statistics. v must be finite, and
    // at least two distinct values must remain (see num_unique_after).
    void move(std::int64_t pos, double v);
    // The dynamic range the entries would have with v at `pos`; leaves the
    // entries and the statistics as they were.
    double trial_dynamic_range(std::int64_t pos, double v);

private:
    struct Holders {
        std::int64_t count = 0;
        std::int64_t xor_positions = 0;  // the position itself when count == 1
    };
    using Tree = __gnu_pbds::tree<double, Holders, std::less<double>, __gnu_pbds::rb_tree_tag,
                                  __gnu_pbds::tree_order_statistics_node_update>;
    // (gap, lower end), ordered by gap, then by lower end.
    using Gaps = std::set<std::pair<double, double>>;

    void add(double v, std::int64_t pos);
    void remove(double v, std::int64_t pos);

    double* values_;
    std::int64_t count_;
    Tree tree_;
    Gaps gaps_;
};

}  // namespace orvane
