"""Command line: ``orvane solve FILE`` solves an Ising matrix from a file;
``orvane gateway`` serves a local cloud gateway to develop against.

File formats (chosen by extension):
  .npy            a square numeric array
  .csv            a square matrix, comma separated
  anything else   a whitespace edge list: a line "n m", then m lines "i j w"
                  (1-based), each setting J_ij = J_ji = w
Energies follow H(s) = -(s^T J s) over the full matrix.
"""
from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import time
from pathlib import Path

import numpy as np

from orvane.common._machine import available_memory
from orvane.core._matrix import check_ising_matrix
from orvane.core._solutions import ising_energies

logger = logging.getLogger("orvane.cli")

EXACT_MAX_SPINS = 20  # the automatic choice enumerates up to this size
EXACT_LIMIT = 30  # beyond this, enumerating 2**n states cannot finish in a sitting


class InputError(Exception):
    """An input file that cannot be used."""


def read_matrix(path: str) -> np.ndarray:
    """Read an Ising matrix from .npy, .csv or a whitespace edge list."""
    p = Path(path)
    try:
        if p.suffix.lower() == ".npy":
            J = np.load(p, allow_pickle=False)
        elif p.suffix.lower() == ".csv":
            J = np.loadtxt(p, delimiter=",", dtype=float, ndmin=2)
        else:
            J = _read_edge_list(p)
    except InputError:
        raise
    except (OSError, ValueError, EOFError) as exc:
        raise InputError(f"cannot read {path}: {exc}") from exc
    try:
        return check_ising_matrix(J, f"{path}: the matrix")
    except (TypeError, ValueError) as exc:
        raise InputError(str(exc)) from exc


def _check_fits_in_memory(n: int, p: Path) -> None:
    """Refuse an n x n float64 matrix that this machine cannot hold."""
    needed = n * n * 8
    available = available_memory()
    if available is not None and needed > available:
        raise InputError(f"{p}: a {n} x {n} matrix needs {needed / 2**30:.1f} GiB, "
                         f"more than the {available / 2**30:.1f} GiB of memory available")


def _read_edge_list(p: Path) -> np.ndarray:
    with open(p, encoding="utf-8") as f:
        header = f.readline().split()
        if len(header) != 2:
            raise InputError(f"{p}: first line must be 'n m'")
        try:
            n, m = int(header[0]), int(header[1])
        except ValueError:
            raise InputError(f"{p}: first line must be 'n m' (two integers)") from None
        if n < 1 or m < 0:
            raise InputError(f"{p}: first line 'n m' needs n >= 1 and m >= 0, got {n} {m}")
        _check_fits_in_memory(n, p)
        J = np.zeros((n, n))
        count = 0
        for lineno, line in enumerate(f, start=2):
            fields = line.split()
            if not fields:
                continue
            if len(fields) != 3:
                raise InputError(f"{p}:{lineno}: expected 'i j w'")
            i, j, w = int(fields[0]) - 1, int(fields[1]) - 1, float(fields[2])
            if not (0 <= i < n and 0 <= j < n):
                raise InputError(f"{p}:{lineno}: vertex out of range 1..{n}")
            J[i, j] = J[j, i] = w
            count += 1
    if count != m:
        raise InputError(f"{p}: header announces {m} edges, found {count}")
    return J


def _build_solver(name: str, args):
    import orvane as ov

    if name == "exact":
        return ov.classical.BruteForceOptimizer()
    if name == "sa":
        return ov.classical.SimulatedAnnealingOptimizer(size_limit=args.samples, rand_seed=args.seed,
                                                        process_num=args.workers)
    if args.seed is not None:
        np.random.seed(args.seed)
    return ov.classical.TabuSearchOptimizer(max_iter=args.max_iter, size_limit=args.samples)


class SizedChoice:
    """Chooses the solver from the size of the matrix it is asked to solve.

    Under ``--precision`` that is the split matrix, which can have many more
    spins than the file. ``auto`` enumerates up to EXACT_MAX_SPINS spins and
    anneals beyond; exact enumeration past EXACT_LIMIT spins is refused.
    """

    def __init__(self, args):
        self.args = args
        self.chosen = args.solver

    def solve(self, J):
        n = np.shape(J)[0]
        name = self.args.solver
        if name == "auto":
            name = "exact" if n <= EXACT_MAX_SPINS else "sa"
        if name == "exact" and n > EXACT_LIMIT:
            after = f" after splitting to {self.args.precision} bits" if self.args.precision is not None else ""
            raise InputError(f"exact enumeration of {n} spins{after} ({2 ** n:.3g} states) cannot finish; "
                             f"use --solver sa or --solver tabu")
        self.chosen = name
        logger.info("solving %s spins with %s", n, name)
        if name in ("sa", "tabu") and _spread(self.args):
            return _solve_spread(name, self.args, J)
        return _build_solver(name, self.args).solve(J)


def _spread(args) -> bool:
    """Runs bounded by time, on a Dask scheduler, or tabu searches on several workers."""
    return args.time_limit is not None or args.scheduler is not None or (args.solver == "tabu" and args.workers != 1)


def _solve_spread(name: str, args, J):
    """Independent runs or starts on worker processes or a Dask cluster, progress on stderr."""
    from orvane import distributed

    executor = args.scheduler if args.scheduler is not None else (None if args.workers == 1 else args.workers)
    unit = "runs" if name == "sa" else "starts"
    shown = [0.0]

    def progress(done, best, seconds):
        if seconds - shown[0] >= 1.0:
            shown[0] = seconds
            print(f"{unit} done: {done}, best energy: {best:g} ({seconds:.1f} s)", file=sys.stderr, flush=True)

    common = {"executor": executor, "seed": args.seed, "size_limit": args.samples}
    if name == "sa":
        result = distributed.anneal(J, args.samples, time_limit=args.time_limit, progress=progress, **common)
    elif args.time_limit is not None:
        result = distributed.multistart_tabu(J, args.time_limit, progress=progress, **common)
    else:
        result = distributed.tabu(J, args.samples, max_iter=args.max_iter, **common)
    if args.time_limit is not None:
        print(f"finished: {result.tasks} {unit}, best energy: {result.best_energy:g} ({result.seconds:.1f} s)",
              file=sys.stderr, flush=True)
    return result.solutions


def _solve(args) -> dict:
    import orvane as ov

    J = read_matrix(args.file)
    choice = SizedChoice(args)
    solver = choice if args.precision is None else ov.preprocess.PrecisionReducer(choice, precision=args.precision)
    start = time.perf_counter()
    solutions = np.atleast_2d(np.asarray(solver.solve(J), dtype=np.int64))
    seconds = time.perf_counter() - start
    solutions = np.unique(solutions, axis=0) if len(solutions) else solutions.reshape(0, J.shape[0])
    energies = ising_energies(J, solutions)
    order = np.argsort(energies, kind="stable")[: args.top]
    return {
        "file": args.file,
        "solver": choice.chosen + (f"+precision{args.precision}" if args.precision is not None else ""),
        "n": int(J.shape[0]),
        "seconds": round(seconds, 6),
        "energies": [e.item() for e in energies[order]],
        "solutions": solutions[order].tolist(),
    }


def _print_text(result: dict, out) -> None:
    print(f"{result['file']}: n={result['n']} solver={result['solver']} time={result['seconds']:.3f}s", file=out)
    if not result["energies"]:
        print("no solution", file=out)
        return
    print(f"best energy: {result['energies'][0]:g}", file=out)
    for e, s in zip(result["energies"], result["solutions"]):
        print(f"{e:g}\t" + " ".join(f"{v:+d}" for v in s), file=out)


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line, after the usage, in the one error line every failure ends in."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, f"orvane: error: {message}\n")


def _non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def _positive_seconds(text: str) -> float:
    value = float(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="orvane", description="Ising, QUBO and higher-order binary optimisation.")
    parser.add_argument("-v", "--verbose", action="store_true", help="log progress")
    sub = parser.add_subparsers(dest="command", required=True)
    solve = sub.add_parser("solve", help="solve an Ising matrix from a file",
                           description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    solve.add_argument("file", help=".npy, .csv or edge-list file")
    solve.add_argument("--solver", choices=["auto", "exact", "sa", "tabu"], default="auto",
                       help=f"auto: exact up to {EXACT_MAX_SPINS} spins (after --precision splitting), "
                            f"else simulated annealing; exact refuses more than {EXACT_LIMIT} spins")
    solve.add_argument("--samples", type=int, default=10, help="solutions to ask the sa/tabu solver for")
    solve.add_argument("--workers", type=int, default=1,
                       help="worker processes for sa and tabu (-1: one per processor)")
    solve.add_argument("--time-limit", type=_positive_seconds, default=None, metavar="S",
                       help="sa: start annealing runs until S seconds have passed; tabu: multi-start search "
                            "for S seconds")
    solve.add_argument("--scheduler", default=None, metavar="ADDRESS",
                       help="run sa/tabu on the Dask cluster of this scheduler (needs orvane[distributed])")
    solve.add_argument("--max-iter", type=int, default=1000, help="tabu iterations per search")
    solve.add_argument("--seed", type=int, default=None, help="random seed (sa, tabu)")
    solve.add_argument("--precision", type=int, default=None, metavar="BITS",
                       help="solve through the precision reducer with BITS-bit coefficients")
    solve.add_argument("--top", type=_non_negative, default=5, help="distinct solutions to print")
    solve.add_argument("--json", action="store_true", help="print JSON")

    gateway = sub.add_parser("gateway", help="serve a local cloud gateway on 127.0.0.1",
                             description="Serve a local cloud gateway for CIMOptimizer on 127.0.0.1. Point the "
                                         "client at it with ORVANE_GATEWAY_DOMAIN_NAME=http://127.0.0.1:PORT.")
    gateway.add_argument("--port", type=int, default=8080, help="port to listen on (0: any free port)")
    gateway.add_argument("--delay-validate", type=float, default=0.0, metavar="S",
                         help="seconds a new task stays in validation (state 2001)")
    gateway.add_argument("--delay-compute", type=float, default=0.0, metavar="S",
                         help="seconds a validated task stays computing (state 2002)")
    gateway.add_argument("--authorization", default=None,
                         help="the only Authorization value accepted (default: any)")
    gateway.add_argument("--fail", action="append", default=[], metavar="ENDPOINT=KIND",
                         help="inject a fault: ENDPOINT is sign, upload, create, query or result; KIND is refuse, "
                              "hang, 500, 503, nonjson, nodata, auth, invalid (create) or truncate (result)")
    return parser


def _parse_faults(fault_args) -> dict:
    from orvane.cim.emulator import check_fault

    faults = {}
    for arg in fault_args:
        endpoint, sep, kind = arg.partition("=")
        if not sep:
            raise InputError(f"--fail {arg}: expected ENDPOINT=KIND")
        try:
            check_fault(endpoint, kind)
        except ValueError as exc:
            raise InputError(f"--fail {arg}: {exc}") from exc
        faults[endpoint] = kind
    return faults


def _serve_gateway(args) -> int:
    from orvane.cim.emulator import Gateway

    gateway = Gateway(port=args.port, delay_validate=args.delay_validate, delay_compute=args.delay_compute,
                      authorization=args.authorization, faults=_parse_faults(args.fail))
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
    try:
        if args.command == "gateway":
            return _serve_gateway(args)
        result = _solve(args)
    except KeyboardInterrupt:
        return 130
    except InputError as exc:
        return _fail(str(exc), 2)
    except MemoryError as exc:
        return _fail(f"out of memory{': ' + str(exc) if str(exc) else ''}", 1)
    except OSError as exc:
        return _fail(str(exc), 1)
    except Exception as exc:  # noqa: BLE001 - one line for the user; the trace at debug level
        logger.debug("failure", exc_info=True)
        text = str(exc) or type(exc).__name__
        known = (ValueError, TypeError, ArithmeticError, IndexError)
        return _fail(text if isinstance(exc, known) else f"{type(exc).__name__}: {text}", 1)
    try:
        if args.json:
            json.dump(result, sys.stdout)
            print()
        else:
            _print_text(result, sys.stdout)
        sys.stdout.flush()
    except BrokenPipeError:  # e.g. piped into `head`
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
