"""Calls spread over worker processes started for one solve, with the
failures handled once: results in submission order, a dead worker reported
as ``BrokenProcessPool`` with the other workers stopped, and Ctrl-C taken as
"return the best so far" (the workers are interrupted too, so their kernels
hand back their best states, and whatever does not come back soon is
dropped). Nothing started here outlives the call.
"""
from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import signal
import time

from orvane.common import _interrupt

GRACE_SECONDS = 2.0  # how long interrupted workers get to hand back their best states

BROKEN = ("a worker process ended without a result (killed, out of memory, or unable to load the "
          "solver's class); the other workers were stopped")


def _stop(pool: cf.ProcessPoolExecutor) -> None:
    """Ends the pool's processes now (a worker may be deep in a kernel)."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for p in processes:
        if p.is_alive():
            p.terminate()
    for p in processes:
        p.join(timeout=5)


def _interrupt_workers(pool: cf.ProcessPoolExecutor) -> None:
    for p in list((getattr(pool, "_processes", None) or {}).values()):
        if p.is_alive():
            try:
                os.kill(p.pid, signal.SIGINT)
            except OSError:
                pass


def in_workers(fn, calls, what: str = "the search") -> list:
    """``fn(*args, **kwargs)`` for every ``(args, kwargs)`` of ``calls``, one
    worker process each; the results in order. After Ctrl-C the results
    that came back (None for the others), and the interrupt is recorded
    (``orvane.common._interrupt``); a second Ctrl-C raises at once."""
    calls = list(calls)
    pool = cf.ProcessPoolExecutor(len(calls), mp_context=multiprocessing.get_context())
    futures = []
    try:
        futures = [pool.submit(fn, *args, **kwargs) for args, kwargs in calls]
        results = [f.result() for f in futures]
    except KeyboardInterrupt:
        _interrupt.taken(what)
        try:
            return _collect_after_interrupt(pool, futures)
        finally:
            _stop(pool)
    except cf.process.BrokenProcessPool as exc:
        _stop(pool)
        raise cf.process.BrokenProcessPool(BROKEN) from exc
    except BaseException:
        _stop(pool)
        raise
    pool.shutdown(wait=True)
    return results


def _collect_after_interrupt(pool, futures) -> list:
    _interrupt_workers(pool)
    end = time.monotonic() + GRACE_SECONDS
    results = []
    for f in futures:
        # exception() hands over a worker's own failure (its Ctrl-C included) without raising it, so
        # only a second Ctrl-C here escapes
        try:
            failed = f.exception(timeout=max(0.0, end - time.monotonic()))
        except (cf.TimeoutError, cf.CancelledError):
            failed = True
        results.append(None if failed is not None else f.result())
    return results
