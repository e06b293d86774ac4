"""Progress of a timed command-line run on stderr: once a second, from a
thread of its own (so the line keeps coming while a long task runs), the best
figure found so far in the user's units with the time spent and left."""
from __future__ import annotations

import sys
import threading
import time

TICK_SECONDS = 1.0  # between two lines
WAKE_SECONDS = 0.25  # how often the thread looks at the clock


class Figures:
    """Turns an Ising energy into what the user reads: the cut of a max-cut
    graph, the value of a QUBO, or the energy itself."""

    def __init__(self, name: str = "energy", offset: float = 0.0, scale: float = 1.0, sign: float = 1.0):
        self.name, self.offset, self.scale, self.sign = name, offset, scale, sign

    @classmethod
    def maxcut(cls, J) -> Figures:
        """J = -w: the cut is (W - (H - trace w) / 2) / 2 with W the weight of
        the edges (each counted once)."""
        total, trace = -float(J.sum()), -float(J.diagonal().sum())
        edges = (total - trace) / 2
        # cut = edges / 2 + trace / 4 - H / 4
        return cls("cut", offset=edges / 2 + trace / 4, scale=4.0, sign=-1.0)

    @classmethod
    def qubo(cls, constant, scale) -> Figures:
        """value = (H + constant) / scale."""
        return cls("value", offset=float(constant) / float(scale), scale=float(scale))

    def __call__(self, energy: float) -> float:
        return self.offset + self.sign * energy / self.scale


class ProgressLine:
    """Prints "best cut 11624 after 3.0 s, 2.0 s left" style lines.

    ``update(best_energy)`` records the best energy a task reported; ``tick()``
    prints a line when a second has passed since the last one. ``start()``
    runs the ticks on a daemon thread until ``stop()``; ``clock`` and ``out``
    can be replaced (tests)."""

    def __init__(self, figures: Figures, deadline: float | None, clock=time.monotonic, out=None):
        self.figures, self.deadline, self.clock = figures, deadline, clock
        self.out = out if out is not None else sys.stderr
        self.began = clock()
        self.best = None
        self.shown_at = self.began
        self._stop = threading.Event()
        self._thread = None

    def update(self, best_energy) -> None:
        if best_energy is not None and (self.best is None or best_energy < self.best):
            self.best = float(best_energy)

    def line(self) -> str:
        now = self.clock()
        spent = f"after {now - self.began:.1f} s"
        left = "" if self.deadline is None else f", {max(0.0, self.deadline - now):.1f} s left"
        if self.best is None:
            return f"searching {spent}{left} (no state finished yet)"
        return f"best {self.figures.name} {self.figures(self.best):.10g} {spent}{left}"

    def tick(self) -> bool:
        if self.clock() - self.shown_at < TICK_SECONDS:
            return False
        self.shown_at = self.clock()
        try:
            print(self.line(), file=self.out, flush=True)
        except (OSError, ValueError):  # stderr closed: nobody is reading
            self._stop.set()
        return True

    def start(self) -> ProgressLine:
        self._thread = threading.Thread(target=self._run, name="orvane-progress", daemon=True)
        self._thread.start()
        return self

    def _run(self) -> None:
        while not self._stop.wait(WAKE_SECONDS):
            self.tick()

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=1.0)
