"""A penalty run in a child process, killed with SIGKILL again and again,
always leaves a checkpoint that loads, loses nothing it had stored and is
continued by the next process."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import orvane
from orvane.common import CheckpointManager, SolverLoopController
from orvane.hybrid import PenaltyMethodOptimizer

# The child imports the same orvane as this process (source tree or installed).
PACKAGE_ROOT = Path(orvane.__file__).resolve().parent.parent

CHILD = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    from orvane.classical import SimulatedAnnealingOptimizer
    from orvane.common import CheckpointManager, SolverLoopController
    from orvane.core import QuboModel, binary_array, one_hot, quicksum
    from orvane.hybrid import PenaltyMethodOptimizer

    # A slow disk: every fsync takes a while, so kills often land mid-write.
    real_fsync = os.fsync
    def slow_fsync(fd):
        time.sleep(0.01)
        real_fsync(fd)
    os.fsync = slow_fsync

    CheckpointManager.save_dir = sys.argv[1]
    x = binary_array("x", (4, 2))
    end = [m + quicksum((t + 1) * x[t, m] for t in range(4)) for m in range(2)]
    model = QuboModel((end[0] - end[1]) ** 2)
    for t in range(4):
        model.add_constraint(one_hot(x[t], penalty=0.5))
    solver = PenaltyMethodOptimizer(SimulatedAnnealingOptimizer(size_limit=1, iterations_per_t=20),
                                    SolverLoopController(max_repeat_step=int(sys.argv[2]), max_pass_count=None))
    print("ready", flush=True)
    solver.solve_qubo_multi_results(model, size_limit=100000)
    print("done", solver._controller.repeat_step, flush=True)
""")


def start(script, save_dir, steps):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    child = subprocess.Popen([sys.executable, str(script), str(save_dir), str(steps)], stdout=subprocess.PIPE,
                             env=env, text=True)
    assert child.stdout.readline().strip() == "ready"
    return child


def stored(save_dir):
    """(repeat_step, stored solutions as hashable pairs) of the checkpoint."""
    probe = PenaltyMethodOptimizer(None, SolverLoopController())
    state = CheckpointManager.load(probe)   # raises if the file is torn
    if state is None:
        return 0, []
    probe.load_json_dict(state)
    return probe._controller.repeat_step, [(tuple(sorted(r.solution_dict.items())), r.objective)
                                           for r in probe._results]


def test_sigkill_at_random_moments(tmp_path, monkeypatch):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    save_dir = tmp_path / "ckpt"
    monkeypatch.setattr(CheckpointManager, "save_dir", str(save_dir))
    rnd = random.Random(7)
    steps, kept, mid_write = 0, [], 0
    for kill in range(20):
        child = start(script, save_dir, 100000)
        if kill % 2:   # wait until a checkpoint write is under way
            deadline = time.monotonic() + 5
            while not (save_dir.is_dir() and any(p.suffix == ".tmp" for p in save_dir.iterdir())):
                assert time.monotonic() < deadline
                time.sleep(0.0005)
        else:
            time.sleep(rnd.uniform(0.0, 0.3))
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        mid_write += save_dir.is_dir() and any(p.suffix == ".tmp" for p in save_dir.iterdir())
        new_steps, new_kept = stored(save_dir)
        assert new_steps >= steps
        missing = list(kept)
        for item in new_kept:
            if item in missing:
                missing.remove(item)
        assert not missing, "a stored solution was lost"
        steps, kept = new_steps, new_kept
    assert steps > 0 and mid_write >= 5

    # The next process continues from the last checkpoint and ends.
    child = start(script, save_dir, steps + 10)
    out, _ = child.communicate(timeout=60)
    assert child.returncode == 0 and out.split() == ["done", str(steps + 10)]
    final_steps, final_kept = stored(save_dir)
    assert final_steps == steps + 10 and len(final_kept) >= len(kept)
    assert not any(p.suffix == ".tmp" for p in save_dir.iterdir())
