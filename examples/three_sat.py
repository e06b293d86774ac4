"""Satisfy a random 3-SAT formula by minimising the number of violated
clauses, a cubic objective: each clause (l1 or l2 or l3) is violated exactly
when (1 - l1)(1 - l2)(1 - l3) = 1, where a negated literal not-x reads as
1 - x. HoboModel.reduce() turns the cubic terms into a QUBO model with one
auxiliary variable per merged pair; any solver's solve_qubo then answers, and
verify_hobo_constraint checks that every auxiliary variable equals its product.

    python examples/three_sat.py
"""
import numpy as np

import orvane as ov
from orvane.core import binary, get_val, quicksum
from orvane.hobo import HoboModel


def formula(n_vars, n_clauses, seed):
    """Random clauses [(index, negated), ...] that a hidden assignment satisfies."""
    rng = np.random.default_rng(seed)
    hidden = rng.integers(0, 2, n_vars)
    clauses = []
    while len(clauses) < n_clauses:
        idx = rng.choice(n_vars, 3, replace=False)
        neg = rng.integers(0, 2, 3).astype(bool)
        if any(hidden[i] != n for i, n in zip(idx, neg)):  # true under the hidden assignment
            clauses.append(list(zip(idx.tolist(), neg.tolist())))
    return clauses


def violations(clauses, x):
    """The number of violated clauses as a cubic expression over x."""
    def false_literal(i, negated):
        return x[i] if negated else 1 - x[i]
    return quicksum(false_literal(*c[0]) * false_literal(*c[1]) * false_literal(*c[2]) for c in clauses)


def solve(n_vars, n_clauses, seed, solver):
    x = [binary(f"x{i}") for i in range(n_vars)]
    clauses = formula(n_vars, n_clauses, seed)
    objective = violations(clauses, x)
    # A wrong auxiliary value can change the objective by at most the sum of
    # the magnitudes of its coefficients, so a larger weight keeps the minimum.
    weight = 1 + sum(abs(c) for c in objective.coefficient.values())
    model = HoboModel(objective, hobo_default_penalty=weight)
    qubo = model.reduce()
    solution, value = solver.solve_qubo(qubo)
    broken, _ = model.verify_hobo_constraint(solution)
    unsatisfied = get_val(objective, {**{f"x{i}": 0 for i in range(n_vars)}, **solution})
    aux = len(qubo.variables) - n_vars
    print(f"{n_vars} variables, {n_clauses} clauses, {aux} auxiliary variables: "
          f"{unsatisfied} clauses unsatisfied, QUBO value {value:g}, {broken} auxiliary constraints broken")
    return unsatisfied, broken


if __name__ == "__main__":
    solve(6, 12, seed=1, solver=ov.classical.BruteForceOptimizer())  # exact: every optimum checked
    solve(40, 160, seed=2, solver=ov.classical.SimulatedAnnealingOptimizer(alpha=0.99, rand_seed=3, restart="chained"))
