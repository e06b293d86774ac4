"""Writes examples/data/graph.npz: a 40 x 40 toroidal grid spin glass (1,600
spins, couplings +-1 drawn with a fixed seed), as the Ising matrix J of
H(s) = -(s^T J s), saved with scipy.sparse.save_npz.

    python examples/data/make_graph_npz.py
"""
from pathlib import Path

import numpy as np
import scipy.sparse as sp

SIDE, SEED = 40, 1
OUT = Path(__file__).resolve().parent / "graph.npz"

rng = np.random.default_rng(SEED)
n = SIDE * SIDE
node = np.arange(n).reshape(SIDE, SIDE)
rows = np.concatenate([node.ravel(), node.ravel()])
cols = np.concatenate([np.roll(node, -1, axis=1).ravel(), np.roll(node, -1, axis=0).ravel()])  # right, down
weights = rng.choice([-1, 1], size=rows.size)
upper = sp.coo_array((weights, (rows, cols)), shape=(n, n))
J = (upper + upper.T).tocsr().astype(np.int64)  # each coupling on both sides of the diagonal

if __name__ == "__main__":
    sp.save_npz(OUT, J)
    print(f"wrote {OUT}: {n} spins, {upper.nnz} couplings")
