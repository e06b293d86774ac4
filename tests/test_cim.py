"""The cloud solver client against the local gateway on 127.0.0.1."""
import hashlib
import logging
import os
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import requests
from conftest import plain_enumeration, within

import orvane as ov
from orvane.cim import TaskMode, _cimsolve, _http
from orvane.cim._cimsolve import CIMOptimizer, ResponseStatusCode, TaskStatusCode
from orvane.cim.emulator import INJECTED_DESC, Gateway
from orvane.common import CheckpointManager

QUERY = "/api/system/software_task_manager_pro/get_sdk_task_result/"
CREATE = "/api/system/software_task_manager_pro/create_sdk_task/"
SIGN = "/api/system/file/oss_signed_url/"
TOKEN = "token-1"
J5 = -(np.ones((5, 5), dtype=np.int64) - np.eye(5, dtype=np.int64))  # optimum: any 2-3 split


class Clock:
    """Time of the gateway's task states; the client's sleeps advance it."""

    def __init__(self):
        self.now = 0.0
        self.sleeps = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "sleep", c.sleep)
    return c


class Recorder:
    """Every HTTP call of the client as (method, url, keyword arguments)."""

    def __init__(self):
        self.calls = []
        self.timeout = None

    def shorten_timeouts(self, value=(1, 0.5)):
        """Use these time-outs (after recording the ones passed) so that hangs end quickly."""
        self.timeout = value


@pytest.fixture
def calls(monkeypatch):
    recorder = Recorder()

    def wrap(method):
        original = getattr(requests, method)

        def call(url, **kwargs):
            recorder.calls.append((method, url, dict(kwargs)))
            if recorder.timeout is not None:
                kwargs["timeout"] = recorder.timeout
            return original(url, **kwargs)

        return call

    for method in ("get", "put", "post"):
        monkeypatch.setattr(requests, method, wrap(method))
    return recorder


@pytest.fixture
def gateway(monkeypatch, tmp_path, clock):
    gw = Gateway(delay_validate=60, delay_compute=60, authorization=TOKEN, clock=clock).start()
    monkeypatch.setattr(_cimsolve, "GATEWAY_DOMAIN_NAME", gw.url + "/ignored/path")
    monkeypatch.setattr(CheckpointManager, "save_dir", str(tmp_path / "cache"))
    monkeypatch.setenv("ORVANE_ACCOUNT_FILE", str(tmp_path / "no-account.json"))
    monkeypatch.setenv("ORVANE_AUTHORIZATION", TOKEN)
    yield gw
    gw.stop()


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def cache_files(save_dir):
    return sorted(p.name for p in Path(save_dir).glob("*")) if save_dir and os.path.isdir(save_dir) else []


def messages(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "orvane.cim._cimsolve"]


# ---------------------------------------------------------------- constants and construction

def test_constants():
    assert (_cimsolve.CREATE_TASK_URL, _cimsolve.GET_TASK_RESULT_URL, _cimsolve.SIGN_OSS_URL) == (CREATE, QUERY, SIGN)
    assert _cimsolve.GATEWAY_DOMAIN_NAME == ov.settings.GATEWAY_DOMAIN_NAME
    assert _cimsolve.logger.name == "orvane.cim._cimsolve"
    assert (TaskMode.OPTIMIZATION, TaskMode.SAMPLING) == ("optimization", "sampling")
    assert vars(TaskStatusCode)["TASK_DOES_NOT_EXISTS"] == "10320"
    assert [TaskStatusCode.COMPLETED, TaskStatusCode.VALIDATING, TaskStatusCode.CALCULATING,
            TaskStatusCode.VALIDATE_FAILED] == ["1000", "2001", "2002", "4001"]
    assert ResponseStatusCode.SUCCESS == "0" and type(ResponseStatusCode.AUTH_FAILED) is int
    assert ov.cim.CIMOptimizer is CIMOptimizer and CIMOptimizer.__mro__[1:3] == (ov.core.IsingSolver,
                                                                                ov.core.QuboSolver)


@pytest.mark.parametrize("interval, stored", [(0, 1), (-3, 1), (0.5, 1), (1, 1), (2.5, 2.5), (7, 7)])
def test_interval_is_at_least_one_minute(gateway, interval, stored):
    opt = CIMOptimizer("t", False, interval)
    assert opt.interval == stored and type(opt.interval) is type(stored)


def test_construction_stores_settings(gateway, monkeypatch):
    opt = CIMOptimizer("t", True, 2, "p-1", "sampling", 2000)
    assert (opt.task_name, opt.wait, opt.project_no, opt.task_mode, opt.sample_number) == (
        "t", True, "p-1", "sampling", 2000)
    assert opt.save_dir == CheckpointManager.save_dir and opt._authorization == TOKEN and opt.matrix is None
    monkeypatch.setattr(CheckpointManager, "save_dir", "/elsewhere")
    assert opt.save_dir != "/elsewhere"  # read once, at construction
    for sample_number in (5, None):  # not checked in optimisation mode
        assert CIMOptimizer("t", sample_number=sample_number).sample_number == sample_number
    with pytest.raises(TypeError):
        CIMOptimizer("t", interval="x")


# ---------------------------------------------------------------- matrix CSV text and digest

@pytest.mark.parametrize("matrix, text, digest", [
    (np.array([[0.0, 1.0], [1.0, 0.0]]), "0.0,1.0\n1.0,0.0\n", "b2866e64b34f91c244339a23f3268c1b"),
    (np.array([[0, 1], [1, 0]]), "0,1\n1,0\n", "d67b62b57bfb8e8b4658a52afef4cfc8"),
    (-np.array([[0.0, 1.0], [1.0, 0.0]]), "-0.0,-1.0\n-1.0,-0.0\n", None),
    (np.array([[1e-05, 0.0001, 1e16, 1e15, np.nan, 0.5, -2.5e-07, 12.0]]),
     "1e-05,0.0001,1e+16,1000000000000000.0,,0.5,-2.5e-07,12.0\n", None),
    (np.array([[-12, 0, 3]], dtype=np.int32), "-12,0,3\n", None),
    # float32: the text (and so the task) of its float64 copy
    (np.array([[0, 0.1, -2.5], [0.1, 0, 1e-5], [-2.5, 1e-5, 0]], dtype=np.float32),
     "0.0,0.10000000149011612,-2.5\n0.10000000149011612,0.0,9.999999747378752e-06\n"
     "-2.5,9.999999747378752e-06,0.0\n", None),
])
def test_matrix_csv_text_and_digest(matrix, text, digest):
    assert CIMOptimizer._ising_to_csv(matrix) == text
    assert CIMOptimizer._str_to_md5_hash(text) == md5(text)
    assert CIMOptimizer._ising_to_md5_hash(matrix) == (digest or md5(text))


def test_float_text_matches_the_interpreter_and_pandas(rng):
    values = rng.normal(size=3000) * 10.0 ** rng.integers(-30, 30, 3000)
    special = [0.1, 1 / 3, 2.0 ** 53, 2.0 ** 53 + 2, 9999999999999998.0, 1e22, 5e-324, 1.7976931348623157e308,
               123456789.125, -0.0, float("inf"), float("-inf")]
    for v in list(values) + special:
        assert CIMOptimizer._ising_to_csv(np.array([[v]])) == repr(float(v)) + "\n"
    for m in (rng.normal(size=(40, 40)), rng.integers(-9, 9, size=(7, 7)), np.round(rng.normal(size=(9, 9)), 3)):
        assert CIMOptimizer._ising_to_csv(m) == pd.DataFrame(m).to_csv(header=False, index=False)
    first_row_short = rng.normal(size=(50, 50))
    first_row_short[0] = 0  # the text outgrows the size guessed from its first line
    assert CIMOptimizer._ising_to_csv(first_row_short) == pd.DataFrame(first_row_short).to_csv(header=False,
                                                                                              index=False)


def test_digest_argument_checks():
    with pytest.raises(TypeError):
        CIMOptimizer._str_to_md5_hash(b"0,1\n")
    with pytest.raises(ValueError, match="2-D"):
        CIMOptimizer._ising_to_csv(np.zeros(3))


# ---------------------------------------------------------------- the four calls of one task

@pytest.mark.parametrize("project_no", [None, "proj 7"])
def test_sequence_of_one_task(gateway, clock, calls, caplog, project_no):
    recorded = calls.calls
    caplog.set_level(logging.INFO, logger="orvane.cim._cimsolve")
    name = "cim optimizer test"
    opt = CIMOptimizer(name, project_no=project_no)
    text = CIMOptimizer._ising_to_csv(J5)
    digest = md5(text)

    # Call 1: unknown under both names -> signing, upload, creation; nothing returned or cached.
    assert opt.solve(J5) is None
    assert [(r.method, r.path) for r in gateway.requests] == [
        ("GET", QUERY), ("GET", QUERY), ("GET", SIGN), ("PUT", gateway.requests[3].path), ("POST", CREATE)]
    q1, q2, sign, put, create = gateway.requests
    assert q1.query == f"task_name=cim+optimizer+test&md5_num={digest}"
    assert q2.query == f"task_name=cim+optimizer+test_{digest}&md5_num={digest}"
    for q in (q1, q2):
        assert [k for k, _ in q.headers][-2:] == ["Authorization", "Content-Type"]
        assert q.header("Authorization") == TOKEN and q.header("Content-Type") == "application/json"
    assert sign.query == ("filename=cim+optimizer+test.csv"
                          "&request_headers=%7B%22Content-Type%22%3A+%22text%2Fcsv%22%7D&need_sign=1")
    assert sign.params()[1] == ("request_headers", '{"Content-Type": "text/csv"}')
    assert sign.header("Authorization") == TOKEN
    assert put.body == text.encode() and put.header("Content-Type") == "text/csv"
    assert put.header("Authorization") is None
    fields = create.form()
    oss_file_url = dict(fields)["oss_file_url"]
    assert oss_file_url.startswith(gateway.url) and oss_file_url.endswith(put.path)
    expected = [("task_name", name), ("file_hash", digest), ("task_source", "6"), ("bit_num", "5")]
    expected += [("project_no", project_no)] if project_no else []
    expected += [("oss_file_url", oss_file_url), ("file_name", name + ".csv"), ("task_mode", "optimization"),
                 ("sample_number", "10"), ("sample_sort_mode", "2")]
    assert fields == expected and len(fields) == (10 if project_no else 9)
    assert create.body.startswith(b"task_name=cim+optimizer+test&file_hash=")
    assert create.header("Content-Type") == "application/x-www-form-urlencoded"
    assert create.header("Authorization") == TOKEN
    assert [(m, kw["timeout"]) for m, _, kw in recorded] == [
        ("get", (10, 10)), ("get", (10, 10)), ("get", (10, 10)), ("put", (10, 10)), ("post", (100, 300))]
    assert list(recorded[4][2]["headers"]) == ["Authorization"]
    assert recorded[0][1] == gateway.url + QUERY  # the setting's own path is replaced
    assert messages(caplog)[-1] == (
        "INFO", "Task submit successfully, waiting for data validation. Task name: %s", (name,))
    assert cache_files(opt.save_dir) == []

    # Call 2 (validating) and call 3 (computing): None, one query each.
    for advance, line in ((30, "The task is being verified: %s"), (60, "Task is still processing: %s")):
        clock.now += advance
        del gateway.requests[:]
        assert opt.solve(J5) is None
        assert [r.path for r in gateway.requests] == [QUERY]
        assert messages(caplog)[-1] == ("INFO", line, (name,))
    assert cache_files(opt.save_dir) == []

    # Call 4: finished -> downloaded, cached, returned.
    clock.now += 60
    result = opt.solve(J5)
    assert messages(caplog)[-1] == ("INFO", "Task completed: %s", (name,))
    assert result.dtype == np.int64 and result.shape == (10, 5) and set(np.unique(result)) == {-1, 1}
    assert np.all(np.abs(result.sum(axis=1)) == 1)  # the ten optima of J5
    assert cache_files(opt.save_dir) == [f"{name}_{digest}_results.pkl"]

    # Call 5: from the cache, no request, even if the gateway would now answer otherwise.
    gateway.faults["query"] = "503"
    del gateway.requests[:]
    assert np.array_equal(opt.solve(J5), result) and gateway.requests == []
    assert messages(caplog)[-1] == ("INFO", "Task calculation successful!, Task name: %s", (name,))
    with open(os.path.join(opt.save_dir, f"{name}_{digest}_results.pkl"), "rb") as f:
        assert np.array_equal(pickle.load(f), result)


def test_new_task_name_is_a_new_task(gateway, clock):
    CIMOptimizer("a").solve(J5)
    clock.now += 1000
    assert CIMOptimizer("a").solve(J5) is not None
    assert CIMOptimizer("b").solve(J5) is None  # misses the cache and submits a second task
    assert [r.form()[0][1] for r in gateway.requests_to(CREATE)] == ["a", "b"]


def test_legacy_name_lookup(gateway, clock):
    text = CIMOptimizer._ising_to_csv(J5)
    digest = md5(text)
    gateway.add_task(f"t1_{digest}", text)
    clock.now += 1000
    opt = CIMOptimizer("t1")
    result = opt.solve(J5)
    assert result.shape == (10, 5)
    assert [(r.path, r.params()[0][1]) for r in gateway.requests if r.path == QUERY] == [
        (QUERY, "t1"), (QUERY, f"t1_{digest}")]
    assert gateway.requests_to(CREATE) == [] and gateway.requests_to(SIGN) == []
    assert cache_files(opt.save_dir) == [f"t1_{digest}_results.pkl"]


@pytest.mark.parametrize("interval, pause", [(1, 60), (2.5, 150.0)])
def test_wait_polls_every_interval(gateway, clock, interval, pause):
    opt = CIMOptimizer("t", wait=True, interval=interval)
    result = opt.solve(J5)
    assert result.shape == (10, 5)
    assert clock.sleeps and set(clock.sleeps) == {pause}
    assert len(clock.sleeps) == -(-120 // pause)  # until validation and computing (60 s each) are over
    assert len(gateway.requests_to(QUERY)) == 2 + len(clock.sleeps)


def test_ctrl_c_while_waiting_ends_the_solve(gateway, monkeypatch):
    def interrupted(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", interrupted)
    opt = CIMOptimizer("t", wait=True)
    with pytest.raises(KeyboardInterrupt):
        opt.solve(J5)
    assert cache_files(opt.save_dir) == []


def test_sampling_mode_returns_sample_number_rows(gateway, clock):
    opt = CIMOptimizer("s", wait=True, task_mode=TaskMode.SAMPLING, sample_number=12)
    assert opt.solve(J5).shape == (12, 5)
    assert ("sample_number", "12") in gateway.requests_to(CREATE)[0].form()


def test_get_task_result_returns_the_raw_answer(gateway, clock, monkeypatch):
    opt = CIMOptimizer("raw")
    assert opt.get_task_result(J5) == {"code": "10320", "msg": "task does not exist"}
    assert opt.matrix is None  # no set_matrix
    opt.solve(J5)
    clock.now += 1000
    answer = opt.get_task_result(J5)
    assert answer["code"] == "0" and answer["data"]["code"] == "1000"
    assert cache_files(opt.save_dir) == []  # neither consulted nor written
    monkeypatch.setattr(gateway, "query", lambda request: (200, "null"))
    assert opt.get_task_result(J5) is None
    monkeypatch.setattr(gateway, "query", lambda request: (200, "[1, 2]"))
    with pytest.raises(TypeError):
        opt.get_task_result(J5)


def test_precision_reducer_end_to_end(gateway, clock):
    J = np.random.default_rng(3).integers(-300, 300, size=(6, 6))
    J = np.triu(J, 1) + np.triu(J, 1).T
    reducer = ov.preprocess.PrecisionReducer(ov.cim.CIMOptimizer(task_name="t1", wait=True), precision=8)
    rows = reducer.solve(J)
    assert rows.ndim == 2 and rows.shape[1] == 6 and set(np.unique(rows)) <= {-1, 1}
    best = plain_enumeration(J)[0]
    assert min(-(s @ J @ s) for s in rows) == -(best @ J @ best)
    created = gateway.requests_to(CREATE)[0].form()
    assert dict(created)["task_name"] == "t1" and int(dict(created)["bit_num"]) > 6  # the split matrix


# ---------------------------------------------------------------- every message

AUTH = "The gateway refused the authorization (code 401); check the account's Authorization value: "


def _refuse_creation(gateway, body):
    gateway.create = lambda request: (200, body)


MESSAGE_CASES = [
    # (name, setup(gateway, monkeypatch), action, exception, message, exact)
    ("mode", None, lambda: CIMOptimizer("t", task_mode="OPTIMIZATION"), AssertionError,
     "task_mode 必须是 [optimization, sampling]中的一个", True),
    ("sample required", None, lambda: CIMOptimizer("t", task_mode="sampling", sample_number=0), ValueError,
     "sample_number is required when task_mode is TaskMode.SAMPLING", True),
    ("sample float", None, lambda: CIMOptimizer("t", task_mode="sampling", sample_number=10.0), ValueError,
     "sample_number must be an integer value", True),
    ("sample low", None, lambda: CIMOptimizer("t", task_mode="sampling", sample_number=9), ValueError,
     "sample_number must be between 10 and 2000 inclusive", True),
    ("sample high", None, lambda: CIMOptimizer("t", task_mode="sampling", sample_number=2001), ValueError,
     "sample_number must be between 10 and 2000 inclusive", True),
    ("save dir", lambda gw, mp: mp.setattr(CheckpointManager, "save_dir", None), lambda: CIMOptimizer("t"),
     ValueError, "The save directory is required", True),
    ("sample before save dir", lambda gw, mp: mp.setattr(CheckpointManager, "save_dir", None),
     lambda: CIMOptimizer("t", task_mode="sampling", sample_number=1), ValueError,
     "sample_number must be between 10 and 2000 inclusive", True),
    ("no upload url", lambda gw, mp: gw.faults.update(sign="nodata"), lambda: CIMOptimizer("t").solve(J5),
     ValueError, "Task creation failed: Unexpected error during file upload: 未获取到上传 URL", True),
    ("sign refused, no data", lambda gw, mp: gw.faults.update(sign="auth"), lambda: CIMOptimizer("t").solve(J5),
     ValueError, "Task creation failed: Unexpected error during file upload: 未获取到上传 URL", True),
    ("signing network", lambda gw, mp: gw.faults.update(sign="500"), lambda: CIMOptimizer("t").solve(J5),
     ValueError, "Task creation failed: Network error during file upload: 500 Server Error", False),
    ("signing data not a map", lambda gw, mp: mp.setattr(gw, "sign", lambda r: (200, {"data": [1]})),
     lambda: CIMOptimizer("t").solve(J5), ValueError,
     "Task creation failed: Unexpected error during file upload: 'list' object has no attribute 'get'", True),
    ("creation network", lambda gw, mp: gw.faults.update(create="503"), lambda: CIMOptimizer("t").solve(J5),
     ValueError, "Network error during task creation: 503 Server Error", False),
    ("creation refused", lambda gw, mp: _refuse_creation(gw, {"code": "1", "msg": "quota exceeded"}),
     lambda: CIMOptimizer("t").solve(J5), ValueError, "Task creation failed: Task creation failed: quota exceeded",
     True),
    ("creation code number 0", lambda gw, mp: _refuse_creation(gw, {"code": 0}),
     lambda: CIMOptimizer("t").solve(J5), ValueError, "Task creation failed: Task creation failed: None", True),
    ("creation matrix unset", None,
     lambda: CIMOptimizer("t")._create_task("0,1\n1,0\n", "t", md5("0,1\n1,0\n")), ValueError,
     "Task creation failed: object of type 'NoneType' has no len()", True),
    ("creation authorization", lambda gw, mp: gw.faults.update(create="auth"),
     lambda: CIMOptimizer("t").solve(J5), ValueError, "Task creation failed: " + AUTH + "authorization failed",
     True),
    ("query authorization", lambda gw, mp: gw.faults.update(query="auth"), lambda: CIMOptimizer("t").solve(J5),
     ValueError, AUTH + "authorization failed", True),
    ("query without data", lambda gw, mp: gw.faults.update(query="nodata"), lambda: CIMOptimizer("t").solve(J5),
     ValueError, "Failed to retrieve task: {'code': '0', 'msg': 'success'}", True),
    ("query code number 0", lambda gw, mp: mp.setattr(gw, "query", lambda r: (200, {"code": 0, "data": {}})),
     lambda: CIMOptimizer("t").solve(J5), ValueError, "Failed to retrieve task: {'code': 0, 'data': {}}", True),
    ("query text 401", lambda gw, mp: mp.setattr(gw, "query", lambda r: (200, {"code": "401", "data": {}})),
     lambda: CIMOptimizer("t").solve(J5), ValueError, "Failed to retrieve task: {'code': '401', 'data': {}}",
     True),
    ("validation failed", lambda gw, mp: mp.setattr(gw, "query", lambda r: (
        200, {"code": "0", "data": {"code": "4001", "desc": "bad matrix"}})),
     lambda: CIMOptimizer("t1").solve(J5), ValueError, "Verification failed for task t1: bad matrix", True),
    ("validation failed without desc", lambda gw, mp: mp.setattr(gw, "query", lambda r: (
        200, {"code": "0", "data": {"code": "4001"}})),
     lambda: CIMOptimizer("t1").solve(J5), ValueError, "Verification failed for task t1: None", True),
    ("task data without code", lambda gw, mp: mp.setattr(gw, "query", lambda r: (200, {"code": "0", "data": {}})),
     lambda: CIMOptimizer("t1").solve(J5), KeyError, "'code'", True),
]


@pytest.mark.parametrize("name, setup, action, exception, message, exact", MESSAGE_CASES,
                         ids=[c[0] for c in MESSAGE_CASES])
def test_messages(gateway, monkeypatch, name, setup, action, exception, message, exact):
    if setup:
        setup(gateway, monkeypatch)
    with pytest.raises(exception) as info:
        action()
    text = str(info.value) if exception is not KeyError else repr(info.value.args[0])
    assert text == message if exact else text.startswith(message)
    assert cache_files(CheckpointManager.save_dir) == []


def test_request_error_is_logged_and_propagates_unchanged(gateway, caplog):
    caplog.set_level(logging.INFO, logger="orvane.cim._cimsolve")
    gateway.faults["query"] = "500"
    with pytest.raises(requests.HTTPError) as info:
        CIMOptimizer("t").solve(J5)
    assert messages(caplog) == [("ERROR", "Request error: %s", (info.value,))]


# ---------------------------------------------------------------- injected faults

FAULTS = [
    # (endpoint, kind, exception, message start)
    ("query", "refuse", requests.ConnectionError, None),
    ("query", "hang", requests.Timeout, None),
    ("query", "500", requests.HTTPError, "500 Server Error"),
    ("query", "503", requests.HTTPError, "503 Server Error"),
    ("query", "nonjson", requests.JSONDecodeError, None),
    ("query", "nodata", ValueError, "Failed to retrieve task: "),
    ("query", "auth", ValueError, AUTH),
    ("sign", "refuse", ValueError, "Task creation failed: Network error during file upload: "),
    ("sign", "hang", ValueError, "Task creation failed: Network error during file upload: "),
    ("sign", "nonjson", ValueError, "Task creation failed: Network error during file upload: "),
    ("upload", "refuse", ValueError, "Task creation failed: Network error during file upload: "),
    ("upload", "503", ValueError, "Task creation failed: Network error during file upload: 503"),
    ("create", "hang", ValueError, "Network error during task creation: "),
    ("create", "nonjson", ValueError, "Network error during task creation: "),
    ("create", "invalid", ValueError, "Verification failed for task t: " + INJECTED_DESC),
    ("result", "truncate", ValueError, "The result file http://127.0.0.1:"),
    ("result", "500", requests.HTTPError, "500 Server Error"),
    ("result", "hang", requests.Timeout, None),
]


@pytest.mark.parametrize("endpoint, kind, exception, message", FAULTS, ids=[f"{e}-{k}" for e, k, *_ in FAULTS])
def test_injected_faults(gateway, clock, calls, endpoint, kind, exception, message):
    calls.shorten_timeouts()
    gateway.faults[endpoint] = kind
    opt = CIMOptimizer("t", wait=True)
    with pytest.raises(exception) as info:
        opt.solve(J5)
    if message:
        assert str(info.value).startswith(message)
    assert cache_files(opt.save_dir) == []
    del gateway.faults[endpoint]
    if endpoint == "create":
        return  # the invalid task stays invalid
    assert opt.solve(J5).shape == (10, 5)  # the next solve asks again and succeeds
    assert len(cache_files(opt.save_dir)) == 1


def test_refused_connection(gateway, monkeypatch):
    monkeypatch.setattr(_cimsolve, "GATEWAY_DOMAIN_NAME", Gateway.closed_url())
    monkeypatch.delenv("ORVANE_GATEWAY_DOMAIN_NAME", raising=False)
    with pytest.raises(requests.ConnectionError, match="set the environment variable ORVANE_GATEWAY_DOMAIN_NAME"):
        CIMOptimizer("t").solve(J5)


@pytest.mark.parametrize("endpoint", ["query", "result"])
def test_a_trickling_gateway_is_given_up_at_the_deadline(gateway, clock, monkeypatch, endpoint):
    original = _http.request  # every request with time-outs of 1 s + 1 s, so its deadline is 2 s
    monkeypatch.setattr(_http, "request", lambda method, url, _, **kw: original(method, url, (1, 1), **kw))
    gateway.trickle_pause = 0.3  # each read is quick; the answer would take about a minute
    gateway.faults[endpoint] = "trickle"
    opt = CIMOptimizer("t", wait=True)
    with pytest.raises(requests.Timeout, match=r"did not arrive within 2 s|timed out"):  # (a slow read under load)
        within(10, lambda: opt.solve(J5))
    del gateway.faults[endpoint]
    assert opt.solve(J5).shape == (10, 5)


def test_wrong_authorization(gateway, monkeypatch):
    monkeypatch.setenv("ORVANE_AUTHORIZATION", "stale")
    with pytest.raises(ValueError, match=r"refused the authorization \(code 401\)"):
        CIMOptimizer("t").solve(J5)


def test_invalid_matrix_fails_validation(gateway, clock):
    opt = CIMOptimizer("nan", wait=True)
    with pytest.raises(ValueError, match="Verification failed for task nan: the matrix has empty"):
        opt.solve(np.array([[0.0, np.nan], [np.nan, 0.0]]))


# ---------------------------------------------------------------- the result cache

def test_planted_pickle_executes_nothing(gateway, tmp_path):
    marker = tmp_path / "owned"
    opt = CIMOptimizer("t")
    os.makedirs(opt.save_dir)
    path = os.path.join(opt.save_dir, f"t_{CIMOptimizer._ising_to_md5_hash(J5)}_results.pkl")

    class Payload:
        def __reduce__(self):
            return os.system, (f"touch {marker}",)

    with open(path, "wb") as f:
        pickle.dump(Payload(), f)
    with pytest.raises(ValueError) as info:
        opt.solve(J5)
    assert str(info.value).startswith(f"Cached result {path} cannot be used: ")
    assert "is not allowed" in str(info.value)
    assert not marker.exists() and gateway.requests == []


@pytest.mark.parametrize("content", [
    pickle.dumps(np.ones((2, 4), dtype=np.int64)),  # wrong width
    pickle.dumps(np.zeros((2, 5), dtype=np.int64)),  # not spins
    pickle.dumps(np.ones((2, 5), dtype=np.int64))[:-7],  # truncated
    b"",
])
def test_unusable_cache_file_is_reported(gateway, content):
    opt = CIMOptimizer("t")
    os.makedirs(opt.save_dir)
    path = os.path.join(opt.save_dir, f"t_{CIMOptimizer._ising_to_md5_hash(J5)}_results.pkl")
    Path(path).write_bytes(content)
    with pytest.raises(ValueError, match="^Cached result .* cannot be used: .*; delete it"):
        opt.solve(J5)
    assert gateway.requests == []


def test_result_that_is_not_spins_is_not_cached(gateway, clock, monkeypatch):
    opt = CIMOptimizer("t", wait=True)
    opt.solve(J5)  # cached; now ask for a result file of the wrong width
    for name, csv in [("width", "1,-1\n"), ("values", "1,0,1,1,1\n"), ("text", "a,b,c,d,e\n")]:
        opt.task_name = name
        monkeypatch.setattr(gateway, "result", lambda r, csv=csv: (200, csv))
        with pytest.raises(ValueError, match="is not a 2-D array of -1/[+]1 spins with 5 columns"):
            opt.solve(J5)
    assert len(cache_files(opt.save_dir)) == 1


def result_file(opt, matrix=J5):
    return os.path.join(opt.save_dir, f"{opt.task_name}_{CIMOptimizer._ising_to_md5_hash(matrix)}_results.pkl")


def test_cached_result_with_an_odd_dtype_state_is_refused_and_nothing_escapes(tmp_path):
    # In a child process: an array built from such a state fails again when it is freed.
    script = f"""
import os, pickle, numpy as np, orvane as ov
ov.common.CheckpointManager.save_dir = {str(tmp_path)!r}
good = pickle.dumps(np.ones((2, 5), dtype=np.int64))
at = good.index(b"K\\x00t")  # the dtype state's flags byte
for flag in (0x01, 0xad, 0x3f):
    opt = ov.cim.CIMOptimizer("t")
    path = os.path.join(opt.save_dir, "t_" + opt._ising_to_md5_hash(np.eye(5)) + "_results.pkl")
    with open(path, "wb") as f:
        f.write(good[:at + 1] + bytes([flag]) + good[at + 2:])
    try:
        opt.solve(np.eye(5))
    except ValueError as exc:
        assert str(exc).startswith("Cached result " + path + " cannot be used: dtype int64 has an odd state"), exc
    else:
        raise AssertionError("accepted")
print("done")
"""
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "ORVANE_AUTHORIZATION": "x"})
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "done", "")


@pytest.mark.parametrize("plant", [os.mkfifo, lambda p: os.symlink("/dev/zero", p), os.mkdir],
                         ids=["fifo", "dev-zero", "directory"])
def test_cached_result_that_is_not_a_regular_file_is_refused_unread(gateway, plant):
    opt = CIMOptimizer("t")
    os.makedirs(opt.save_dir)
    plant(result_file(opt))
    with pytest.raises(ValueError, match="Cached result .* cannot be used: .* not a regular file"):
        within(10, lambda: opt.solve(J5))


def test_stale_temp_files_of_a_cache_entry_are_removed_on_the_next_write(gateway, clock):
    opt = CIMOptimizer("t", wait=True)
    os.makedirs(opt.save_dir)
    folder, name = os.path.split(result_file(opt))
    finished = subprocess.Popen([sys.executable, "-c", "pass"])
    finished.wait()
    stale = os.path.join(folder, f".{name}.{finished.pid}.0badc0de.tmp")  # its writer has ended
    live = os.path.join(folder, f".{name}.{os.getppid()}.0badc0de.tmp")  # a writer that still runs
    for path in (stale, live):
        with open(path, "wb") as f:
            f.write(b"\0" * 1000)
    assert opt.solve(J5).shape == (10, 5)
    assert sorted(os.listdir(folder)) == sorted([name, os.path.basename(live)])


def test_save_dir_is_created_one_level(gateway, tmp_path):
    opt = CIMOptimizer("t")
    opt.solve(J5)
    assert os.path.isdir(opt.save_dir)
    opt.save_dir = str(tmp_path / "missing" / "deeper")
    with pytest.raises(FileNotFoundError):
        opt.solve(J5)


KILL_CHILD = textwrap.dedent("""
    import sys
    import orvane as ov
    ov.common.CheckpointManager.save_dir = sys.argv[1]
    opt = ov.cim.CIMOptimizer("k")
    opt.matrix = [0] * int(sys.argv[3])
    opt._save_task_result({"result": sys.argv[2]}, sys.argv[4] + ".warm")  # loads the CSV reader
    print("ready", flush=True)
    while True:
        opt._save_task_result({"result": sys.argv[2]}, sys.argv[4])
""")


def test_killed_cache_writes_never_leave_a_wrong_answer(tmp_path):
    rows, n = 400, 300
    expected = np.where(np.random.default_rng(5).random((rows, n)) < 0.5, -1, 1)
    csv_path = tmp_path / "result.csv"
    csv_path.write_text("".join(",".join(map(str, r)) + "\n" for r in expected.tolist()))
    save_dir = tmp_path / "cache"
    save_dir.mkdir()
    cache = save_dir / "k_digest_results.pkl"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    CheckpointManager.save_dir, saved = str(save_dir), CheckpointManager.save_dir
    try:
        reader = ov.cim.CIMOptimizer("k")
        reader.matrix = np.zeros((n, n))
        rnd = random.Random(7)
        completed = 0
        for i in range(20):
            if i % 2:
                cache.unlink(missing_ok=True)  # kills during a first write too
            child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, str(save_dir), str(csv_path), str(n),
                                      str(cache)], stdout=subprocess.PIPE, env=env)
            assert child.stdout.readline() == b"ready\n"
            time.sleep(rnd.uniform(0.0, 0.1))
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
            found = reader._check_existing_result("k", cache.name)
            assert found is None or np.array_equal(found, expected)
            completed += found is not None
        if not completed:  # a slow machine: let one child write to the end
            child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, str(save_dir), str(csv_path), str(n),
                                      str(cache)], stdout=subprocess.PIPE, env=env)
            child.stdout.readline()
            deadline = time.monotonic() + 120
            while not cache.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
            found = reader._check_existing_result("k", cache.name)
            assert found is None or np.array_equal(found, expected)
            completed = found is not None
        assert completed  # the writes do complete
    finally:
        CheckpointManager.save_dir = saved


# ---------------------------------------------------------------- command line

def test_gateway_command_serves_and_refuses_bad_faults():
    assert subprocess.run([sys.executable, "-m", "orvane.cli", "gateway", "--fail", "query=truncate"],
                          capture_output=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
                          ).returncode == 2
    proc = subprocess.Popen([sys.executable, "-m", "orvane.cli", "gateway", "--port", "0", "--fail", "query=503"],
                            stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        line = proc.stdout.readline()
        url = line.split()[4]
        assert line.startswith("orvane gateway listening on http://127.0.0.1:")
        assert requests.get(url + QUERY, timeout=5).status_code == 503
        body = requests.get(url + SIGN, params={"filename": "a.csv", "need_sign": 1}, timeout=5).json()
        assert body["data"]["url"].startswith(url + "/oss/")
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) in (0, 130)
        proc.stdout.close()
