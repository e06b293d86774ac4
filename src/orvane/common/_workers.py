"""The one way orvane runs work on worker processes it starts itself: the
annealing sampler's driver, the annealing optimizer and ``orvane.distributed``
all start, interrupt and stop their pools here.

Failures are handled once: results come back in submission order; a worker
that dies (killed, out of memory, unable to load the solver's class) ends the
call with ``BrokenProcessPool`` and the other workers are stopped; Ctrl-C
either stops everything and raises (``keep_best=False``) or is taken as
"return the best so far": the workers are interrupted too, so their kernels
hand back their best states, and whatever does not come back within a grace
period is dropped. Nothing started here outlives the call.
"""
from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import signal
import time
from concurrent.futures.process import BrokenProcessPool

from orvane.common import _interrupt

GRACE_SECONDS = 1.0  # how long interrupted workers get to hand back their best states

BROKEN = ("a worker process ended without a result (killed, out of memory, or unable to load the "
          "solver's class); the other workers were stopped")


def start_pool(workers: int, initializer=None, initargs=()) -> cf.ProcessPoolExecutor:
    """A pool of ``workers`` processes in the platform's default start method."""
    return cf.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context(), initializer=initializer,
                                  initargs=initargs)


def _processes(pool: cf.ProcessPoolExecutor) -> list:
    return list((getattr(pool, "_processes", None) or {}).values())


def interrupt_pool(pool: cf.ProcessPoolExecutor) -> None:
    """Sends Ctrl-C to the pool's workers: their kernels stop with their best states."""
    for process in _processes(pool):
        if process.is_alive():
            try:
                os.kill(process.pid, signal.SIGINT)
            except OSError:
                pass


def stop_pool(pool: cf.ProcessPoolExecutor) -> None:
    """Ends the pool's processes now (a worker may be deep in a kernel) and joins them."""
    processes = _processes(pool)
    for process in processes:
        if process.is_alive():
            process.terminate()
    pool.shutdown(wait=True, cancel_futures=True)  # joins the pool's manager thread and its processes
    for process in processes:
        process.join(timeout=5)


def collect(futures, grace: float = GRACE_SECONDS) -> list:
    """After Ctrl-C: the results of ``futures`` that come back within
    ``grace`` seconds, None for the others. A worker's own failure (its
    Ctrl-C included) is handed over by exception(), without raising it, so
    only a second Ctrl-C here escapes."""
    end = time.monotonic() + grace
    results = []
    for future in futures:
        try:
            failed = future.exception(timeout=max(0.0, end - time.monotonic()))
        except (cf.TimeoutError, cf.CancelledError):
            failed = True
        results.append(None if failed is not None else future.result())
    return results


def in_workers(fn, calls, what: str = "the search", keep_best: bool = True) -> list:
    """``fn(*args, **kwargs)`` for every ``(args, kwargs)`` of ``calls``, one
    worker process each; the results in order. With ``keep_best``, Ctrl-C
    gives the results that came back (None for the others) and is recorded
    (``orvane.common._interrupt``); otherwise it stops the workers and raises."""
    calls = list(calls)
    pool = start_pool(len(calls))
    futures = []
    try:
        futures = [pool.submit(fn, *args, **kwargs) for args, kwargs in calls]
        results = [f.result() for f in futures]
    except KeyboardInterrupt:
        if not keep_best:
            stop_pool(pool)
            raise
        _interrupt.taken(what)
        try:
            interrupt_pool(pool)
            return collect(futures)
        finally:
            stop_pool(pool)
    except BrokenProcessPool as exc:
        stop_pool(pool)
        raise BrokenProcessPool(BROKEN) from exc
    except BaseException:
        stop_pool(pool)
        raise
    pool.shutdown(wait=True)
    return results
