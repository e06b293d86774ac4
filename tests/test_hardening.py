"""Extreme values: huge or wide-range matrices, integers past 2^62, settings
that would make no sense. Each case used to crash, hang or answer wrongly."""
import itertools

import numpy as np
import pytest

import orvane as ov
from orvane.preprocess import _splitprec
from orvane.sampler._annealer import SimulatedAnnealingSampler, split_near_uniform

Brute = ov.classical.BruteForceOptimizer


def optima(J):
    """Every lowest-energy row (ending in +1) by plain enumeration, exact (rationals)."""
    from fractions import Fraction

    J = np.asarray(J)
    n = J.shape[0]
    Jx = np.array([[Fraction(v) for v in row] for row in J.tolist()], dtype=object).reshape(n, n)
    best, rows = None, []
    for bits in itertools.product((-1, 1), repeat=n):
        s = np.array(bits, dtype=object)
        e = -(s @ Jx @ s)
        if best is None or e < best:
            best, rows = e, []
        if e == best:
            rows.append([int(x) for x in (s if bits[-1] > 0 else -s)])
    return sorted(rows)


@pytest.mark.parametrize("J", [
    np.array([[0, 1e308], [1e308, 0]]),
    np.array([[0, 8e307], [8e307, 0]]),
    np.array([[0, -9e307, 1], [-9e307, 0, 2], [1, 2, 0]]),
    np.full((5, 5), 1e307),
    np.full((12, 12), 2e306),
], ids=["1e308", "8e307", "mixed", "5x5", "12x12"])
def test_exhaustive_near_the_top_of_the_double_range(J):
    # The energies overflow or nearly so; scaled by a power of two they do not.
    got = sorted(Brute().solve(J).tolist())
    assert got == optima(J / 2.0**1000)


def test_exhaustive_refuses_a_range_it_cannot_scale_exactly():
    J = np.array([[0, 1e308, 1e-300], [1e308, 0, 0], [1e-300, 0, 0]])
    with pytest.raises(ValueError, match="range of magnitudes"):
        Brute().solve(J)


def test_integers_beyond_int64_are_refused_not_wrapped():
    J = np.array([[0, 2**63 + 2**62, 1], [2**63 + 2**62, 0, 1], [1, 1, 0]], dtype=np.uint64)
    for call in (lambda: Brute().solve(J), lambda: ov.preprocess.perform_splitprec(J)):
        with pytest.raises(ValueError, match="int64 range"):
            call()


def test_large_integers_compare_exactly():
    # Energies beyond 2^63 and ties decided by a difference of 4.
    J = np.array([[0, 2**62, -2**61], [2**62, 0, 2**61 + 1], [-2**61, 2**61 + 1, 0]], dtype=np.int64)
    assert Brute().solve(J).tolist() == [[1, 1, 1], [1, 1, 1]]
    J = np.array([[0, 2**62, -1], [2**62, 0, 1], [-1, 1, 0]], dtype=np.int64)
    assert sorted(Brute().solve(J).tolist()) == optima(J)


def test_wide_value_range_returns_only_the_optima():
    rng = np.random.default_rng(0)
    n = 16
    J = rng.normal(size=(n, n)) * 1e-3
    J = (J + J.T) / 2
    np.fill_diagonal(J, 0)
    J[0, 1] = J[1, 0] = 1e12
    assert Brute().solve(J).shape == (2, n)


def test_split_symmetric_part_of_large_integers_does_not_wrap():
    J = np.array([[0, 2**62], [2**62, 0]], dtype=np.int64)
    split, _ = _splitprec.perform_splitprec_var(J, param_bit=64)
    assert split[0, 1] == 2.0**62


@pytest.mark.parametrize("kwargs, match", [
    (dict(ising_matrix=np.array([[0, 1e308], [1e308, 0]])), "default penalty .* overflows"),
    (dict(ising_matrix=np.array([[0, 3.0], [3.0, 0]]), param_bit=2000), "param_bit must be at most 1024"),
    (dict(ising_matrix=np.array([[0, 3.0], [3.0, 0]]), param_bit=1), "param_bit must be greater than 1"),
    (dict(ising_matrix=np.array([[1e308, -1e308], [-1e308, 1e308]])), "smallest gap .* not finite"),
    (dict(ising_matrix=np.array([[0, 1e308], [1e308, 0]]), min_increment=1e-300, penalty=1.0),
     "divided by the increment overflows"),
    (dict(ising_matrix=np.array([[0, 1e300], [1e300, 0]]), min_increment=1e290, penalty=1e308),
     "penalty is too large"),
    (dict(ising_matrix=np.array([[0, 2.0**40], [2.0**40, 0]]), param_bit=3, min_increment=1.0, penalty=1.0),
     "cannot split to this precision"),
])
def test_split_refusals_name_the_reason(kwargs, match):
    with pytest.raises(ValueError, match=match):
        ov.preprocess.perform_splitprec(**kwargs)


@pytest.mark.parametrize("method", ["var", "item"])
def test_split_near_the_top_of_the_range_stays_finite(method):
    J = np.array([[0, 1e308], [1e308, -1e308]])
    split, _ = ov.preprocess.perform_splitprec(J, penalty=0, method=method)
    assert np.isfinite(split).all()


def test_truth_tests_that_fail_are_reported_as_such():
    with pytest.raises(ValueError, match="truth value"):
        ov.preprocess.perform_splitprec(np.array([[0, 3], [3, 0]]), round_to_increment=np.array([1, 2]))


def test_schedule_whose_ratio_underflows_runs():
    s = SimulatedAnnealingSampler(initial_temperature=1e300, cutoff_temperature=1e-30, alpha=0.5,
                                  iterations_per_t=1, size_limit=1, rand_seed=1, verbose=True)
    assert s.solve(np.array([[0, 1], [1, 0]])).shape == (1, 2)


@pytest.mark.parametrize("settings, error, match", [
    (dict(initial_temperature=float("nan")), ValueError, "initial_temperature must not be NaN"),
    (dict(cutoff_temperature=float("nan")), ValueError, "cutoff_temperature must not be NaN"),
    (dict(initial_temperature="10"), TypeError, "initial_temperature must be a real number"),
])
def test_schedule_values_that_make_no_sense(settings, error, match):
    with pytest.raises(error, match=match):
        SimulatedAnnealingSampler(size_limit=1, **settings).solve(np.array([[0, 1], [1, 0]]))


def test_split_near_uniform_refuses_a_negative_count():
    with pytest.raises(ValueError, match="n must not be negative"):
        split_near_uniform(10, -3)


@pytest.mark.parametrize("max_iter, error", [(0, ValueError), (-1, ValueError), (float("nan"), ValueError),
                                             ("10", TypeError), (None, TypeError)])
def test_tabu_max_iter(max_iter, error):
    with pytest.raises(error, match="max_iter"):
        ov.classical.TabuSearchOptimizer(max_iter)


def _checksum_twins(n=256):
    """Two symmetric matrices whose lane sums and running sums of bit patterns agree."""
    rng = np.random.default_rng(3)
    A = np.sign(rng.normal(size=(n, n)))
    A = np.triu(A, 1)
    A = A + A.T
    j = 5
    for i in (0, 8, 16, 24):
        A[i, j] = A[j, i] = 1.0
    B = A.copy()
    # +d, -d, -d, +d on the bit patterns (d = one exponent step): 1 -> 2, 1 -> 0.5.
    for i, v in zip((0, 8, 16, 24), (2.0, 0.5, 0.5, 2.0)):
        B[i, j] = B[j, i] = v
    return A, B


def test_tabu_second_matrix_is_never_mistaken_for_the_first():
    A, B = _checksum_twins()
    np.random.seed(7)
    opt = ov.classical.TabuSearchOptimizer(20, size_limit=3)
    opt.solve(A)
    rows = opt.solve(B)
    expected = -B.copy()
    np.fill_diagonal(expected, 0)
    assert np.array_equal(opt.nodiag_mat, expected)
    assert opt._hamiltonian.tolist() == [-(r @ B @ r) for r in rows]


@pytest.mark.parametrize("solve", [
    lambda J: SimulatedAnnealingSampler(size_limit=1, rand_seed=1).solve(J),
    lambda J: ov.classical.SimulatedAnnealingOptimizer(size_limit=1).solve(J),
    lambda J: ov.classical.TabuSearchOptimizer(5).solve(J),
], ids=["sampler", "annealing", "tabu"])
def test_solvers_with_double_energies_refuse_matrices_whose_energies_overflow(solve):
    # The exhaustive solver answers these exactly; the others keep running
    # energies in doubles and would compute with infinities.
    with pytest.raises(ValueError, match="sum of \\|J\\| exceeds 1e300"):
        solve(np.array([[0, 1e308], [1e308, 0]]))
    assert solve(np.array([[0, 1e299], [1e299, 0]])).shape[1] == 2


def test_huge_powers_repeat_or_are_refused():
    x, y = ov.core.binary("x"), ov.core.binary("y")
    assert (x ** 2 ** 64).coefficient == {("x",): 1}  # x·x = x: the power repeats at once
    with pytest.raises(ValueError, match="powers above 1024"):
        (x + y) ** 2000  # the coefficient of x·y doubles with every factor


@pytest.mark.parametrize("call, error, match", [
    (lambda: ov.distributed.multistart_tabu(np.array([[0, 1], [1, 0]]), "10"), TypeError, "time_limit"),
    (lambda: ov.hobo.HoboModel(ov.core.BinaryExpression({("a", "b", "c"): 1}, 0),
                               hobo_default_penalty=np.array([1, 2])).reduce(), TypeError, "not an array"),
], ids=["time_limit-text", "hobo-penalty-array"])
def test_settings_of_the_newer_modules_are_refused_clearly(call, error, match):
    with pytest.raises(error, match=match):
        call()


# ---------------------------------------------------------------- files, checkpoints, the cloud client

import json  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402

import requests  # noqa: E402

from orvane.cim import _cimsolve, _http  # noqa: E402
from orvane.cim.emulator import Gateway  # noqa: E402
from orvane.common import CheckpointManager, SolverLoopController  # noqa: E402
from orvane.core import OrvaneError, QuboModel, binary  # noqa: E402
from orvane.hybrid._penaltyloop import PenaltyMethodOptimizer, SolutionResult  # noqa: E402

J5 = -(np.ones((5, 5), dtype=np.int64) - np.eye(5, dtype=np.int64))


def within(seconds, call):
    """call()'s result or exception, failing the test if it takes longer than ``seconds``."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            out["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), f"still running after {seconds} s"
    if "error" in out:
        raise out["error"]
    return out.get("value")


def dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


class Answers:
    def __init__(self, *answers):
        self.answers = list(answers)

    def solve_qubo(self, model):
        return self.answers.pop(0)


def penalty_optimizer(*answers, steps=1):
    return PenaltyMethodOptimizer(Answers(*answers), SolverLoopController(max_repeat_step=steps))


def model_xy():
    x, y = binary("x"), binary("y")
    return QuboModel(x + 2 * y)


@pytest.fixture
def save_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(CheckpointManager, "save_dir", str(tmp_path))
    return tmp_path


PLANTED = {
    "fifo": lambda p: os.mkfifo(p),
    "dev-zero": lambda p: os.symlink("/dev/zero", p),
    "directory": lambda p: os.mkdir(p),
    "link-loop": lambda p: os.symlink(p, p),
}


@pytest.mark.parametrize("kind", PLANTED)
def test_checkpoint_that_is_not_a_regular_file_is_refused_unread(save_dir, kind):
    path = save_dir / "PenaltyMethodOptimizer.json"
    PLANTED[kind](str(path))
    with pytest.raises(OrvaneError, match=f"checkpoint file {path} cannot be read"):
        within(10, lambda: penalty_optimizer().solve_qubo_multi_results(model_xy()))


@pytest.mark.parametrize("content, match", [
    ({"_optimizer": "evil"}, "'_optimizer' is not an entry"),
    ({"_save_obj": None}, "'_save_obj' is not an entry"),
    ({"_controller": "abc"}, "_controller must be a map"),
    ({"_controller": {"repeat_step": "5"}}, "repeat_step must be an integer"),
    ({"_controller": {"best_objective": True}}, "best_objective must be a number"),
    ({"_results": "abc"}, "_results must be a list"),
    ({"_results": [{"x": 1}]}, r"_results\[0\] must be a map of 'solution_dict' and 'objective'"),
    ({"_results": [{"solution_dict": [1], "objective": 1}]}, r"\['solution_dict'\] must be a map"),
    ({"_results": [{"solution_dict": {"x": "1"}, "objective": 1}]}, "must be a real number"),
    ({"_results": [{"solution_dict": {}, "objective": 10 ** 400}]}, "too large"),
    ({"_pre_penalty_dict": [1]}, "_pre_penalty_dict must be a map"),
    ([1], "holds a list, not a map"),
    (None, "holds a NoneType, not a map"),
    ('{"a":' * 100000, "nested too deeply"),
], ids=lambda v: str(v)[:30])
def test_planted_checkpoint_is_refused_naming_the_file(save_dir, content, match):
    path = save_dir / "PenaltyMethodOptimizer.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    opt = penalty_optimizer(({"x": 0, "y": 0}, 0.0))
    opt._results = [SolutionResult({"x": 1}, 5.0)]
    with pytest.raises(OrvaneError, match=match) as info:
        opt.solve_qubo_multi_results(model_xy())
    assert str(path) in str(info.value)
    assert [r.objective for r in opt._results] == [5.0] and opt._controller.repeat_step == 0  # nothing loaded


def test_checkpoint_settings_that_cannot_work_are_named(save_dir, monkeypatch):
    monkeypatch.setattr(CheckpointManager, "save_dir", "")
    with pytest.raises(ValueError, match="save_dir must name a directory"):
        CheckpointManager.dump(penalty_optimizer())
    monkeypatch.setattr(CheckpointManager, "save_dir", str(save_dir))
    opt = penalty_optimizer()
    opt._pre_penalty_dict["self"] = opt._pre_penalty_dict
    with pytest.raises(ValueError, match=r"_pre_penalty_dict\['self'\] contains itself"):
        CheckpointManager.dump(opt)
    with pytest.raises(TypeError, match="max_repeat_step must be an integer, got inf"):
        SolverLoopController(max_repeat_step=float("inf"))


def test_penalty_loop_returns_at_most_size_limit_results():
    opt = penalty_optimizer(*[({"x": i % 2, "y": 0}, float(i)) for i in range(5)], steps=5)
    opt.solve_qubo(model_xy())  # keeps all five
    assert [r.objective for r in opt.solve_qubo_multi_results(model_xy(), size_limit=3)] == [0.0, 1.0, 2.0]
    opt._controller = SolverLoopController(max_repeat_step=1)  # one more iteration
    opt._optimizer.answers.append(({"x": 0, "y": 0}, -1.0))
    results = opt.solve_qubo_multi_results(model_xy(), size_limit=2)
    assert [r.objective for r in results] == [-1.0, 0.0]


@pytest.mark.parametrize("call, error, match", [
    (lambda: penalty_optimizer(None).solve_qubo(model_xy()), TypeError, "must return a pair .* got None"),
    (lambda: penalty_optimizer((None, 1.0)).solve_qubo(model_xy()), TypeError, "a solution must be a dict"),
    (lambda: penalty_optimizer().solve_qubo(5), TypeError, "expected a QuboModel, got int"),
    (lambda: ov.hobo.HoboModel(binary("a") * binary("b") * binary("c"), hobo_default_penalty="3").reduce(),
     TypeError, "hobo_default_penalty must be a number"),
    (lambda: ov.hobo.HoboModel(binary("a") * binary("b") * binary("c"), hobo_default_penalty=2 ** 1100).reduce(),
     ValueError, "hobo_default_penalty is too large"),
    (lambda: ov.hobo.HoboModel(binary("a") * binary("b") * binary("c")).reduce(5),
     TypeError, "predefined_pairs must be a list of variable-name pairs, got 5"),
    (lambda: ov.preprocess.upper_bound_sample(np.array([[0, 1], [1, 0]]), steps=10 ** 12),
     ValueError, "steps must be at most 16777216"),
], ids=["inner-None", "inner-None-solution", "model-int", "hobo-penalty-text", "hobo-penalty-huge",
        "reduce-int", "sample-steps"])
def test_internal_errors_become_messages_naming_the_argument(call, error, match):
    with pytest.raises(error, match=match):
        within(30, call)


def test_penalty_loop_takes_a_bare_expression_as_the_base_class_does():
    opt = penalty_optimizer(({"x": 1}, 0.0))
    assert opt.solve_qubo(binary("x") - 1) == ({"x": 1}, 0.0)


def test_all_zero_matrices_are_answered():
    Brute = ov.classical.BruteForceOptimizer
    zeros = np.zeros((3, 3))
    split, last = ov.preprocess.perform_splitprec(zeros, 3)
    assert split.tolist() == zeros.tolist() and last.tolist() == [0, 1, 2]
    split, last = ov.preprocess.perform_splitprec(np.full((3, 3), 5.0), 3)  # one value: one unit of itself
    assert last.tolist() == [0, 1, 2]
    rows = ov.preprocess.PrecisionReducer(Brute(), precision=4).solve(zeros)
    assert {tuple(r) for r in rows.tolist()} == {tuple(r) for r in Brute().solve(zeros).tolist()}
    x = binary("x")
    assert ov.preprocess.PrecisionReducer(Brute(), precision=4).solve_qubo(QuboModel(x - x + 3))[1] == 3.0


@pytest.fixture
def gateway(monkeypatch, tmp_path):
    gw = Gateway().start()
    monkeypatch.setattr(_cimsolve, "GATEWAY_DOMAIN_NAME", gw.url)
    monkeypatch.setattr(CheckpointManager, "save_dir", str(tmp_path / "cache"))
    monkeypatch.setenv("ORVANE_ACCOUNT_FILE", str(tmp_path / "no-account.json"))
    yield gw
    gw.stop()


def short_deadlines(monkeypatch, timeout=(1, 1)):
    """Every cloud request with these time-outs (so its deadline is their sum)."""
    original = _http.request
    monkeypatch.setattr(_http, "request", lambda method, url, _, **kw: original(method, url, timeout, **kw))


@pytest.mark.parametrize("endpoint", ["query", "result"])
def test_a_trickling_gateway_is_given_up_at_the_deadline(gateway, monkeypatch, endpoint):
    short_deadlines(monkeypatch)
    gateway.trickle_pause = 0.3  # each read is quick; the answer would take about a minute
    opt = ov.cim.CIMOptimizer("t")
    if endpoint == "result":
        assert opt.solve(J5) is None  # submitted; the next solve downloads
    gateway.faults[endpoint] = "trickle"
    with pytest.raises(requests.Timeout, match=r"did not arrive within 2 s|timed out"):  # (a slow read under load)
        within(10, lambda: opt.solve(J5))
    del gateway.faults[endpoint]
    assert solved(opt).shape == (10, 5)


def solved(opt, matrix=J5):
    """The result of a task on the gateway without delays: submitted, then fetched."""
    result = opt.solve(matrix)
    return opt.solve(matrix) if result is None else result


def test_an_unreachable_gateway_names_its_setting(gateway, monkeypatch):
    monkeypatch.setattr(_cimsolve, "GATEWAY_DOMAIN_NAME", Gateway.closed_url())
    monkeypatch.delenv("ORVANE_GATEWAY_DOMAIN_NAME", raising=False)
    with pytest.raises(requests.ConnectionError, match="set the environment variable ORVANE_GATEWAY_DOMAIN_NAME"):
        ov.cim.CIMOptimizer("t").solve(J5)


def test_float32_matrix_is_one_task_with_its_float64_copy():
    J = np.array([[0, 0.1, -2.5], [0.1, 0, 1e-5], [-2.5, 1e-5, 0]], dtype=np.float32)
    text = ov.cim.CIMOptimizer._ising_to_csv(J)
    assert text == ov.cim.CIMOptimizer._ising_to_csv(J.astype(np.float64))
    assert text.splitlines()[0] == "0.0,0.10000000149011612,-2.5"


def result_file(opt, matrix=J5):
    digest = ov.cim.CIMOptimizer._ising_to_md5_hash(matrix)
    return os.path.join(opt.save_dir, f"{opt.task_name}_{digest}_results.pkl")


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


@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "directory"])
def test_cached_result_that_is_not_a_regular_file_is_refused_unread(gateway, kind):
    opt = ov.cim.CIMOptimizer("t")
    os.makedirs(opt.save_dir)
    PLANTED[kind](result_file(opt))
    with pytest.raises(ValueError, match="Cached result .* cannot be used: .* not a regular file"):
        within(10, lambda: opt.solve(J5))


def test_stale_temp_files_of_a_cache_entry_are_removed_on_the_next_write(gateway):
    opt = ov.cim.CIMOptimizer("t")
    os.makedirs(opt.save_dir)
    final = result_file(opt)
    folder, name = os.path.split(final)
    stale = os.path.join(folder, f".{name}.{dead_pid()}.0badc0de.tmp")
    live = os.path.join(folder, f".{name}.{os.getppid()}.0badc0de.tmp")  # a writer that still runs
    for path in (stale, live):
        with open(path, "wb") as f:
            f.write(b"\0" * 1000)
    assert solved(opt).shape == (10, 5)
    assert sorted(os.listdir(folder)) == sorted([name, os.path.basename(live)])
