"""A local cloud gateway for developing and testing against ``CIMOptimizer``.

It serves the same four exchanges as the real gateway - the signing request,
the upload to the signed address, task creation, and the task state and result
query - plus the result files, on 127.0.0.1. Tasks go through the states
"2001" (validating) -> "2002" (computing) -> "1000" (finished) after the set
delays, and are solved with this package's own simulated annealing: the 10 best
distinct spin configurations in optimisation mode, ``sample_number`` samples in
sampling mode. Every request it receives is recorded in ``Gateway.requests``.

Run it from the command line and point the client at it::

    orvane gateway --port 8080 --delay-validate 5 --delay-compute 10
    ORVANE_GATEWAY_DOMAIN_NAME=http://127.0.0.1:8080 python my_script.py

or from Python (tests start it on a free port)::

    with Gateway() as gw:
        monkeypatch.setattr(orvane.cim._cimsolve, "GATEWAY_DOMAIN_NAME", gw.url)

Faults are injected per endpoint through ``Gateway.faults`` (or ``--fail
ENDPOINT=KIND``). Endpoints: sign, upload, create, query, result. Kinds:

``refuse``   the connection is refused (for ``upload`` the signed address
             points at a closed port; elsewhere the connection is dropped
             without an answer)
``hang``     no answer ever comes (the client's read time-out fires)
``trickle``  the answer comes one byte every ``Gateway.trickle_pause``
             seconds (2 by default): each read is quick, the whole answer
             is not (the client's overall deadline ends it)
``500``, ``503``  that HTTP status
``nonjson``  a body that is not JSON
``nodata``   code "0" but no "data" field
``auth``     code 401: the authorization is refused
``invalid``  (create) the task fails validation: state "4001" with a "desc"
``truncate`` (result) the result CSV is cut off in the middle of a line
"""
from __future__ import annotations

import hashlib
import io
import itertools
import json
import logging
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, quote, urlsplit

import numpy as np

from orvane.classical import SimulatedAnnealingOptimizer
from orvane.core import ising_energies

logger = logging.getLogger(__name__)

# The gateway's endpoint paths (the client's CREATE_TASK_URL, GET_TASK_RESULT_URL, SIGN_OSS_URL).
CREATE_PATH = "/api/system/software_task_manager_pro/create_sdk_task/"
QUERY_PATH = "/api/system/software_task_manager_pro/get_sdk_task_result/"
SIGN_PATH = "/api/system/file/oss_signed_url/"
UPLOAD_PREFIX = "/oss/"
RESULT_PREFIX = "/results/"

ENDPOINTS = ("sign", "upload", "create", "query", "result")
GENERIC_FAULTS = ("refuse", "hang", "trickle", "500", "503", "nonjson", "nodata", "auth")
ENDPOINT_FAULTS = {"create": ("invalid",), "result": ("truncate",)}

BEST_ROWS = 10  # rows of an optimisation result
INJECTED_DESC = "injected validation failure"


def check_fault(endpoint: str, kind: str) -> None:
    """Raise ValueError unless ``kind`` is a fault that ``endpoint`` can inject."""
    if endpoint not in ENDPOINTS:
        raise ValueError(f"unknown endpoint {endpoint!r}; one of {', '.join(ENDPOINTS)}")
    allowed = GENERIC_FAULTS + ENDPOINT_FAULTS.get(endpoint, ())
    if kind not in allowed:
        raise ValueError(f"endpoint {endpoint!r} cannot inject {kind!r}; one of {', '.join(allowed)}")


@dataclass
class RecordedRequest:
    """One request as the gateway received it."""

    method: str
    path: str  # without the query
    query: str  # raw query text, as sent
    headers: list  # (name, value) pairs in the order sent
    body: bytes

    def header(self, name: str):
        """The value of header ``name`` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def params(self) -> list:
        """The decoded query as (name, value) pairs, in order."""
        return parse_qsl(self.query, keep_blank_values=True)

    def form(self) -> list:
        """The decoded form body as (name, value) pairs, in order."""
        return parse_qsl(self.body.decode("utf-8"), keep_blank_values=True)


@dataclass
class Task:
    """A task the gateway holds."""

    task_id: int
    task_name: str
    file_hash: str
    csv_text: str
    task_mode: str = "optimization"
    sample_number: int = 10
    created: float = 0.0
    desc: str | None = None  # reason of a failed validation
    matrix: np.ndarray | None = None
    result_csv: str | None = None
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)


def _solve(matrix: np.ndarray, task: Task) -> np.ndarray:
    seed = int(task.file_hash[:8], 16)
    if task.task_mode == "sampling":
        return SimulatedAnnealingOptimizer(size_limit=task.sample_number, rand_seed=seed).solve(matrix)
    return best_distinct_rows(matrix, BEST_ROWS, seed)


def best_distinct_rows(matrix: np.ndarray, count: int, seed: int) -> np.ndarray:
    """The ``count`` lowest-energy distinct configurations (rows ending in +1)
    among annealing samples and their neighbours within a few spin flips."""
    n = matrix.shape[0]
    candidates = _normalised_unique(SimulatedAnnealingOptimizer(size_limit=2 * count, rand_seed=seed).solve(matrix))
    for _ in range(4):  # widen the neighbourhood until there are enough rows
        if len(candidates) >= count:
            break
        neighbours = np.repeat(candidates, n, axis=0)
        neighbours[np.arange(len(neighbours)), np.tile(np.arange(n), len(candidates))] *= -1
        candidates = _normalised_unique(np.concatenate([candidates, neighbours]))
    energies = ising_energies(matrix, candidates)
    return candidates[np.argsort(energies, kind="stable")[:count]].astype(np.int64)


def _normalised_unique(rows: np.ndarray) -> np.ndarray:
    rows = np.array(rows, dtype=np.int64)
    rows[rows[:, -1] < 0] *= -1
    return np.unique(rows, axis=0)


def _validate(task: Task, form: dict) -> np.ndarray | None:
    """The task's matrix, or None with ``task.desc`` set when validation fails."""
    if hashlib.md5(task.csv_text.encode("utf-8")).hexdigest() != task.file_hash:
        task.desc = "file_hash does not match the uploaded file"
        return None
    import pandas as pd

    try:
        matrix = pd.read_csv(io.StringIO(task.csv_text), header=None, index_col=False).to_numpy(dtype=float)
    except (ValueError, pd.errors.ParserError) as exc:
        task.desc = f"the uploaded file is not a numeric CSV matrix: {exc}"
        return None
    if matrix.ndim != 2 or matrix.shape[0] != matrix.shape[1]:
        task.desc = f"the matrix is not square: shape {matrix.shape}"
    elif not np.isfinite(matrix).all():
        task.desc = "the matrix has empty or non-finite entries"
    elif str(matrix.shape[0]) != form.get("bit_num"):
        task.desc = f"bit_num {form.get('bit_num')} does not match the matrix size {matrix.shape[0]}"
    return None if task.desc else matrix


class Gateway:
    """The local gateway. ``start()`` serves it from a thread; ``stop()`` ends it.

    authorization: the accepted ``Authorization`` value (None accepts any).
    delay_validate, delay_compute: seconds a task stays in "2001" and "2002".
    clock: time source for those delays (tests pass a fake one).
    trickle_pause: seconds between the bytes of a "trickle" answer.
    """

    trickle_pause = 2.0

    def __init__(self, port: int = 0, delay_validate: float = 0.0, delay_compute: float = 0.0,
                 authorization: str | None = None, faults: dict | None = None, clock=time.monotonic):
        self.port = port
        self.delay_validate = delay_validate
        self.delay_compute = delay_compute
        self.authorization = authorization
        self.faults = dict(faults or {})
        for endpoint, kind in self.faults.items():
            check_fault(endpoint, kind)
        self.clock = clock
        self.requests: list[RecordedRequest] = []
        self.tasks: dict[tuple, Task] = {}
        self.uploads: dict[str, bytes] = {}
        self._signed: set[str] = set()
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    # ------------------------------------------------------------ life

    @property
    def url(self) -> str:
        """Base address, e.g. http://127.0.0.1:8080 (set GATEWAY_DOMAIN_NAME to it)."""
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> Gateway:
        handler = type("Handler", (_Handler,), {"gateway": self})
        self._server = _Server(("127.0.0.1", self.port), handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), name="orvane-gateway",
                                        daemon=True)
        self._thread.start()
        logger.info("Local gateway listening on %s", self.url)
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def serve_forever(self) -> None:
        """Block the calling thread while the started gateway serves (the CLI; Ctrl-C ends it)."""
        while self._thread is not None and self._thread.is_alive():
            self._thread.join(0.5)

    # ------------------------------------------------------------ tasks

    def add_task(self, task_name: str, csv_text: str, task_mode: str = "optimization",
                 sample_number: int = 10) -> Task:
        """Hold a task as if it had been created now (for example under a legacy name)."""
        file_hash = hashlib.md5(csv_text.encode("utf-8")).hexdigest()
        n = csv_text.count("\n")
        task = Task(next(self._ids), task_name, file_hash, csv_text, task_mode, sample_number, self.clock())
        matrix = _validate(task, {"bit_num": str(n)})
        task.matrix = matrix
        with self._lock:
            self.tasks[(task_name, file_hash)] = task
        return task

    def requests_to(self, path: str) -> list[RecordedRequest]:
        """The recorded requests whose path starts with ``path``."""
        return [r for r in self.requests if r.path.startswith(path)]

    @staticmethod
    def closed_url() -> str:
        """An address on 127.0.0.1 where nothing listens (connections are refused)."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        return f"http://127.0.0.1:{port}"

    def _state(self, task: Task) -> dict:
        elapsed = self.clock() - task.created
        if elapsed < self.delay_validate:
            return {"code": "2001", "desc": None}
        if task.desc is not None:
            return {"code": "4001", "desc": task.desc}
        if elapsed < self.delay_validate + self.delay_compute:
            return {"code": "2002", "desc": None}
        with task.lock:
            if task.result_csv is None:
                solutions = _solve(task.matrix, task)
                task.result_csv = "".join(",".join(map(str, row)) + "\n" for row in solutions.tolist())
        return {"code": "1000", "desc": None, "result": f"{self.url}{RESULT_PREFIX}{task.task_id}.csv"}

    # ------------------------------------------------------------ endpoints

    def _authorized(self, request: RecordedRequest) -> bool:
        return self.authorization is None or request.header("Authorization") == self.authorization

    def sign(self, request: RecordedRequest):
        params = dict(request.params())
        if not self._authorized(request):
            return 200, {"code": 401, "msg": "authorization failed"}
        if "filename" not in params or params.get("need_sign") != "1":
            return 200, {"code": "400", "msg": "filename and need_sign=1 are required"}
        key = f"{next(self._ids)}/{quote(params['filename'])}"
        signature = hashlib.sha256(key.encode()).hexdigest()[:16]
        self._signed.add(key)
        stored = f"{self.url}{UPLOAD_PREFIX}{key}"
        if self.faults.get("upload") == "refuse":
            stored = f"{self.closed_url()}{UPLOAD_PREFIX}{key}"
        return 200, {"code": "0", "msg": "success",
                     "data": {"url": f"{stored}?Signature={signature}", "oss_file_url": stored}}

    def upload(self, request: RecordedRequest):
        key = request.path[len(UPLOAD_PREFIX):]
        if key not in self._signed or not request.query.startswith("Signature="):
            return 403, {"code": "403", "msg": "the upload address is not signed"}
        self.uploads[f"{self.url}{UPLOAD_PREFIX}{key}"] = request.body
        return 200, None

    def create(self, request: RecordedRequest):
        if not self._authorized(request):
            return 200, {"code": 401, "msg": "authorization failed"}
        form = dict(request.form())
        required = ("task_name", "file_hash", "task_source", "bit_num", "oss_file_url", "file_name", "task_mode",
                    "sample_number", "sample_sort_mode")
        missing = [name for name in required if name not in form]
        if missing:
            return 200, {"code": "400", "msg": f"missing fields: {', '.join(missing)}"}
        body = self.uploads.get(form["oss_file_url"])
        if body is None:
            return 200, {"code": "400", "msg": "no file uploaded at oss_file_url"}
        task = Task(next(self._ids), form["task_name"], form["file_hash"], body.decode("utf-8", "replace"),
                    form["task_mode"], int(form["sample_number"]), self.clock())
        task.matrix = _validate(task, form)
        if self.faults.get("create") == "invalid":
            task.desc = INJECTED_DESC
        with self._lock:
            self.tasks[(task.task_name, task.file_hash)] = task
        return 200, {"code": "0", "msg": "success", "data": {"task_id": task.task_id}}

    def query(self, request: RecordedRequest):
        if not self._authorized(request):
            return 200, {"code": 401, "msg": "authorization failed"}
        params = dict(request.params())
        task = self.tasks.get((params.get("task_name"), params.get("md5_num")))
        if task is None:
            return 200, {"code": "10320", "msg": "task does not exist"}
        return 200, {"code": "0", "msg": "success", "data": self._state(task)}

    def result(self, request: RecordedRequest):
        name = request.path[len(RESULT_PREFIX):]
        for task in list(self.tasks.values()):
            if name == f"{task.task_id}.csv" and task.result_csv is not None:
                text = task.result_csv
                if self.faults.get("result") == "truncate":
                    text = text[: max(1, len(text) // 2 - 1)]
                return 200, text
        return 404, {"code": "404", "msg": "no such result"}


_ROUTES = (("GET", SIGN_PATH, "sign"), ("PUT", UPLOAD_PREFIX, "upload"), ("POST", CREATE_PATH, "create"),
           ("GET", QUERY_PATH, "query"), ("GET", RESULT_PREFIX, "result"))


def _endpoint(method: str, path: str):
    """The endpoint a request goes to: exact paths, and the file folders by prefix."""
    for route_method, route, name in _ROUTES:
        is_folder = route in (UPLOAD_PREFIX, RESULT_PREFIX)
        if method == route_method and (path == route or (is_folder and path.startswith(route))):
            return name
    return None


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Dropped connections are an injected fault, not a server failure.
        logger.debug("connection from %s ended with an error", client_address, exc_info=True)


class _Handler(BaseHTTPRequestHandler):
    gateway: Gateway

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        logger.debug("%s " + format, self.address_string(), *args)

    def _handle(self):
        gateway = self.gateway
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        request = RecordedRequest(self.command, parts.path, parts.query, list(self.headers.items()),
                                  self.rfile.read(length) if length else b"")
        with gateway._lock:
            gateway.requests.append(request)
        endpoint = _endpoint(self.command, parts.path)
        if endpoint is None:
            return self._reply(404, {"code": "404", "msg": "not found"})
        fault = gateway.faults.get(endpoint)
        if fault == "refuse" and endpoint != "upload":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return None
        if fault == "hang":
            gateway._stopping.wait()
            return None
        if fault in ("500", "503"):
            return self._reply(int(fault), {"code": fault, "msg": "injected server error"})
        if fault == "nonjson":
            return self._reply(200, "<html><body>Bad gateway</body></html>", "text/html")
        if fault == "nodata":
            return self._reply(200, {"code": "0", "msg": "success"})
        if fault == "auth":
            return self._reply(200, {"code": 401, "msg": "authorization failed"})
        status, body = getattr(gateway, endpoint)(request)
        return self._reply(status, body, trickle=fault == "trickle")

    def _reply(self, status, body, content_type=None, trickle=False):
        if isinstance(body, str):
            data, content_type = body.encode("utf-8"), content_type or "text/csv"
        elif body is None:
            data, content_type = b"", content_type or "text/plain"
        else:
            data, content_type = json.dumps(body).encode("utf-8"), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if trickle and not data:
            data = b" " * 16  # something to trickle, also for an empty answer
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not trickle:
            self.wfile.write(data)
            return
        self.wfile.flush()
        for i in range(len(data)):
            if self.gateway._stopping.wait(self.gateway.trickle_pause):
                return
            try:
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
            except OSError:  # the client gave up
                return

    do_GET = do_PUT = do_POST = _handle
