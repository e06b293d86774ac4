import json
import math
import os

import numpy as np
import pytest

from orvane.common import CheckpointManager, JsonSerializableMixin, SolverLoopController
from orvane.common._files import atomic_write
from orvane.core import OrvaneError


@pytest.fixture
def save_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(CheckpointManager, "save_dir", str(tmp_path))
    return tmp_path


class State(JsonSerializableMixin):
    def __init__(self, **values):
        self.__dict__.update(values)


# -- loop controller ---------------------------------------------------------------------

@pytest.mark.parametrize("limits, updates, finished_after", [
    # (objective, violations) per iteration; is_finished() after each of them.
    ((3, None), [(5, 0), (4, 0), (9, 1)], [False, False, True]),
    ((10, 2), [(5, 1), (5, 1), (5, 1), (4, 0), (4, 0), (3, 0), (7, 0), (3, 0)],
     [False, False, False, False, False, False, False, True]),   # no early end before a feasible one
    ((10, 1), [(2, 0), (1, 3)], [False, True]),                   # infeasible objectives never count
    ((10, 2), [(math.nan, 0), (1, 0), (math.nan, 0)], [False, False, False]),
])
def test_controller_rule(limits, updates, finished_after):
    c = SolverLoopController(*limits)
    assert not c.is_finished()
    seen = []
    for objective, violations in updates:
        c.update_status(objective, violations)
        seen.append(c.is_finished())
    assert seen == finished_after
    assert c.repeat_step == len(updates)
    assert SolverLoopController(0).is_finished()


@pytest.mark.parametrize("args", [(-1,), (5, 0), (2.5,), ("3",)])
def test_controller_refuses_bad_limits(args):
    with pytest.raises((ValueError, TypeError)):
        SolverLoopController(*args)


def test_controller_restores_progress_not_limits():
    old = SolverLoopController(5, 3)
    for step in [(3.0, 0), (4.0, 0)]:
        old.update_status(*step)
    new = SolverLoopController(8, 4)
    new.load_json_dict(json.loads(json.dumps(old.to_json_dict())))
    assert (new.repeat_step, new.pass_count, new.best_objective) == (2, 1, 3.0)
    assert (new.max_repeat_step, new.max_pass_count) == (8, 4)


# -- JSON state --------------------------------------------------------------------------

def test_mixin_nesting_and_conversion():
    inner = SolverLoopController(4)
    outer = State(count=np.int64(3), pair=(1, np.float32(0.5)), flags=np.array([True, False]), inner=inner)
    data = outer.to_json_dict(exclude_fields=("flags",))
    assert data == {"count": 3, "pair": [1, 0.5], "inner": inner.to_json_dict()}
    assert type(data["count"]) is int
    inner_before = outer.inner
    outer.load_json_dict({"count": 7, "inner": {"repeat_step": 2}})
    assert outer.count == 7 and outer.inner is inner_before and inner.repeat_step == 2
    with pytest.raises(ValueError):
        outer.load_json_dict({"__class__": "dict"})


# -- checkpoints ------------------------------------------------------------------------

def test_checkpoints_off_by_default(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert CheckpointManager.save_dir is None
    CheckpointManager.dump(State(a=1))
    assert CheckpointManager.load(State()) is None and list(tmp_path.iterdir()) == []


def test_dump_load_one_file_per_kind_and_tag(save_dir):
    CheckpointManager.dump(State(a=1, b={"x": np.int8(1)}))
    tagged = State(a=2, checkpoint_tag="second.run")
    CheckpointManager.dump(tagged)
    assert sorted(p.name for p in save_dir.iterdir()) == ["State-second.run.json", "State.json"]
    assert CheckpointManager.load(State()) == {"a": 1, "b": {"x": 1}}
    assert CheckpointManager.load(State(checkpoint_tag="second.run"))["a"] == 2
    assert CheckpointManager.load(State(checkpoint_tag="other")) is None
    for bad in ("../up", "", ".hidden", 3):
        with pytest.raises(ValueError, match="checkpoint_tag"):
            CheckpointManager.dump(State(checkpoint_tag=bad))


@pytest.mark.parametrize("value, error, where", [
    ({"x": math.nan}, ValueError, "['x']"),
    ([1, np.float64(-math.inf)], ValueError, "[1]"),
    ({1: 2}, TypeError, "keys must be strings"),
    ({"x": object()}, TypeError, "object"),
])
def test_values_json_cannot_hold_are_refused_before_writing(save_dir, value, error, where):
    CheckpointManager.dump(State(v=1))
    with pytest.raises(error) as info:
        CheckpointManager.dump(State(v=value))
    assert where in str(info.value)
    assert CheckpointManager.load(State()) == {"v": 1}   # the previous checkpoint is intact
    assert [p.name for p in save_dir.iterdir()] == ["State.json"]


@pytest.mark.parametrize("content", [b'{"a": 1', b"", b"\xff\xfe", b'{"a": NaN}', b"[1, 2]"])
def test_unreadable_checkpoint_names_the_file(save_dir, content):
    (save_dir / "State.json").write_bytes(content)
    with pytest.raises(OrvaneError, match="State.json"):
        CheckpointManager.load(State())


def test_atomic_write_replaces_and_stale_temps_are_cleared(save_dir):
    path = save_dir / "State.json"
    atomic_write(path, b'{"a": 1}')
    atomic_write(path, b'{"a": 2}')
    assert json.loads(path.read_text()) == {"a": 2}
    dead = save_dir / ".State.json.999999999.00ff.tmp"
    mine = save_dir / f".State.json.{os.getpid()}.00ff.tmp"
    dead.write_bytes(b"{")
    mine.write_bytes(b"{")
    assert CheckpointManager.load(State()) == {"a": 2}
    assert not dead.exists() and mine.exists()
