"""When an iterative solver loop ends."""
from __future__ import annotations

import math
import operator

from orvane.common._serial import JsonSerializableMixin


def _count(value, name):
    if not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an integer, got {value!r:.100}")
    return operator.index(value)


class SolverLoopController(JsonSerializableMixin):
    """Ends a loop after ``max_repeat_step`` iterations, or earlier once a
    feasible solution is known and the best feasible objective has not
    improved for ``max_pass_count`` iterations in a row.

    The loop calls ``update_status(objective, violations)`` once per
    iteration with the iteration's objective and its number of violated hard
    constraints, and asks ``is_finished()`` before each iteration.

    - ``repeat_step``: iterations so far.
    - ``pass_count``: iterations since the best feasible objective last
      improved (every iteration counts until the first feasible one).
    - ``best_objective``: lowest objective of an iteration without
      violations, None until there is one.

    ``max_pass_count=None`` turns the early end off. In a checkpoint the
    progress (``repeat_step``, ``pass_count``, ``best_objective``) is stored
    and restored; the two limits always come from the constructor, so a
    resumed run may be given more iterations than the run it continues.
    """

    _SETTINGS = ("max_repeat_step", "max_pass_count")

    def __init__(self, max_repeat_step=100, max_pass_count=20):
        max_repeat_step = _count(max_repeat_step, "max_repeat_step")
        if max_repeat_step < 0:
            raise ValueError(f"max_repeat_step must be at least 0, got {max_repeat_step}")
        if max_pass_count is not None:
            max_pass_count = _count(max_pass_count, "max_pass_count")
            if max_pass_count < 1:
                raise ValueError(f"max_pass_count must be at least 1 or None, got {max_pass_count}")
        self.max_repeat_step = max_repeat_step
        self.max_pass_count = max_pass_count
        self.repeat_step = 0
        self.pass_count = 0
        self.best_objective = None

    def is_finished(self) -> bool:
        if self.repeat_step >= self.max_repeat_step:
            return True
        return (self.max_pass_count is not None and self.best_objective is not None
                and self.pass_count >= self.max_pass_count)

    def update_status(self, objective, violations) -> None:
        """Count one iteration. ``objective`` counts towards the best only when
        ``violations`` is 0; a NaN objective never improves it."""
        self.repeat_step += 1
        value = float(objective)
        if violations == 0 and not math.isnan(value) and (self.best_objective is None
                                                          or value < self.best_objective):
            self.best_objective = value
            self.pass_count = 0
        else:
            self.pass_count += 1

    def load_json_dict(self, json_dict) -> None:
        """Restore the progress (``repeat_step``, ``pass_count``,
        ``best_objective``) from ``json_dict``; the limits stay as constructed
        and other entries are not loaded. Each value is checked first
        (``TypeError``/``ValueError`` naming it) and nothing changes when one
        is wrong."""
        if not isinstance(json_dict, dict):
            raise TypeError(f"load_json_dict needs a dict, got {type(json_dict).__name__}")
        progress = {}
        for name in ("repeat_step", "pass_count"):
            if name in json_dict:
                value = json_dict[name]
                if type(value) is not int:
                    raise TypeError(f"{name} must be an integer, got {value!r:.100}")
                if value < 0:
                    raise ValueError(f"{name} must be at least 0, got {value}")
                progress[name] = value
        if "best_objective" in json_dict:
            value = json_dict["best_objective"]
            if value is not None:
                if type(value) not in (int, float):
                    raise TypeError(f"best_objective must be a number or None, got {value!r:.100}")
                try:
                    value = float(value)
                except OverflowError:
                    value = math.nan
                if not math.isfinite(value):
                    raise ValueError(f"best_objective must be finite, got {json_dict['best_objective']!r:.100}")
            progress["best_objective"] = value
        vars(self).update(progress)

    def __repr__(self):
        return (f"SolverLoopController(max_repeat_step={self.max_repeat_step}, "
                f"max_pass_count={self.max_pass_count}; repeat_step={self.repeat_step}, "
                f"pass_count={self.pass_count}, best_objective={self.best_objective})")
