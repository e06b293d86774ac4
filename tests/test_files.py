"""File safety of orvane.common (atomic writes, the restricted array unpickler, memory figures) and of the
files the command line reads and writes."""
import json
import os
import pickle
import stat
import subprocess
import sys

import numpy as np
import pytest
from conftest import within

from orvane.cli import main
from orvane.common import (
    CheckpointManager,
    RestrictedUnpickler,
    SolverLoopController,
    atomic_write,
    dump_array,
    load_array,
)
from orvane.core import OrvaneError, QuboModel, binary
from orvane.hybrid._penaltyloop import PenaltyMethodOptimizer, SolutionResult


def test_checkpoint_directory_is_a_class_setting():
    assert CheckpointManager.save_dir is None and "save_dir" in vars(CheckpointManager)


@pytest.mark.parametrize("array", [
    np.array([[1, -1], [-1, 1]]), np.zeros((3, 2)), np.arange(5, dtype=np.int32), np.array([True, False]),
    np.asfortranarray(np.ones((2, 3), dtype=np.float32)), np.empty((0, 4), dtype=np.int64),
])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_arrays_load_from_every_protocol(tmp_path, array, protocol):
    path = tmp_path / "a.pkl"
    path.write_bytes(pickle.dumps(array, protocol=protocol))
    loaded = load_array(path)
    assert loaded.dtype == array.dtype and np.array_equal(loaded, array)


class Payload:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.system, (f"touch {self.marker}",)


@pytest.mark.parametrize("make", [
    lambda m: Payload(m),
    lambda m: [np.ones(2), Payload(m)],
    lambda m: np.array([Payload(m)], dtype=object),
    lambda m: np.array(["text"], dtype=object),
    lambda m: np.array(["text"]),
    lambda m: np.zeros(2, dtype=[("a", "i4")]),
    lambda m: np.float64(1.0),
    lambda m: {"solutions": np.ones(2)},
])
def test_anything_but_a_plain_array_is_refused(tmp_path, make):
    marker = tmp_path / "owned"
    path = tmp_path / "a.pkl"
    path.write_bytes(pickle.dumps(make(marker)))
    with pytest.raises(pickle.UnpicklingError):
        load_array(path)
    assert not marker.exists()


def test_codecs_global_admits_only_latin1():
    import io

    forged = b"c_codecs\nencode\n(Vx\nVrot13\ntR."
    with pytest.raises(pickle.UnpicklingError, match="rot13"):
        RestrictedUnpickler(io.BytesIO(forged)).load()


def test_truncated_file_is_an_error(tmp_path):
    path = tmp_path / "a.pkl"
    path.write_bytes(pickle.dumps(np.ones((50, 50)))[:-100])
    with pytest.raises((pickle.UnpicklingError, EOFError, ValueError)):
        load_array(path)


def test_atomic_write_replaces_whole_or_not_at_all(tmp_path, monkeypatch):
    path = tmp_path / "a.pkl"
    dump_array(path, np.ones(3))
    atomic_write(path, b"new")
    assert path.read_bytes() == b"new"

    def broken_replace(src, dst):
        raise OSError("disk gone")

    monkeypatch.setattr(os, "replace", broken_replace)
    with pytest.raises(OSError, match="disk gone"):
        atomic_write(path, b"newer")
    assert path.read_bytes() == b"new"
    assert os.listdir(tmp_path) == ["a.pkl"]  # the temporary file is removed


def test_atomic_write_respects_the_umask(tmp_path):
    old = os.umask(0o027)
    try:
        atomic_write(tmp_path / "a", b"x")
    finally:
        os.umask(old)
    assert (tmp_path / "a").stat().st_mode & 0o777 == 0o640


# --- files the command line reads and writes -----------------------------------------------------------------

GRAPH = "3 3\n1 2 2\n1 3 -3\n2 3 -1\n"
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def _solve(capsys, *argv):
    code = main(["solve", *map(str, argv)])
    return code, capsys.readouterr().err


@pytest.fixture
def graph(tmp_path):
    p = tmp_path / "g.txt"
    p.write_text(GRAPH)
    return p


def _fifo(tmp_path):
    p = tmp_path / "fifo"
    os.mkfifo(p)
    return p


@pytest.mark.parametrize("make, message", [
    (lambda d, g: d, "a directory, not a regular file"),
    (lambda d, g: _fifo(d), "a FIFO with no reader"),
    (lambda d, g: g, "is the input file"),
    (lambda d, g: (d / "link").symlink_to(g) or d / "link", "is the input file"),
    (lambda d, g: os.link(g, d / "hard") or d / "hard", "is the input file"),
    (lambda d, g: d / "none" / "out.json", "the folder"),
    (lambda d, g: "/dev/zero", "a character device, not a regular file"),
])
def test_output_targets_that_are_not_result_files_are_refused_before_solving(tmp_path, graph, capsys, monkeypatch,
                                                                          make, message):
    target = make(tmp_path, graph)
    before = os.stat(target) if os.path.exists(target) else None
    monkeypatch.setattr("orvane.cli._solve", lambda args: pytest.fail("solved before --output was checked"))
    code, err = _solve(capsys, graph, "--output", target)
    assert code == 2 and message in err and err.startswith("orvane: error: --output ")
    if before is not None:  # left as it was
        after = os.stat(target)
        assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    assert graph.read_text() == GRAPH


@pytest.mark.skipif(IS_ROOT, reason="root may write in any folder")
@pytest.mark.parametrize("existing", [False, True])
def test_output_in_a_read_only_folder_or_file_is_refused_before_solving(tmp_path, graph, capsys, existing):
    folder = tmp_path / "ro"
    folder.mkdir()
    if existing:
        (folder / "r.json").write_text("{}")
        (folder / "r.json").chmod(0o444)
    else:
        folder.chmod(0o555)
    try:
        code, err = _solve(capsys, graph, "--output", folder / "r.json")
    finally:
        folder.chmod(0o755)
    assert code == 2 and "--output" in err


def test_output_keeps_an_existing_files_mode_and_a_links_target(tmp_path, graph, capsys):
    out = tmp_path / "r.json"
    out.write_text("old")
    out.chmod(0o600)
    link = tmp_path / "link.json"
    link.symlink_to(out)
    assert _solve(capsys, graph, "--output", link)[0] == 0
    assert link.is_symlink() and stat.S_IMODE(out.stat().st_mode) == 0o600
    assert json.loads(out.read_text())["energies"] == [-12]


def test_output_to_dev_null_a_stream_and_a_read_pipe_is_written_in_place(tmp_path, graph, capsys):
    before = os.stat(os.devnull)
    assert _solve(capsys, graph, "--output", os.devnull)[0] == 0
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode) and os.stat(os.devnull).st_ino == before.st_ino

    fifo = _fifo(tmp_path)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader that is there before the command starts
    try:
        assert _solve(capsys, graph, "--output", fifo)[0] == 0
        assert json.loads(os.read(reader, 1 << 16))["energies"] == [-12]
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def _pipe_path(data: bytes) -> str:
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return f"/dev/fd/{r}"


def _npy_header(shape) -> bytes:
    header = f"{{'descr': '<f8', 'fortran_order': False, 'shape': {shape}, }}".encode()
    header += b" " * (63 - len(header) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header


@pytest.mark.parametrize("make, message", [
    (lambda d: "/dev/zero", "/dev/zero is a character device; give a regular file"),
    (lambda d: d, "is a directory; give a regular file"),
    (lambda d: (d / "t.npy").write_bytes(_npy_header((3, 3)) + bytes(8)) and d / "t.npy", "(truncated?)"),
    (lambda d: (d / "h.npy").write_bytes(_npy_header((10**6, 10**6))) and d / "h.npy", "(truncated?)"),
    (lambda d: (d / "z.npz").write_text("not a zip") and d / "z.npz", "not a .npz file"),
    (lambda d: _pipe_path(b"9 0\n" * 100), "found more"),
])
def test_inputs_that_are_not_problem_files_are_refused_without_reading_them_whole(tmp_path, capsys, make, message):
    code, err = _solve(capsys, make(tmp_path))
    assert code == 2 and message in err and err.count("\n") == 1


def test_a_pipe_is_read_up_to_a_cap(capsys, monkeypatch):
    assert main(["solve", _pipe_path(GRAPH.encode()), "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["energies"] == [-12]
    monkeypatch.setattr("orvane._problem_files.PIPE_CAP", 10)
    code, err = _solve(capsys, _pipe_path(GRAPH.encode()))
    assert code == 2 and "save it to a file first" in err


def test_files_larger_than_memory_are_refused_before_reading(tmp_path, capsys, monkeypatch):
    np.save(tmp_path / "m.npy", np.zeros((100, 100)))
    np.savetxt(tmp_path / "m.csv", np.zeros((100, 100)), delimiter=",")
    monkeypatch.setattr("orvane._problem_files.available_memory", lambda: 10_000)
    for name in ("m.npy", "m.csv"):
        code, err = _solve(capsys, tmp_path / name)
        assert code == 2 and "GiB of memory available" in err


def test_available_memory_honours_the_address_space_limit():
    code = ("import resource; resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30));"
            "from orvane.common._machine import available_memory; print(available_memory())")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert 0 < int(run.stdout) < 3 << 30


def test_atomic_write_leaves_non_regular_targets_alone(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match="is a FIFO, not a regular file"):
        atomic_write(fifo, b"x")
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and sorted(os.listdir(tmp_path)) == ["fifo"]


# ---------------------------------------------------------------- checkpoints


class Answers:
    def __init__(self, *answers):
        self.answers = list(answers)

    def solve_qubo(self, model):
        return self.answers.pop(0)


def penalty_loop(*answers):
    return PenaltyMethodOptimizer(Answers(*answers), SolverLoopController(max_repeat_step=1))


def model_xy():
    return QuboModel(binary("x") + 2 * binary("y"))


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
        within(10, lambda: penalty_loop().solve_qubo_multi_results(model_xy()))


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
    opt = penalty_loop(({"x": 0, "y": 0}, 0.0))
    opt._results = [SolutionResult({"x": 1}, 5.0)]
    with pytest.raises(OrvaneError, match=match) as info:
        opt.solve_qubo_multi_results(model_xy())
    assert str(path) in str(info.value)
    assert [r.objective for r in opt._results] == [5.0] and opt._controller.repeat_step == 0  # nothing loaded


def test_checkpoint_settings_that_cannot_work_are_named(save_dir, monkeypatch):
    monkeypatch.setattr(CheckpointManager, "save_dir", "")
    with pytest.raises(ValueError, match="save_dir must name a directory"):
        CheckpointManager.dump(penalty_loop())
    monkeypatch.setattr(CheckpointManager, "save_dir", str(save_dir))
    opt = penalty_loop()
    opt._pre_penalty_dict["self"] = opt._pre_penalty_dict
    with pytest.raises(ValueError, match=r"_pre_penalty_dict\['self'\] contains itself"):
        CheckpointManager.dump(opt)
    with pytest.raises(TypeError, match="max_repeat_step must be an integer, got inf"):
        SolverLoopController(max_repeat_step=float("inf"))
