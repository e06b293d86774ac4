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


@pytest.mark.parametrize("name", ["m.npy", "m.csv", "m.txt"])
def test_formats_read_the_same_matrix(files, name):
    assert np.array_equal(read_matrix(str(files / name)), WORKED)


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
    p.write_text("100000 0\n")
    assert main(["solve", str(p)]) == 2
    assert "GiB" in capsys.readouterr().err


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
