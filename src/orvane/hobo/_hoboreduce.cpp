// orvane.hobo._hoboreduce: HoboModel, higher-order binary models and their
// reduction to quadratic form. Kernel: orvane/hobo.hpp; the session that
// carries a model's maps to and from the kernel: hobo_session.hpp beside this
// file. This file holds the methods and their registration.
//
// The model's state lives in ordinary Python maps (_pair_frequencies,
// _hobo_var_dict, _hobo_constraints, _reduction_map). Bulk operations read
// the names of an expression once into integer ids, let the kernel count,
// choose and merge pairs, and write what changed back into those maps in the
// order the changes happened. Coefficients stay Python objects throughout, so
// symbolic coefficients survive. The methods that handle one pair or one term
// work on the Python maps directly, and a subclass that overrides any of them
// is honoured: reduction then goes through its methods one term at a time.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.hpp"
#include "pyclass.hpp"
#include "hobo_session.hpp"
#include "signals.hpp"
#include "orvane/hobo.hpp"

using namespace orvane::bind;
using namespace orvane::bind::hobo_session;
namespace hobo = orvane::hobo;
using hobo::Id;

namespace {

// The module's own name: init_module registers it, and reduce_by_methods looks up
// _get_expr_tuple_sorted through the module by this name at call time rather than calling the C++
// function directly.
constexpr const char* kModule = "orvane.hobo._hoboreduce";

// Residuals of an auxiliary constraint at or above this count as violated.
constexpr double kResidualTolerance = 1e-5;

// Starts with a newline so the header begins on its own line after the base model text; model_text
// appends one line per merged pair after it.
constexpr const char* kHeader = "\nSubject to (hobo constraints):\n";

// Methods that, when overridden, make reduction call them term by term.
const std::vector<const char*> kPairHooks = {"_get_merged_tag", "_gen_auxiliary_with_set", "_create_auxiliary_variable",
                                             "_select_optimal_pair", "_reduce_one_pair"};
// Checked only by reduce_model, together with kPairHooks; reduce_expression checks kPairHooks
// alone. If any of these is overridden, the whole reduction goes through the Python methods.
const std::vector<const char*> kModelHooks = {"_reduce_expression", "_prepare_pair_frequencies",
                                              "_precompute_pair_frequencies"};

// ------------------------------------------------------------------ module function

py::object expr_tuple_sorted(py::object binary_expression) {
    // A fresh session for each call, so the integer ids given to names here do not outlive this
    // function.
    Session s;
    // Reads the expression into ids, normalises it (sorted distinct names per term, equal terms
    // summed, zero terms dropped), then builds a new expression. The input expression is left as
    // it is.
    return to_expression(s, normalise(s, read_expression(s, binary_expression, false)));
}

// ------------------------------------------------------------------ HoboModel: auxiliary variables

py::object merged_tag(py::object self, py::object var_x0, py::object var_x1) {
    // Both arguments must be names, so a tuple or number fails here rather than as an unhashable
    // key or a wrong set later.
    if (!is_name(var_x0) || !is_name(var_x1))
        throw py::type_error("variable names must be strings, got " + repr_text(var_x0) + " and " + repr_text(var_x1));
    // The live _hobo_var_dict. It is changed in place below, so the new entry is kept on the
    // model.
    py::object products = self.attr("_hobo_var_dict");
    auto set_of = [&](py::handle x) {
        // An auxiliary name stands for the recorded set of variables it multiplies; any other name
        // stands for itself alone. For example, _a_b gives {a, b} and c gives {c}.
        return products.contains(x) ? py::set(products[x]) : py::set(py::make_tuple(x));
    };
    py::set s0 = set_of(var_x0), s1 = set_of(var_x1);
    // For binary variables x*x = x, so if one product's variables include the other's, the product
    // is the larger one. For example, (_a_b, a) returns _a_b. When the two sets are equal, var_x0
    // wins because this test comes first.
    if (truthy(s1.attr("issubset")(s0))) return var_x0;
    if (truthy(s0.attr("issubset")(s1))) return var_x1;
    py::set merged = s0.attr("union")(s1);
    // The name is built from the merged set; for example, {a, b, c} gives _a_b_c, whichever order
    // the pairs were merged in.
    py::str name = auxiliary_name(merged);
    // The same name recorded for a different set is an error. The same name with the same set is
    // simply recorded again below.
    if (products.contains(name) && !py_equal(py::set(products[name]), merged))
        raise_clash(name, var_x0, var_x1, products[name], false);
    products[name] = merged;
    return name;
}

// Goes through self, so a subclass's _get_merged_tag is used.
py::object gen_auxiliary(py::object self, py::object var_x0, py::object var_x1) {
    py::object y = self.attr("_get_merged_tag")(var_x0, var_x1);
    // The product is one of the inputs, so no new variable and no constraint are needed.
    if (py_equal(y, var_x0) || py_equal(y, var_x1)) return y;
    // Every time it is asked for, a new product gets a constraint here at the model's current
    // hobo_default_penalty, replacing any earlier one under that name.
    self.attr("_hobo_constraints")[y] = auxiliary_constraint(var_x0, var_x1, y, self.attr("hobo_default_penalty"));
    return y;
}

py::object create_auxiliary(py::object self, py::object pair) {
    // Splits the pair into its two names and passes them on through self, so an override of
    // _gen_auxiliary_with_set is honoured.
    auto [a, b] = read_pair(pair);
    return self.attr("_gen_auxiliary_with_set")(a, b);
}

// ------------------------------------------------------------------ HoboModel: one term

std::vector<py::object> term_names(py::handle term) {
    // A string is itself a sequence, so it is rejected explicitly. A term must be a non-string
    // sequence of names.
    if (is_name(term) || !PySequence_Check(term.ptr())) bad_term(term);
    std::vector<py::object> names;
    for (py::handle v : term) {
        if (!is_name(v)) bad_term(term);
        names.push_back(py::reinterpret_borrow<py::object>(v));
    }
    return names;
}

py::object select_optimal_pair(py::object self, py::object term_vars) {
    std::vector<py::object> t = term_names(term_vars);
    // A term of zero or one name has no pair to merge, so the result is None.
    if (t.size() < 2) return py::none();
    py::object reduction = self.attr("_reduction_map");
    py::object freq = self.attr("_pair_frequencies");
    // Pairs are tuples of names in the order the term holds them. That is the form in which
    // _reduction_map and _pair_frequencies are keyed and looked up.
    auto pair = [&](std::size_t i, std::size_t j) { return py::make_tuple(t[i], t[j]); };
    // The kernel sees only index positions. The first callback tells it whether a pair is already
    // merged, and the second gives the pair's count.
    auto [i, j] = hobo::select_pair(
        t.size(), [&](std::size_t a, std::size_t b) { return reduction.contains(pair(a, b)); },
        [&](std::size_t a, std::size_t b) {
            py::tuple p = pair(a, b);
            // A pair missing from _pair_frequencies counts as 0.0. Counts are read as floats, so a
            // Counter's ints and float counts compare alike.
            return freq.contains(p) ? read_float(freq[p], "a pair count in _pair_frequencies") : 0.0;
        });
    return pair(i, j);
}

py::object reduce_one_pair(py::object self, py::object current_term) {
    std::vector<py::object> t = term_names(current_term);
    // Unlike select_optimal_pair, which returns None, a too-short term is an error here, because
    // there is nothing to shorten.
    if (t.size() < 2)
        throw py::value_error("a term to shorten needs at least two names, got " + repr_text(current_term));
    // The pair is chosen through self, so an overridden _select_optimal_pair decides here.
    py::object best = self.attr("_select_optimal_pair")(current_term);
    auto [a, b] = read_pair(best);
    py::object reduction = self.attr("_reduction_map");
    py::object aux;
    // An already merged pair reuses its variable. A new one is created through self and recorded,
    // so later terms with the same pair reuse it.
    if (reduction.contains(best)) {
        aux = reduction[best];
    } else {
        aux = self.attr("_create_auxiliary_variable")(best);
        reduction[best] = aux;
    }
    py::list rest;
    // Every occurrence of both names is dropped and the auxiliary added once. For example,
    // ('a','b','c') with pair ('a','b') gives ['c', '_a_b'], which sorts to ('_a_b', 'c').
    for (py::object& v : t)
        if (!py_equal(v, a) && !py_equal(v, b)) rest.append(v);
    rest.append(aux);
    // If the names cannot be compared, the sort error is raised again as a TypeError chained to
    // the original.
    if (PyList_Sort(rest.ptr()) < 0) {
        py::error_already_set e;
        raise_chained(e, PyExc_TypeError, "cannot sort the names of the term " + repr_text(rest));
    }
    return py::tuple(rest);
}

// ------------------------------------------------------------------ HoboModel: expressions

void precompute_pair_frequencies(py::object self, py::object binary_expression) {
    // Held for the whole call, as in the other bulk operations below.
    GcPause pause;
    Session s;
    // Normalising first means that repeated names within a term and terms with a zero coefficient
    // do not add to the counts.
    count_into(s, self, normalise(s, read_expression(s, binary_expression, false)));
}

py::object full_expression(py::object self) {
    // The constraint expressions are summed with quicksum before the objective is added. A model
    // without an objective gives the constraints' sum alone.
    py::object rest = core().quicksum(self.attr("get_constraints_expr_list")());
    py::object objective = self.attr("objective");
    return objective.is_none() ? rest : objective + rest;
}

py::object prepare_pair_frequencies(py::object self) {
    py::object full = full_expression(self);
    // Counted through self, so an overridden _precompute_pair_frequencies is honoured. The
    // expression is returned so that reduce_model can reduce it afterwards.
    self.attr("_precompute_pair_frequencies")(full);
    return full;
}

// Reduction through the model's own (overridden) one-term methods.
py::object reduce_by_methods(py::object self, py::object current_expr) {
    // Normalising first gives each term as a sorted tuple of distinct names, which is the form
    // _reduce_one_pair and the reduction map expect.
    py::object normal = imported(kModule).attr("_get_expr_tuple_sorted")(current_expr);
    py::dict terms;
    py::int_ zero(0);
    for (auto item : py::reinterpret_borrow<py::dict>(normal.attr(attrs().coefficient))) {
        py::object term = py::reinterpret_borrow<py::object>(item.first);
        while (py::len(term) >= 3) term = self.attr("_reduce_one_pair")(term);
        // Terms that become equal after reduction are summed, starting from int 0. For example,
        // 2*a*b*c and 3*_a_b*c both become (_a_b, c) with coefficient 5. A sum of 0 is kept.
        terms[term] = (terms.contains(term) ? py::object(terms[term]) : py::object(zero)) + item.second;
    }
    // The offset is passed through unchanged, because reduction only rewrites terms.
    return new_expression(terms, normal.attr(attrs().offset));
}

py::object reduce_expression(py::object self, py::object current_expr) {
    // None passes through, so the objective of a model without one reduces to None.
    if (current_expr.is_none()) return py::none();
    // Only the one-pair hooks force the slow path here. Overriding _reduce_expression itself
    // already bypasses this function.
    if (overridden(self, kPairHooks)) return reduce_by_methods(self, current_expr);
    GcPause pause;
    Session s;
    // The model's Python maps are carried into the session before reduction, so earlier merges and
    // counts are reused.
    load(s, self, true, true);
    return reduce_with(s, self, current_expr);
}

// ------------------------------------------------------------------ HoboModel: checking and text

py::tuple verify_hobo_constraint(py::object self, py::object solution_dict) {
    py::int_ zero_f = py::int_(0);
    // A variable missing from the solution reads as the float 0.0.
    py::float_ missing(0.0);
    auto value = [&](py::handle v) -> py::object {
        return solution_dict.contains(v) ? py::object(solution_dict[v]) : py::object(missing);
    };
    std::int64_t unsatisfied = 0;
    py::dict result;
    for (auto item : dict_attr(self, "_reduction_map")) {
        auto [x, y] = read_pair(item.first);
        // Computed with Python arithmetic, so numpy values in the solution also work. For example,
        // x=1, y=1, aux=0 gives residual 1 (violated), and x=1, y=0, aux=0 gives 0.
        py::object residual = value(x) * value(y) - value(item.second);
        const double r = read_float(residual, "a constraint residual");
        // The tolerance is absolute: -2e-5 and 2e-5 both count as violated.
        if (std::abs(r) >= kResidualTolerance) ++unsatisfied;
        // Every residual is kept, violated or not, keyed by the auxiliary name.
        result[item.second] = residual;
    }
    return py::make_tuple(unsatisfied, result);
}

py::str model_text(py::handle cls, py::object self) {
    // The parent class's text, found through cls, so this method is not called again on itself.
    py::str base = super_attr(cls, self, "__str__")();
    // With no auxiliary constraints the base text is returned alone, even when _reduction_map has
    // entries, for example pairs whose product was one of its own names.
    if (py::len(self.attr("_hobo_constraints")) == 0) return base;
    py::list lines;
    for (auto item : dict_attr(self, "_reduction_map")) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item.first);
        // For example, the pair ('a', 'b') merged into _a_b gives the line "_a_b := a * b".
        lines.append(py::str(item.second) + py::str(" := ") + py::str(pair[0]) + py::str(" * ") + py::str(pair[1]));
    }
    // The header's leading newline separates the base text from the listed merges.
    return base + py::str(kHeader) + py::str("\n").attr("join")(lines);
}

// ------------------------------------------------------------------ HoboModel: reduce

// sum(weight * expression) of the made constraints, weight-1 expressions as they are.
py::list weighted_constraints(py::object self, bool& reweighted) {
    py::list out;
    reweighted = false;
    // Hard constraints come before soft ones, and dict order is kept within each, so the sum's
    // terms appear in a fixed order.
    for (const char* attr : {"hard_constraints_made", "soft_constraints_made"}) {
        for (auto item : dict_attr(self, attr)) {
            py::object c = py::reinterpret_borrow<py::object>(item.second);
            py::object w = c.attr(attrs().penalty), e = c.attr(attrs().constraint_expr);
            // A weight equal to 1 (1 or 1.0) leaves the expression as it is. Any other weight
            // multiplies it and sets reweighted, so that reduce_model rebuilds the full
            // expression.
            if (py_equal(w, py::int_(1))) {
                out.append(e);
            } else {
                out.append(w * e);
                reweighted = true;
            }
        }
    }
    return out;
}

// qubo_expr + sum(default_penalty * left_operand) over `constraints`, summed
// the way quicksum sums: terms in order of first appearance, offsets from 0.
py::object add_penalties(py::object qubo_expr, py::dict constraints) {
    // Copied, so that the expression passed in keeps its own coefficient map.
    py::dict terms = copy_dict(qubo_expr.attr(attrs().coefficient));
    // Starting from int 0 and adding, as quicksum does, gives the offset the same type that
    // quicksum's sum would have.
    py::object offset = py::int_(0) + qubo_expr.attr(attrs().offset);
    // An exact type test: subclasses of BinaryExpression take the general path through p * left.
    PyTypeObject* expression_type = reinterpret_cast<PyTypeObject*>(core().BinaryExpression.ptr());
    auto add = [&](PyObject* t, py::object c) {
        // Returns a borrowed value, or NULL without an error when the term is absent.
        PyObject* found = PyDict_GetItemWithError(terms.ptr(), t);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        // A term already present gets c added. A new term is inserted at the end, which keeps
        // terms in order of first appearance.
        py::object v = found ? py::reinterpret_borrow<py::object>(found) + c : c;
        if (PyDict_SetItem(terms.ptr(), t, v.ptr()) < 0) throw py::error_already_set();
    };
    for (auto item : constraints) {
        py::object p = item.second.attr(attrs().default_penalty);
        py::object left = item.second.attr(attrs().left_operand);
        // For an exact BinaryExpression with an int or float weight, the coefficients are scaled
        // directly and no intermediate product expression is built.
        const bool plain = Py_TYPE(left.ptr()) == expression_type && (PyLong_Check(p.ptr()) || PyFloat_Check(p.ptr()));
        if (!plain) left = p * left;  // whatever the expression type makes of it
        py::object coefficient = left.attr(attrs().coefficient);
        if (PyDict_Check(coefficient.ptr())) {
            PyObject *t, *c;
            Py_ssize_t pos = 0;
            while (PyDict_Next(coefficient.ptr(), &pos, &t, &c)) {
                py::object v = py::reinterpret_borrow<py::object>(c);
                // v * p keeps the same operand order as multiplying each coefficient in p * left
                // would.
                add(t, plain ? v * p : v);
            }
        } else {
            // A coefficient map that is not a dict is read through its items().
            for (py::handle kv : coefficient.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
                py::object v = pair[1];
                add(py::object(pair[0]).ptr(), plain ? v * p : v);
            }
        }
        py::object off = left.attr(attrs().offset);
        // The offset is scaled like the terms on the plain path. Otherwise it was already scaled
        // by p * left.
        offset = offset + (plain ? off * p : off);
    }
    return new_expression(terms, offset);
}

py::list distinct_pairs(py::object predefined_pairs) {
    py::list pairs;
    if (predefined_pairs.is_none()) return pairs;
    // A string is iterable, so it is rejected explicitly rather than being read as characters.
    if (is_name(predefined_pairs) || !py::isinstance<py::iterable>(predefined_pairs))
        throw py::type_error("predefined_pairs must be a list of variable-name pairs, got " +
                             repr_text(predefined_pairs));
    // An empty list or tuple gives no pairs without reading any.
    if (!truthy(predefined_pairs)) return pairs;
    py::set seen;
    for (py::handle p : predefined_pairs) {
        auto [a, b] = read_pair(p);
        py::tuple pair = py::make_tuple(a, b);
        // A repeated pair is skipped, keeping the order in which pairs first appear.
        if (seen.contains(pair)) continue;
        seen.add(pair);
        pairs.append(pair);
    }
    return pairs;
}

// The default penalty: a number that is finite as a float (or a symbolic
// coefficient, passed on as it is), checked before any work.
void check_default_penalty(py::handle penalty) {
    // numpy would broadcast an array over the constraint expressions.
    if (py::isinstance<py::array>(penalty))
        throw py::type_error("hobo_default_penalty must be a number or a symbolic coefficient, not an array");
    if (PyUnicode_Check(penalty.ptr()) || PyBytes_Check(penalty.ptr()) || penalty.is_none())
        throw py::type_error("hobo_default_penalty must be a number or a symbolic coefficient, got " +
                             repr_text(penalty));
    // Objects that are neither Python numbers nor numpy numbers are taken as symbolic and passed
    // on unchecked.
    if (!PyLong_Check(penalty.ptr()) && !PyFloat_Check(penalty.ptr()) &&
        !py::isinstance(penalty, numpy().attr("number")))
        return;
    double value = 0;
    try {
        // Converting a Python int beyond the double range, such as 10**400, raises OverflowError.
        // That case is raised again as a ValueError chained to it, and other errors propagate
        // unchanged.
        value = py::float_(py::reinterpret_borrow<py::object>(penalty)).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        raise_chained(e, PyExc_ValueError,
                      "hobo_default_penalty is too large to weigh a constraint (beyond the float range)");
    }
    // Rejects inf and nan, whether given as Python floats or numpy values.
    if (!std::isfinite(value)) throw py::value_error("hobo_default_penalty must be finite, got " + repr_text(penalty));
}

py::object reduce_model(py::object self, py::object predefined_pairs) {
    // Checked first, so a bad penalty raises before any map on the model is changed.
    check_default_penalty(self.attr("hobo_default_penalty"));
    GcPause pause;
    py::object penalty_constraint = core().PenaltyMethodConstraint;
    // Compiling fills hard_constraints_made and soft_constraints_made, which are read below.
    self.attr("compile_constraints")();
    py::list pairs = distinct_pairs(predefined_pairs);
    // An override in either list sends the whole reduction through the Python methods.
    const bool by_methods = overridden(self, kPairHooks) || overridden(self, kModelHooks);

    Session s;
    // Passes whether _pair_frequencies already holds counts from earlier calls.
    if (!by_methods) load(s, self, py::len(self.attr("_pair_frequencies")) > 0, false);
    // Only _reduction_map starts empty on each reduce. _hobo_var_dict and _hobo_constraints keep
    // what earlier calls recorded.
    self.attr("_reduction_map") = py::dict();
    if (by_methods) {
        // Predefined pairs are merged first, so term reduction, which prefers merged pairs, picks
        // them up.
        for (py::handle p : pairs) self.attr("_reduction_map")[p] = self.attr("_create_auxiliary_variable")(p);
    } else {
        guarded(s, [&] {
            for (py::handle p : pairs) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(p);
                const Id a = s.id_of(pair[0]), b = s.id_of(pair[1]);
                const hobo::PairKey key = hobo::pair_key(a, b);
                s.red.reduction[key] = s.red.make_auxiliary(a, b);
                // The key is recorded in order, so that flush writes the new entries back in the
                // order they were made.
                s.red.reduction_added.push_back(key);
            }
        });
        // Writes the predefined merges into the model's maps before any term is reduced.
        flush(s, self);
    }
    auto reduce = [&](py::handle e) -> py::object {
        return by_methods ? self.attr("_reduce_expression")(e) : reduce_with(s, self, e);
    };

    // The full expression: its pair counts steer the choice of pairs. The
    // expression that is reduced carries each constraint at its weight.
    py::object full;
    // Filled only on the fast path, where it is reused below so the full expression is not read
    // twice.
    Expr full_normal;
    if (by_methods) {
        // The overridable method both counts the pairs and returns the full expression.
        full = self.attr("_prepare_pair_frequencies")();
    } else {
        full = full_expression(self);
        full_normal = normalise(s, read_expression(s, full, false));
        // Pair counts come from the unweighted full expression. Only the terms' names matter for
        // counting, so weights do not change them.
        count_into(s, self, full_normal);
    }
    bool reweighted = false;
    py::list weighted = weighted_constraints(self, reweighted);
    // With any weight other than 1, the reduced expression is the objective plus the weighted
    // constraints, while the counts above stay as counted.
    if (reweighted) {
        py::object objective = self.attr("objective");
        py::object rest = core().quicksum(weighted);
        full = objective.is_none() ? rest : objective + rest;
    }
    py::object objective = self.attr("objective");
    py::object qubo_expr, reduced_objective;
    if (by_methods || reweighted) {
        // Both are reduced through the same path, so they share this call's auxiliary variables.
        qubo_expr = reduce(full);
        reduced_objective = reduce(objective);
    } else {
        // Reduces the normalised terms read above directly.
        qubo_expr = reduce_normalised(s, self, full_normal);
        // With no made constraints, the normalised full expression already holds just the
        // objective's terms, so only its offset is reset before reducing it again.
        if (py::len(weighted) == 0 && !objective.is_none()) {
            // Without constraints the full expression has the objective's terms.
            full_normal.offset = objective.attr(attrs().offset);
            reduced_objective = reduce_normalised(s, self, full_normal);
        } else {
            reduced_objective = reduce(objective);
        }
    }
    // The result is built around the reduced objective alone. The penalised sum goes into
    // qubo_expr_made below.
    py::object qubo_model = core().QuboModel(reduced_objective);
    py::dict hobo_constraints = dict_attr(self, "_hobo_constraints");
    // Adds the penalty of every auxiliary constraint on the model, including ones kept from
    // earlier reduce calls.
    qubo_expr = add_penalties(qubo_expr, hobo_constraints);

    // Copies, so that the result and the model do not share constraint dicts.
    qubo_model.attr("soft_constraints") = copy_dict(self.attr("soft_constraints"));
    py::dict hard = copy_dict(self.attr("hard_constraints"));
    // Auxiliary constraints are added to the hard constraints, and a name already used there is
    // replaced.
    hard.attr("update")(hobo_constraints);
    qubo_model.attr("hard_constraints") = hard;

    py::object hard_made = qubo_model.attr("hard_constraints_made");
    // Each made constraint's expression is reduced through the same path, so it uses the same
    // auxiliary variables as qubo_expr.
    for (auto item : dict_attr(self, "hard_constraints_made"))
        hard_made[item.first] = penalty_constraint(reduce(item.second.attr(attrs().constraint_expr)),
                                                   item.second.attr(attrs().penalty), qubo_model);
    // Auxiliary constraints are already quadratic, so their expressions are used without
    // reduction.
    for (auto item : dict_attr(self, "_hobo_constraints"))
        hard_made[item.first] = penalty_constraint(item.second.attr(attrs().left_operand),
                                                   item.second.attr(attrs().default_penalty), qubo_model);
    py::object soft_made = qubo_model.attr("soft_constraints_made");
    for (auto item : dict_attr(self, "soft_constraints_made"))
        soft_made[item.first] = penalty_constraint(reduce(item.second.attr(attrs().constraint_expr)),
                                                   item.second.attr(attrs().penalty), qubo_model);

    // The result is marked compiled and made, with the penalised expression and its variables set
    // here, rather than being compiled again from its constraints.
    qubo_model.attr("qubo_expr_made") = qubo_expr;
    qubo_model.attr("variables") = qubo_expr.attr("get_variables")();
    qubo_model.attr("compiled") = true;
    qubo_model.attr("made") = true;
    return qubo_model;
}

// ------------------------------------------------------------------ docs

constexpr const char* kClassDoc = R"(A binary model whose terms may multiply any number of variables.

``HoboModel(objective, hobo_default_penalty=1)`` holds the objective and
named constraints like any ``BinaryModel``; ``reduce()`` returns an
equivalent ``QuboModel``: every product of two variables x0*x1 inside a term
of three or more is replaced by an auxiliary variable named after the
variables it stands for (``_a_b`` for a*b, ``_a_b_c`` for a*b*c), tied to
them by the penalty x0*x1 - 2*x0*y - 2*x1*y + 3*y with weight
``hobo_default_penalty``. That penalty is 0 exactly when y = x0*x1 and at
least 1 otherwise, so a weight above the largest gain a violation could buy
keeps the minimum. Pairs that already have an auxiliary variable are reused
first; otherwise the pair that occurs in the most terms is merged.

State (plain Python maps, kept across calls of ``reduce``):
``_pair_frequencies`` (pair -> count, missing pairs read as 0),
``_hobo_var_dict`` (auxiliary name -> set of variables it multiplies),
``_hobo_constraints`` (auxiliary name -> ``Constraint``) and
``_reduction_map`` (pair as merged -> its variable, rebuilt by each
``reduce``).

Example::

    >>> a, b, c, d = (binary(v) for v in "abcd")
    >>> model = HoboModel(2 * a * b * c + 3 * a * b * d + c * d)
    >>> qubo = model.reduce()
    >>> print(model)    # ... ends with the line "_a_b := a * b"
)";

}  // namespace

PYBIND11_MODULE(_hoboreduce, m) {
    // Registers the module's docstring, the modules it needs and its own name before anything else
    // is defined.
    init_module(m, "Higher-order binary models and their reduction to quadratic form.",
                {"orvane._errors",
                 "orvane.core",
                 "numpy",
                 {"orvane.core._expression", on_call},
                 {"collections", on_call},
                 {"gc", on_call}},
                kModule);
    py::module_ core_module = imported("orvane.core");
    // Caches the core classes and quicksum. Every method reads them through core(), so this must
    // run before any of them is called.
    core() = Core{core_module.attr("BinaryExpression"), core_module.attr("BinaryModel"),
                  core_module.attr("Constraint"),       core_module.attr("PenaltyMethodConstraint"),
                  core_module.attr("QuboModel"),        core_module.attr("quicksum")};
    // PyUnicode_InternFromString returns a new reference, so it is stolen and not borrowed.
    auto interned = [](const char* name) {
        return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    };
    // The names must follow the order of Attrs' fields, because each is read back as
    // attrs().coefficient, attrs().offset and so on.
    attrs() = Attrs{interned("coefficient"),  interned("offset"),  interned("default_penalty"),
                    interned("left_operand"), interned("penalty"), interned("constraint_expr")};

    def_function(m, "_get_expr_tuple_sorted", "binary_expression", &expr_tuple_sorted,
                 "A new expression whose terms are the sorted tuples of their distinct names.\n\n"
                 "Equal terms are summed in order of first appearance; a term whose coefficient\n"
                 "is a number equal to 0 (Python or numpy, any width) is dropped. The input is not changed.");

    // A Python class derived from BinaryModel, so a subclass can override the methods defined
    // below.
    py::object cls = make_class(m, "HoboModel", py::make_tuple(core().BinaryModel), kClassDoc);
    auto method = [&](const char* name, const char* params, auto body, const char* doc) {
        // Each method as defined here is recorded under its name, the record against which
        // overridden() is checked.
        originals()[name] = def_method(cls, name, params, body, doc);
    };
    method(
        "__init__", "self, objective=None, hobo_default_penalty=1",
        [cls](py::object self, py::object objective, py::object hobo_default_penalty) {
            // Only the objective goes to BinaryModel. hobo_default_penalty is stored unchecked and
            // is checked when reduce runs.
            super_attr(cls, self, "__init__")(objective);
            // A Counter, matching the documented rule that a missing pair reads as 0.
            self.attr("_pair_frequencies") = imported("collections").attr("Counter")();
            self.attr("_hobo_var_dict") = py::dict();
            self.attr("_hobo_constraints") = py::dict();
            self.attr("_reduction_map") = py::dict();
            self.attr("hobo_default_penalty") = hobo_default_penalty;
        },
        "Create the model; hobo_default_penalty weighs every auxiliary constraint.");
    method("_get_merged_tag", "self, var_x0, var_x1", &merged_tag,
           "The name of the variable standing for var_x0 * var_x1.\n\n"
           "One of the two when its variables include the other's; otherwise \"_\" and the\n"
           "variables of the product joined by \"_\" in sorted order, recorded in\n"
           "_hobo_var_dict. OrvaneError when that name already stands for another product.");
    method("_gen_auxiliary_with_set", "self, var_x0, var_x1", &gen_auxiliary,
           "The variable for var_x0 * var_x1; a new one gets its constraint in _hobo_constraints.");
    method("_create_auxiliary_variable", "self, pair", &create_auxiliary,
           "_gen_auxiliary_with_set(pair[0], pair[1]) for a pair of two variable names.");
    method("verify_hobo_constraint", "self, solution_dict", &verify_hobo_constraint,
           "(number of violated auxiliary constraints, auxiliary name -> residual).\n\n"
           "The residual of each merged pair is x * y - aux, a missing variable reading\n"
           "as 0.0; |residual| >= 1e-5 counts as violated.");
    method(
        "__str__", "self", [cls](py::object self) { return model_text(cls, self); },
        "The model's text, then one line \"aux := x * y\" per merged pair.");
    method("reduce", "self, predefined_pairs=None", &reduce_model,
           "An equivalent QuboModel whose terms have at most two variables.\n\n"
           "predefined_pairs (pairs of names) get their auxiliary variables first. The\n"
           "result holds the model's constraints (reduced) and one hard constraint per\n"
           "auxiliary variable; its penalised objective is ready for any solve_qubo.\n"
           "Do not change the result's constraints afterwards.");
    method("_prepare_pair_frequencies", "self", &prepare_pair_frequencies,
           "The objective plus the constraint expressions, its pair counts added.");
    method("_precompute_pair_frequencies", "self, binary_expression", &precompute_pair_frequencies,
           "Add 1 to _pair_frequencies for every pair of names of every normalised term.");
    method("_reduce_expression", "self, current_expr", &reduce_expression,
           "A new expression whose terms have at most two variables (None for None).\n\n"
           "Terms that become equal are summed; a sum of 0 stays.");
    method("_reduce_one_pair", "self, current_term", &reduce_one_pair,
           "The term with its chosen pair replaced by the pair's variable, sorted.");
    method("_select_optimal_pair", "self, term_vars", &select_optimal_pair,
           "The pair of the term to merge: one already merged first, else the most frequent.");
    // Runs after every method has been defined on the class.
    finish_class(cls);
}
