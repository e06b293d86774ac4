#pragma once
// Order reduction of higher-order binary polynomials.
//
// A term is a product of binary variables, held as a list of integer name
// ids. Reduction replaces a pair of variables x0*x1 inside a term by an
// auxiliary variable y that stands for their product, until every term has at
// most two variables. The pair to merge is chosen greedily: a pair that
// already has an auxiliary variable first, otherwise the pair that occurs in
// the most terms. An auxiliary variable is named after the set of input
// variables whose product it stands for ("_" + the names joined by "_", in
// code point order), so merge order never changes a name.
//
// Names are kept as UTF-8 text only for their order (UTF-8 byte order is code
// point order) and for naming auxiliary variables; everything else works on
// ids.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/cancel.hpp"

namespace orvane::hobo {

using Id = std::int32_t;
using PairKey = std::uint64_t;

inline PairKey pair_key(Id a, Id b) { return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b); }
inline Id pair_first(PairKey k) { return Id(std::uint32_t(k >> 32)); }
inline Id pair_second(PairKey k) { return Id(std::uint32_t(k)); }

// A hash map from pair keys to V with open addressing (linear probing);
// entries are never removed.
template <class V>
class PairMap {
public:
    static constexpr PairKey kEmpty = ~PairKey(0);  // no id is -1

    std::size_t size() const { return size_; }
    void reserve(std::size_t n) {
        if (n * 2 > keys_.size()) rehash(n * 2);
    }
    const V* find(PairKey k) const {
        if (keys_.empty()) return nullptr;
        for (std::size_t i = slot(k);; i = (i + 1) & mask_) {
            if (keys_[i] == k) return &vals_[i];
            if (keys_[i] == kEmpty) return nullptr;
        }
    }
    bool contains(PairKey k) const { return find(k) != nullptr; }
    // The value of k, default-constructed when new; `fresh` tells which.
    V& get(PairKey k, bool& fresh) {
        if ((size_ + 1) * 2 > keys_.size()) rehash(std::max<std::size_t>(16, keys_.size() * 2));
        std::size_t i = slot(k);
        while (keys_[i] != k && keys_[i] != kEmpty) i = (i + 1) & mask_;
        fresh = keys_[i] == kEmpty;
        if (fresh) {
            keys_[i] = k;
            vals_[i] = V{};
            ++size_;
        }
        return vals_[i];
    }
    V& operator[](PairKey k) {
        bool fresh;
        return get(k, fresh);
    }
    const V& at(PairKey k) const {
        const V* v = find(k);
        if (!v) throw std::out_of_range("pair not in map");
        return *v;
    }

private:
    std::vector<PairKey> keys_;
    std::vector<V> vals_;
    std::size_t size_ = 0, mask_ = 0;

    static std::uint64_t mix(std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ULL;
        k ^= k >> 33;
        return k;
    }
    std::size_t slot(PairKey k) const { return static_cast<std::size_t>(mix(k)) & mask_; }
    void rehash(std::size_t want) {
        std::size_t cap = 16;
        while (cap < want) cap *= 2;
        std::vector<PairKey> keys(cap, kEmpty);
        std::vector<V> vals(cap);
        const std::size_t mask = cap - 1;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == kEmpty) continue;
            std::size_t j = static_cast<std::size_t>(mix(keys_[i])) & mask;
            while (keys[j] != kEmpty) j = (j + 1) & mask;
            keys[j] = keys_[i];
            vals[j] = std::move(vals_[i]);
        }
        keys_.swap(keys);
        vals_.swap(vals);
        mask_ = mask;
    }
};

// Terms in compressed rows: term t is ids[start[t] .. start[t + 1]).
struct Terms {
    std::vector<Id> ids;
    std::vector<std::size_t> start{0};

    std::size_t size() const { return start.size() - 1; }
    std::size_t length(std::size_t t) const { return start[t + 1] - start[t]; }
    const Id* begin(std::size_t t) const { return ids.data() + start[t]; }
    const Id* end(std::size_t t) const { return ids.data() + start[t + 1]; }
    void push(const Id* b, const Id* e) {
        ids.insert(ids.end(), b, e);
        start.push_back(ids.size());
    }
};

// Name ids and their text.
class Names {
public:
    // The id of `text`, a new one if it is not known yet.
    Id intern(std::string_view text);
    // The id of `text`, or -1.
    Id find(std::string_view text) const;
    const std::string& text(Id id) const { return text_[static_cast<std::size_t>(id)]; }
    std::size_t size() const { return text_.size(); }
    // Code point order of the two names.
    bool less(Id a, Id b) const {
        const std::uint64_t pa = prefix_[static_cast<std::size_t>(a)], pb = prefix_[static_cast<std::size_t>(b)];
        if (pa != pb) return pa < pb;
        return a != b && text(a) < text(b);
    }

private:
    std::vector<std::string> text_;
    std::vector<std::uint64_t> prefix_;  // first 8 bytes, big-endian: decides most comparisons
    std::unordered_map<std::string, Id> ids_;
};

// Positions (i, j), i < j, of the pair to merge in a term of k >= 2 names.
// `merged(i, j)` tells whether that pair already has an auxiliary variable
// (taken at once); otherwise the pair with the highest `count(i, j)` wins,
// ties going to the pair met first. Shared by the bulk reducer and by callers
// that keep the state elsewhere.
template <class Merged, class Count>
std::pair<std::size_t, std::size_t> select_pair(std::size_t k, Merged&& merged, Count&& count) {
    std::pair<std::size_t, std::size_t> best{0, 1};
    double best_count = -1.0;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            if (merged(i, j)) return {i, j};
            const double c = count(i, j);
            if (c > best_count) {
                best_count = c;
                best = {i, j};
            }
        }
    }
    return best;
}

// An auxiliary name that would stand for two different products, or that is
// already the name of a variable of the expression being reduced.
struct NameClash : std::runtime_error {
    Id name, x0, x1;
    bool with_variable;
    NameClash(Id name_, Id x0_, Id x1_, bool with_variable_)
        : std::runtime_error("auxiliary name clash"), name(name_), x0(x0_), x1(x1_), with_variable(with_variable_) {}
};

// The reduction state of one model, and the bulk operations on it. Changes
// to the auxiliary variables are also logged as events, so that a caller who
// mirrors the state elsewhere can replay them in order.
class Reducer {
public:
    struct Count {
        double value = 0;
        std::uint32_t stamp = 0;  // last counting pass that touched it
        std::uint32_t slot = 0;   // its entry in that pass's list of touched pairs
    };
    struct Touched {
        PairKey key;
        std::int64_t added;
    };
    struct Created {
        Id x0, x1, y;
    };

    Names names;
    PairMap<Count> counts;
    PairMap<Id> reduction;
    std::vector<PairKey> reduction_added;   // keys added to `reduction`, in order
    std::vector<std::vector<Id>> products;  // by id: input names of an auxiliary, in name order (else empty)
    std::vector<Id> recorded;               // names given a product, in order
    std::vector<Created> created;           // auxiliary constraints made, in order
    std::vector<char> variable;             // ids met as plain variables of an expression

    // Sort each term's distinct names into name order. `group[t]` numbers
    // the distinct results in order of first appearance; returns their count.
    std::size_t normalise(const Terms& in, Terms& out, std::vector<std::uint32_t>& group) const;

    // Number the terms of `terms` as they are (no sorting): equal lists get
    // the same group, numbered in order of first appearance.
    static std::size_t group_terms(const Terms& terms, std::vector<std::uint32_t>& group);

    // Add 1 to the count of every pair (t[i], t[j]), i < j, of every term.
    // Returns the pairs touched, in order of first touch, with their additions.
    std::vector<Touched> count_pairs(const Terms& terms);

    // The recorded input names of `id`, or null when it is not auxiliary.
    const std::vector<Id>* product(Id id) const {
        const auto i = static_cast<std::size_t>(id);
        return i < products.size() && !products[i].empty() ? &products[i] : nullptr;
    }
    void set_product(Id id, std::vector<Id> names) {
        const auto i = static_cast<std::size_t>(id);
        if (products.size() <= i) products.resize(i + 1);
        products[i] = std::move(names);
    }

    // The name standing for the product of x0 and x1 (one of them when its
    // set of input names holds the other's), recording a new product.
    Id merged_tag(Id x0, Id x1);
    // merged_tag, logging a new auxiliary constraint when the name is new.
    Id make_auxiliary(Id x0, Id x1);
    // The pair to merge in a term (names in the term's order).
    PairKey choose_pair(const Id* t, std::size_t k) const;
    // Merge one pair of `term` (at least two names), leaving the rest of the
    // names and the pair's variable in name order.
    void reduce_one(std::vector<Id>& term);
    // Reduce every term to at most two names. Returns false when cancelled.
    bool reduce_terms(const Terms& in, Terms& out, Cancel& cancel);

private:
    std::uint32_t pass_ = 0;
    void sort_names(Id* b, Id* e) const;
};

}  // namespace orvane::hobo
