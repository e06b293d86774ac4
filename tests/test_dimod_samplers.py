import unittest

import numpy as np
import pytest

dimod = pytest.importorskip("dimod")

from orvane.dimod import ExactSolver, SimulatedAnnealingSampler, TabuSampler, bqm_to_ising  # noqa: E402

SAMPLERS = [ExactSolver, SimulatedAnnealingSampler, TabuSampler]


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_sampler_api(sampler):
    dimod.testing.assert_sampler_api(sampler())


@dimod.testing.load_sampler_bqm_tests(ExactSolver)
class TestExactSolverBqms(unittest.TestCase):
    pass


@dimod.testing.load_sampler_bqm_tests(SimulatedAnnealingSampler)
class TestSimulatedAnnealingSamplerBqms(unittest.TestCase):
    pass


@dimod.testing.load_sampler_bqm_tests(TabuSampler)
class TestTabuSamplerBqms(unittest.TestCase):
    pass


def mixed_label_bqm(vartype, seed=7, n=8):
    """A dense random model with integer coefficients and awkward labels."""
    rng = np.random.default_rng(seed)
    labels = [("a", 1), 0, "b", 3.5, frozenset({"c"}), "d", (2,), 9][:n]
    linear = {v: int(rng.integers(-5, 6)) for v in labels}
    quadratic = {(u, v): int(rng.integers(-5, 6)) for i, u in enumerate(labels) for v in labels[i + 1:]}
    return dimod.BinaryQuadraticModel(linear, quadratic, 2.5, vartype)


@pytest.mark.parametrize("vartype", ["SPIN", "BINARY"])
@pytest.mark.parametrize("sampler, parameters", [(ExactSolver, {}),
                                                 (SimulatedAnnealingSampler, {"seed": 1, "num_reads": 5}),
                                                 (TabuSampler, {"seed": 1, "num_reads": 5})])
def test_ground_states_match_enumeration(sampler, parameters, vartype):
    bqm = mixed_label_bqm(vartype)
    reference = dimod.ExactSolver().sample(bqm)
    result = sampler().sample(bqm, **parameters)
    assert result.vartype is bqm.vartype and set(result.variables) == set(bqm.variables)
    dimod.testing.assert_sampleset_energies(result, bqm)
    assert result.first.energy == reference.first.energy
    if sampler is ExactSolver:  # every ground state, each once
        ground = reference.lowest()
        assert len(result) == len(ground)
        assert {tuple(s[v] for v in bqm.variables) for s in result.samples()} == \
               {tuple(s[v] for v in bqm.variables) for s in ground.samples()}
        assert set(result.record.num_occurrences) == {1}


@pytest.mark.parametrize("sampler", SAMPLERS)
@pytest.mark.parametrize("vartype", ["SPIN", "BINARY"])
def test_models_without_variables_have_the_empty_sample(sampler, vartype):
    result = sampler().sample(dimod.BinaryQuadraticModel({}, {}, -4.25, vartype))
    assert len(result) == 1 and result.first.energy == -4.25 and result.first.sample == {}


def test_read_count_seeds_and_parameters():
    bqm = mixed_label_bqm("SPIN", seed=3)
    assert len(SimulatedAnnealingSampler().sample(bqm, num_reads=7, seed=5)) == 7
    a = SimulatedAnnealingSampler().sample(bqm, num_reads=3, seed=11)
    b = SimulatedAnnealingSampler().sample(bqm, num_reads=3, seed=11)
    assert np.array_equal(a.record.sample, b.record.sample)
    np.random.seed(0)
    expected = np.random.random()
    np.random.seed(0)
    t1 = TabuSampler().sample(bqm, seed=4, max_iter=30)
    assert np.random.random() == expected  # the caller's generator state is put back
    t2 = TabuSampler().sample(bqm, seed=4, max_iter=30)
    assert np.array_equal(t1.record.sample, t2.record.sample)
    assert set(TabuSampler().parameters) >= {"num_reads", "seed", "max_iter", "time_limit"}
    assert t1.info["solver"] == "TabuSampler"
    with pytest.raises(ValueError, match="unknown parameter 'num_sweeps'"):
        TabuSampler().sample(bqm, num_sweeps=10)
    with pytest.raises(ValueError, match="num_reads must be a positive integer, got 0"):
        SimulatedAnnealingSampler().sample(bqm, num_reads=0)


@pytest.mark.parametrize("vartype", ["SPIN", "BINARY"])
def test_ising_form_dense_and_sparse_agree_with_the_model(vartype):
    bqm = mixed_label_bqm(vartype, seed=5)
    dense, labels, offset = bqm_to_ising(bqm, sparse=False)
    sparse, labels2, offset2 = bqm_to_ising(bqm, sparse=True)
    assert labels == labels2 == list(bqm.variables) and offset == offset2
    assert np.array_equal(dense, sparse.toarray()) and np.array_equal(dense, dense.T)
    rng = np.random.default_rng(0)
    spins = rng.choice([-1, 1], size=(20, len(labels)))
    rows = spins if vartype == "SPIN" else (spins + 1) // 2
    expected = bqm.energies((rows, labels))
    S = np.hstack([spins, np.ones((20, 1), int)])
    assert np.allclose(-np.einsum("ki,ij,kj->k", S, dense, S) + offset, expected)


@pytest.mark.parametrize("sampler", [SimulatedAnnealingSampler, TabuSampler])
def test_large_sparse_models_go_through_a_sparse_matrix(sampler):
    n = 3000  # a dense Ising matrix would take 72 MB; the ring below has 2 n entries
    bqm = dimod.BinaryQuadraticModel({v: (-1) ** v for v in range(0, n, 7)},
                                     {(v, (v + 1) % n): 1.0 for v in range(n)}, 0.0, "SPIN")
    J, _, _ = bqm_to_ising(bqm)
    assert type(J).__name__ == "csr_array" and J.nnz == 2 * n + 2 * len(range(0, n, 7))
    parameters = {"num_reads": 2, "seed": 1}
    parameters.update({"num_sweeps": 20} if sampler is SimulatedAnnealingSampler else {"max_iter": 2000})
    result = sampler().sample(bqm, **parameters)
    dimod.testing.assert_sampleset_energies(result, bqm)
    assert len(result) >= 1 and result.first.energy < 0
