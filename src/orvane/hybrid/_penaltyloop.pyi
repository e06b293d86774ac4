"""PenaltyMethodOptimizer: constrained QUBO models through adaptive penalty weights.

Imports at load: orvane.core, orvane.common.
Imports on first use: orvane.core._sampleset, operator.
"""

import logging
from typing import Any

from orvane.common import JsonSerializableMixin
from orvane.core import QuboModel, QuboSolver

logger: logging.Logger

class SolutionResult(JsonSerializableMixin):
    solution_dict: dict[str, Any]
    objective: float
    def __init__(self, solution_dict: dict[str, Any], objective: float) -> None: ...
    def __repr__(self) -> str: ...
    def to_json_dict(self, exclude_fields: Any = ()) -> dict[str, Any]: ...

class PenaltyMethodOptimizer(QuboSolver, JsonSerializableMixin):
    _optimizer: Any
    _controller: Any
    _results: list[SolutionResult]
    _pre_penalty_dict: dict[str, Any]
    _pre_constr_val_dict: dict[str, Any]
    def __init__(self, optimizer: Any, controller: Any) -> None: ...
    def to_json_dict(self, exclude_fields: Any = ()) -> dict[str, Any]: ...
    def load_json_dict(self, json_dict: dict[str, Any] | None) -> None: ...
    def _save_obj(self) -> None: ...
    def solve_qubo_multi_results(self, qubo_model: QuboModel, size_limit: int = 10) -> list[SolutionResult] | None: ...
    def solve_qubo(self, qubo_model: QuboModel) -> tuple[dict[str, Any] | None, float | None]: ...

def _update_model(sol_dict: dict[str, Any], qubo_model: QuboModel) -> tuple[int, int, Any]: ...
