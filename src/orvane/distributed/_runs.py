"""Independent annealing runs and tabu searches spread over an executor, and
a time-budgeted multi-start tabu search."""
from __future__ import annotations

import dataclasses
import logging
import math
import numbers
import operator
import time

import numpy as np

from orvane import classical, sampler
from orvane.classical._annealing import default_num_sweeps
from orvane.common import _interrupt
from orvane.common._deadline import check_time_limit
from orvane.core import get_sorted_solutions
from orvane.core._matrix import as_csr, check_ising_matrix, is_sparse
from orvane.distributed._executors import NO_WORKER_TIMEOUT, Session
from orvane.distributed._tasks import anneal_task, hybrid_task, reached, tabu_task

logger = logging.getLogger("orvane.distributed")

LATE_SECONDS = 5.0  # how long a multi-start waits past its time limit for running starts
MAX_TASKS = 2**20  # tasks (and tabu starts) one call may submit: each is a list entry and a future
MAX_RUNS = 2**31 - 1  # annealing runs of one call (rows it may keep)
MIN_TASK_SECONDS = 0.02  # a time-budgeted call starts no further task with less time than this left
SOLVE_SECONDS = 10.0  # the front door's budget when none is given
STALL_PER_SPIN, STALL_MIN = 20, 5000  # a polishing tabu search stops after this many iterations without a new best
POLISH_MIN, POLISH_CHUNK = 0.05, 100  # seconds at least, and iterations per call, of a polishing tabu search
POLISH_SHARE = 0.25  # a polishing tabu search takes at most this share of one annealing run's time
THIN_DENSITY, THIN_MIN_SPINS = 0.1, 500  # the front door works on CSR below this share of non-zeros
ANNEAL_SHARE = 0.5  # one annealing run of the front door takes at most this share of the budget
END_MARGIN = 0.1  # seconds before the deadline at which the front door's tasks stop
START_PER_SPIN = 3e-6  # a further task needs this much time per spin left: set-up, a short run, its descent
END_PER_SPIN = 0.2e-6  # and per spin: a task's last energies and the merge of its rows (about 0.2 s at 10^6 spins)
LENGTH_GROWTH = 2.0  # the largest step up from one annealing run's length to the next
TASK_KINDS = ("anneal", "exchange", "perturb")
LATTICE_DEGREE = 8  # replica exchange tasks run on spin glasses, on lattices of at most this degree
DENSE_DEGREE = 16  # and on graphs with at least this many couplings per spin on average
TASK_LABELS = {"anneal": "annealing", "exchange": "replica exchange", "perturb": "perturbed best"}
FIRST_SECONDS_PER_ATTEMPT = 8e-9  # sizes the first annealing runs like the annealer's default sweeps
KIND_ODDS = (0.1, 0.8)  # bounds on the chance of each kind of task, before they are made to sum to 1
EXCHANGE_FIRST_SHARE = 0.25  # the first replica exchange run takes this share of the budget, later ones grow
EXCHANGE_AFTER_SHARE = 0.05  # on dense graphs of one sign replica exchange joins after this share of the budget


@dataclasses.dataclass
class Result:
    """What a distributed call found.

    ``solutions``: int64 spin vectors, one per row, each ending in +1, sorted
    by energy H(s) = -(s^T J s) (ties keep task order), at most
    ``size_limit`` rows. ``energies``: their energies. ``seed``: the master
    seed (give it back to repeat a call). ``tasks``: tasks that finished.
    ``seconds``: wall time of the call.
    """

    solutions: np.ndarray
    energies: np.ndarray
    seed: int
    tasks: int
    seconds: float

    @property
    def best_energy(self) -> float | None:
        return float(self.energies[0]) if len(self.energies) else None

    def to_sampleset(self, model=None, aggregate=True):
        """The rows as an ``orvane.core.SampleSet``: 0/1 values by name with
        the model's values when ``model`` is the ``QuboModel`` whose Ising
        matrix was solved; otherwise the spins with ``energies``. Equal rows
        are merged unless ``aggregate`` is false; ``info`` holds ``seed``,
        ``tasks`` and ``seconds``."""
        from orvane.core._sampleset import SampleSet

        info = {"seed": self.seed, "tasks": self.tasks, "seconds": self.seconds}
        if model is not None:
            return SampleSet.from_model(model, self.solutions, aggregate, info)
        solutions = np.asarray(self.solutions)
        n = solutions.shape[1] if solutions.ndim == 2 else 0
        return SampleSet(solutions, range(n), self.energies, vartype="SPIN", info=info, aggregate=aggregate)


def _prepare(ising_matrix):
    """The matrix the workers get: a float64 C-contiguous array, or for
    scipy.sparse input one CSR array (int64 indices, float64 values), after
    the same checks; sparse input is never made dense here."""
    if is_sparse(ising_matrix):
        return as_csr(ising_matrix)
    J = check_ising_matrix(ising_matrix)
    return np.ascontiguousarray(J, dtype=np.float64)


def _master_seed(seed) -> int:
    if seed is None:
        return int(np.random.SeedSequence().entropy)
    if isinstance(seed, bool):
        raise TypeError(f"seed must be a non-negative integer, got {seed!r}")
    try:
        seed = operator.index(seed)
    except TypeError:
        raise TypeError(f"seed must be a non-negative integer, got {seed!r}") from None
    if seed < 0:
        raise ValueError(f"seed must be non-negative, got {seed}")
    return seed


def _children(seed: int):
    """Seed sequences of task 0, 1, ...: the same as ``SeedSequence(seed).spawn(count)``."""
    parent = np.random.SeedSequence(seed)
    while True:
        yield parent.spawn(1)[0]


def task_seeds(seed: int, count: int) -> list[int]:
    """One 32-bit seed per task, derived from the master seed alone."""
    return [int(child.generate_state(1)[0]) for child in np.random.SeedSequence(seed).spawn(count)]


def _seconds_or_default(value) -> float:
    """The one time-limit rule; None gives the default budget of the searches."""
    seconds = check_time_limit(value)
    return SOLVE_SECONDS if seconds is None else seconds


def merge(J: np.ndarray, parts, size_limit: int | None, unique: bool):
    """Stack the tasks' rows in task order; rows end in +1, sorted by energy
    (stable), duplicates dropped on request, at most ``size_limit`` kept."""
    n = J.shape[0]
    rows = np.concatenate([np.asarray(p, dtype=np.int64).reshape(-1, n) for p in parts]) if parts else \
        np.zeros((0, n), dtype=np.int64)
    rows, energies = get_sorted_solutions(J, rows, 0, True, True)
    if unique and len(rows):
        seen: dict[bytes, int] = {}  # np.unique(axis=0) is slow on wide rows
        keep = [k for k, row in enumerate(rows) if seen.setdefault(row.tobytes(), k) == k]
        rows, energies = rows[keep], energies[keep]
    if size_limit is not None:
        rows, energies = rows[:size_limit], energies[:size_limit]
    return rows, energies


def _check_count(name: str, value, maximum: int | None = None) -> int:
    """A positive whole number (an int, a numpy integer or a whole float) of at
    most ``maximum``; TypeError for anything that is not a real number."""
    if isinstance(value, (bool, str, bytes)) or not isinstance(value, (numbers.Real, np.number)):
        raise TypeError(f"{name} must be a positive integer, got {value!r}")
    if isinstance(value, (numbers.Integral, np.integer)):
        count = int(value)
    else:
        if not math.isfinite(float(value)) or float(value) != math.floor(float(value)):
            raise ValueError(f"{name} must be a positive integer, got {value!r}")
        count = int(value)
    if count < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    if maximum is not None and count > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {count}")
    return count


def _check_size_limit(size_limit, maximum: int | None = None) -> int | None:
    return None if size_limit is None else _check_count("size_limit", size_limit, maximum)


def _check_progress(progress):
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, got {type(progress).__name__}")
    return progress


def _check_plan(plan) -> StartPlan:
    if plan is None:
        return StartPlan()
    if not isinstance(plan, StartPlan):
        raise TypeError(f"plan must be a StartPlan, got {type(plan).__name__}")
    return plan


def _check_target(target) -> float | None:
    if target is None:
        return None
    if isinstance(target, (bool, str, bytes)) or not isinstance(target, (numbers.Real, np.number)):
        raise TypeError(f"target must be a real number (an energy), got {target!r}")
    if math.isnan(float(target)):
        raise ValueError("target must not be NaN")
    return float(target)


def _check_settings(kind: str, settings: dict) -> None:
    """Unknown settings fail here, before any work, rather than in every task."""
    if kind == "anneal":
        classical.SimulatedAnnealingOptimizer(size_limit=1, rand_seed=0, process_num=1, **settings)
    else:
        classical.TabuSearchOptimizer(1, **settings)


def _gather(session: Session, labels: list[str], fn, args: list[tuple], what: str) -> list:
    """Run ``fn(matrix, *args[k])`` for every k; results in task order. After
    Ctrl-C, the results that came back (None for the others)."""
    results = [None] * len(labels)
    try:
        for k, (label, a) in enumerate(zip(labels, args)):
            session.submit(k, label, fn, *a)
        while session.outstanding:
            k, value = session.next_done()
            results[k] = value
    except KeyboardInterrupt:
        _interrupt.taken(what)
        for k, value in session.drain():
            results[k] = value
    return results


def anneal(ising_matrix, runs: int = 100, *, executor=None, tasks: int | None = None, seed: int | None = None,
           size_limit: int | None = None, unique: bool = False, time_limit: float | None = None, progress=None,
           no_worker_timeout: float = NO_WORKER_TIMEOUT, **settings) -> Result:
    """``runs`` simulated annealing runs spread over ``tasks`` tasks on ``executor``.

    Each task runs its share (``split_near_uniform``) with
    ``orvane.classical.SimulatedAnnealingOptimizer`` (``settings`` are passed
    to it: ``initial_temperature``, ``alpha``, ``cutoff_temperature``,
    ``iterations_per_t``, ``num_sweeps``), seeded from the master ``seed``.
    The same seed and task count give the same result on every executor and
    any number of workers. ``tasks`` defaults to ``runs`` (at most 2^20).

    ``time_limit`` (seconds from the call; positive and finite, or None)
    times the runs. Without a sweep count (``num_sweeps``, ``alpha``) the
    clock sets their pace: the runs are split over one task per slot of the
    executor, and each run anneals for its share of the time, reaching its
    cold end by the deadline. With a sweep count, tasks of ``runs // tasks``
    runs keep being started until the time is up, each paced to end cold by
    the deadline when its sweeps would not fit. Ctrl-C returns the rows of
    the runs finished so far (interrupted workers hand back their best
    states). ``progress(tasks_done, best_energy, seconds)`` is called after
    each task.

    ``ising_matrix``: a numpy array or any scipy.sparse matrix (sent to the
    workers once, as CSR, and annealed without a dense copy).
    ``executor``: None (this thread), a number of worker processes, a Dask
    ``Client`` or scheduler address, or any ``concurrent.futures.Executor``.
    """
    began, called = time.perf_counter(), time.monotonic()  # budgets count from the call
    J = _prepare(ising_matrix)
    runs = _check_count("runs", runs, MAX_RUNS)
    tasks = min(runs, MAX_TASKS) if tasks is None else min(runs, _check_count("tasks", tasks, MAX_TASKS))
    size_limit = _check_size_limit(size_limit)
    seconds = check_time_limit(time_limit)
    progress = _check_progress(progress)
    _check_settings("anneal", settings)
    master = _master_seed(seed)
    seeds = (int(child.generate_state(1)[0]) >> 2 for child in _children(master))  # sampler seeds: [0, 2**30)
    by_clock = seconds is not None and settings.get("num_sweeps") is None and settings.get("alpha") is None
    deadline = None if seconds is None else began + seconds
    parts, best = [], math.inf
    # With a size limit, the finished prefix of tasks is folded into its best rows as it grows, so a long
    # timed call holds size_limit rows instead of every run's; the prefix comes first in task order, so
    # the stable merge at the end gives the same rows.
    head, folded = np.zeros((0, J.shape[0]), dtype=np.int64), 0

    def take(k, rows):
        nonlocal best, head, folded
        parts[k] = rows
        if len(rows):
            best = min(best, float(merge(J, [rows], 1, False)[1][0]))
        if size_limit is not None:
            while folded < len(parts) and parts[folded] is not None:
                head = merge(J, [head, parts[folded]], size_limit, unique)[0]
                parts[folded] = head[:0]
                folded += 1
        if progress is not None:
            progress(sum(p is not None for p in parts), best, time.perf_counter() - began)

    with Session(executor, J, no_worker_timeout) as session:
        if by_clock:
            tasks = min(runs, session.slots)
        sizes = sampler.split_near_uniform(runs, tasks) if seconds is None or by_clock else None
        wall_deadline = None if seconds is None else time.time() + (deadline - time.perf_counter())
        try:
            while True:
                k = len(parts)
                while session.outstanding < (session.slots if deadline and not by_clock else tasks) and \
                        not _interrupt.taken_since(called) and \
                        (k < tasks if deadline is None or by_clock else
                         k == 0 or time.perf_counter() < deadline - MIN_TASK_SECONDS):
                    size = sizes[k] if sizes else runs // tasks
                    seed_k = next(seeds)
                    left = None if deadline is None else max(0.0, deadline - time.perf_counter())
                    session.submit(k, f"task {k} ({size} annealing runs, seed {seed_k})", anneal_task, size, seed_k,
                                   settings, left, wall_deadline)
                    parts.append(None)
                    k += 1
                if not session.outstanding:
                    break
                take(*session.next_done())
        except KeyboardInterrupt:
            _interrupt.taken("annealing")
            for key, rows in session.drain():
                take(key, rows)
    rows, energies = merge(J, [head, *(p for p in parts if p is not None)], size_limit, unique)
    return Result(rows, energies, master, sum(p is not None for p in parts), time.perf_counter() - began)


def tabu(ising_matrix, starts: int = 8, *, max_iter: int = 1000, executor=None, seed: int | None = None,
         size_limit: int | None = None, unique: bool = False, no_worker_timeout: float = NO_WORKER_TIMEOUT,
         **settings) -> Result:
    """``starts`` independent tabu searches from random configurations, one task each.

    Each is ``orvane.classical.TabuSearchOptimizer(max_iter, **settings)``
    (``recency_size``, ``kmax``, ``span_control_p1``, ``span_control_p2``;
    each search keeps its ``size_limit`` best configurations, 1 by default)
    with numpy's process-wide generator seeded from the master ``seed``, so
    the same seed and number of starts give the same result on every
    executor whose workers run one task at a time. ``ising_matrix`` may be
    any scipy.sparse matrix (sent once, as CSR).
    """
    began = time.perf_counter()  # budgets count from the call
    J = _prepare(ising_matrix)
    starts = _check_count("starts", starts, MAX_TASKS)
    max_iter = _check_count("max_iter", max_iter)
    size_limit = _check_size_limit(size_limit)
    _check_settings("tabu", settings)
    master = _master_seed(seed)
    seeds = task_seeds(master, starts)
    labels = [f"task {k} (tabu search, seed {seeds[k]})" for k in range(starts)]
    with Session(executor, J, no_worker_timeout) as session:
        settings = {**settings, "size_limit": size_limit or 1}
        parts = _gather(session, labels, tabu_task, [(seeds[k], None, settings, max_iter) for k in range(starts)],
                        "the tabu searches")
    parts = [p for p in parts if p is not None]
    rows, energies = merge(J, [p["rows"] for p in parts], size_limit, unique)
    return Result(rows, energies, master, len(parts), time.perf_counter() - began)


# ---------------------------------------------------------------- multi-start


@dataclasses.dataclass
class StartPlan:
    """How the multi-start tabu search chooses each start's settings.

    Recency window: ``recency_per_spin * n`` (at least ``recency_min``),
    times a factor drawn per start from ``recency_factors``. Span control:
    p1 = ``span_per_spin * n`` (at least 3) times a factor from
    ``span_factors``, p2 = ``span_ratio * p1``. Each start runs ``chunk``
    iterations per call to the search (the search's frequency memory weighs
    in with the iterations of the current call, so short calls keep it from
    crowding out the energy) for at most ``start_seconds``. After the first
    round, a share ``perturb_share`` of the starts begin from one of the best
    configurations found so far with a fraction of its spins, drawn from
    ``perturb_fraction``, flipped; the others from fresh random ones.
    """

    recency_per_spin: float = 1 / 160
    recency_min: int = 3
    recency_factors: tuple = (0.6, 0.8, 1.0, 1.0, 1.3, 1.6)
    span_per_spin: float = 1 / 40
    span_factors: tuple = (1.0, 1.0, 1.5)
    span_ratio: float = 3.0
    chunk: int = 30
    start_seconds: float | None = None
    perturb_share: float = 0.5
    perturb_fraction: tuple = (0.02, 0.10)
    elite: int = 4

    def settings(self, n: int, rng: np.random.Generator) -> dict:
        recency = max(self.recency_min, round(self.recency_per_spin * n * rng.choice(self.recency_factors)))
        p1 = max(3, round(self.span_per_spin * n * rng.choice(self.span_factors)))
        return {"recency_size": int(recency), "span_control_p1": int(p1),
                "span_control_p2": int(max(p1 + 1, round(self.span_ratio * p1)))}

    def seconds_per_start(self, time_limit: float) -> float:
        if self.start_seconds is not None:
            return self.start_seconds
        return min(max(time_limit / 2, 1.0), 30.0)


def _perturbed(kept: np.ndarray, plan, rng) -> np.ndarray:
    """A copy of one of the ``plan.elite`` best states with a fraction of its spins flipped."""
    n = kept.shape[1]
    s = kept[rng.integers(min(plan.elite, len(kept)))].copy()
    flips = max(1, round(rng.uniform(*plan.perturb_fraction) * n))
    s[rng.choice(n, size=min(flips, n), replace=False)] *= -1
    return s


def multistart_tabu(ising_matrix, time_limit: float = 10.0, *, executor=None, target: float | None = None,
                    seed: int | None = None, size_limit: int = 1, max_starts: int | None = None,
                    plan: StartPlan | None = None, progress=None,
                    no_worker_timeout: float = NO_WORKER_TIMEOUT) -> Result:
    """Tabu searches from many starts until ``time_limit`` seconds pass, an
    energy at or below ``target`` is found, or ``max_starts`` starts are done.

    Starts are fresh random configurations and, once some have finished,
    perturbed copies of the best ones; each start's settings come from
    ``plan`` (``StartPlan``). ``progress(starts_done, best_energy, seconds)``
    is called after every finished start. The result depends on timing, so it
    is not reproducible; ``seed`` fixes the sequence of start settings and
    random starts.
    """
    began = time.perf_counter()  # budgets count from the call
    J = _prepare(ising_matrix)
    time_limit = _seconds_or_default(time_limit)
    size_limit = _check_count("size_limit", size_limit)
    target = _check_target(target)
    max_starts = None if max_starts is None else _check_count("max_starts", max_starts)
    progress = _check_progress(progress)
    plan = _check_plan(plan)
    master = _master_seed(seed)
    with Session(executor, J, no_worker_timeout) as session:
        search = _MultiStart(J, session, began, time_limit, size_limit, target, progress, plan, master, max_starts)
        search.run("the multi-start tabu search")
    return search.result()


# ---------------------------------------------------------------- time-budgeted searches


class _BudgetedSearch:
    """A search of tasks on the slots of a session until its time is up, a
    target energy is reached or Ctrl-C: what it kept so far, and the loop that
    submits tasks while slots are free and takes their rows as they finish
    (shared by the multi-start search and the front door). Subclasses say what
    the next task is (``next_task``) and learn from a finished one
    (``learn``)."""

    what_done = "task"

    def __init__(self, J, session, began, seconds, size_limit, target, progress, plan, master, end_margin=0.0):
        self.J, self.session, self.began, self.seconds = J, session, began, seconds
        self.size_limit, self.target, self.progress, self.plan, self.master = size_limit, target, progress, plan, \
            master
        self.n = J.shape[0]
        self.rng = np.random.default_rng(np.random.SeedSequence(master))
        self.called = time.monotonic()
        self.deadline = began + seconds
        self.kept, self.best, self.done, self.submitted = np.zeros((0, self.n), dtype=np.int64), math.inf, 0, 0
        self.first_round = session.slots
        # tasks end a little early: their rows still have to come back
        self.wall_deadline = time.time() + (self.deadline - time.perf_counter()) - END_MARGIN * min(1.0, seconds) \
            - end_margin

    def next_task(self, left: float):
        """(label, function, arguments) of the next task, or None when no task fits."""
        raise NotImplementedError

    def learn(self, key, value, improved: bool) -> None:
        """What a finished task tells about the next ones."""

    def take(self, key, value) -> None:
        self.done += 1
        improved = False
        if len(value["rows"]):
            self.kept, energies = merge(self.J, [self.kept, value["rows"]], max(self.size_limit, self.plan.elite),
                                        True)
            improved = float(energies[0]) < self.best and math.isfinite(self.best)  # a first best is no news
            self.best = min(self.best, float(energies[0]))
        self.learn(key, value, improved)
        elapsed = time.perf_counter() - self.began
        logger.info("%s %s done: best energy %s after %.1f s", self.what_done, self.done, self.best, elapsed)
        if self.progress is not None:
            self.progress(self.done, self.best, elapsed)

    def interrupted(self) -> bool:
        return _interrupt.taken_since(self.called)

    def run(self, what: str) -> None:
        session = self.session
        try:
            while not reached(self.best, self.target) and not self.interrupted():
                while session.outstanding < session.slots and not self.interrupted():
                    task = self.next_task(self.wall_deadline - time.time())
                    if task is None:
                        break
                    label, fn, args = task
                    session.submit(self.submitted, label, fn, *args)
                    self.submitted += 1
                if not session.outstanding:
                    break
                got = session.next_done(timeout=max(0.0, self.deadline - time.perf_counter()) + LATE_SECONDS)
                if got is None:
                    logger.warning("%s %ss had not returned %s s after the time limit; cancelled",
                                   session.outstanding, self.what_done, LATE_SECONDS)
                    break
                self.take(*got)
        except KeyboardInterrupt:
            _interrupt.taken(what)
            for key, value in session.drain():
                self.take(key, value)

    def result(self) -> Result:
        rows, energies = merge(self.J, [self.kept], self.size_limit, True)
        return Result(rows, energies, self.master, self.done, time.perf_counter() - self.began)


class _MultiStart(_BudgetedSearch):
    """Tabu searches from fresh random starts and, after the first round, from perturbed best states."""

    what_done = "start"

    def __init__(self, J, session, began, seconds, size_limit, target, progress, plan, master, max_starts):
        super().__init__(J, session, began, seconds, size_limit, target, progress, plan, master)
        self.max_starts = max_starts
        self.per_start = plan.seconds_per_start(seconds)

    def next_task(self, left: float):
        if left <= 0.05 or (self.max_starts is not None and self.submitted >= self.max_starts):
            return None
        task_seed = int(self.rng.integers(2**32))
        settings = {**self.plan.settings(self.n, self.rng), "size_limit": max(self.size_limit, self.plan.elite)}
        start = None
        if len(self.kept) and self.submitted >= self.first_round and self.rng.random() < self.plan.perturb_share:
            start = _perturbed(self.kept, self.plan, self.rng)
        return (f"start {self.submitted} (tabu search, seed {task_seed}, {settings})", tabu_task,
                (task_seed, start, settings, 10**12, self.plan.chunk, min(self.per_start, left), self.target,
                 self.wall_deadline))


# ---------------------------------------------------------------- front door


def first_anneal_seconds(n: int) -> float:
    """About the time of an annealing run of the default number of sweeps on ``n`` spins."""
    return max(MIN_TASK_SECONDS, default_num_sweeps(n) * n * FIRST_SECONDS_PER_ATTEMPT)


def _sparse_if_thin(J):
    """A dense matrix with few non-zero entries as CSR, where the searches
    set up and move in time that grows with the entries rather than n^2 (the
    same states and energies: only the speed differs)."""
    if is_sparse(J) or J.shape[0] < THIN_MIN_SPINS:
        return J
    if np.count_nonzero(J) > THIN_DENSITY * J.size:
        return J
    import scipy.sparse as sp

    return as_csr(sp.csr_array(J))


def solve(ising_matrix, time_limit: float | None = None, *, executor=None, seed: int | None = None,
          size_limit: int = 1, target: float | None = None, progress=None, plan: StartPlan | None = None,
          no_worker_timeout: float = NO_WORKER_TIMEOUT) -> Result:
    """The best states orvane finds for ``ising_matrix`` within ``time_limit``
    seconds (10 by default), on every slot of ``executor``.

    Each task either anneals from a random state, runs replica exchange
    (parallel tempering; on spin glasses, with couplings of both signs, on
    lattices, where every spin has the same few couplings, as on toroidal
    grids, and on dense graphs), or starts from one of the best states
    found so far with a few spins flipped, and then runs a tabu search from
    there until it stops improving. Which kind of task comes next follows how
    often each kind found a new best, so annealing or replica exchange leads
    on problems where it is stronger (grids, planar and sparse graphs) and
    the searches around the best states lead where those are (dense random
    problems); no kind in play is ever dropped. Every task gets the time left as its budget,
    so the call ends close to ``time_limit``; it ends earlier once an energy at
    or below ``target`` is found. ``plan`` (``StartPlan``) sets the tabu
    searches' settings and the perturbations. ``progress(tasks_done,
    best_energy, seconds)`` is called after each task. Returns at most
    ``size_limit`` distinct rows; the result depends on timing, ``seed`` fixes
    the sequence of choices and random states. ``ising_matrix`` may be any
    scipy.sparse matrix (sent once, as CSR).
    """
    began = time.perf_counter()  # budgets count from the call
    J = _sparse_if_thin(_prepare(ising_matrix))
    seconds = _seconds_or_default(time_limit)
    size_limit = _check_count("size_limit", size_limit)
    target = _check_target(target)
    progress = _check_progress(progress)
    plan = _check_plan(plan)
    master = _master_seed(seed)
    with Session(executor, J, no_worker_timeout) as session:
        search = _FrontDoor(J, session, began, seconds, size_limit, target, progress, plan, master)
        search.run("the search")
    return search.result()


def _dense_degrees_and_signs(J, rows: int = 256):
    """Couplings per spin of a dense matrix, and whether it has positive and negative couplings, a
    block of rows at a time (no n x n temporary beside a matrix that may fill much of the memory)."""
    n = J.shape[0]
    degrees = np.empty(n, dtype=np.int64)
    positive = negative = False
    for start in range(0, n, rows):
        block = np.array(J[start:start + rows], dtype=float)
        block[np.arange(len(block)), np.arange(start, start + len(block))] = 0.0
        degrees[start:start + len(block)] = np.count_nonzero(block, axis=1)
        positive = positive or bool(np.any(block > 0))
        negative = negative or bool(np.any(block < 0))
    return degrees, (positive, negative)


def task_kinds(J) -> tuple[tuple, float]:
    """The kinds of task the front door draws from, and the share of the budget that passes before replica
    exchange joins. It joins from the start on spin glasses (couplings of both signs) and on lattices (every
    spin with the same small number of couplings, as on toroidal grids), where its exchanges and cluster moves
    pay; on sparse graphs of one sign measured runs found lower states without it (10 s on G35 and G70: 7684
    against 7673, 9576 against 9550; with it G18 and G27 reached their best-known cuts, G62 and G81 4870
    against 4850 and 13972 against 13958). On dense graphs of one sign it joins once the first annealing runs
    and the searches around them had their chance: G22 (about 20 couplings a spin) reached its best-known 13359
    in 10-30 s where annealing alone stayed at 13358 for 30 s, while G1 and G43, which those first runs solve
    in a fraction of a second, waited 7.5 s of 30 on a long exchange run in one call of three when it joined
    from the start."""
    if is_sparse(J):
        degrees = np.diff(J.indptr) - (J.diagonal() != 0)
        off = J.data[np.repeat(np.arange(J.shape[0]), np.diff(J.indptr)) != J.indices]
        signs = bool(np.any(off > 0)), bool(np.any(off < 0))
    else:
        degrees, signs = _dense_degrees_and_signs(J)
    lattice = len(degrees) > 0 and degrees.max() == degrees.min() and 0 < degrees.max() <= LATTICE_DEGREE
    glass = all(signs)
    if lattice or glass:
        return TASK_KINDS, 0.0
    if len(degrees) > 0 and degrees.mean() >= DENSE_DEGREE:
        return TASK_KINDS, EXCHANGE_AFTER_SHARE
    return tuple(kind for kind in TASK_KINDS if kind != "exchange"), 0.0


class _FrontDoor(_BudgetedSearch):
    """The front door's portfolio: which kind of task comes next (annealing or
    replica exchange from random states, or a perturbed best state), each
    polished by a tabu search; the odds of each kind follow how often it found
    a new best, and the runs' lengths grow while the budget allows."""

    def __init__(self, J, session, began, seconds, size_limit, target, progress, plan, master):
        n = J.shape[0]
        super().__init__(J, session, began, seconds, size_limit, target, progress, plan, master,
                         end_margin=END_PER_SPIN * n)
        self.stall = max(STALL_MIN, STALL_PER_SPIN * n)
        self.kinds: dict[int, str] = {}  # task -> "anneal" (from a random state), "exchange" (likewise), "perturb"
        self.task_kinds, self.exchange_after = task_kinds(J)
        self.found = dict.fromkeys(self.task_kinds, 1.0)  # new bests found by each kind (plus one)
        self.tried = dict.fromkeys(self.task_kinds, 2.0)
        self.anneal_times: list[float] = []  # a search around a best state gets as long as one annealing run
        self.longest = 0.0  # seconds of the longest annealing run given out
        self.longest_exchange = 0.0  # and of the longest replica exchange run
        self.exchange_states = None  # the replicas of the last replica exchange run: the next one continues

    def next_anneal_seconds(self, left: float) -> float:
        """Annealing runs grow longer while the budget allows (longer runs
        find lower states), and shorter when one would not fit; the first
        takes about as long as the annealer's default sweeps would."""
        want = min(self.seconds * ANNEAL_SHARE, 0.9 * left)
        if left - want < START_PER_SPIN * self.n:  # no further task would fit after it: take the time left
            want = left
        length = min(want, LENGTH_GROWTH * self.longest if self.longest else first_anneal_seconds(self.n))
        self.longest = max(self.longest, length)
        return max(length, MIN_TASK_SECONDS / 2)

    def next_exchange_seconds(self, left: float) -> float:
        """Replica exchange runs start at a share of the budget (the replicas need many rounds to pay) and
        grow like the annealing runs."""
        want = min(self.seconds * ANNEAL_SHARE, 0.9 * left)
        first = EXCHANGE_FIRST_SHARE * self.seconds
        length = min(want, LENGTH_GROWTH * self.longest_exchange if self.longest_exchange else first)
        self.longest_exchange = max(self.longest_exchange, length)
        return max(length, MIN_TASK_SECONDS / 2)

    def next_kind(self):
        """The kind of the next task and its start: None (from a random state) or a perturbed copy of a
        best state. The odds of each kind follow how often it found a new best."""
        if len(self.kept) == 0 or self.submitted < self.first_round:
            return "anneal", None
        kinds = self.task_kinds
        if time.perf_counter() - self.began < self.exchange_after * self.seconds:
            kinds = tuple(kind for kind in kinds if kind != "exchange")
        rate = np.array([self.found[kind] / self.tried[kind] for kind in kinds])
        odds = np.clip(rate / rate.sum(), *KIND_ODDS)
        kind = kinds[int(self.rng.choice(len(kinds), p=odds / odds.sum()))]
        return kind, (_perturbed(self.kept, self.plan, self.rng) if kind == "perturb" else None)

    def next_task(self, left: float):
        if self.submitted and left <= max(MIN_TASK_SECONDS, START_PER_SPIN * self.n):
            return None
        task_seed = int(self.rng.integers(2**32))
        kind, start = self.next_kind()
        settings = {**self.plan.settings(self.n, self.rng), "size_limit": max(self.size_limit, self.plan.elite)}
        self.kinds[self.submitted] = kind
        label = f"task {self.submitted} ({TASK_LABELS[kind]} and tabu search, seed {task_seed})"
        polish = None if not self.anneal_times else \
            max(POLISH_MIN, POLISH_SHARE * float(np.median(self.anneal_times)))
        anneal_seconds = self.next_anneal_seconds(left) if kind == "anneal" else \
            self.next_exchange_seconds(left) if kind == "exchange" else None
        return label, hybrid_task, (task_seed, start, anneal_seconds, settings, max(self.plan.chunk, POLISH_CHUNK),
                                    self.stall, max(left, MIN_TASK_SECONDS), self.wall_deadline, self.target, polish,
                                    POLISH_SHARE, "exchange" if kind == "exchange" else "anneal",
                                    self.exchange_states if kind == "exchange" else None)

    def learn(self, key, value, improved: bool) -> None:
        kind = self.kinds[key]
        self.tried[kind] += 1
        if value.get("exchange_states") is not None:
            self.exchange_states = value["exchange_states"]
        if value["anneal_seconds"] is not None and kind == "anneal":
            self.anneal_times.append(value["anneal_seconds"])
        if improved:
            self.found[kind] += 1
