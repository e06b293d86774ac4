"""Annealing runs and tabu searches on any concurrent.futures.Executor:
the caller's thread, worker processes, or a Dask cluster.

    import orvane as ov
    ov.distributed.anneal(J, runs=100, executor=4)            # 4 worker processes
    ov.distributed.multistart_tabu(J, time_limit=10, executor=client)   # a Dask Client
    ov.distributed.solve(J, 5, executor=2)   # the best orvane finds in 5 s on 2 workers

Dask is imported only when a scheduler address is given.
"""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {
    "._runs": "anneal tabu multistart_tabu solve Result StartPlan",
    "._executors": "TaskError",
})
