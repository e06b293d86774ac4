"""The documentation's Python code runs as written.

Every ```python block of README.md and docs/*.md runs, page by page in the
order of the page, in one namespace per page, from the repository root (so
``examples/data/...`` paths work as the pages print them). An HTML comment
on the line before a block changes how it runs:

``<!-- docs-test: skip REASON -->``
    not run (say why).
``<!-- docs-test: local-gateway -->``
    run against a local cloud gateway on 127.0.0.1 that answers at once.
``<!-- docs-test: dask ADDRESS -->``
    ADDRESS (e.g. ``tcp://host:8786``) in the block stands for a Dask
    scheduler: the block runs against a local Dask cluster of two worker
    processes instead.
"""
from __future__ import annotations

import re
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

_FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)
_MARK = re.compile(r"<!--\s*docs-test:\s*(\S+)\s*(.*?)\s*-->\s*$")


def python_blocks(text):
    """[(line number, code, marker kind or None, marker argument)] of a Markdown page."""
    blocks = []
    for match in _FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        before = text[:match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        mark = _MARK.search(before)
        blocks.append((line, match.group(1), mark.group(1) if mark else None, mark.group(2) if mark else ""))
    return blocks


def test_blocks_and_marks_are_found():
    text = ("x\n```python\na = 1\n```\n<!-- docs-test: skip needs a cluster -->\n```python\nb = 2\n```\n"
            "```sh\nls\n```\n<!-- docs-test: dask tcp://h:1 -->\n```python\nc = 3\n```\n")
    assert python_blocks(text) == [(2, "a = 1\n", None, ""), (6, "b = 2\n", "skip", "needs a cluster"),
                                   (13, "c = 3\n", "dask", "tcp://h:1")]


@pytest.fixture
def local_gateway(monkeypatch, tmp_path):
    from orvane.cim import _cimsolve
    from orvane.cim.emulator import Gateway

    gateway = Gateway(delay_validate=0, delay_compute=0).start()
    # the client waits a whole polling interval (a minute at least) before it asks; this gateway answers at once
    real_sleep = time.sleep
    monkeypatch.setattr(time, "sleep", lambda seconds: real_sleep(min(seconds, 0.01)))
    monkeypatch.setattr(_cimsolve, "GATEWAY_DOMAIN_NAME", gateway.url)
    monkeypatch.setenv("ORVANE_ACCOUNT_FILE", str(tmp_path / "no-account.json"))
    monkeypatch.setenv("ORVANE_AUTHORIZATION", "docs-test")
    yield gateway
    gateway.stop()


def _dask_address(stack):
    distributed = pytest.importorskip("dask.distributed")
    cluster = stack.enter_context(distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                                           dashboard_address=None))
    return cluster.scheduler_address


@pytest.mark.parametrize("page", [p for p in PAGES if python_blocks(p.read_text(encoding="utf-8"))],
                         ids=lambda p: p.relative_to(ROOT).as_posix())
def test_page_runs(page, monkeypatch, request):
    import contextlib

    import matplotlib

    matplotlib.use("Agg")
    from orvane.common import CheckpointManager

    monkeypatch.chdir(ROOT)
    # pages may set the checkpoint folder; the rest of the session keeps its own
    monkeypatch.setattr(CheckpointManager, "save_dir", CheckpointManager.save_dir)
    namespace = {"__name__": "__docs__"}
    with contextlib.ExitStack() as stack:
        for line, code, kind, argument in python_blocks(page.read_text(encoding="utf-8")):
            where = f"{page.relative_to(ROOT).as_posix()}:{line}"
            if kind == "skip":
                continue
            if kind == "local-gateway":
                request.getfixturevalue("local_gateway")
            elif kind == "dask":
                if not argument or argument not in code:
                    pytest.fail(f"{where}: the block does not name the scheduler address {argument!r} of its mark")
                code = code.replace(argument, _dask_address(stack))
            elif kind is not None:
                pytest.fail(f"{where}: unknown docs-test mark {kind!r}")
            exec(compile(code, where, "exec"), namespace)  # noqa: S102 - the documentation's own code
