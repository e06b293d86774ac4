"""Command line: ``orvane solve FILE`` solves an Ising matrix, a max-cut
graph or a QUBO from a file; ``orvane gateway`` serves a local cloud gateway
to develop against.

File formats (chosen by extension):
  .npy            a square numeric array
  .csv            a square matrix, comma separated
  .npz            a sparse matrix written by scipy.sparse.save_npz
  anything else   a whitespace edge list: a line "n m", then m lines "i j w"
                  (1-based), each setting J_ij = J_ji = w
Edge lists and .npz files are read as sparse matrices: memory follows the
number of edges. Energies follow H(s) = -(s^T J s) over the full matrix.
With --maxcut the weights are max-cut weights (J = -w; the cut is printed);
with --qubo the file holds Q of min x^T Q x over x in {0, 1} (a line i != j
stands for Q_ij and Q_ji) and the QUBO value is printed.
"""
from __future__ import annotations

import argparse
import difflib
import json
import logging
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

from orvane import __version__, cim, distributed  # package faces: nothing loads until used
from orvane._problem_files import (
    InputError,
    OutputTarget,
    maxcut_values,
    one_line,
    read_matrix,
    read_qubo,
    result_bytes,
)
from orvane._progress import Figures, ProgressLine
from orvane.common import _interrupt
from orvane.core._matrix import densify
from orvane.core._solutions import ising_energies

logger = logging.getLogger("orvane.cli")

EXACT_MAX_SPINS = 20  # the automatic choice enumerates up to this size
EXACT_LIMIT = 30  # beyond this, enumerating 2**n states cannot finish in a sitting
DEFAULT_SAMPLES = 5  # rows asked for and printed without --samples
OUTPUT_RESERVE = 0.1  # seconds of a time limit kept for ranking and printing the answer, plus per spin:
RESERVE_PER_SPIN = 0.6e-6  # gathering and ranking the rows (measured on 10^6 spins)
RESERVE_PER_WORD = 0.25e-6  # printing one spin of one row
TIMED_ROWS = 2  # distinct rows a timed run usually prints without --samples (the best, and one cut short)

__all__ = ["main", "read_matrix", "build_parser", "InputError"]


class NothingFinished(Exception):
    """A time limit ran out before any run produced a state."""


def process_seconds() -> float:
    """Seconds since this process started (interpreter start-up and imports
    included), so that a time limit covers the whole command."""
    try:
        with open("/proc/self/stat", encoding="ascii") as f:
            start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/uptime", encoding="ascii") as f:
            uptime = float(f.read().split()[0])
        return max(0.0, uptime - start_ticks / os.sysconf("SC_CLK_TCK"))
    except (OSError, ValueError, IndexError):
        return time.perf_counter() - _LOADED


_LOADED = time.perf_counter()


def _build_solver(name: str, args):
    import orvane as ov

    if name == "exact":
        return ov.classical.BruteForceOptimizer()
    if name == "sa":
        return ov.classical.SimulatedAnnealingOptimizer(size_limit=_samples(args), rand_seed=args.seed,
                                                        process_num=args.workers)
    if args.seed is not None:
        np.random.seed(args.seed)
    return ov.classical.TabuSearchOptimizer(max_iter=args.max_iter, size_limit=_samples(args))


class SizedChoice:
    """Chooses the solver from the size of the matrix it is asked to solve.

    Under ``--precision`` that is the split matrix, which can have many more
    spins than the file. ``auto`` enumerates up to EXACT_MAX_SPINS spins;
    beyond, it anneals, or with a time limit runs the time-budgeted search of
    ``orvane.distributed.solve``. Exact enumeration past EXACT_LIMIT spins is
    refused. ``budget`` is what remains of the time limit for solving;
    ``line``, the progress line of a timed run (None with -q).
    """

    def __init__(self, args, budget=None, line=None):
        self.args = args
        self.budget = budget
        self.line = line
        self.chosen = args.solver

    def solve(self, J):
        n = np.shape(J)[0]
        name = self.args.solver
        if name == "auto":
            name = "exact" if n <= EXACT_MAX_SPINS else ("best" if self.budget is not None else "sa")
        if name == "exact" and n > EXACT_LIMIT:
            after = f" after splitting to {self.args.precision} bits" if self.args.precision is not None else ""
            raise InputError(f"exact enumeration of {n} spins{after} ({2 ** n:.3g} states) cannot finish; "
                             f"use --solver sa or --solver tabu")
        self.chosen = name
        logger.info("solving %s spins with %s", n, name)
        if name == "exact":
            return _build_solver(name, self.args).solve(densify(J, "the matrix"))
        if name in SINGLE_RUNS:
            return _solve_single(name, self.args, J, self.budget)
        if name == "best" or _spread(self.args):
            return _solve_spread(name, self.args, J, self.budget, self.line)
        return _build_solver(name, self.args).solve(J)


def _spread(args) -> bool:
    """Runs bounded by time, on a Dask scheduler, or tabu searches on several workers."""
    return args.time_limit is not None or args.scheduler is not None or (args.solver == "tabu" and args.workers != 1)


def _solve_spread(name: str, args, J, budget, line=None):
    """Independent runs or starts on worker processes or a Dask cluster; with a
    time limit, a progress line on stderr once a second (unless -q)."""
    executor = args.scheduler if args.scheduler is not None else (None if args.workers == 1 else args.workers)
    unit = {"sa": "runs", "tabu": "starts", "best": "tasks"}[name]

    def progress(done, best, seconds):
        if line is not None:
            line.update(best)

    common = {"executor": executor, "seed": args.seed, "size_limit": _samples(args)}
    if name == "best":
        result = distributed.solve(J, budget, progress=progress, **common)
    elif name == "sa":
        # with a time limit one long run per worker, paced by the clock to end cold at the deadline: a
        # long anneal finds lower states than many short ones in the same time
        runs = _samples(args) if budget is None or args.scheduler is not None else _worker_count(args)
        result = distributed.anneal(J, runs, time_limit=budget, progress=progress, **common)
    elif budget is not None:
        result = distributed.multistart_tabu(J, budget, progress=progress, **common)
    else:
        result = distributed.tabu(J, _samples(args), max_iter=args.max_iter, **common)
    if result.best_energy is None:
        raise NothingFinished(f"no {unit[:-1]} finished within the time limit of {args.time_limit:g} s; "
                              "give a longer --time-limit")
    if line is not None:
        line.update(result.best_energy)
        line.stop()
        print(f"finished: {result.tasks} {unit}, best {line.figures.name} "
              f"{line.figures(result.best_energy):.10g} ({result.seconds:.1f} s)", file=sys.stderr, flush=True)
    return result.solutions


def _single_run(name, J, budget, seed):
    import orvane as ov

    if name == "pt":
        return ov.classical.ReplicaExchangeOptimizer(time_limit=budget, seed=seed).solve(J)
    return ov.classical.BreakoutOptimizer(time_limit=budget, seed=seed).solve(J)


# --solver names of searches run once per worker for the whole budget
SINGLE_RUNS = {"pt": "replica exchange", "breakout": "breakout local search"}


def _solve_single(name, args, J, budget):
    """One replica exchange or breakout run per worker process for the whole budget (without one, 1000
    rounds or 100,000 flips)."""
    what = SINGLE_RUNS[name]
    if args.scheduler is not None:
        raise InputError(f"--solver {name} runs on this machine's worker processes; drop --scheduler, or use "
                         "--solver auto to spread the search over the cluster")
    workers = _worker_count(args)
    seeds = [None if args.seed is None else (args.seed + k) % 2**64 for k in range(workers)]
    if workers == 1:
        parts = [_single_run(name, J, budget, seeds[0])]
    else:
        from orvane.common._workers import in_workers

        parts = [p for p in in_workers(_single_run, [((name, J, budget, s), {}) for s in seeds], what=what)
                 if p is not None]
    if not parts:
        raise NothingFinished(f"no {what} run finished; give a longer --time-limit")
    return np.concatenate(parts)


def _worker_count(args) -> int:
    return (os.cpu_count() or 1) if args.workers == -1 else args.workers


def _distinct(rows: np.ndarray) -> np.ndarray:
    """The distinct rows, first occurrences in order (by their bytes: numpy's
    unique over wide rows sorts column by column and takes seconds at 10^6
    spins)."""
    first = {}
    for k, row in enumerate(rows):
        first.setdefault(row.tobytes(), k)
    return rows[sorted(first.values())] if len(first) < len(rows) else rows


def _samples(args) -> int:
    return DEFAULT_SAMPLES if args.samples is None else args.samples


def _fill_distinct(J, rows: np.ndarray, k: int) -> np.ndarray:
    """``rows`` (distinct, ending in +1) topped up to ``k`` distinct rows, when
    the solver found fewer, with the lowest-energy single flips of its best
    row (the last spin stays +1)."""
    if len(rows) == 0 or len(rows) >= k or rows.shape[1] < 2:
        return rows
    energies = np.asarray(ising_energies(J, rows)).reshape(-1)
    best = rows[int(np.argmin(energies))]
    s = best.astype(float)
    field = np.asarray(J @ s).reshape(-1) - J.diagonal() * s  # numpy and scipy.sparse matrices alike
    delta = (4 * s * field)[:-1]  # energy change of flipping spin j
    seen = {r.tobytes() for r in rows}
    extra = []
    for j in np.argsort(delta, kind="stable"):
        cand = best.copy()
        cand[j] = -cand[j]
        if cand.tobytes() not in seen:
            seen.add(cand.tobytes())
            extra.append(cand)
            if len(rows) + len(extra) == k:
                break
    return np.vstack([rows, *extra]) if extra else rows


def _number(x):
    """An int where the value is whole (exact in JSON; integers stay exact at any size), else a float."""
    if isinstance(x, (int, np.integer)):
        return int(x)
    x = float(x)
    return int(x) if x.is_integer() and abs(x) < 2**53 else x


HINT_SPINS = 500  # problems at least this large that finish in well under a second get a hint
HINT_SECONDS = 0.5


def _hint(text: str) -> None:
    print(f"hint: {text}", file=sys.stderr, flush=True)


def _looks_like_qubo(path: str) -> bool:
    name = os.path.basename(path).lower()
    return name.endswith(".sparse") or name.startswith(("bqp", "gka", "beasley"))


def _ferromagnet(J) -> bool:
    """All couplings positive (at least one): every all-equal state is a lowest one."""
    if hasattr(J, "tocoo"):
        coo = J.tocoo()
        off = coo.data[coo.row != coo.col]
    else:
        off = J[~np.eye(J.shape[0], dtype=bool)]
    return off.size > 0 and bool((off >= 0).all()) and bool((off > 0).any())


def _hints_before(args, J) -> None:
    """One line for a file that is probably read the wrong way."""
    if args.qubo or args.maxcut:
        return
    if _looks_like_qubo(args.file):
        _hint(f"{args.file} looks like a QUBO (bqp) file; add --qubo to minimise x^T Q x")
    elif Path(args.file).suffix.lower() not in (".npy", ".csv", ".npz") and _ferromagnet(J):
        _hint("every weight is positive, so all spins equal is a lowest state of this Ising problem; "
              "add --maxcut to read the weights as max-cut weights")


def _solve(args) -> dict:
    import orvane as ov

    constant = None
    if args.qubo:
        J, constant, scale = read_qubo(args.file)
    else:
        J = read_matrix(args.file, maxcut=args.maxcut)
    _hints_before(args, J)
    budget = None
    if args.time_limit is not None:
        rows = TIMED_ROWS if args.samples is None else args.samples  # printed, with the partition line
        reserve = OUTPUT_RESERVE + J.shape[0] * (RESERVE_PER_SPIN + RESERVE_PER_WORD * (rows + 1))
        budget = max(args.time_limit - process_seconds() - reserve, 0.01)
    line = None
    if budget is not None and not args.quiet:
        figures = Figures.maxcut(J) if args.maxcut else Figures.qubo(constant, scale) if constant is not None \
            else Figures()
        line = ProgressLine(figures, time.monotonic() + budget).start()
    choice = SizedChoice(args, budget, line)
    solver = choice
    if args.precision is not None:
        J = densify(J, "the matrix")  # the reducer splits the whole matrix
        solver = ov.preprocess.PrecisionReducer(choice, precision=args.precision)
    start = time.perf_counter()
    n = J.shape[0]
    try:
        solutions = np.asarray(solver.solve(J), dtype=np.int64).reshape(-1, n)
    finally:
        if line is not None:
            line.stop()
    seconds = time.perf_counter() - start
    if args.time_limit is None and seconds < HINT_SECONDS and n >= HINT_SPINS and choice.chosen != "exact":
        _hint(f"the search ended after {seconds:.2g} s; add --time-limit S to search longer for better states")
    solutions = solutions * np.where(solutions[:, -1:] < 0, -1, 1)  # rows end in +1 (for --qubo: x = (1 + s) / 2)
    solutions = _distinct(solutions)
    if args.samples is not None:
        solutions = _fill_distinct(J, solutions, args.samples)
    energies = np.asarray(ising_energies(J, solutions)).reshape(-1)
    order = np.argsort(energies, kind="stable")[: _samples(args)]
    solutions, energies = solutions[order], energies[order]
    result = {
        "file": args.file,
        "solver": choice.chosen + (f"+precision{args.precision}" if args.precision is not None else ""),
        "n": int(n),
        "seconds": round(seconds, 6),
        "energies": [_number(e) for e in energies],
        "solutions": solutions.tolist(),
    }
    if args.maxcut:
        cuts = maxcut_values(-J, solutions)
        result["cuts"] = [_number(c) for c in cuts]
        result["cut"] = result["cuts"][0] if len(cuts) else None
        result["partition"] = ((solutions[0] + 1) // 2).tolist() if len(solutions) else []
    if constant is not None:
        if isinstance(constant, int):  # exact: H(s) + constant is a multiple of the scale
            values = [(int(e) + constant) // scale for e in energies]
        else:
            values = [(float(e) + constant) / scale for e in energies]
        result["n"] = int(n - 1)
        result["values"] = [_number(v) for v in values]
        result["value"] = result["values"][0] if len(values) else None
        result["solutions"] = ((solutions[:, :-1] + 1) // 2).tolist()
    return result


SPIN_WORDS = np.frombuffer(b"-1 +1 ", dtype=np.uint8).reshape(2, 3)  # a word and its space per value
BIT_WORDS = np.frombuffer(b"0 1 ", dtype=np.uint8).reshape(2, 2)


def _figure(x) -> str:
    """A figure as printed: integers in full, other numbers to 6 significant digits."""
    return str(x) if isinstance(x, int) else f"{x:g}"


def _words(row, words: np.ndarray) -> str:
    """A row's values as words separated by spaces, built as one byte array
    (a Python join over 10^7 values takes seconds)."""
    text = words[(np.asarray(row) > 0).astype(np.intp)].reshape(-1)
    return text[:-1].tobytes().decode("ascii")


def _print_text(result: dict, out) -> None:
    print(f"{result['file']}: n={result['n']} solver={result['solver']} time={result['seconds']:.3f}s", file=out)
    if not result["energies"]:
        print("no solution", file=out)
        return
    if "cut" in result:
        print(f"best cut: {_figure(result['cut'])}", file=out)
        side = np.flatnonzero(np.asarray(result["partition"])) + 1
        print("partition (vertices on side 1): " + " ".join(map(str, side.tolist())), file=out)
        figures, words = result["cuts"], SPIN_WORDS
    elif "value" in result:
        print(f"best value: {_figure(result['value'])}", file=out)
        figures, words = result["values"], BIT_WORDS
    else:
        print(f"best energy: {_figure(result['energies'][0])}", file=out)
        figures, words = result["energies"], SPIN_WORDS
    for e, s in zip(figures, result["solutions"]):
        print(f"{_figure(e)}\t" + _words(s, words), file=out)


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line, after the usage of the command it belongs
    to, in the one error line every failure ends in: the option's name, then
    what it takes."""

    def error(self, message):
        self.print_usage(sys.stderr)
        if message.startswith("argument "):  # argparse's "argument --seed: ..."
            message = message[len("argument "):]
        self.exit(2, f"orvane: error: {message}\n")

    def parse_args(self, args=None, namespace=None):
        args, extras = self.parse_known_args(args, namespace)
        if extras:
            # argparse reports these from the top-level parser; the command's own usage is the useful one
            parser = self._commands.get(getattr(args, "command", None), self)
            options = [o for a in parser._actions for o in a.option_strings if a.help != argparse.SUPPRESS]
            close = difflib.get_close_matches(extras[0].split("=", 1)[0], options, n=1)
            hint = f" (did you mean {close[0]}?)" if extras[0].startswith("-") and close else ""
            parser.error(f"unrecognized arguments: {' '.join(extras)}{hint}")
        return args

    _commands: dict = {}


def _number_type(kind, low, high, wants: str):
    """An argument type: a ``kind`` number in [low, high] (None: unbounded);
    a bad value is reported as "<option>: <wants> (got '<text>')"."""

    def convert(text: str):
        try:
            value = kind(text)
        except (TypeError, ValueError, OverflowError):
            value = None
        if value is None or (kind is float and not math.isfinite(value)) or \
                (low is not None and value < low) or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"{wants} (got {text!r})")
        return value

    convert.__name__ = wants  # argparse names a type by its function in some messages
    return convert


_positive = _number_type(int, 1, None, "a whole number of at least 1, e.g. 5")
_positive_seconds = _number_type(float, 1e-9, None, "a number of seconds, e.g. 5")
_any_workers = _number_type(int, -1, None, "a number of worker processes, at least 1 (or -1: one per processor)")


def _workers(text: str) -> int:
    value = _any_workers(text)
    if value == 0:
        _any_workers("")  # the same message
    return value


_iterations = _number_type(int, 1, None, "a number of iterations, at least 1, e.g. 1000")
_seed = _number_type(int, 0, 2**64 - 1, "a whole number from 0 to 2^64 - 1, e.g. 7")
_bits = _number_type(int, 2, 1024, "a number of bits from 2 to 1024, e.g. 8")
_port = _number_type(int, 0, 65535, "a port number from 0 to 65535 (0: any free port)")
_delay = _number_type(float, 0, None, "a number of seconds, 0 or more, e.g. 1.5")
TABU_SEEDS = 2**32  # numpy's generator, which the tabu searches draw from, takes seeds below this


def _check_solve(args) -> None:
    """Combinations of arguments that no solver can take, refused before any reading or solving."""
    if args.qubo and args.maxcut:
        raise InputError("--qubo and --maxcut exclude each other; give one")
    if args.seed is not None and args.seed >= TABU_SEEDS and args.solver in ("tabu", "auto"):
        raise InputError(f"--seed: {args.solver} takes seeds from 0 to 2^32 - 1 (got {args.seed})")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="orvane", description="Ising, QUBO and higher-order binary optimisation.")
    parser.add_argument("-v", "--verbose", action="store_true", help="log progress")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress lines on stderr")
    parser.add_argument("--version", action="version", version=f"orvane {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    solve = sub.add_parser("solve", help="solve an Ising matrix from a file",
                           description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser._commands = {"solve": solve}
    solve.add_argument("-v", "--verbose", action="store_true", default=argparse.SUPPRESS, help="log progress")
    solve.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                       help="no progress lines on stderr (a timed run prints one a second)")
    solve.add_argument("file", help=".npy, .csv, .npz or edge-list file")
    solve.add_argument("--solver", choices=["auto", "exact", "sa", "tabu", "pt", "breakout"], default="auto",
                       help=f"auto: exact up to {EXACT_MAX_SPINS} spins (after --precision splitting), "
                            f"else simulated annealing, or with --time-limit the best search for the budget; "
                            f"exact refuses more than {EXACT_LIMIT} spins; pt: replica exchange (parallel "
                            f"tempering), breakout: breakout local search, each one run per worker for the whole "
                            f"time limit")
    solve.add_argument("--maxcut", action="store_true",
                       help="read the weights as max-cut weights (J = -w) and print the cut and the partition")
    solve.add_argument("--qubo", action="store_true",
                       help="read a QUBO file (Beasley/biqmac bqp: minimise x^T Q x) and print its value")
    solve.add_argument("--samples", type=_positive, default=None, metavar="K",
                       help="print K distinct solutions, topped up with the best single flips of the best one "
                            "when the solver finds fewer (default: up to 5 that the solver finds)")
    solve.add_argument("--top", type=_positive, dest="samples", help=argparse.SUPPRESS)
    solve.add_argument("--workers", type=_workers, default=1, metavar="N",
                       help="worker processes for sa and tabu (-1: one per processor)")
    solve.add_argument("--time-limit", type=_positive_seconds, default=None, metavar="S",
                       help="finish within S seconds (start-up included): auto runs the best search for the "
                            "budget, sa keeps starting annealing runs, tabu runs a multi-start search")
    solve.add_argument("--scheduler", default=None, metavar="ADDRESS",
                       help="run sa/tabu on the Dask cluster of this scheduler (needs orvane[distributed])")
    solve.add_argument("--max-iter", type=_iterations, default=1000, metavar="N", help="tabu iterations per search")
    solve.add_argument("--seed", type=_seed, default=None, metavar="N",
                       help="random seed (sa: 0 to 2^64 - 1; tabu and auto: 0 to 2^32 - 1)")
    solve.add_argument("--precision", type=_bits, default=None, metavar="BITS",
                       help="solve through the precision reducer with BITS-bit coefficients")
    solve.add_argument("--output", default=None, metavar="FILE",
                       help="also write the result to FILE (CSV for .csv, else JSON), atomically")
    solve.add_argument("--json", action="store_true", help="print JSON")

    gateway = parser._commands["gateway"] = sub.add_parser("gateway", help="serve a local cloud gateway on 127.0.0.1",
                             description="Serve a local cloud gateway for CIMOptimizer on 127.0.0.1. Point the "
                                         "client at it with ORVANE_GATEWAY_DOMAIN_NAME=http://127.0.0.1:PORT.")
    gateway.add_argument("--port", type=_port, default=8080, help="port to listen on (0: any free port)")
    gateway.add_argument("--delay-validate", type=_delay, default=0.0, metavar="S",
                         help="seconds a new task stays in validation (state 2001)")
    gateway.add_argument("--delay-compute", type=_delay, default=0.0, metavar="S",
                         help="seconds a validated task stays computing (state 2002)")
    gateway.add_argument("--authorization", default=None,
                         help="the only Authorization value accepted (default: any)")
    gateway.add_argument("--fail", action="append", default=[], metavar="ENDPOINT=KIND",
                         help="inject a fault: ENDPOINT is sign, upload, create, query or result; KIND is refuse, "
                              "hang, 500, 503, nonjson, nodata, auth, invalid (create) or truncate (result)")
    return parser


def _parse_faults(fault_args) -> dict:
    faults = {}
    for arg in fault_args:
        endpoint, sep, kind = arg.partition("=")
        if not sep:
            raise InputError(f"--fail {arg}: expected ENDPOINT=KIND")
        try:
            cim.emulator.check_fault(endpoint, kind)
        except ValueError as exc:
            raise InputError(f"--fail {arg}: {exc}") from exc
        faults[endpoint] = kind
    return faults


def _serve_gateway(args) -> int:
    gateway = cim.emulator.Gateway(port=args.port, delay_validate=args.delay_validate,
                                   delay_compute=args.delay_compute, authorization=args.authorization,
                                   faults=_parse_faults(args.fail))
    try:
        gateway.start()
    except OSError as exc:
        raise InputError(f"cannot listen on 127.0.0.1:{args.port}: {exc}") from exc
    print(f"orvane gateway listening on {gateway.url} (Ctrl-C stops it)", flush=True)
    try:
        gateway.serve_forever()
    finally:
        gateway.stop()
    return 0


def _fail(message: str, code: int) -> int:
    print(f"orvane: error: {message}", file=sys.stderr)
    return code


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="%(levelname)s %(name)s: %(message)s")
    target = None
    called = time.monotonic()
    try:
        if args.command == "gateway":
            return _serve_gateway(args)
        _check_solve(args)
        if args.output is not None:  # checked before the budget is spent, written at the end
            target = OutputTarget(args.output, args.file)
        result = _solve(args)
    except KeyboardInterrupt:  # before any state was found
        return 130
    except InputError as exc:
        return _fail(str(exc), 2)
    except NothingFinished as exc:
        return _fail(str(exc), 1)
    except MemoryError as exc:
        return _fail(f"out of memory{': ' + str(exc) if str(exc) else ''}", 1)
    except OSError as exc:
        return _fail(str(exc), 1)
    except Exception as exc:  # noqa: BLE001 - one line for the user; the trace at debug level
        logger.debug("failure", exc_info=True)
        text = one_line(exc) or type(exc).__name__
        known = (ValueError, TypeError, ArithmeticError, IndexError)
        return _fail(text if isinstance(exc, known) else f"{type(exc).__name__}: {text}", 1)
    try:
        if target is not None:
            target.write(result_bytes(args.output, result))
    except OSError as exc:
        return _fail(f"cannot write {args.output}: {one_line(exc)}", 1)
    try:
        if args.json:
            sys.stdout.write(json.dumps(result) + "\n")  # dumps runs in C; dump would encode piecewise in Python
        else:
            _print_text(result, sys.stdout)
        sys.stdout.flush()
    except BrokenPipeError:  # e.g. piped into `head`
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except KeyboardInterrupt:
        return 130
    # Ctrl-C during the search: the best state so far was printed; the exit status says it was cut short
    return 130 if _interrupt.taken_since(called) else 0


if __name__ == "__main__":
    sys.exit(main())
