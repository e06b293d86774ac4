"""Pictures of results: the energy history of an annealing run and the
energy histogram of a sample set.

Each function draws on the matplotlib ``Axes`` it is given, or on a new
figure, and returns the ``Figure``; nothing is shown and pyplot's global state
is not touched, so the functions work the same in scripts, notebooks and on
machines without a display (save with ``fig.savefig("out.png")``).

matplotlib is an optional dependency (``pip install orvane[plot]``); it is
imported here only.
"""
from __future__ import annotations

import numpy as np

__all__ = ["plot_energy_history", "plot_energy_histogram"]

# Columns of a per-run history table.
HISTORY_COLUMNS = ("run", "step", "energy")


def _axes(ax, figsize):
    if ax is not None:
        return ax.figure, ax
    from matplotlib.figure import Figure

    fig = Figure(figsize=figsize, layout="constrained")
    return fig, fig.add_subplot()


def _column(table, name):
    try:
        return np.asarray(table[name])
    except (KeyError, ValueError, IndexError):
        return None


def _history_runs(history):
    """[(run label, x, energy, temperature or None)], and the x axis label."""
    if getattr(history, "energy_history", None) is not None:  # an optimizer run with history=True
        history = history.energy_history
    elif hasattr(history, "ha_history") and not isinstance(history, dict):
        history = history.ha_history
    if isinstance(history, dict) and not any(isinstance(k, str) for k in history):
        # seconds since the run started -> energy after an accepted flip
        if not history:
            return [], "seconds since the run started"
        seconds = np.fromiter(history.keys(), float, len(history))
        energy = np.fromiter(history.values(), float, len(history))
        order = np.argsort(seconds, kind="stable")
        return [(None, seconds[order], energy[order], None)], "seconds since the run started"
    columns = [_column(history, name) for name in HISTORY_COLUMNS]
    if any(c is None for c in columns):
        raise TypeError("history must be an optimizer with energy_history, a sampler with ha_history, a dict of "
                        "seconds to energies, or a table with the columns run, step and energy (temperature "
                        "optional)")
    run, step, energy = columns
    temperature = _column(history, "temperature")
    runs = []
    for r in np.unique(run):
        mask = run == r
        order = np.argsort(step[mask], kind="stable")
        t = temperature[mask][order] if temperature is not None else None
        runs.append((r, step[mask][order], energy[mask][order].astype(float), t))
    return runs, "step"


def plot_energy_history(history, ax=None, title="Energy during annealing", max_runs=20, offset=0,
                        figsize=(7, 4)):
    """Energy against time of annealing runs.

    ``history`` is a ``SimulatedAnnealingOptimizer`` run with
    ``history=True`` (its ``energy_history``), or such a table itself: the
    columns ``run``, ``step``, ``energy`` and optionally ``temperature`` (a
    numpy structured array, a pandas DataFrame or a dict of arrays), one line
    per run (at most ``max_runs``), the temperature on a second axis; or a
    ``SimulatedAnnealingSampler`` run with ``flag_evolution_history=True``
    (its ``ha_history``) or that dict (seconds since the run started ->
    energy), one line.
    ``offset`` is added to every energy (a model's constant, to show its
    values rather than Ising energies).
    """
    runs, xlabel = _history_runs(history)
    fig, ax = _axes(ax, figsize)
    shown = runs[:max_runs]
    for label, x, energy, _ in shown:
        ax.step(x, energy + offset, where="post", linewidth=1,
                label=None if label is None else f"run {label}")
    with_temperature = bool(shown) and shown[0][3] is not None
    handles = list(ax.get_lines()) if len(shown) <= 10 and (len(shown) > 1 or with_temperature) else []
    legend_ax = ax
    if with_temperature:
        twin = ax.twinx()
        _, x, _, temperature = shown[0]
        label = "temperature" if len(shown) == 1 else f"temperature (run {shown[0][0]})"
        (line,) = twin.plot(x, temperature, color="0.5", linestyle="--", linewidth=1, label=label)
        twin.set_ylabel("temperature")
        if np.all(temperature > 0):
            twin.set_yscale("log")
        handles = [*handles, line]
        legend_ax = twin  # drawn above both axes' lines
    if handles:
        legend_ax.legend(handles=handles, fontsize="small")
    if not runs:
        ax.text(0.5, 0.5, "no history recorded", ha="center", va="center", transform=ax.transAxes)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("energy")
    if title:
        ax.set_title(title)
    return fig


def plot_energy_histogram(sampleset, ax=None, bins=None, title="Energies of the samples", figsize=(7, 4)):
    """Histogram of the energies of a sample set, each row counted
    ``num_occurrences`` times; rows that break hard constraints are stacked
    in a colour of their own. ``sampleset`` is an orvane ``SampleSet``, a
    ``dimod.SampleSet`` or an array of energies."""
    record = getattr(sampleset, "record", None)
    if record is not None:
        energy = np.asarray(record.energy, dtype=float)
        counts = np.asarray(record.num_occurrences)
        names = record.dtype.names
        field = "feasible" if "feasible" in names else "is_feasible" if "is_feasible" in names else None
        feasible = np.asarray(record[field], bool) if field else np.ones(energy.size, bool)
    else:
        energy = np.asarray(sampleset, dtype=float).reshape(-1)
        counts = np.ones(energy.size, np.int64)
        feasible = np.ones(energy.size, bool)
    fig, ax = _axes(ax, figsize)
    if bins is None:
        low, high = (float(energy.min()), float(energy.max())) if energy.size else (0.0, 0.0)
        if np.array_equal(energy, np.round(energy)) and high - low <= 60:
            bins = np.arange(low - 0.5, high + 1.5)  # one bar per integer energy
        else:
            bins = max(1, min(50, np.unique(energy).size))
    if feasible.all():
        ax.hist(energy, bins=bins, weights=counts, color="tab:blue")
    else:
        ax.hist([energy[feasible], energy[~feasible]], bins=bins, stacked=True,
                weights=[counts[feasible], counts[~feasible]], color=["tab:blue", "tab:red"],
                label=["feasible", "breaks a hard constraint"])
        ax.legend(fontsize="small")
    ax.set_xlabel("energy")
    ax.set_ylabel("samples")
    from matplotlib.ticker import MaxNLocator

    ax.yaxis.set_major_locator(MaxNLocator(integer=True))  # counts are whole numbers
    if title:
        ax.set_title(title)
    return fig
