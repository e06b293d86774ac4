// orvane.hybrid._penaltyloop: PenaltyMethodOptimizer, constrained QUBO models
// solved by any QUBO optimizer while the constraint weights adapt.
// No kernel of its own: it orchestrates the inner optimizer, the model's
// constraint objects, the loop controller and the checkpoint manager.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "convert.hpp"
#include "log.hpp"
#include "pyclass.hpp"

using namespace orvane::bind;

namespace {

constexpr const char* kModule = "orvane.hybrid._penaltyloop";

constexpr const char* kViolationsLog =
    "Number of hard constraint violations: %s, Number of soft constraint violations %s, Current objective: %s";
constexpr const char* kIterationLog = "Current iteration count: %s, Current number of non convergence attempts: %s";

constexpr const char* kResultDoc = R"(One feasible solution of the penalty loop.

solution_dict: the solution by variable name, as the inner optimizer returned it.
objective: its objective value without the hard-constraint penalty part, a float.
)";

constexpr const char* kOptimizerDoc = R"(Solve constrained QUBO models with any QUBO optimizer.

Each iteration solves the model with the inner optimizer's solve_qubo, checks
every constraint on the answer and adapts the weights: a violated hard
constraint's weight is raised; a violated soft constraint's weight is raised
when its value grew since the previous iteration; once every hard constraint
holds all hard weights are lowered, and all soft weights too when every soft
constraint holds. Feasible answers (every hard constraint satisfied) are kept,
the best first. The controller decides when to stop (is_finished()) and is told
each iteration's objective and number of hard violations (update_status).

The weights live in the model's constraint objects: solving the same model
again continues from the weights the previous run left.

With orvane.common.CheckpointManager.save_dir set, the state (the controller's
progress and the feasible solutions kept so far) is written after every
iteration, and a solve starts by loading it, so a new optimizer, even in a new
process, continues a run that was interrupted. The inner optimizer and the
weights are not stored: the weights start again from the model's constraints.

Example::

    >>> controller = SolverLoopController(max_repeat_step=5)
    >>> solver = PenaltyMethodOptimizer(SimulatedAnnealingOptimizer(), controller)
    >>> solution, objective = solver.solve_qubo(model)
)";

// ---------------------------------------------------------------- helpers

py::object solution_result_class() { return imported(kModule).attr("SolutionResult"); }

// Looks the name up on the object's type, so an instance gives its class name, such as "list" for
// a list passed where a dict was expected.
std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// repr(obj), cut short for messages about values read from files.
std::string short_repr(py::handle obj) {
    std::string text = repr_text(obj);
    // Any text over 100 characters keeps its first 97 and gains "...", so the result is never
    // longer than 100: a 150-character repr comes back as 97 characters plus the three dots.
    return text.size() > 100 ? text.substr(0, 97) + "..." : text;
}

// What the inner optimizer's solve_qubo returned, unpacked as a pair.
std::pair<py::object, py::object> unpack_answer(py::object answer) {
    py::tuple pair;
    try {
        // builtins.tuple accepts any iterable, so a list [solution, value] or a generator of two
        // items unpacks as well as a tuple does.
        pair = imported("builtins").attr("tuple")(answer);
    } catch (py::error_already_set& e) {
        // Only a TypeError, raised when the answer is not iterable, is reworded, with the original
        // error chained; any other error from iterating the answer propagates unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        raise_chained(
            e, PyExc_TypeError,
            "the inner optimizer's solve_qubo must return a pair (solution, value), got " + short_repr(answer));
    }
    // A one-item or three-item answer is a ValueError that gives the count, not a TypeError, since
    // it was iterable.
    if (pair.size() != 2)
        throw py::value_error("the inner optimizer's solve_qubo must return a pair (solution, value), got " +
                              std::to_string(pair.size()) + " values");
    py::object solution = pair[0], value = pair[1];
    // None is let through as the value: solve_multi treats it as no solution and returns None. Any
    // other value must read as a finite float, since NaN or inf would break the sort in
    // keep_result and the stored checkpoint objectives.
    if (!value.is_none() && !std::isfinite(read_float(value, "the inner optimizer's QUBO value")))
        throw py::value_error("the inner optimizer returned the QUBO value " + repr_text(value) +
                              "; only finite values can be compared and stored");
    // The solution is checked only alongside a real value, so an answer (anything, None) passes
    // here and ends the solve at once.
    if (!value.is_none() && !py::isinstance<py::dict>(solution))
        throw py::type_error("the inner optimizer returned the QUBO value " + repr_text(value) + " with the solution " +
                             short_repr(solution) + "; a solution must be a dict from variable name to value");
    return {solution, value};
}

// The model to solve: a QuboModel (or anything with its constraint interface);
// a bare BinaryExpression becomes a model without constraints.
py::object as_model(py::object qubo_model) {
    py::module_ core = imported("orvane.core");
    // The BinaryExpression check comes first, so an expression is always wrapped in a new
    // QuboModel even if it also had a set_constraint_handler attribute.
    if (py::isinstance(qubo_model, core.attr("BinaryExpression"))) return core.attr("QuboModel")(qubo_model);
    // Any object with set_constraint_handler is taken as a model without further checks;
    // solve_multi later also calls compile_constraints, initialize_penalties and the hard/soft
    // constraint maps on it.
    if (py::hasattr(qubo_model, "set_constraint_handler")) return qubo_model;
    // The kit's one refusal, with its pointer to the converter for dimod models.
    return imported("orvane.core._sampleset").attr("as_qubo_model")(qubo_model, "solve_qubo");
}

// Mark the model for a rebuild and move one constraint's weight.
void reweigh(py::handle model, py::handle constraint, const char* how) {
    py::setattr(model, "made", py::bool_(false));
    constraint.attr(how)();
}

// ---------------------------------------------------------------- SolutionResult

void result_init(py::object cls, py::object self, py::object solution_dict, py::object objective) {
    // Both checks run before the base __init__, so a bad solution_dict or objective raises before
    // any attribute is set on self.
    if (!py::isinstance<py::dict>(solution_dict))
        throw py::type_error("solution_dict must be a dict, got " +
                             std::string(py::str(py::type::of(solution_dict).attr("__name__"))));
    const double value = read_float(objective, "objective");
    super_attr(cls, self, "__init__")();
    self.attr("solution_dict") = solution_dict;
    self.attr("objective") = py::float_(value);
}

// SolutionResult(objective=1.5, solution_dict={'a': 1, 'b': 0}); a long assignment shows its first
// entries and how many variables it has.
constexpr std::size_t kReprEntries = 6;

std::string result_repr(py::object self) {
    // getattr with a None default keeps repr working on an object whose __init__ failed before
    // setting its fields.
    py::object objective = py::getattr(self, "objective", py::none());
    py::object solution = py::getattr(self, "solution_dict", py::none());
    std::string out = "SolutionResult(objective=" + std::string(py::repr(objective)) + ", solution_dict=";
    if (!py::isinstance<py::dict>(solution)) return out + std::string(py::repr(solution)) + ")";
    py::dict d = solution;
    // Up to kReprEntries + 2 entries (8) are shown whole, since cutting 7 or 8 entries would hide
    // only one or two; with 9 entries the first 6 are listed, each followed by ", ", then "... (9
    // variables)}".
    if (d.size() <= kReprEntries + 2) return out + std::string(py::repr(d)) + ")";
    out += "{";
    std::size_t shown = 0;
    for (auto item : d) {
        if (shown == kReprEntries) break;
        out += std::string(py::repr(item.first)) + ": " + std::string(py::repr(item.second)) + ", ";
        ++shown;
    }
    return out + "... (" + std::to_string(d.size()) + " variables)})";
}

py::dict result_to_json(py::object self, py::object /*exclude_fields*/) {
    py::dict out;
    out["solution_dict"] = self.attr("solution_dict");
    out["objective"] = self.attr("objective");
    return out;
}

// ---------------------------------------------------------------- penalty update

py::tuple update_model(py::object sol_dict, py::object qubo_model) {
    py::object get_val = imported("orvane.core").attr("get_val");
    // The compiled maps are read, so compile_constraints must have run on the model first; a solve
    // ensures this before its loop.
    py::list hard = qubo_model.attr("hard_constraints_made").attr("values")();
    py::list soft = qubo_model.attr("soft_constraints_made").attr("values")();

    std::int64_t hard_fails = 0, soft_fails = 0;
    // A Python int 0, added to with Python +, so the sum takes the type of the constraints'
    // current_value (int stays int, float becomes float).
    py::object hard_value = py::int_(0);
    for (py::handle c : hard) {
        // Each violated hard constraint is always raised, regardless of how much it is violated;
        // its current_value (read after raising) joins the hard part that solve_multi subtracts
        // from the QUBO value.
        if (truthy(c.attr("is_satisfied")(sol_dict))) continue;
        reweigh(qubo_model, c, "penalize_more");
        hard_value = hard_value + c.attr("current_value");
        ++hard_fails;
    }
    for (py::handle c : soft) {
        // The value is read before the satisfaction test, so every soft constraint's expression
        // must evaluate to a number on the solution, satisfied or not; a non-numeric value raises
        // here.
        const double value = read_float(get_val(c.attr("constraint_expr"), sol_dict), "a soft constraint's value");
        if (truthy(c.attr("is_satisfied")(sol_dict))) continue;
        ++soft_fails;
        // Raised only when the violation grew since the previous iteration.
        if (py::object(c.attr("pre_constr_val")) < py::float_(value)) reweigh(qubo_model, c, "penalize_more");
    }
    // Lowering happens only on a feasible answer. Example: all hard constraints hold and one soft
    // constraint is violated: every hard weight is lowered, the soft weights are not lowered, and
    // the violated one may still be raised above.
    if (hard_fails == 0) {
        for (py::handle c : hard) reweigh(qubo_model, c, "penalize_less");
        if (soft_fails == 0)
            for (py::handle c : soft) reweigh(qubo_model, c, "penalize_less");
    }
    // (hard count, soft count, hard value); solve_multi compares the first with 0 to decide
    // feasibility.
    return py::make_tuple(hard_fails, soft_fails, hard_value);
}

// ---------------------------------------------------------------- PenaltyMethodOptimizer

void optimizer_init(py::object cls, py::object self, py::object optimizer, py::object controller) {
    // The base initialisers run first, then the five attributes the checkpoint map is made of;
    // _pre_penalty_dict and _pre_constr_val_dict start empty and are only replaced by
    // load_json_dict.
    super_attr(cls, self, "__init__")();
    self.attr("_optimizer") = optimizer;
    self.attr("_controller") = controller;
    self.attr("_results") = py::list();
    self.attr("_pre_penalty_dict") = py::dict();
    self.attr("_pre_constr_val_dict") = py::dict();
}

py::object optimizer_to_json(py::object mixin, py::object self, py::object /*exclude_fields*/) {
    // The mixin's own to_json_dict is called with _optimizer and _results excluded, because the
    // inner optimizer is not stored and the SolutionResult objects need their own to_json_dict,
    // applied below.
    py::object out = mixin.attr("to_json_dict")(self, py::make_tuple("_optimizer", "_results"));
    py::list results;
    for (py::handle r : py::list(self.attr("_results"))) results.append(r.attr("to_json_dict")());
    out["_results"] = results;
    return out;
}

// The entries a checkpoint map may hold; checkpoint_tag is written when set
// (it named the file) and is not loaded.
constexpr const char* kStateKeys[] = {"_controller", "_results", "_pre_penalty_dict", "_pre_constr_val_dict",
                                      "checkpoint_tag"};

// The stored solutions of a checkpoint map as new SolutionResult objects,
// each entry checked: a map of exactly solution_dict (names to numbers) and a
// finite objective.
py::list checked_results(py::handle value) {
    if (!py::isinstance<py::list>(value)) throw py::type_error("_results must be a list, got " + short_repr(value));
    py::object result_cls = solution_result_class();
    py::list rebuilt;
    std::size_t i = 0;
    for (py::handle entry : value) {
        const std::string where = "_results[" + std::to_string(i++) + "]";
        // Exactly two keys, so a map with an extra key beside solution_dict and objective is
        // refused.
        if (!py::isinstance<py::dict>(entry) || py::len(entry) != 2 || !entry.contains("solution_dict") ||
            !entry.contains("objective"))
            throw py::value_error(where + " must be a map of 'solution_dict' and 'objective', got " +
                                  short_repr(entry));
        py::object solution = entry["solution_dict"], objective = entry["objective"];
        if (!py::isinstance<py::dict>(solution))
            throw py::type_error(where + "['solution_dict'] must be a map, got " + short_repr(solution));
        for (auto item : py::reinterpret_borrow<py::dict>(solution)) {
            if (!py::isinstance<py::str>(item.first))
                throw py::type_error(where +
                                     "['solution_dict'] must map variable names (text) to values, got the key " +
                                     short_repr(item.first));
            // Each value is only checked to read as a float; the stored solution dict itself is
            // what the rebuilt result keeps.
            read_float(item.second, where + "['solution_dict'][" + repr_text(item.first) + "]");
        }
        // bool is a subclass of int in Python, so True and False are refused explicitly before the
        // number checks.
        if (PyBool_Check(objective.ptr()))
            throw py::type_error(where + "['objective'] must be a real number, got " + repr_text(objective));
        // A Python int too big for a double (10**400, say) makes PyLong_AsDouble return -1.0 with
        // an OverflowError set; that error is cleared and reported as a ValueError naming the
        // entry.
        if (PyLong_Check(objective.ptr())) {
            const double as_double = PyLong_AsDouble(objective.ptr());
            if (as_double == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw py::value_error(where + "['objective'] is too large for a float: " + short_repr(objective));
            }
        }
        const double v = read_float(objective, where + "['objective']");
        if (!std::isfinite(v))
            throw py::value_error(where + "['objective'] must be finite, got " + repr_text(objective));
        // The original objective object is passed on; SolutionResult's __init__ turns it into a
        // float.
        rebuilt.append(result_cls(solution, objective));
    }
    return rebuilt;
}

// Restore from a checkpoint map. Every entry is checked before anything
// changes; the controller's progress is loaded by the controller itself.
void optimizer_load(py::object /*mixin*/, py::object self, py::object json_dict) {
    if (json_dict.is_none()) return;
    if (!py::isinstance<py::dict>(json_dict))
        throw py::type_error("load_json_dict needs a dict, got " + type_name(json_dict));
    py::dict state = json_dict;
    // Every key is checked before any value: a non-text key or an unknown name rejects the whole
    // map.
    for (auto item : state) {
        bool known = false;
        for (const char* key : kStateKeys)
            known = known || (py::isinstance<py::str>(item.first) && item.first.equal(py::str(key)));
        if (!known)
            throw py::value_error(short_repr(item.first) +
                                  " is not an entry of a PenaltyMethodOptimizer checkpoint (_controller, _results, "
                                  "_pre_penalty_dict, _pre_constr_val_dict)");
    }
    // checkpoint_tag is never loaded but still has to be text, so a malformed tag rejects the map.
    if (state.contains("checkpoint_tag") && !py::isinstance<py::str>(state["checkpoint_tag"]))
        throw py::type_error("checkpoint_tag must be text, got " + short_repr(state["checkpoint_tag"]));
    for (const char* key : {"_pre_penalty_dict", "_pre_constr_val_dict", "_controller"})
        if (state.contains(key) && !py::isinstance<py::dict>(state[key]))
            throw py::type_error(std::string(key) + " must be a map, got " + short_repr(state[key]));
    // The stored results are rebuilt and checked before the controller or any attribute is
    // touched, so a bad _results entry leaves the optimizer unchanged.
    py::object results = state.contains("_results") ? py::object(checked_results(state["_results"])) : py::object();
    // The controller loads before the other attributes are assigned: an error it raises leaves
    // _results and the two dicts as they were.
    if (state.contains("_controller")) {
        py::object controller = self.attr("_controller");
        if (!py::hasattr(controller, "load_json_dict"))
            throw py::type_error("the controller (" + type_name(controller) +
                                 ") has no load_json_dict to restore the checkpoint's _controller entry");
        controller.attr("load_json_dict")(state["_controller"]);
    }
    for (const char* key : {"_pre_penalty_dict", "_pre_constr_val_dict"})
        if (state.contains(key)) py::setattr(self, key, state[key]);
    // results is a null object only when the map had no _results entry; an empty stored list is a
    // real object and still replaces the current results.
    if (results) self.attr("_results") = results;
}

void save_obj(py::object self) { imported("orvane.common").attr("CheckpointManager").attr("dump")(self); }

// Add a feasible solution: stable sort by objective, keep the first size_limit.
void keep_result(py::object self, py::object sol_dict, py::object objective, std::int64_t size_limit) {
    // A new list is built from _results and sorted into another, so the old list object is left as
    // it was.
    py::list results(self.attr("_results"));
    results.append(solution_result_class()(sol_dict, objective));
    py::object by_objective = imported("operator").attr("attrgetter")("objective");
    py::list sorted = imported("builtins").attr("sorted")(results, py::arg("key") = by_objective);
    // Python's sorted is stable, so a new solution with an objective equal to a kept one goes
    // after it. Example: size_limit 2, kept objectives [1.0, 3.0], new 2.0: sorted [1.0, 2.0,
    // 3.0], kept [1.0, 2.0].
    self.attr("_results") = sorted[py::slice(0, size_limit, 1)];
}

// Resume from the checkpoint file, if there is one; a file whose content is not
// a checkpoint of this optimizer is an OrvaneError naming it.
void resume(py::object self) {
    py::object manager = imported("orvane.common").attr("CheckpointManager");
    // Whatever load returns goes to load_json_dict, which treats None as no change.
    py::object state = manager.attr("load")(self);
    try {
        self.attr("load_json_dict")(state);
    } catch (py::error_already_set& e) {
        // Errors are rethrown untouched when there was no state (they cannot come from a file) or
        // when they are not TypeError, ValueError, LookupError (which covers KeyError and
        // IndexError) or AttributeError; only content errors become an OrvaneError.
        if (state.is_none() || !(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
                                 e.matches(PyExc_LookupError) || e.matches(PyExc_AttributeError)))
            throw;
        py::object error = imported("orvane.core").attr("OrvaneError");
        raise_chained(e, error.ptr(),
                      "checkpoint file " + std::string(py::str(manager.attr("path")(self))) +
                          " cannot be used: " + std::string(py::str(e.value())) +
                          "; delete it or set CheckpointManager.save_dir to another directory to start afresh");
    }
}

py::object solve_multi(py::object self, py::object qubo_model, py::object size_limit_arg) {
    const std::int64_t size_limit = read_int(size_limit_arg, "size_limit", 0);
    qubo_model = as_model(qubo_model);
    // The checkpoint is loaded before the model is prepared, so kept results and controller
    // progress from an interrupted run count from the first iteration.
    resume(self);

    // Handler, compilation and penalty initialisation run in this order on every solve, before the
    // first solve_qubo; update_model relies on the compiled maps.
    qubo_model.attr("set_constraint_handler")(imported("orvane.core").attr("PenaltyMethodConstraint"));
    qubo_model.attr("compile_constraints")();
    qubo_model.attr("initialize_penalties")();

    py::object optimizer = self.attr("_optimizer");
    py::object controller = self.attr("_controller");
    // The controller alone ends the loop; if is_finished() is already true, no iteration runs and
    // the kept results, possibly from the checkpoint, are returned.
    while (!truthy(controller.attr("is_finished")())) {
        auto [sol_dict, qubo_value] = unpack_answer(optimizer.attr("solve_qubo")(qubo_model));
        // A None value returns None at once: nothing is saved for this iteration and earlier kept
        // solutions are not returned.
        if (qubo_value.is_none()) return py::none();

        py::tuple counts = update_model(sol_dict, qubo_model);
        py::object hard_fails = counts[0], soft_fails = counts[1], hard_value = counts[2];
        // The hard-violation part is taken off the QUBO value. Example: value 12.0 with violated
        // hard constraints whose current_value sum is 5 gives 7.0; on a feasible answer hard_value
        // is 0 and the objective equals the QUBO value.
        py::object objective = qubo_value - hard_value;
        // The controller is told before the log reads its repeat_step and pass_count, so the log
        // shows the counts after this iteration.
        controller.attr("update_status")(objective, hard_fails);
        log(kModule, "debug", kViolationsLog, hard_fails, soft_fails, objective);
        log(kModule, "debug", kIterationLog, controller.attr("repeat_step"), controller.attr("pass_count"));

        // Only answers with no hard violations are kept, with the objective that excludes the
        // penalty part.
        if (hard_fails.cast<std::int64_t>() == 0) keep_result(self, sol_dict, objective, size_limit);
        // Called through the attribute, so the checkpoint is written after each iteration,
        // feasible or not, by whatever _save_obj the instance resolves.
        self.attr("_save_obj")();
    }
    // At most size_limit entries, also when earlier calls or a checkpoint kept more.
    py::object results = self.attr("_results");
    // Cutting here also covers results restored from a checkpoint when the loop ran no iteration.
    if (static_cast<std::int64_t>(py::len(results)) > size_limit) return results[py::slice(0, size_limit, 1)];
    return results;
}

py::tuple solve_best(py::object self, py::object qubo_model) {
    // Goes through the attribute with the default size_limit of 10, so an override of
    // solve_qubo_multi_results is used; the first entry is the lowest objective.
    py::object ans = self.attr("solve_qubo_multi_results")(qubo_model);
    // None from the loop, an empty list or a None first entry all give (None, None).
    if (ans.is_none() || py::len(ans) == 0 || ans[py::int_(0)].is_none()) return py::make_tuple(py::none(), py::none());
    py::object best = ans[py::int_(0)];
    return py::make_tuple(best.attr("solution_dict"), best.attr("objective"));
}

}  // namespace

PYBIND11_MODULE(_penaltyloop, m) {
    init_module(m, "PenaltyMethodOptimizer: constrained QUBO models through adaptive penalty weights.",
                {"orvane.core", "orvane.common", {"orvane.core._sampleset", on_call}, {"operator", on_call}}, kModule);
    py::module_ core = imported("orvane.core");
    py::object mixin = imported("orvane.common").attr("JsonSerializableMixin");

    py::object result = make_class(m, "SolutionResult", py::make_tuple(mixin), kResultDoc);
    def_method(
        result, "__init__", "self, solution_dict, objective",
        [result](py::object self, py::object solution_dict, py::object objective) {
            result_init(result, self, solution_dict, objective);
        },
        "Record solution_dict (a dict) and objective (converted to float).");
    def_method(result, "__repr__", "self", &result_repr, "The objective and the first entries of the solution.");
    def_method(result, "to_json_dict", "self, exclude_fields=()", &result_to_json,
               "{'solution_dict': ..., 'objective': ...}; exclude_fields is accepted and not used.");
    finish_class(result);

    // QuboSolver comes before the mixin in the bases, so QuboSolver's attributes win where both
    // define one.
    py::object cls =
        make_class(m, "PenaltyMethodOptimizer", py::make_tuple(core.attr("QuboSolver"), mixin), kOptimizerDoc);
    def_method(
        cls, "__init__", "self, optimizer, controller",
        [cls](py::object self, py::object optimizer, py::object controller) {
            optimizer_init(cls, self, optimizer, controller);
        },
        "Wrap `optimizer` (anything with solve_qubo(model) -> (solution, value)) and\n"
        "`controller` (is_finished(), update_status(objective, violations),\n"
        "repeat_step, pass_count). Neither is copied.");
    def_method(
        cls, "to_json_dict", "self, exclude_fields=()",
        [mixin](py::object self, py::object exclude_fields) { return optimizer_to_json(mixin, self, exclude_fields); },
        "The checkpoint map: every attribute but _optimizer, with _results as a list of\n"
        "{'solution_dict', 'objective'} maps. exclude_fields is accepted and not used.");
    def_method(
        cls, "load_json_dict", "self, json_dict",
        [mixin](py::object self, py::object json_dict) { optimizer_load(mixin, self, json_dict); },
        "Restore the state from a checkpoint map; None changes nothing. Only the\n"
        "checkpoint's own entries are read, each checked first (TypeError/ValueError\n"
        "naming it, and nothing changes); the stored solutions become SolutionResult\n"
        "objects again and the controller loads its own progress.");
    def_method(cls, "_save_obj", "self", &save_obj, "Write the checkpoint (CheckpointManager.dump).");
    def_method(cls, "solve_qubo_multi_results", "self, qubo_model, size_limit=10", &solve_multi,
               "Run the loop on qubo_model and return the kept feasible solutions\n"
               "(SolutionResult, lowest objective first, at most size_limit of them), or None\n"
               "when the inner optimizer found no solution.");
    def_method(cls, "solve_qubo", "self, qubo_model", &solve_best,
               "(solution_dict, objective) of the best feasible solution, or (None, None).");
    finish_class(cls);

    def_function(m, "_update_model", "sol_dict, qubo_model", &update_model,
                 "Check every constraint of qubo_model on sol_dict and adapt the weights.\n\n"
                 "Returns (violated hard constraints, violated soft constraints, summed\n"
                 "current_value of the violated hard constraints).");
}
