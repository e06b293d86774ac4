"""Checkpoint settings shared by the solvers that keep files."""


class CheckpointManager:
    """Where solvers keep their checkpoints and cached results.

    ``save_dir`` is a class-level setting, ``None`` until the caller sets it::

        ov.common.CheckpointManager.save_dir = "/tmp/orvane"

    Solvers read it when they are built (the cloud optimizer stores it as its
    own ``save_dir``), so a later change affects only solvers built after it.
    """

    save_dir = None
