"""File safety of orvane.common: atomic writes and the restricted array unpickler."""
import os
import pickle

import numpy as np
import pytest

from orvane.common import CheckpointManager, RestrictedUnpickler, atomic_write, dump_array, load_array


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
