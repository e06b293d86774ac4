/*
 * Interns names as dense ids and rewrites products of names into terms of at most two names. Names
 * maps each distinct text to the next free id and keeps an 8-byte prefix of it. A Reducer
 * normalises terms (sorted by names.less, duplicates dropped), numbers equal terms into groups and
 * counts how often each pair of names shares a term. reduce_terms then shrinks every term of three
 * or more names by replacing a chosen pair with an auxiliary name that stands for the sorted union
 * of both inputs' sets; the reduction map reuses that auxiliary whenever the same pair comes up
 * again.
 */
#include "orvane/hobo.hpp"

#include <algorithm>
#include <string>

namespace orvane::hobo {

Id Names::intern(std::string_view text) {
    auto it = ids_.find(std::string(text));
    if (it != ids_.end()) return it->second;
    // Ids are dense: 0, 1, 2, ... in order of first intern.
    const Id id = static_cast<Id>(text_.size());
    text_.emplace_back(text);
    std::uint64_t prefix = 0;
    // The first 8 bytes are packed high byte first and padded with zero bytes: "ab" gives
    // 0x6162000000000000.
    for (std::size_t i = 0; i < 8; ++i)
        prefix = (prefix << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    prefix_.push_back(prefix);
    ids_.emplace(text_.back(), id);
    return id;
}

Id Names::find(std::string_view text) const {
    auto it = ids_.find(std::string(text));
    return it == ids_.end() ? -1 : it->second;
}

namespace {

// Term contents as a hashable byte string.
std::string term_bytes(const Id* b, const Id* e) {
    return std::string(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(e));
}

std::uint32_t group_of(std::unordered_map<std::string, std::uint32_t>& seen, const Id* b, const Id* e) {
    // Groups are numbered by first appearance: terms {x,y}, {z}, {x,y} get 0, 1, 0.
    auto [it, fresh] = seen.try_emplace(term_bytes(b, e), static_cast<std::uint32_t>(seen.size()));
    (void)fresh;
    return it->second;
}

}  // namespace

void Reducer::sort_names(Id* b, Id* e) const {
    std::sort(b, e, [this](Id x, Id y) { return names.less(x, y); });
}

std::size_t Reducer::normalise(const Terms& in, Terms& out, std::vector<std::uint32_t>& group) const {
    std::unordered_map<std::string, std::uint32_t> seen;
    seen.reserve(in.size());
    out = Terms{};
    out.ids.reserve(in.ids.size());
    out.start.reserve(in.size() + 1);
    group.resize(in.size());
    std::vector<Id> buf;
    for (std::size_t t = 0; t < in.size(); ++t) {
        buf.assign(in.begin(t), in.end(t));
        sort_names(buf.data(), buf.data() + buf.size());
        // Sorting first puts repeats side by side, so each name stays once and equal sets give
        // equal bytes.
        buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
        out.push(buf.data(), buf.data() + buf.size());
        group[t] = group_of(seen, buf.data(), buf.data() + buf.size());
    }
    return seen.size();
}

// Does not sort, so equal sets share a group only when they are stored in the same order.
std::size_t Reducer::group_terms(const Terms& terms, std::vector<std::uint32_t>& group) {
    std::unordered_map<std::string, std::uint32_t> seen;
    seen.reserve(terms.size());
    group.resize(terms.size());
    for (std::size_t t = 0; t < terms.size(); ++t) group[t] = group_of(seen, terms.begin(t), terms.end(t));
    return seen.size();
}

std::vector<Reducer::Touched> Reducer::count_pairs(const Terms& terms) {
    // pass_ stamps each key's first sight in this call and gives it a slot in touched; counts keep
    // growing across calls, while added holds only this call's share.
    ++pass_;
    std::vector<Touched> touched;
    counts.reserve(counts.size() + terms.ids.size());
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const Id* p = terms.begin(t);
        const std::size_t k = terms.length(t);
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = i + 1; j < k; ++j) {
                const PairKey key = pair_key(p[i], p[j]);
                Count& c = counts[key];
                if (c.stamp != pass_) {
                    c.stamp = pass_;
                    c.slot = static_cast<std::uint32_t>(touched.size());
                    touched.push_back({key, 0});
                }
                c.value += 1;
                touched[c.slot].added += 1;
            }
        }
    }
    return touched;
}

Id Reducer::merged_tag(Id x0, Id x1) {
    // The sets of input names, without copying: a plain variable is its own set.
    const std::vector<Id>* p0 = product(x0);
    const std::vector<Id>* p1 = product(x1);
    const Id* b0 = p0 ? p0->data() : &x0;
    const Id* e0 = p0 ? p0->data() + p0->size() : &x0 + 1;
    const Id* b1 = p1 ? p1->data() : &x1;
    const Id* e1 = p1 ? p1->data() + p1->size() : &x1 + 1;
    auto less = [this](Id a, Id b) { return names.less(a, b); };
    // When one set contains the other, the larger tag is reused and nothing is created;
    // std::includes needs both sets sorted by names.less.
    if (std::includes(b0, e0, b1, e1, less)) return x0;
    if (std::includes(b1, e1, b0, e0, less)) return x1;
    std::vector<Id> merged;
    merged.reserve(static_cast<std::size_t>((e0 - b0) + (e1 - b1)));
    std::set_union(b0, e0, b1, e1, std::back_inserter(merged), less);
    std::string text;
    // The text is each name prefixed by '_': x and y give _x_y.
    for (Id m : merged) {
        text += '_';
        text += names.text(m);
    }
    const Id y = names.intern(text);
    // Reusing text that already names a different set, or an input variable, throws NameClash.
    if (const std::vector<Id>* known = product(y)) {
        if (*known != merged) throw NameClash(y, x0, x1, false);
    } else if (static_cast<std::size_t>(y) < variable.size() && variable[static_cast<std::size_t>(y)]) {
        throw NameClash(y, x0, x1, true);
    }
    set_product(y, std::move(merged));
    recorded.push_back(y);
    return y;
}

Id Reducer::make_auxiliary(Id x0, Id x1) {
    const Id y = merged_tag(x0, x1);
    // created lists every pair whose tag is neither input, even when the tag already existed.
    if (y != x0 && y != x1) created.push_back({x0, x1, y});
    return y;
}

PairKey Reducer::choose_pair(const Id* t, std::size_t k) const {
    auto [i, j] = select_pair(
        k, [&](std::size_t a, std::size_t b) { return reduction.contains(pair_key(t[a], t[b])); },
        [&](std::size_t a, std::size_t b) {
            const Count* c = counts.find(pair_key(t[a], t[b]));
            return c ? c->value : 0.0;
        });
    return pair_key(t[i], t[j]);
}

void Reducer::reduce_one(std::vector<Id>& term) {
    const PairKey key = choose_pair(term.data(), term.size());
    Id aux;
    if (const Id* known = reduction.find(key)) {
        aux = *known;
    } else {
        aux = make_auxiliary(pair_first(key), pair_second(key));
        reduction[key] = aux;
        reduction_added.push_back(key);
    }
    const Id a = pair_first(key), b = pair_second(key);
    // Both names leave and aux enters, so each call shortens the term by one, even when aux equals
    // a or b; the result is then sorted again.
    term.erase(std::remove_if(term.begin(), term.end(), [a, b](Id v) { return v == a || v == b; }), term.end());
    term.push_back(aux);
    sort_names(term.data(), term.data() + term.size());
}

bool Reducer::reduce_terms(const Terms& in, Terms& out, Cancel& cancel) {
    out = Terms{};
    out.ids.reserve(in.ids.size());
    out.start.reserve(in.size() + 1);
    std::vector<Id> term;
    for (std::size_t t = 0; t < in.size(); ++t) {
        // Cancellation is polled every 4096 terms; returning false leaves out holding only the
        // terms finished so far.
        if ((t & 4095) == 4095 && cancel.poll()) return false;
        term.assign(in.begin(t), in.end(t));
        while (term.size() >= 3) reduce_one(term);
        out.push(term.data(), term.data() + term.size());
    }
    return true;
}

}  // namespace orvane::hobo
