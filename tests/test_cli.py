import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from orvane.cli import main, read_matrix

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ising12.txt"
WORKED = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])


@pytest.fixture
def files(tmp_path):
    np.save(tmp_path / "m.npy", WORKED)
    np.savetxt(tmp_path / "m.csv", WORKED, delimiter=",")
    (tmp_path / "m.txt").write_text("3 3\n1 2 2\n1 3 -3\n2 3 -1\n")
    return tmp_path


@pytest.fixture
def npz(files):
    scipy_sparse = pytest.importorskip("scipy.sparse")
    scipy_sparse.save_npz(files / "m.npz", scipy_sparse.coo_matrix(WORKED))
    return files


@pytest.mark.parametrize("name, sparse", [("m.npy", False), ("m.csv", False), ("m.txt", True), ("m.npz", True)])
def test_formats_read_the_same_matrix(npz, name, sparse):
    J = read_matrix(str(npz / name))
    assert hasattr(J, "tocsr") == sparse
    assert np.array_equal(J.toarray() if sparse else J, WORKED)


def test_edge_list_last_line_of_a_pair_wins_and_self_loops_are_diagonal(tmp_path):
    p = tmp_path / "g.txt"
    p.write_text("3 4\n1 2 5\n2 1 -1\n3 3 2\n\n2 3 4\n")
    assert np.array_equal(read_matrix(str(p)).toarray(), [[0, -1, 0], [-1, 0, 4], [0, 4, 2]])


def test_solve_prints_optimum_as_json(files, capsys):
    assert main(["solve", str(files / "m.txt"), "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert out["solver"] == "exact" and out["energies"] == [-12.0]
    assert out["solutions"] == [[-1, -1, 1]]


@pytest.mark.parametrize("solver", ["sa", "tabu"])
def test_heuristic_solvers_reach_the_optimum(files, capsys, solver):
    assert main(["solve", str(files / "m.npy"), "--solver", solver, "--seed", "3", "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert out["solver"] == solver and out["energies"][0] == -12


def test_annealing_in_worker_processes(files, capsys):
    assert main(["solve", str(files / "m.npy"), "--solver", "sa", "--workers", "2", "--seed", "1", "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["energies"][0] == -12


def test_example_file_runs(capsys):
    assert main(["solve", str(EXAMPLE)]) == 0
    assert "best energy:" in capsys.readouterr().out


@pytest.mark.parametrize("content, message", [
    ("3 3\n1 2 2\n", "announces 3 edges"),
    ("3 1\n1 9 2\n", "out of range"),
    ("x\n", "first line"),
    ("2 1\n1 2 abc\n", "cannot read"),
])
def test_bad_files_are_clear_errors(tmp_path, capsys, content, message):
    p = tmp_path / "bad.txt"
    p.write_text(content)
    assert main(["solve", str(p)]) == 2
    assert message in capsys.readouterr().err


def test_a_npy_header_too_large_is_one_line(tmp_path, capsys):
    p = tmp_path / "big.npy"
    header = b"{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }"
    header += b" " * (65_535 - len(header) - 1) + b"\n"
    p.write_bytes(b"\x93NUMPY\x02\x00" + len(header).to_bytes(4, "little") + header + bytes(32))
    assert main(["solve", str(p)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("orvane: error: cannot read") and err.count("\n") == 1


def test_missing_and_non_square(tmp_path, capsys):
    assert main(["solve", str(tmp_path / "none.npy")]) == 2
    np.save(tmp_path / "r.npy", np.zeros((2, 3)))
    assert main(["solve", str(tmp_path / "r.npy")]) == 2
    np.save(tmp_path / "o.npy", np.array([["a"]]))
    assert main(["solve", str(tmp_path / "o.npy")]) == 2
    assert capsys.readouterr().err.count("orvane: error:") == 3


def mod7(n):
    """A small integer matrix whose 2-bit split has many spins: 8 -> 22, 9 -> 31."""
    J = np.arange(n * n).reshape(n, n) % 7
    J = J + J.T
    np.fill_diagonal(J, 0)
    return J


@pytest.mark.parametrize("n, precision, solver", [(8, "2", "sa"), (8, "8", "exact"), (3, "2", "exact")])
def test_precision_chooses_the_solver_after_splitting(tmp_path, capsys, n, precision, solver):
    np.save(tmp_path / "m.npy", mod7(n))
    assert main(["solve", str(tmp_path / "m.npy"), "--precision", precision, "--seed", "1", "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert out["solver"] == f"{solver}+precision{precision}" and len(out["solutions"][0]) == n


@pytest.mark.parametrize("J, argv", [(mod7(9), ["--solver", "exact", "--precision", "2"]),
                                     (np.ones((31, 31)), ["--solver", "exact"])])
def test_exact_refuses_what_cannot_finish(tmp_path, capsys, J, argv):
    np.save(tmp_path / "m.npy", J)
    assert main(["solve", str(tmp_path / "m.npy"), *argv]) == 2
    err = capsys.readouterr().err
    assert err.startswith("orvane: error: exact enumeration of 31 spins") and "--solver sa" in err


def test_header_too_large_for_memory_is_refused_before_allocating(tmp_path, capsys):
    p = tmp_path / "huge.txt"
    p.write_text("100000 1000000000000\n1 2 1\n")
    assert main(["solve", str(p)]) == 2
    assert "GiB" in capsys.readouterr().err


def test_a_large_sparse_graph_is_read_without_a_dense_matrix(tmp_path):
    p = tmp_path / "ring.txt"
    n = 200_000  # dense: 298 GiB
    p.write_text(f"{n} {n}\n" + "".join(f"{k + 1} {(k + 1) % n + 1} 1\n" for k in range(n)))
    J = read_matrix(str(p))
    assert J.shape == (n, n) and J.nnz == 2 * n


@pytest.mark.parametrize("failure, code, message", [
    (MemoryError(), 1, "orvane: error: out of memory\n"),
    (OSError(28, "No space left on device"), 1, "orvane: error: [Errno 28] No space left on device\n"),
    (RuntimeError("boom"), 1, "orvane: error: RuntimeError: boom\n"),
    (KeyboardInterrupt(), 130, ""),
])
def test_every_failure_is_one_line(files, capsys, monkeypatch, failure, code, message):
    def fail(*args, **kwargs):
        raise failure

    monkeypatch.setattr("orvane.classical.BruteForceOptimizer.solve", fail)
    assert main(["solve", str(files / "m.npy")]) == code
    captured = capsys.readouterr()
    assert captured.err == message and captured.out == ""


def test_cli_in_a_process_fails_with_one_line(tmp_path):
    (tmp_path / "m.txt").write_text("2 1\n1 2 abc\n")
    run = subprocess.run([sys.executable, "-m", "orvane", "solve", str(tmp_path / "m.txt")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and run.stderr.count("\n") == 1 and run.stderr.startswith("orvane: error:")


def test_version(capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--version"])
    assert stop.value.code == 0 and capsys.readouterr().out.startswith("orvane ")


@pytest.mark.parametrize("solver", ["exact", "sa", "tabu"])
def test_maxcut_prints_the_cut_of_its_partition(tmp_path, capsys, solver):
    # a 5-cycle with one chord; every weight counts once per edge
    edges = [(1, 2, 3), (2, 3, 1), (3, 4, 2), (4, 5, 1), (5, 1, 2), (1, 3, 1)]
    p = tmp_path / "g.txt"
    p.write_text(f"5 {len(edges)}\n" + "".join(f"{i} {j} {w}\n" for i, j, w in edges))
    assert main(["solve", str(p), "--maxcut", "--solver", solver, "--seed", "2", "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    side = out["partition"]
    assert out["cut"] == sum(w for i, j, w in edges if side[i - 1] != side[j - 1]) == 9


def test_output_file_json_and_csv(files, capsys):
    out_json, out_csv = files / "r.json", files / "r.csv"
    assert main(["solve", str(files / "m.txt"), "--output", str(out_json)]) == 0
    assert main(["solve", str(files / "m.txt"), "--output", str(out_csv)]) == 0
    assert json.loads(out_json.read_text())["energies"] == [-12]
    assert out_csv.read_text().splitlines() == ["energy,x0,x1,x2", "-12,-1,-1,1"]


@pytest.mark.parametrize("solver", ["exact", "sa", "tabu"])
def test_samples_prints_that_many_distinct_rows(tmp_path, capsys, solver):
    rng = np.random.default_rng(4)
    J = rng.integers(-5, 6, (12, 12))
    np.save(tmp_path / "m.npy", np.triu(J, 1) + np.triu(J, 1).T)
    assert main(["solve", str(tmp_path / "m.npy"), "--solver", solver, "--samples", "3", "--seed", "1",
                 "--max-iter", "50", "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    rows = out["solutions"]
    assert len({tuple(r) for r in rows}) == len(rows) == 3 and all(r[-1] == 1 for r in rows)
    assert out["energies"] == sorted(out["energies"])
    assert out["energies"] == [-int(np.array(r) @ np.load(tmp_path / "m.npy") @ np.array(r)) for r in rows]


def test_qubo_file_reports_the_qubo_value(tmp_path, capsys):
    # min x^T Q x with Q = [[-3, 2, 0], [2, -1, 1], [0, 1, -2]]: a pair line stands for both entries
    p = tmp_path / "q.sparse"
    p.write_text("3 5\n1 1 -3\n2 2 -1\n3 3 -2\n1 2 2\n2 3 1\n")
    assert main(["solve", str(p), "--qubo", "--json", "--samples", "8"]) == 0
    out = json.loads(capsys.readouterr().out)
    Q = np.array([[-3, 2, 0], [2, -1, 1], [0, 1, -2]])
    assert out["n"] == 3 and out["value"] == -5 and out["solutions"][0] == [1, 0, 1]
    assert all(v == np.array(x) @ Q @ np.array(x) for v, x in zip(out["values"], out["solutions"]))


def test_time_limit_too_short_is_an_answer_or_one_line(files, capsys):
    code = main(["solve", str(files / "m.npy"), "--solver", "tabu", "--time-limit", "0.01", "--json"])
    captured = capsys.readouterr()
    if code == 0:
        assert json.loads(captured.out)["energies"]
    else:
        assert code == 1 and captured.err.startswith("orvane: error: no start finished")


@pytest.mark.parametrize("argv, message", [
    (["--time-limit", "5s"], "--time-limit: a number of seconds, e.g. 5 (got '5s')"),
    (["--time-limit", "0"], "--time-limit: a number of seconds"),
    (["--time-limit", "nan"], "--time-limit: a number of seconds"),
    (["--workers", "0"], "--workers: a number of worker processes"),
    (["--max-iter", "0"], "--max-iter: a number of iterations"),
    (["--precision", "0"], "--precision: a number of bits from 2"),
    (["--precision", "1"], "--precision: a number of bits from 2"),
    (["--samples", "-3"], "--samples: a whole number of at least 1"),
    (["--seed", "-1"], "--seed: a whole number from 0"),
    (["--solver", "tabu", "--seed", str(2**32)], "--seed: tabu takes seeds from 0 to 2^32 - 1"),
    (["--qubo", "--maxcut"], "--qubo and --maxcut exclude each other"),
    (["--output", "no-such-folder/out.csv"], "--output no-such-folder/out.csv: the folder no-such-folder does not"),
    (["--output", "."], "--output .: a directory"),
    (["--time-limt", "5"], "unrecognized arguments: --time-limt 5 (did you mean --time-limit?)"),
])
def test_usage_errors_exit_2_naming_the_argument_before_any_reading(files, capsys, monkeypatch, argv, message):
    def never(*args, **kwargs):
        raise AssertionError("read or solved before the arguments were checked")

    monkeypatch.setattr("orvane.cli.read_matrix", never)
    monkeypatch.setattr("orvane.cli.read_qubo", never)
    try:
        code = main(["solve", str(files / "m.txt"), *argv])
    except SystemExit as stop:
        code = stop.code
    err = capsys.readouterr().err
    assert code == 2 and message in err, err
    assert err.count("orvane: error:") == 1 and "Traceback" not in err


def test_a_typo_shows_the_commands_own_usage_and_verbose_works_after_it(files):
    run = subprocess.run([sys.executable, "-m", "orvane", "solve", str(files / "m.txt"), "--time-limt", "5"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and run.stderr.startswith("usage: orvane solve ")
    run = subprocess.run([sys.executable, "-m", "orvane", "solve", str(files / "m.txt"), "-v"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and "INFO orvane.cli" in run.stderr


NON_SYMMETRIC_Q = np.array([[0, 4, 0], [0, 0, 0], [-6, 0, 1]])


@pytest.mark.parametrize("name", ["q.npy", "q.csv", "q.npz"])
def test_a_non_symmetric_qubo_is_valued_as_written(tmp_path, capsys, name):
    import scipy.sparse as sp

    p = tmp_path / name
    {"q.npy": lambda: np.save(p, NON_SYMMETRIC_Q), "q.csv": lambda: np.savetxt(p, NON_SYMMETRIC_Q, delimiter=","),
     "q.npz": lambda: sp.save_npz(p, sp.coo_array(NON_SYMMETRIC_Q))}[name]()
    assert main(["solve", str(p), "--qubo", "--json", "--samples", "8"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert out["value"] == -5 and out["solutions"][0] == [1, 0, 1]
    assert [int(np.array(x) @ NON_SYMMETRIC_Q @ np.array(x)) for x in out["solutions"]] == out["values"]


BIG = 2**53 + 1  # 9007199254740993: a float64 would round it


@pytest.mark.parametrize("name, content, argv, key, expected", [
    ("q.sparse", f"2 2\n1 1 {BIG}\n2 2 -1\n", ["--qubo"], "values", [-1, 0, BIG - 1]),
    ("g.txt", f"2 1\n1 2 {BIG - 1}\n", ["--maxcut"], "cuts", [BIG - 1, 0]),
    ("g.csv", f"0,{BIG}\n{BIG},0\n", ["--maxcut"], "cuts", [BIG, 0]),
    ("m.csv", f"0,{BIG}\n{BIG},0\n", [], "energies", [-2 * BIG, 2 * BIG]),
])
def test_integers_beyond_2_53_are_read_and_reported_exactly(tmp_path, capsys, name, content, argv, key, expected):
    p = tmp_path / name
    p.write_text(content)
    assert main(["solve", str(p), *argv, "--json", "--samples", str(len(expected))]) == 0
    assert json.loads(capsys.readouterr().out)[key] == expected
    assert main(["solve", str(p), *argv]) == 0
    assert f"{expected[0]}\t" in capsys.readouterr().out  # the text form prints the integer in full


@pytest.mark.parametrize("name, content, message", [
    ("q.npy", np.array([[1e308, 0], [0, -1e308]]), "overflow a double"),
    ("g.txt", "3 2\n1 2 1e308\n2 3 1e308\n", "overflow a double"),
    ("g.txt", f"2 2\n1 2 {2**62}\n1 1 1\n", "beyond 2^62"),
    ("g.txt", f"2 1\n1 2 {2**64}\n", "beyond the 64-bit range"),
    ("g.txt", f"2 2\n1 2 0.5\n1 1 {BIG}\n", "cannot be read exactly"),
    ("g.txt", "3 0\n1 2 1\n", "header announces 0 edges, found more"),
    ("g.txt", "3 1\n1 2 1\n2 3 1\n", "header announces 1 edges, found more"),
])
def test_sums_that_overflow_and_miscounted_files_are_refused(tmp_path, capsys, name, content, message):
    p = tmp_path / name
    np.save(p, content) if isinstance(content, np.ndarray) else p.write_text(content)
    for extra in ([], ["--maxcut"]):
        assert main(["solve", str(p), "--json", *extra]) == 2
        err = capsys.readouterr().err
        assert message in err and err.count("\n") == 1 and "Infinity" not in err


@pytest.mark.parametrize("name, content", [("g.txt", "3 2\n"), ("m.csv", ""), ("m.csv", "\n\n")])
def test_empty_data_is_one_line_without_numpy_warnings(tmp_path, name, content):
    (tmp_path / name).write_text(content)
    run = subprocess.run([sys.executable, "-W", "default", "-m", "orvane", "solve", str(tmp_path / name)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and run.stderr.count("\n") == 1 and run.stderr.startswith("orvane: error:")


def test_a_bool_matrix_solves_as_max_cut(tmp_path, capsys):
    np.save(tmp_path / "b.npy", np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]], dtype=bool))
    assert main(["solve", str(tmp_path / "b.npy"), "--maxcut", "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["cut"] == 2


@pytest.mark.parametrize("name, content, argv, hint", [
    ("g.txt", "3 2\n1 2 1\n2 3 2\n", [], "add --maxcut"),
    ("bqp5.sparse", "2 1\n1 2 -1\n", [], "add --qubo"),
    ("g.txt", "3 2\n1 2 1\n2 3 2\n", ["--maxcut"], None),
    ("g.txt", "3 2\n1 2 1\n2 3 -2\n", [], None),
    ("bqp5.sparse", "2 1\n1 2 -1\n", ["--qubo"], None),
])
def test_a_file_read_the_likely_wrong_way_gets_a_hint(tmp_path, capsys, name, content, argv, hint):
    (tmp_path / name).write_text(content)
    assert main(["solve", str(tmp_path / name), *argv]) == 0
    err = capsys.readouterr().err
    assert (hint in err and err.startswith("hint: ") and err.count("\n") == 1) if hint else err == ""


def test_a_quick_run_on_a_large_problem_suggests_a_time_limit(tmp_path, capsys, monkeypatch):
    n = 2000
    p = tmp_path / "ring.txt"
    p.write_text(f"{n} {n}\n" + "".join(f"{k + 1} {(k + 1) % n + 1} -1\n" for k in range(n)))
    monkeypatch.setattr("orvane.cli.SizedChoice.solve", lambda self, J: np.ones((1, J.shape[0]), np.int64))
    assert main(["solve", str(p), "--solver", "tabu"]) == 0
    err = capsys.readouterr().err
    assert err.startswith("hint: the search ended after") and "add --time-limit S" in err
