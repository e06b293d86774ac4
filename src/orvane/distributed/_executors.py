"""Where tasks run: any concurrent.futures.Executor, a pool of worker
processes orvane starts itself, or a Dask cluster.

A ``Session`` gets the matrix to the workers once (an initializer for the
pools orvane starts, a broadcast scatter on Dask), refuses a matrix the
workers cannot hold, submits tasks and hands back their results in the
order they finish. A task that raises, or whose worker dies, ends the call
with a ``TaskError`` naming it; Ctrl-C cancels every outstanding task. Dask
itself reruns the tasks of a lost worker on the other workers (same seeds,
same results), so a call only fails there when one task has cost three
workers, or when the cluster has had no workers for ``no_worker_timeout``
seconds.
"""
from __future__ import annotations

import concurrent.futures as cf
import logging
import os
import time
import uuid
from concurrent.futures.process import BrokenProcessPool

import numpy as np

from orvane.common._machine import available_memory
from orvane.common._workers import collect, interrupt_pool, start_pool, stop_pool
from orvane.core import OrvaneError
from orvane.distributed._tasks import Installed, install

logger = logging.getLogger("orvane.distributed")

# Copies of the matrix a worker holds while a task runs, besides the one it
# keeps for the call: the solver's own contiguous float copy and the tabu
# search's half-symmetrised copy.
WORKING_COPIES = 2
POLL_SECONDS = 0.1  # how often a waiting call looks at the clock and for Ctrl-C
NO_WORKER_TIMEOUT = 30.0
INTERRUPT_GRACE = 1.0  # seconds interrupted workers get to hand back their best states


class TaskError(OrvaneError):
    """A task raised, or its worker died; the message names the task."""


class InlineExecutor(cf.Executor):
    """Runs each task in the caller's thread when it is submitted."""

    def submit(self, fn, /, *args, **kwargs):
        future = cf.Future()
        future.set_running_or_notify_cancel()
        try:
            future.set_result(fn(*args, **kwargs))
        except Exception as exc:  # noqa: BLE001 - handed to the caller through the future
            future.set_exception(exc)
        return future


def _is_dask_client(obj) -> bool:
    return type(obj).__module__.startswith("distributed") and hasattr(obj, "get_executor") and \
        hasattr(obj, "scatter")


def _dask_client_of(executor):
    """The Dask client behind ``executor`` (a Client or its executor), else None."""
    if _is_dask_client(executor):
        return executor
    client = getattr(executor, "_client", None)
    if type(executor).__module__.startswith("distributed") and _is_dask_client(client):
        return client
    return None


def _nbytes(matrix) -> int:
    if isinstance(matrix, np.ndarray):
        return matrix.nbytes
    return matrix.data.nbytes + matrix.indices.nbytes + matrix.indptr.nbytes  # CSR


def _need(matrix, tasks_at_once: int) -> int:
    return _nbytes(matrix) * (1 + WORKING_COPIES * tasks_at_once)


def _mib(nbytes: float) -> str:
    return f"{nbytes / 2**20:.0f} MiB"


def _running_client(address: str):
    """This process's default Dask client when it already talks to `address`
    (a second client of one scheduler in one process only adds connections,
    and its start can race the first one's traffic)."""
    from distributed import Client

    try:
        client = Client.current()
    except ValueError:  # no default client
        return None
    scheduler = getattr(client, "scheduler", None)
    return client if scheduler is not None and scheduler.address == address and client.status == "running" else None


class Session:
    """Runs tasks for one call on ``executor``; use as a context manager.

    ``executor``: None (the caller's thread), an int (that many worker
    processes started for this call, -1 for one per processor), a Dask
    ``Client``, its ``get_executor()``, an address of a Dask scheduler, or any
    other ``concurrent.futures.Executor`` (the matrix then travels with every
    task; the pools orvane starts and Dask send it once per worker).
    """

    def __init__(self, executor, matrix, no_worker_timeout: float = NO_WORKER_TIMEOUT):
        self.matrix = matrix
        self.no_worker_timeout = no_worker_timeout
        self._owned_client = None
        self._owned_pool = None
        self._client = None
        self._futures: dict[cf.Future, tuple] = {}
        if isinstance(executor, str):
            try:
                from distributed import Client
            except ImportError as exc:
                raise ImportError("running on a Dask scheduler needs dask.distributed: "
                                  "pip install 'orvane[distributed]'") from exc
            address = executor
            executor = _running_client(address)
            if executor is None:
                executor = self._owned_client = Client(address)
        client = _dask_client_of(executor)
        if client is not None:
            self._client = client
            self._wait_for_workers()
            self._check_dask_memory()
            self.executor = executor if not _is_dask_client(executor) else client.get_executor()
            self.matrix_ref = client.scatter(matrix, broadcast=True, hash=False)
            self.slots = max(1, sum(client.nthreads().values()))
        elif executor is None:
            self.executor, self.matrix_ref, self.slots = InlineExecutor(), matrix, 1
        elif isinstance(executor, int) and not isinstance(executor, bool):
            workers = (os.cpu_count() or 1) if executor == -1 else executor
            if workers < 1:
                raise ValueError(f"workers must be at least 1 (or -1: one per processor), got {executor}")
            self._check_machine_memory(workers)
            token = uuid.uuid4().hex
            self.executor = self._owned_pool = start_pool(workers, initializer=install, initargs=(token, matrix))
            self.matrix_ref, self.slots = Installed(token), workers
        elif isinstance(executor, cf.Executor):
            self.executor, self.matrix_ref = executor, matrix
            self.slots = getattr(executor, "_max_workers", None) or os.cpu_count() or 1
        else:
            raise TypeError(f"executor must be None, a number of workers, a Dask client or scheduler address, "
                            f"or a concurrent.futures.Executor, got {type(executor).__name__}")

    def _wait_for_workers(self) -> None:
        if self._client.nthreads():
            return
        try:
            self._client.wait_for_workers(1, timeout=self.no_worker_timeout)
        except (TimeoutError, OSError) as exc:
            raise TaskError(f"the Dask cluster has no workers (waited {self.no_worker_timeout:g} s); "
                            f"nothing was sent") from exc

    # ------------------------------------------------------------ memory

    def _check_machine_memory(self, workers: int) -> None:
        available = available_memory()
        need = workers * _need(self.matrix, 1)
        if available is not None and need > available:
            n = self.matrix.shape[0]
            raise MemoryError(f"a {n} x {n} matrix needs about {_mib(need / workers)} in each of {workers} worker "
                              f"processes, more than the {_mib(available)} this machine has available")

    def _check_dask_memory(self) -> None:
        workers = self._client.scheduler_info().get("workers", {})
        n = self.matrix.shape[0]
        for address, info in sorted(workers.items()):
            limit = info.get("memory_limit") or 0
            need = _need(self.matrix, info.get("nthreads", 1))
            if limit and need > limit:
                raise MemoryError(f"a {n} x {n} matrix needs about {_mib(need)} on Dask worker {address} "
                                  f"({info.get('nthreads', 1)} threads), more than its memory limit of "
                                  f"{_mib(limit)}; nothing was sent")

    # ------------------------------------------------------------ tasks

    def submit(self, key, label: str, fn, *args) -> cf.Future:
        """Submit ``fn(matrix, *args)``; ``next_done`` hands back ``key`` with its
        result, and ``label`` names the task in errors."""
        future = self.executor.submit(fn, self.matrix_ref, *args)
        self._futures[future] = (key, label)
        return future

    @property
    def outstanding(self) -> int:
        return len(self._futures)

    def next_done(self, timeout: float | None = None):
        """Wait for the next task to finish: (key, result), or None after
        ``timeout`` seconds. A failed task raises ``TaskError``."""
        deadline = None if timeout is None else time.monotonic() + timeout
        workerless_since = None
        while self._futures:
            wait = POLL_SECONDS if deadline is None else max(0.0, min(POLL_SECONDS, deadline - time.monotonic()))
            done, _ = cf.wait(list(self._futures), timeout=wait, return_when=cf.FIRST_COMPLETED)
            if done:
                future = min(done, key=lambda f: list(self._futures).index(f))
                key, label = self._futures.pop(future)
                return key, self._result(future, label)
            if deadline is not None and time.monotonic() >= deadline:
                return None
            workerless_since = self._watch_workers(workerless_since)
        return None

    def _result(self, future: cf.Future, label: str):
        try:
            return future.result()
        except BrokenProcessPool as exc:
            raise TaskError(f"{label} did not finish: a worker process died "
                            f"({len(self._futures) + 1} tasks lost)") from exc
        except cf.CancelledError as exc:
            raise TaskError(f"{label} was cancelled on the cluster") from exc
        except Exception as exc:
            if type(exc).__name__ == "KilledWorker":
                raise TaskError(f"{label} did not finish: its worker died each of the times it ran ({exc})") from exc
            raise TaskError(f"{label} failed: {type(exc).__name__}: {exc}") from exc

    def _watch_workers(self, since):
        """Fail once a Dask cluster has had no workers for ``no_worker_timeout`` seconds."""
        if self._client is None:
            return None
        now = time.monotonic()
        if since is not None and now - since < 1.0 and now - since < self.no_worker_timeout:
            return since  # asked recently
        if self._client.nthreads():
            return None
        since = now if since is None else since
        if now - since >= self.no_worker_timeout:
            _, label = next(iter(self._futures.values()))
            raise TaskError(f"{label} did not finish: the Dask cluster has no workers, for "
                            f"{self.no_worker_timeout:g} s now ({len(self._futures)} tasks outstanding)")
        return since

    def drain(self, grace: float = INTERRUPT_GRACE) -> list:
        """After Ctrl-C: interrupt the worker processes orvane started (their
        kernels then hand back their best states), collect the (key, result)
        of the tasks that finish within ``grace`` seconds, cancel the rest.
        Tasks on other executors cannot be interrupted: what has not finished
        is cancelled."""
        if self._owned_pool is not None:
            interrupt_pool(self._owned_pool)
        else:
            grace = 0.0
        futures = list(self._futures)
        got = [(self._futures[f][0], result) for f, result in zip(futures, collect(futures, grace))
               if result is not None]
        self.cancel()
        return got

    def cancel(self) -> None:
        """Cancel every outstanding task; stop the worker processes orvane started."""
        for future in self._futures:
            future.cancel()
        if self._futures:
            logger.info("cancelled %s outstanding tasks", len(self._futures))
        self._futures.clear()
        if self._owned_pool is not None:
            # Running tasks of a process pool cannot be cancelled; end the
            # workers this call started, so nothing keeps computing.
            stop_pool(self._owned_pool)
            self._owned_pool = None

    # ------------------------------------------------------------ lifetime

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None or self._futures:
            self.cancel()
        if self._owned_pool is not None:
            self._owned_pool.shutdown(wait=True)
        if self._client is not None and self.matrix_ref is not self.matrix:
            try:
                self._client.cancel([self.matrix_ref])  # frees the scattered copies
            except Exception:  # noqa: BLE001 - a closing cluster already dropped them
                logger.debug("could not release the scattered matrix", exc_info=True)
        if self._owned_client is not None:
            self._owned_client.close()
        return False

