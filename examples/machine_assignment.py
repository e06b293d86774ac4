"""Spread 20 tasks (durations 1..20) over 5 machines (start times 1..5) so that
the machines' end times are as even as possible: minimise their variance,
with each task on exactly one machine.

    python examples/machine_assignment.py
"""
import numpy as np

import orvane as ov
from orvane.core import QuboModel, binary_array, get_val, one_hot, quicksum

TASKS, MACHINES, PENALTY = 20, 5, 45
durations = np.arange(1, TASKS + 1)
starts = np.arange(1, MACHINES + 1)

x = binary_array("x", (TASKS, MACHINES))  # x[t, m] = 1: task t runs on machine m
end = [int(starts[m]) + quicksum(int(durations[t]) * x[t, m] for t in range(TASKS)) for m in range(MACHINES)]
mean = quicksum(end) / MACHINES
variance = quicksum((e - mean) ** 2 for e in end) / MACHINES

model = QuboModel(variance)
for t in range(TASKS):
    model.add_constraint(one_hot(x[t], penalty=PENALTY), name=f"task {t}")

if __name__ == "__main__":
    np.random.seed(0)
    solution, value = ov.classical.SimulatedAnnealingOptimizer().solve_qubo(model)
    assignment = {m: [t + 1 for t in range(TASKS) if solution[f"x[{t}][{m}]"]] for m in range(MACHINES)}
    for m, tasks in assignment.items():
        print(f"machine {m + 1} (start {starts[m]}): tasks {tasks}, ends at {starts[m] + sum(tasks)}")
    print(f"feasible: {model.is_feasible(solution)}, variance: {get_val(variance, solution):.6f} "
          f"(solver's value {value:.6f})")
