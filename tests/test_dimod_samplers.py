import unittest

import numpy as np
import pytest

dimod = pytest.importorskip("dimod")

from orvane.dimod import (  # noqa: E402
    ExactSolver,
    OpenJijSASampler,
    SimulatedAnnealingSampler,
    TabuSampler,
    bqm_to_ising,
)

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
@pytest.mark.parametrize("sampler, parameters", [(ExactSolver, {"ground_states_only": True}),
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
    assert SimulatedAnnealingSampler().sample(bqm, num_reads=7, seed=5).record.num_occurrences.sum() == 7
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
    with pytest.warns(dimod.exceptions.SamplerUnknownArgWarning, match="'num_sweeps'"):
        assert len(TabuSampler().sample(bqm, num_sweeps=10, timeout=5)) >= 1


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


# ---------------------------------------------------------------- the peer samplers' keywords

SA, TS = SimulatedAnnealingSampler, TabuSampler
START = {v: 1 for v in range(6)}

# (sampler, keywords, reads returned): calls as the peer's documentation writes them
PEER_CALLS = [
    (SA, {"num_reads": 10, "seed": 1}, 10),
    (SA, {"num_reads": None, "seed": 1}, SA.DEFAULT_READS),
    (SA, {"beta_range": [0.1, 4.2], "num_sweeps": 20, "seed": 2}, 10),
    (SA, {"num_sweeps": 20, "num_sweeps_per_beta": 2, "num_reads": 3, "seed": 3}, 3),
    (SA, {"beta_schedule_type": "linear", "beta_range": (0.1, 3), "num_sweeps": 30, "num_reads": 4, "seed": 4}, 4),
    (SA, {"beta_schedule_type": "custom", "beta_schedule": [0.1, 1, 10], "num_sweeps_per_beta": 2, "seed": 5}, 10),
    (SA, {"initial_states": [START], "initial_states_generator": "tile", "num_reads": 3, "seed": 6}, 3),
    (SA, {"initial_states": [START, START], "seed": 7}, 2),
    (SA, {"randomize_order": True, "num_reads": 2, "num_sweeps": 20, "seed": 8}, 2),
    (SA, {"proposal_acceptance_criteria": "Gibbs", "num_reads": 2, "num_sweeps": 20, "seed": 9}, 2),
    (SA, {"num_sweeps": 0, "initial_states": [START], "seed": 1}, 1),
    (TS, {"timeout": 20, "seed": 1}, 1),
    (TS, {"num_reads": 3, "timeout": 10, "num_restarts": 2, "tenure": 2, "seed": 2}, 3),
    (TS, {"timeout": 10, "energy_threshold": -100.0, "coefficient_z_first": 1, "lower_bound_z": 10,
          "coefficient_z_restart": 1}, 1),
    (TS, {"initial_states": [START], "initial_states_generator": "tile", "num_reads": 2, "timeout": 10}, 2),
    (OpenJijSASampler, {"beta_min": 0.1, "beta_max": 5.0, "num_sweeps": 50, "num_reads": 3, "seed": 1}, 3),
    (OpenJijSASampler, {"schedule": [(0.1, 5), (1.0, 5), (5.0, 5)], "num_reads": 2, "seed": 1}, 2),
]


@pytest.mark.parametrize("sampler, keywords, reads", PEER_CALLS)
@pytest.mark.parametrize("vartype", ["SPIN", "BINARY"])
def test_peer_keyword_calls_run_unchanged(sampler, keywords, reads, vartype):
    bqm = dimod.generators.ran_r(1, 6, seed=3).change_vartype(vartype, inplace=False)
    bqm.add_linear(0, 0.5)
    keywords = dict(keywords)
    if vartype == "BINARY" and "initial_states" in keywords:
        keywords["initial_states"] = [{v: (s + 1) // 2 for v, s in start.items()}
                                      for start in keywords["initial_states"]]
    result = sampler().sample(bqm, **keywords)
    dimod.testing.assert_sampleset_energies(result, bqm)
    assert result.record.num_occurrences.sum() == reads
    assert len({tuple(row) for row in result.record.sample}) == len(result)  # each state once
    assert set(keywords) <= set(sampler().parameters)
    if keywords.get("num_sweeps") == 0:  # no sweeps: the start itself
        assert result.first.sample == {v: 1 for v in range(6)} or vartype == "BINARY"


@pytest.mark.parametrize("sampler, keywords, exc, match", [
    (SA, {"num_reads": 0}, ValueError, "'num_reads' should be a positive integer"),
    (SA, {"num_reads": 2.5}, TypeError, "'num_reads' should be a positive integer"),
    (SA, {"seed": -1}, ValueError, "'seed' should be an integer between 0 and 2\\^32 - 1"),
    (SA, {"seed": 1.5}, TypeError, "'seed' should be None or an integer"),
    (SA, {"num_sweeps": 10, "num_sweeps_per_beta": 3}, ValueError, "divisible by 'num_sweeps_per_beta'"),
    (SA, {"num_sweeps_per_beta": 0}, ValueError, "'num_sweeps_per_beta' should be a positive integer"),
    (SA, {"beta_range": (1,)}, ValueError, "'beta_range' should be a 2-tuple"),
    (SA, {"beta_range": (0, 1)}, ValueError, "must contain non-zero values"),
    (SA, {"beta_schedule_type": "cubic"}, ValueError, "beta_schedule_type 'cubic'"),
    (SA, {"beta_schedule_type": "custom"}, ValueError, "'beta_schedule' must be provided"),
    (SA, {"beta_schedule_type": "custom", "beta_schedule": [-1, 2]}, ValueError, "cannot include negative"),
    (SA, {"beta_schedule_type": "custom", "beta_schedule": [1, 2], "num_sweeps": 5}, ValueError, "consistent"),
    (SA, {"beta_schedule": [1, 2]}, ValueError, "must be set to None"),
    (SA, {"initial_states_generator": "x"}, ValueError, "unknown value for 'initial_states_generator'"),
    (SA, {"initial_states": [{0: 1, 1: 1}]}, ValueError, "mismatch between variables"),
    (SA, {"initial_states": [START], "initial_states_generator": "none", "num_reads": 3}, ValueError,
     "insufficient number of initial states"),
    (SA, {"proposal_acceptance_criteria": "x"}, ValueError, "Unknown proposal_acceptance_criteria"),
    (SA, {"interrupt_function": 1}, TypeError, "'interrupt_function' should be a callable"),
    (TS, {"tenure": 6}, ValueError, "'tenure' should be an integer in range"),
    (TS, {"energy_threshold": "x"}, TypeError, "'energy_threshold' should be a real number"),
    (TS, {"timeout": -1}, ValueError, "'timeout' should be a non-negative number"),
    (TS, {"num_reads": 0}, ValueError, "'num_reads' should be a positive integer"),
])
def test_peer_keyword_values_are_checked_as_the_peer_checks_them(sampler, keywords, exc, match):
    with pytest.raises(exc, match=match):
        sampler().sample(dimod.generators.ran_r(1, 6, seed=1), **keywords)


@pytest.mark.parametrize("sampler", SAMPLERS + [OpenJijSASampler])
def test_unknown_keywords_warn_and_are_ignored(sampler):
    bqm = dimod.generators.ran_r(1, 5, seed=2)
    with pytest.warns(dimod.exceptions.SamplerUnknownArgWarning, match="'no_such_keyword'"):
        result = sampler().sample(bqm, no_such_keyword=3, **({"timeout": 5} if sampler is TabuSampler else {}))
    dimod.testing.assert_sampleset_energies(result, bqm)


def test_interrupt_function_stops_between_reads():
    calls = []
    result = SA().sample(dimod.generators.ran_r(1, 8, seed=1), num_reads=5, seed=1,
                         interrupt_function=lambda: calls.append(1) or True)
    assert result.record.num_occurrences.sum() == 1 and len(calls) == 1


@pytest.mark.parametrize("vartype", ["SPIN", "BINARY"])
@pytest.mark.parametrize("n", [1, 2, 7])
def test_exact_solver_lists_every_state_as_dimod_does(vartype, n):
    bqm = dimod.generators.gnp_random_bqm(n, 0.7, vartype, random_state=n)
    bqm.offset = 1.25
    ours, theirs = ExactSolver().sample(bqm), dimod.ExactSolver().sample(bqm)
    assert len(ours) == 2**n and set(ours.record.num_occurrences) == {1}
    dimod.testing.assert_sampleset_energies(ours, bqm)
    energy = {tuple(s[v] for v in bqm.variables): e for s, e in theirs.data(["sample", "energy"])}
    assert {tuple(s[v] for v in bqm.variables) for s in ours.samples()} == set(energy)
    for s, e in ours.data(["sample", "energy"]):
        assert e == pytest.approx(energy[tuple(s[v] for v in bqm.variables)])


def test_exact_solver_refuses_a_model_too_large_to_list():
    bqm = dimod.BinaryQuadraticModel({v: 1.0 for v in range(31)}, {}, 0.0, "SPIN")
    with pytest.raises(ValueError, match="ground_states_only=True"):
        ExactSolver().sample(bqm)


def test_reads_are_distinct_rows_counted():
    bqm = dimod.generators.ran_r(1, 20, seed=1)
    result = TS().sample(bqm, num_reads=6, timeout=20, seed=3)
    rows = [tuple(r) for r in result.record.sample]
    assert len(rows) == len(set(rows)) and result.record.num_occurrences.sum() == 6


def test_restart_search_never_gets_worse_with_time():
    # One read's trace of best energies, one value per finished start: never
    # rising, and ending at the read's answer.
    bqm = dimod.generators.ran_r(1, 60, seed=1)
    result = TS().sample(bqm, timeout=300, seed=7)
    (trace,) = result.info["best_energy_traces"]
    assert len(trace) >= 3 and all(b <= a for a, b in zip(trace, trace[1:]))
    assert result.first.energy == pytest.approx(trace[-1] + bqm.spin.offset)
    assert min(trace) < trace[0] or trace[0] == trace[-1]


def test_models_without_linear_terms_are_searched_without_a_spare_spin(monkeypatch):
    from orvane.classical import _breakout

    seen = []
    original = _breakout.search

    def spy(J, *args, **kwargs):
        seen.append(J.shape[0])
        return original(J, *args, **kwargs)

    monkeypatch.setattr(_breakout, "search", spy)
    plain = dimod.generators.ran_r(1, 12, seed=1)
    TS().sample(plain, timeout=5, seed=1)
    fields = plain.copy()
    fields.add_linear(0, 1.0)
    TS().sample(fields, timeout=5, seed=1)
    assert seen == [12, 13]
