#pragma once
// Adaptive-memory tabu search over single-spin flips.
//
// The search alternates a constructive phase (greedy flips -1 -> +1) and a
// destructive phase (+1 -> -1). A phase flips the best spin while that lowers
// the energy H(x) = -(x^T J x); the first non-improving choice is a critical
// event: the configuration is offered to the best-so-far and to the solution
// pool, and enters the recency and frequency memories that penalise the next
// choices. Then `span` more flips are forced. Span control moves the span up
// and down between 1 and p2; the tabu depth k cycles 1..kmax.
//
// A move chooses j minimising d_j (+ val * tabu_j while ct_var <= k) over the
// spins not yet at val, with d_i = -4 x_i F_i, F = N x and N = nodiag_mat.
// F is kept incrementally: a flip adds one contiguous row of N, O(n). Exact
// ties go to a uniform draw. When J and N are dyadic rationals of bounded
// size (integer matrices among them) every value is exact in doubles, so the
// choices are those of recomputing d in full; otherwise F is recomputed every
// 2^16 flips and energies of candidate configurations are computed exactly.
//
// Sparse matrices (CSR) take the same search with the same arithmetic: a
// flip adds one sparse column of N, O(degree), and the move choice reads a
// tournament tree over blocks of spins that holds, per side (spins at -1
// and at +1), the smallest key and how often it occurs, with and without the
// tabu penalty. A flip refreshes the blocks it touched, O(degree log n); a
// new tabu penalty (every critical event) rebuilds the penalised tree, O(n),
// as the memories themselves do. Same fields, keys and draws as the dense
// engine, so the choices, states and pools are the same.
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "orvane/cancel.hpp"
#include "orvane/csr.hpp"

namespace orvane::tabu {

// Source of tie-break draws: an integer uniform in [0, count), count >= 2.
class TieBreak {
public:
    virtual ~TieBreak() = default;
    virtual std::uint64_t below(std::uint64_t count) = 0;
};

struct Settings {
    double max_iter = 0;            // iterations per search
    std::int64_t recency_size = 1;  // window length t (>= 1)
    std::int64_t kmax = 3;
    std::int64_t p1 = 3, p2 = 7;  // span control
    std::int64_t size_limit = 1;  // pool capacity
};

// What a search reads besides its state: J (the Ising matrix) and N
// (nodiag_mat), dense (n x n, row-major) or CSR (sorted indices, no stored
// zeros), and the settings. The matrices are the caller's; they, and the
// inputs themselves, must outlive the problems and searches built on them.
struct Inputs {
    std::int64_t n = 0;
    bool sparse = false;
    const double* J = nullptr;  // dense
    const double* N = nullptr;
    CsrView Jc, Nc;        // CSR
    bool derived = false;  // CSR N is nodiag_matrix(J) itself, which spares checking it
    Settings settings;
};

// Span control: one step after every phase.
struct SpanControl {
    std::int64_t span = 1;
    std::int64_t iter_span = 0;
    bool increase = true;
    void transfer(std::int64_t p1, std::int64_t p2);
};

// The recency window: the configurations of the latest critical events,
// oldest first. Held as the oldest one and, for each later one, the spins
// where it differs from the one before: consecutive critical events differ
// in a few spins, so t configurations of n spins take about 2n + t * (spins
// changed) values, not t * n (t is n / 10 by default).
class Window {
public:
    std::size_t size() const { return first_.empty() ? 0 : steps_.size() + 1; }
    bool empty() const { return first_.empty(); }
    void push(const std::vector<std::int8_t>& x);
    // The oldest configuration (empty when the window is); pop() drops it
    // (the window must not be empty).
    const std::vector<std::int8_t>& oldest() const { return first_; }
    void pop();
    // For each configuration after the oldest, the positions where it differs
    // from the one before (sorted), as push() finds them; push_step() adds a
    // configuration given so (the window must not be empty; positions in
    // [0, n), distinct).
    const std::deque<std::vector<std::int64_t>>& steps() const { return steps_; }
    void push_step(std::vector<std::int64_t> step);

private:
    std::vector<std::int8_t> first_, last_;
    std::deque<std::vector<std::int64_t>> steps_;
};

// Everything that carries over between moves, searches and calls.
struct State {
    std::vector<std::int8_t> x;     // current configuration (-1/+1)
    std::vector<std::int8_t> best;  // best configuration at a critical event
    double best_h = 0;              // its energy (+inf when there is none)
    double penalty_recency = 0;
    std::vector<double> recency, frequency;
    std::vector<double> tabu;  // combined tabu penalty
    bool tabu_scalar = false;  // tabu is one value for every spin (never updated yet)
    Window window;             // recency window
    std::int64_t k = 1, ct_var = 0, ct_span = 0, iterations = 0;
    SpanControl span;
};

// nodiag_mat of an Ising matrix: N = -(J + J^T) / 2 with a zero diagonal,
// written into `out` (n x n). Returns max |J_ij|.
double nodiag_matrix(const double* J, std::int64_t n, double* out);

// A CSR matrix with its own buffers (sorted column indices, no stored zeros).
struct CsrOwned {
    std::int64_t n = 0;
    std::vector<std::int64_t> indptr, indices;
    std::vector<double> data;
    CsrView view() const { return {n, indptr.data(), indices.data(), data.data()}; }
};

// nodiag_mat of a CSR Ising matrix (sorted, no stored zeros): the same
// values as the dense one, entries that come out zero left out. `top` is
// set to max |J_ij|.
CsrOwned nodiag_matrix(const CsrView& J, double& top);

// The transpose, in CSR form (sorted indices).
CsrOwned transpose(const CsrView& A);

// H(s) = -(s^T J s) for a CSR matrix, summed in the dense reference order
// (so the same double as orvane::energy on the dense matrix).
double energy(const CsrView& J, const std::int8_t* s);

// The memories: a configuration x enters the recency window (replacing
// `oldest`, unless null) and the frequency count; the penalty is
// tabu = pr * recency + pf * frequency. Arrays of n values.
void record_recency(double* recency, const std::int8_t* x, const std::int8_t* oldest, std::int64_t n);
void record_frequency(double* frequency, const std::int8_t* x, std::int64_t n);
void tabu_penalty(const double* recency, const double* frequency, double pr, double pf, double* tabu, std::int64_t n);

// A configuration offered to the pool, with its energy.
struct PoolEntry {
    double energy;
    std::vector<std::int8_t> x;
};

// What a search derives from the matrices of its inputs alone: the analysis
// and the stored rows. Dense: O(n^2) to build; reusable for any number of
// searches while J and N keep their values (and, as rows may be read from N
// in place, N its buffer). CSR: O(nnz) to build, the same analysis and
// choices as the dense form of the same values.
class Problem {
public:
    explicit Problem(const Inputs& in);
    ~Problem();
    Problem(const Problem&) = delete;
    Problem& operator=(const Problem&) = delete;
    std::int64_t n() const;
    bool sparse() const;
    // Whether choices are exact (dyadic, bounded matrices).
    bool exact() const;
    // max |J_ij|.
    double max_abs_J() const;

    struct Data;

private:
    friend class Search;
    std::unique_ptr<Data> d_;
};

// One search engine on a problem, the inputs it was built from and a state.
// The engine works on copies; store() writes them back into the state.
class Search {
public:
    Search(const Problem& problem, const Inputs& in, State& state, TieBreak& ties);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // One phase: val = +1 constructive, -1 destructive.
    void phase(int val);
    // The move choice for a flip to val: (j*, plain energy change of flipping
    // it), drawing on ties; j = -1 when every spin already equals val.
    std::pair<std::int64_t, double> choose(int val);
    // d_i = -4 x_i (N x)_i for the current configuration.
    std::vector<double> net_increase() const;
    // The search loop until iterations reach max_iter; iterations is then 0.
    // Polls `cancel` between iterations; on Ctrl-C returns false with the
    // state after the last complete iteration. A deadline on `cancel` is also
    // checked between moves: once it passes the search ends where it is
    // (iterations 0, as after a whole search), the current configuration is
    // offered when no critical event was reached, and run returns false.
    bool run(Cancel& cancel);
    // Write the engine's state back into the State it was built with.
    void store();
    // The pool of this engine's critical events: at most size_limit distinct
    // configurations of lowest energy, in the order of their first push.
    std::vector<PoolEntry> pool() const;
    // Spin flips made so far.
    std::uint64_t flips() const;

    struct Engine;

private:
    std::unique_ptr<Engine> engine_;
};

// Prepared problems, kept per optimizer. A Problem is O(n^2) to build; it
// is reused while the matrices keep exactly the values it was built from,
// compared with kept copies (never a hash) bit for bit: a -0.0 or a NaN
// payload only costs a rebuild, never a wrong match. A caller that knows a
// matrix cannot have changed (a read-only nodiag_mat of its own, or values
// it has just compared) says so and spares the comparison.
using Values = std::shared_ptr<const std::vector<double>>;
Values copy_values(const double* a, std::size_t count);
bool same_values(const Values& kept, const double* a, std::size_t count);

// Bitwise equality of two CSR matrices.
bool same_csr(const CsrView& a, const CsrView& b);

// A CSR matrix kept by reference: its view and the caller's handle on the
// buffers (released with the entry).
struct KeptCsr {
    CsrView view;
    std::shared_ptr<const void> owner;
};

class ProblemCache {
public:
    // Dense J and N, n x n. J_built: J holds the values of the last
    // nodiag_mat built (built_J). N_unchanged: N is the buffer the kept
    // problem was built with and cannot have changed.
    const Problem* find(const double* J, const double* N, std::int64_t n, bool J_built, bool N_unchanged) const;
    // Keep `problem`, built from J and N. N_built: N is the last nodiag_mat
    // built, which cannot change (no copy of it is kept).
    const Problem* keep(std::unique_ptr<Problem> problem, const double* J, const double* N, std::int64_t n,
                        bool J_built, bool N_built);
    // CSR J and N.
    const Problem* find(const CsrView& J, const CsrView& N) const;
    const Problem* keep(std::unique_ptr<Problem> problem, KeptCsr J, KeptCsr N);

    // The nodiag_mat built last: from a matrix of these values (dense, or
    // CSR), whose max |J_ij| is `top`.
    void built(const double* J, std::size_t count, double top);
    bool built_from(const double* J, std::size_t count) const { return same_values(built_J_, J, count); }
    double built_top() const { return built_top_; }
    void built(KeptCsr J, double top);
    bool built_from(const CsrView& J) const { return built_sparse_J_.owner && same_csr(built_sparse_J_.view, J); }
    double built_sparse_top() const { return built_sparse_top_; }

private:
    std::unique_ptr<Problem> problem_, sparse_problem_;
    Values J_, N_;  // the values problem_ was built from (N_ null: the nodiag_mat built)
    Values built_J_;
    double built_top_ = 0, built_sparse_top_ = 0;
    KeptCsr sparse_J_, sparse_N_, built_sparse_J_;
};

}  // namespace orvane::tabu
