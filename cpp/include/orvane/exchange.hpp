#pragma once
// Replica exchange (parallel tempering) as an optimizer: walks of sa.hpp's
// couplings held at a ladder of fixed temperatures, one sweep each per round,
// then exchanges of the states of neighbouring temperatures by a Metropolis
// test on their energy difference. On graphs of low degree two copies of the
// ladder run side by side and, at the colder half of the temperatures, a
// cluster move joins the two replicas of a temperature: a connected cluster of
// the spins where they differ (or, when more than half differ, where they
// agree) is flipped in both, which keeps the sum of their energies. The work
// runs for a number of rounds or until its Cancel stops it (deadline,
// Ctrl-C); the best state any replica met is reported after a
// zero-temperature descent.
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane/cancel.hpp"
#include "orvane/sa.hpp"

namespace orvane {

// Ends and size of the default ladder of K (its own, scaled units): hot and
// cold are 0.6 and 0.05 times the RMS flip energy at a random state,
// 4 sqrt(mean_k sum_j K_kj^2), and the temperatures per copy number
// ln(hot / cold) sqrt(n) / 8, from 4 to 64 (about one exchange in six is
// taken: fewer replicas make more rounds in a given time) (fewer on large problems, so that
// their walks stay within about 256 MiB).
struct Ladder {
    double hot = 1.0;
    double cold = 1.0;
    std::int64_t replicas = 4;
};
Ladder default_ladder(const FlipRows& K);

// `count` temperatures from cold to hot, geometric (one: cold).
std::vector<double> geometric_ladder(double cold, double hot, std::int64_t count);

// Stored entries per row of K, on average (n for a dense K).
double mean_degree(const FlipRows& K);

struct ExchangePlan {
    std::vector<double> temperatures;  // coldest first, in K's scaled units
    std::uint64_t seed = 0;
    std::int64_t rounds = 0;             // 0: until the Cancel stops the work
    bool clusters = false;               // two copies of the ladder with cluster moves (sparse K only)
    const std::int8_t* start = nullptr;  // n spins every replica starts from, else random
    // Or each replica's own start (copies x temperatures rows of n spins, in
    // the order of ExchangeResult::states), to continue an earlier run.
    const std::int8_t* starts = nullptr;
    bool record = false;  // keep the states of copy 0 after every round (n <= 62)
};

// What the caller sets of a ladder (temperatures in J's units); the rest is
// read from the couplings.
struct LadderSettings {
    std::vector<double> temperatures;  // coldest first; empty: geometric from cold to hot
    std::optional<double> hot, cold;   // else default_ladder's
    std::int64_t replicas = 0;         // 0: default_ladder's count
    int clusters = -1;                 // 1 with, 0 without cluster moves, -1 by the graph (kClusterDegree)
};
// Cluster moves by default on sparse rows with at most this many couplings on
// average: grids and sparser graphs (on denser ones clusters percolate).
inline constexpr double kClusterDegree = 4.5;

// Sets plan.temperatures (K's scaled units) and plan.clusters (sparse K only)
// from the settings; returns the temperatures in J's units.
std::vector<double> plan_ladder(const Couplings& K, const LadderSettings& settings, ExchangePlan& plan);

struct ExchangeResult {
    std::vector<std::int8_t> best;  // n spins, after a zero-temperature descent
    double energy = 0.0;            // of best, in full, J's units
    std::int64_t rounds = 0;
    std::int64_t swaps_tried = 0, swaps_taken = 0;
    std::int64_t cluster_moves = 0, cluster_spins = 0;
    // Every replica's last state (slot order, copy 0 first) and its tracked
    // energy in J's units.
    std::vector<std::int8_t> states;
    std::vector<double> tracked;
    // With `record`: per round, per slot of copy 0, the state as bits (bit k
    // set when spin k is +1).
    std::vector<std::uint64_t> samples;
};

ExchangeResult replica_exchange(const Couplings& K, const ExchangePlan& plan, Cancel& cancel);

}  // namespace orvane
