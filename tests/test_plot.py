import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

from matplotlib.figure import Figure  # noqa: E402

import orvane as ov  # noqa: E402
from orvane.core import QuboModel, SampleSet, binary_array, one_hot, quicksum  # noqa: E402
from orvane.plot import plot_energy_histogram, plot_energy_history  # noqa: E402
from orvane.sampler._annealer import SimulatedAnnealingSampler  # noqa: E402


def test_energy_history_of_a_sampler_and_of_per_run_tables(tmp_path):
    J = -np.ones((12, 12)) + np.eye(12)
    sampler = SimulatedAnnealingSampler(initial_temperature=10, cutoff_temperature=0.5, alpha=0.8,
                                        size_limit=1, flag_evolution_history=True, rand_seed=3)
    sampler.solve(J)
    fig = plot_energy_history(sampler)
    assert isinstance(fig, Figure)
    line = fig.axes[0].lines[0]
    assert len(line.get_xdata()) == len(sampler.ha_history)
    assert min(line.get_ydata()) == min(sampler.ha_history.values())
    fig.savefig(tmp_path / "history.png")
    assert (tmp_path / "history.png").stat().st_size > 0

    optimizer = ov.classical.SimulatedAnnealingOptimizer(size_limit=7, num_sweeps=12, rand_seed=2, history=True)
    optimizer.solve(J)
    fig = plot_energy_history(optimizer, max_runs=3, offset=100)
    ax = fig.axes[0]
    assert len(ax.lines) == 3 and len(ax.lines[0].get_xdata()) == 12
    run0 = optimizer.energy_history[optimizer.energy_history["run"] == 0]
    assert list(ax.lines[0].get_ydata()) == list(run0["energy"] + 100)

    table = {"run": [0, 0, 0, 1, 1], "step": [0, 1, 2, 0, 1], "energy": [5, 3, 1, 4, 2],
             "temperature": [8.0, 4.0, 2.0, 8.0, 4.0]}
    fig = plot_energy_history(table)
    ax, twin = fig.axes
    assert [list(line.get_ydata()) for line in ax.lines] == [[5, 3, 1], [4, 2]]
    assert list(twin.lines[0].get_ydata()) == [8.0, 4.0, 2.0]
    # every line is named in one legend, the temperature's included
    assert [t.get_text() for t in twin.get_legend().get_texts()] == ["run 0", "run 1", "temperature (run 0)"]
    one_run = {key: values[:3] for key, values in table.items()}
    assert [t.get_text() for t in plot_energy_history(one_run).axes[1].get_legend().get_texts()] == [
        "run 0", "temperature"]
    assert "no history" in plot_energy_history({}).axes[0].texts[0].get_text()
    with pytest.raises(TypeError, match="columns run, step and energy"):
        plot_energy_history({"energy": [1, 2]})


def test_energy_histogram_counts_occurrences_and_marks_infeasible_rows():
    x = binary_array("x", 3)
    model = QuboModel(quicksum([x[0], 2 * x[1], 3 * x[2]]))
    model.add_constraint(one_hot(list(x)), name="one")
    rows = [[1, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 0, 0]]
    ss = SampleSet.from_assignments(model, rows)
    fig = plot_energy_histogram(ss)
    bars = fig.axes[0].patches
    assert sum(b.get_height() for b in bars) == len(rows)  # stacked: feasible and the rest
    assert [t.get_text() for t in fig.axes[0].get_legend().get_texts()] == ["feasible", "breaks a hard constraint"]
    plain = plot_energy_histogram(np.array([1.0, 1.0, 2.5]), bins=3)
    assert sum(b.get_height() for b in plain.axes[0].patches) == 3
    plain.canvas.draw()  # the ticks are placed when drawn; a count axis has whole numbers only
    ticks = plain.axes[0].get_yticks()
    assert len(ticks) >= 2 and np.array_equal(ticks, np.round(ticks))
    fig = Figure()
    ax = fig.add_subplot()
    assert plot_energy_histogram(ss.to_dimod(), ax=ax) is fig


def test_energy_picture_example_writes_where_told_or_to_a_temporary_folder(tmp_path, monkeypatch, capsys):
    import runpy
    from pathlib import Path

    script = Path(__file__).resolve().parent.parent / "examples" / "energy_picture.py"
    monkeypatch.setattr("sys.argv", [str(script), str(tmp_path / "sub" / "picture.png")])
    runpy.run_path(str(script), run_name="__main__")
    assert (tmp_path / "sub" / "picture.png").stat().st_size > 0

    monkeypatch.setenv("TMPDIR", str(tmp_path))  # the default folder is a new one under the temporary directory
    monkeypatch.setattr("tempfile.tempdir", None)
    monkeypatch.setattr("sys.argv", [str(script)])
    runpy.run_path(str(script), run_name="__main__")
    written = Path(capsys.readouterr().out.splitlines()[-1].removeprefix("wrote "))
    assert written.parent.parent == tmp_path and written.stat().st_size > 0
