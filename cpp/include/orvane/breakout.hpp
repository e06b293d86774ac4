#pragma once
// Breakout local search: steepest descent to a local minimum of
// H(s) = -(s^T J s) over single-spin flips, then a perturbation of L flips
// and descent again, from the local minimum it reached (not from the best).
// The jump L adapts to how the search is doing: it grows by one while the
// descent keeps returning to the local minimum it left, and falls back to
// its least once it reaches a different one. Most perturbations are directed
// (each flip the best one that is not tabu, a flipped spin staying tabu for
// a random 3 .. n/10 moves, unless it would give a new best energy); the
// others are random flips, and after `stagnation` local minima without a new
// best a random jump of the largest size moves the search elsewhere. The
// share of directed perturbations falls from 1 to `directed_min` as local
// minima without a new best accumulate.
//
// Moves are chosen on N = -(J + J^T) / 2 without its diagonal: flipping spin
// i changes H by d_i = -4 s_i (N s)_i. Dense matrices keep the fields N s and
// scan them, O(n) a flip; CSR matrices update the fields of a flip's
// neighbours and keep two tournament trees (every spin; spins not tabu),
// O(degree log n) a flip. Ties go to a uniform draw.
#include <cstdint>
#include <vector>

#include "orvane/cancel.hpp"
#include "orvane/csr.hpp"

namespace orvane::breakout {

struct Plan {
    std::uint64_t seed = 0;
    const std::int8_t* start = nullptr;  // n spins to start from, else random
    std::int64_t keep = 1;               // distinct local minima kept, lowest first
    double target = -1e308;              // stop once the energy is at or below
    std::uint64_t max_moves = 0;         // 0: until the Cancel stops the search
    double jump_min = 0.01;              // least jump, a share of n (at least 1 flip)
    double jump_max = 0.1;               // largest jump, a share of n
    std::int64_t stagnation = 1000;      // local minima without a new best before a random jump
    double directed_min = 0.8;           // least share of directed perturbations
    std::int64_t tenure = 0;             // moves a perturbation flip stays tabu; 0: random 3 .. n/10
    std::int64_t max_jumps = -1;         // stop before random jump number max_jumps + 1; -1: no cap
};

struct Found {
    double energy;  // as tracked by the search (J's units)
    std::vector<std::int8_t> x;
};

struct Result {
    std::vector<Found> kept;    // lowest energy first, distinct
    std::vector<double> trace;  // the best energy each time it fell
    std::uint64_t moves = 0, local_minima = 0, random_jumps = 0;
};

// N is nodiag_mat (tabu::nodiag_matrix), dense n x n row-major or CSR;
// `offset` is -trace(J), so that H = s^T N s + offset. Polls `cancel` (and
// its deadline) every few hundred moves; what it found so far is the result
// whatever stopped it.
Result search(const double* N, std::int64_t n, double offset, const Plan& plan, Cancel& cancel);
Result search(const CsrView& N, double offset, const Plan& plan, Cancel& cancel);

}  // namespace orvane::breakout
