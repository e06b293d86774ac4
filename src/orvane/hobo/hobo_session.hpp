#pragma once
// The bulk-operation session of orvane.hobo._hoboreduce: a model's Python maps
// loaded into the kernel's integer ids (load), expressions read and normalised
// through it, pair counts and reductions run in the kernel, and what changed
// written back into the maps in order (flush). Also the few lookups of the
// core library the session shares with the binding's methods. Included by
// _hoboreduce.cpp only.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.hpp"
#include "pyclass.hpp"
#include "signals.hpp"
#include "orvane/hobo.hpp"

namespace orvane::bind::hobo_session {

namespace hobo = orvane::hobo;
using hobo::Id;

// The methods as defined here, to tell overrides apart.
inline py::dict& originals() {
    static py::dict* d = new py::dict();
    return *d;
}

// What this module uses of the core library, looked up once at import.
struct Core {
    py::object BinaryExpression, BinaryModel, Constraint, PenaltyMethodConstraint, QuboModel, quicksum;
};
inline Core& core() {
    static Core* c = new Core();
    return *c;
}

// Attribute names read once per term or constraint, interned once.
struct Attrs {
    py::object coefficient, offset, default_penalty, left_operand, penalty, constraint_expr;
};
inline Attrs& attrs() {
    static Attrs* a = new Attrs();
    return *a;
}

// The model's map `name`, which must be a dict (a Counter is one).
inline py::dict dict_attr(py::handle self, const char* name) {
    py::object d = self.attr(name);
    if (!PyDict_Check(d.ptr()))
        throw py::type_error(std::string(name) + " must be a dict, got " +
                             std::string(py::str(py::type::handle_of(d).attr("__name__"))));
    return py::reinterpret_borrow<py::dict>(d);
}

// A shallow copy of a mapping, as a new dict.
inline py::dict copy_dict(py::handle mapping) { return imported("builtins").attr("dict")(mapping); }

// ------------------------------------------------------------------ names

inline bool is_name(py::handle v) { return PyUnicode_Check(v.ptr()); }

[[noreturn]] void bad_term(py::handle term) {
    throw py::type_error("a term must be a tuple of variable names (strings), got " + repr_text(term));
}

[[noreturn]] void bad_pair(py::handle pair) {
    throw py::type_error("a pair must be two variable names (strings), got " + repr_text(pair));
}

// (pair[0], pair[1]) of a two-element sequence of names.
inline std::pair<py::object, py::object> read_pair(py::handle pair) {
    if (is_name(pair) || !PySequence_Check(pair.ptr())) bad_pair(pair);
    const Py_ssize_t n = PySequence_Size(pair.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) bad_pair(pair);
    py::object a = py::reinterpret_steal<py::object>(PySequence_GetItem(pair.ptr(), 0));
    py::object b = py::reinterpret_steal<py::object>(PySequence_GetItem(pair.ptr(), 1));
    if (!a || !b) throw py::error_already_set();
    if (!is_name(a) || !is_name(b)) bad_pair(pair);
    return {a, b};
}

inline bool py_less(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool py_equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A number equal to 0, by the modelling layer's one rule for zero terms:
// Python ints and floats (bool included) and numpy numbers of any width.
inline bool plain_zero(py::handle c) {
    if (PyLong_Check(c.ptr()) || PyFloat_Check(c.ptr())) return py_equal(c, py::int_(0));
    static PyObject* const is_zero =  // kept for the life of the process
        py::object(imported("orvane.core._expression").attr("_is_zero")).release().ptr();
    py::object zero = py::reinterpret_steal<py::object>(PyObject_CallOneArg(is_zero, c.ptr()));
    if (!zero) throw py::error_already_set();
    return PyObject_IsTrue(zero.ptr()) == 1;
}

inline py::object sorted_pair(py::handle a, py::handle b) {
    PyObject* t = py_less(b, a) ? PyTuple_Pack(2, b.ptr(), a.ptr()) : PyTuple_Pack(2, a.ptr(), b.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

// P = x0*x1 - 2*x0*y - 2*x1*y + 3*y: 0 exactly when y = x0*x1, at least 1 otherwise.
inline py::object auxiliary_constraint(py::handle x0, py::handle x1, py::handle y, py::handle penalty) {
    static PyObject* one = PyLong_FromLong(1);
    static PyObject* minus_two = PyLong_FromLong(-2);
    static PyObject* three = PyLong_FromLong(3);
    py::dict terms;
    auto set = [&](py::handle key, PyObject* c) {
        if (PyDict_SetItem(terms.ptr(), key.ptr(), c) < 0) throw py::error_already_set();
    };
    set(py::reinterpret_steal<py::object>(PyTuple_Pack(2, x0.ptr(), x1.ptr())), one);
    set(sorted_pair(x0, y), minus_two);
    set(sorted_pair(x1, y), minus_two);
    set(py::reinterpret_steal<py::object>(PyTuple_Pack(1, y.ptr())), three);
    static PyObject* zero = PyLong_FromLong(0);
    static PyObject* penalty_keyword = Py_BuildValue("(s)", "penalty");
    py::object p = py::reinterpret_steal<py::object>(
        PyObject_CallFunctionObjArgs(core().BinaryExpression.ptr(), terms.ptr(), zero, nullptr));
    if (!p) throw py::error_already_set();
    PyObject* args[] = {p.ptr(), penalty.ptr()};
    PyObject* c = PyObject_Vectorcall(core().Constraint.ptr(), args, 1, penalty_keyword);
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
}

// "_" + "_".join(sorted(names))
inline py::str auxiliary_name(py::handle names) {
    py::list sorted = imported("builtins").attr("sorted")(names);
    return py::str("_") + py::str("_").attr("join")(sorted);
}

[[noreturn]] void raise_clash(py::handle name, py::handle x0, py::handle x1, py::handle old_product,
                              bool with_variable) {
    if (with_variable)
        raise_orvane("the auxiliary variable " + repr_text(name) + " for " + std::string(py::str(x0)) + " * " +
                     std::string(py::str(x1)) + " has the name of a variable of the model; rename that variable");
    raise_orvane("the auxiliary variable " + repr_text(name) + " for " + std::string(py::str(x0)) + " * " +
                 std::string(py::str(x1)) + " already stands for the product of " +
                 repr_text(imported("builtins").attr("sorted")(old_product)) +
                 "; variable names that contain underscores can produce the same auxiliary name for different "
                 "products: rename them");
}

// Whether type(self) or the instance replaces any of `hooks`.
inline bool overridden(py::handle self, const std::vector<const char*>& hooks) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    py::object inst = py::getattr(self, "__dict__", py::none());
    for (const char* h : hooks) {
        if (!py::getattr(cls, h).is(originals()[h])) return true;
        if (!inst.is_none() && inst.contains(h)) return true;
    }
    return false;
}

// Pauses the cyclic garbage collector while a bulk step creates many
// objects (none of them garbage), so that it does not rescan the growing heap
// again and again; it resumes as it was.
class GcPause {
public:
    GcPause() : gc_(imported("gc")), was_enabled_(truthy(gc_.attr("isenabled")())) {
        if (was_enabled_) gc_.attr("disable")();
    }
    ~GcPause() {
        if (was_enabled_) {
            py::error_scope keep;  // an exception in flight stays as it is
            PyObject* r = PyObject_CallMethod(gc_.ptr(), "enable", nullptr);
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        }
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    py::module_ gc_;
    bool was_enabled_;
};

// ------------------------------------------------------------------ sessions

// Names of one bulk operation as kernel ids, and the kernel state it works on.
struct Session {
    hobo::Reducer red;
    py::dict ids;                  // name -> id
    std::vector<py::object> text;  // id -> name
    std::size_t flushed_records = 0, flushed_created = 0, flushed_reduction = 0;

    Id id_of(py::handle name) {
        PyObject* found = PyDict_GetItemWithError(ids.ptr(), name.ptr());
        if (found) return static_cast<Id>(PyLong_AsLong(found));
        if (PyErr_Occurred()) throw py::error_already_set();
        // UTF-8 keeps code point order; lone surrogates pass through.
        py::bytes utf8 =
            py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass"));
        if (!utf8) throw py::error_already_set();
        const Id id = red.names.intern(std::string(utf8));
        if (text.size() < red.names.size()) text.resize(red.names.size());
        if (!text[id]) text[id] = py::reinterpret_borrow<py::object>(name);
        ids[name] = id;
        return id;
    }

    py::object name_of(Id id) {
        if (text.size() < red.names.size()) text.resize(red.names.size());
        py::object& s = text[static_cast<std::size_t>(id)];
        if (!s) {
            const std::string& t = red.names.text(id);
            s = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass"));
            if (!s) throw py::error_already_set();
        }
        return s;
    }

    py::tuple term_of(const Id* b, const Id* e) {
        py::tuple t(e - b);
        for (Py_ssize_t i = 0; b != e; ++b, ++i) PyTuple_SET_ITEM(t.ptr(), i, name_of(*b).release().ptr());
        return t;
    }
    py::tuple term_of(const std::array<Id, 2>& pair) { return term_of(pair.data(), pair.data() + 2); }

    // A variable met in an expression (not an auxiliary one).
    void mark_variable(Id id) {
        if (red.product(id)) return;
        if (red.variable.size() <= static_cast<std::size_t>(id)) red.variable.resize(red.names.size() + 1, 0);
        red.variable[static_cast<std::size_t>(id)] = 1;
    }
};

struct Expr {
    hobo::Terms terms;
    std::vector<py::object> coefs;
    py::object offset;
};

inline py::object coefficient_map(py::handle expression) {
    if (!py::hasattr(expression, "coefficient") || !py::hasattr(expression, "offset"))
        throw py::type_error("expected a BinaryExpression, got " +
                             std::string(py::str(py::type::handle_of(expression).attr("__name__"))));
    return expression.attr(attrs().coefficient);
}

// The terms of `expression` as ids, with their coefficients.
inline Expr read_expression(Session& s, py::handle expression, bool variables) {
    Expr out;
    py::object coefficient = coefficient_map(expression);
    out.offset = expression.attr(attrs().offset);
    std::vector<Id> buf;
    auto add = [&](py::handle term, py::handle c) {
        if (!PyTuple_Check(term.ptr())) bad_term(term);
        const Py_ssize_t k = PyTuple_GET_SIZE(term.ptr());
        buf.clear();
        for (Py_ssize_t i = 0; i < k; ++i) {
            py::handle v = PyTuple_GET_ITEM(term.ptr(), i);
            if (!is_name(v)) bad_term(term);
            buf.push_back(s.id_of(v));
            if (variables) s.mark_variable(buf.back());
        }
        out.terms.push(buf.data(), buf.data() + buf.size());
        out.coefs.push_back(py::reinterpret_borrow<py::object>(c));
    };
    if (PyDict_Check(coefficient.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        out.coefs.reserve(static_cast<std::size_t>(PyDict_Size(coefficient.ptr())));
        while (PyDict_Next(coefficient.ptr(), &pos, &key, &value)) add(key, value);
    } else {
        for (py::handle item : coefficient.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            add(kv[0], kv[1]);
        }
    }
    return out;
}

// Each term as the sorted tuple of its distinct names, equal terms summed in
// order of first appearance; a term whose coefficient is a number equal to 0 is dropped
// (and, met again later, starts afresh at the end).
inline Expr normalise(Session& s, Expr in) {
    hobo::Terms canon;
    std::vector<std::uint32_t> group;
    const std::size_t groups = s.red.normalise(in.terms, canon, group);
    struct Entry {
        std::size_t term;
        py::object coef;
        bool alive;
    };
    std::vector<Entry> entries;
    std::vector<std::int64_t> slot(groups, -1);
    for (std::size_t t = 0; t < group.size(); ++t) {
        const std::uint32_t g = group[t];
        py::object& c = in.coefs[t];
        if (slot[g] >= 0) {
            Entry& e = entries[static_cast<std::size_t>(slot[g])];
            e.coef = e.coef + c;
            if (plain_zero(e.coef)) {
                e.alive = false;
                slot[g] = -1;
            }
        } else {
            const bool zero = plain_zero(c);
            entries.push_back({t, c, !zero});
            slot[g] = zero ? -1 : static_cast<std::int64_t>(entries.size() - 1);
        }
    }
    Expr out;
    out.offset = in.offset;
    for (Entry& e : entries) {
        if (!e.alive) continue;
        out.terms.push(canon.begin(e.term), canon.end(e.term));
        out.coefs.push_back(std::move(e.coef));
    }
    return out;
}

inline py::object new_expression(py::dict terms, py::handle offset) { return core().BinaryExpression(terms, offset); }

inline py::object to_expression(Session& s, const Expr& e) {
    py::dict terms;
    for (std::size_t t = 0; t < e.terms.size(); ++t) terms[s.term_of(e.terms.begin(t), e.terms.end(t))] = e.coefs[t];
    return new_expression(terms, e.offset);
}

// Read the model's maps into the kernel: products always, pair counts when
// `counts`, the reduction map when `reduction`.
inline void load(Session& s, py::handle self, bool counts, bool reduction) {
    for (auto item : dict_attr(self, "_hobo_var_dict")) {
        if (!is_name(item.first)) continue;
        std::vector<Id> names;
        for (py::handle v : item.second) {
            if (!is_name(v))
                throw py::type_error("_hobo_var_dict: " + repr_text(item.first) +
                                     " must map to a set of variable names, got " + repr_text(item.second));
            names.push_back(s.id_of(v));
        }
        std::sort(names.begin(), names.end(), [&](Id a, Id b) { return s.red.names.less(a, b); });
        names.erase(std::unique(names.begin(), names.end()), names.end());
        if (!names.empty()) s.red.set_product(s.id_of(item.first), std::move(names));
    }
    auto pair_ids = [&](py::handle key, Id& a, Id& b) {
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) return false;
        py::handle x = PyTuple_GET_ITEM(key.ptr(), 0), y = PyTuple_GET_ITEM(key.ptr(), 1);
        if (!is_name(x) || !is_name(y)) return false;
        a = s.id_of(x);
        b = s.id_of(y);
        return true;
    };
    if (counts) {
        py::object freq = self.attr("_pair_frequencies");
        for (py::handle item : freq.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            Id a, b;
            if (pair_ids(kv[0], a, b))
                s.red.counts[hobo::pair_key(a, b)].value = read_float(kv[1], "a pair count in _pair_frequencies");
        }
    }
    if (reduction) {
        for (auto item : dict_attr(self, "_reduction_map")) {
            Id a, b;
            if (!pair_ids(item.first, a, b)) continue;
            if (!is_name(item.second))
                throw py::type_error("_reduction_map: " + repr_text(item.first) + " must map to a variable name, got " +
                                     repr_text(item.second));
            s.red.reduction[hobo::pair_key(a, b)] = s.id_of(item.second);
        }
    }
}

// Write the kernel's changes since the last flush into the model's maps, in
// the order they happened: recorded products, auxiliary constraints, new
// entries of the reduction map.
inline void flush(Session& s, py::handle self) {
    hobo::Reducer& r = s.red;
    py::object products = self.attr("_hobo_var_dict");
    std::unordered_map<Id, bool> done;
    for (std::size_t i = s.flushed_records; i < r.recorded.size(); ++i) {
        const Id y = r.recorded[i];
        if (!done.emplace(y, true).second) continue;
        py::set names;
        for (Id v : *r.product(y)) names.add(s.name_of(v));
        products[s.name_of(y)] = names;
    }
    s.flushed_records = r.recorded.size();

    py::object constraints = self.attr("_hobo_constraints");
    py::object penalty = self.attr("hobo_default_penalty");
    std::unordered_map<Id, std::size_t> last;
    for (std::size_t i = s.flushed_created; i < r.created.size(); ++i) last[r.created[i].y] = i;
    for (std::size_t i = s.flushed_created; i < r.created.size(); ++i) {
        auto it = last.find(r.created[i].y);
        if (it == last.end()) continue;
        const hobo::Reducer::Created& c = r.created[it->second];
        py::object y = s.name_of(c.y);
        constraints[y] = auxiliary_constraint(s.name_of(c.x0), s.name_of(c.x1), y, penalty);
        last.erase(it);
    }
    s.flushed_created = r.created.size();

    py::object reduction = self.attr("_reduction_map");
    for (std::size_t i = s.flushed_reduction; i < r.reduction_added.size(); ++i) {
        const hobo::PairKey k = r.reduction_added[i];
        reduction[s.term_of(std::array<Id, 2>{hobo::pair_first(k), hobo::pair_second(k)})] =
            s.name_of(r.reduction.at(k));
    }
    s.flushed_reduction = r.reduction_added.size();
}

// Run a kernel step, turning a name clash into the package's error.
template <class F>
inline void guarded(Session& s, F&& step) {
    try {
        step();
    } catch (hobo::NameClash& c) {
        py::object old = py::none();
        if (const std::vector<Id>* known = s.red.product(c.name)) {
            py::list names;
            for (Id v : *known) names.append(s.name_of(v));
            old = names;
        }
        raise_clash(s.name_of(c.name), s.name_of(c.x0), s.name_of(c.x1), old, c.with_variable);
    }
}

// Add the pair counts of a normalised expression to _pair_frequencies.
inline void count_into(Session& s, py::handle self, const Expr& normal) {
    const std::vector<hobo::Reducer::Touched> touched = s.red.count_pairs(normal.terms);
    // counter[pair] + this pass's count, a missing pair reading as 0
    py::object freq = self.attr("_pair_frequencies");
    const bool is_dict = PyDict_Check(freq.ptr());
    // A dict that was empty holds none of this pass's pairs (each is written once).
    const bool fresh = is_dict && PyDict_Size(freq.ptr()) == 0;
    for (const auto& [key, added] : touched) {
        py::object pair = py::reinterpret_steal<py::object>(
            PyTuple_Pack(2, s.name_of(hobo::pair_first(key)).ptr(), s.name_of(hobo::pair_second(key)).ptr()));
        py::object n = py::reinterpret_steal<py::object>(PyLong_FromLongLong(added));
        if (!pair || !n) throw py::error_already_set();
        PyObject* current = nullptr;
        py::object held;
        if (fresh) {
        } else if (is_dict) {
            current = PyDict_GetItemWithError(freq.ptr(), pair.ptr());
            if (!current && PyErr_Occurred()) throw py::error_already_set();
        } else if (freq.contains(pair)) {
            held = freq[pair];
            current = held.ptr();
        }
        py::object total = current ? py::reinterpret_borrow<py::object>(current) + n : n;
        if (PyObject_SetItem(freq.ptr(), pair.ptr(), total.ptr()) < 0) throw py::error_already_set();
    }
}

// Reduce every term of a normalised expression to at most two names with the kernel.
inline py::object reduce_normalised(Session& s, py::handle self, const Expr& normal) {
    for (Id v : normal.terms.ids) s.mark_variable(v);
    hobo::Terms out;
    SignalCancel cancel;
    bool finished = true;
    guarded(s, [&] {
        py::gil_scoped_release nogil;
        finished = s.red.reduce_terms(normal.terms, out, cancel);
    });
    cancel.check();
    if (!finished) throw std::runtime_error("the reduction was interrupted");
    flush(s, self);
    std::vector<std::uint32_t> group;
    const std::size_t groups = hobo::Reducer::group_terms(out, group);
    std::vector<py::object> sums(groups);
    std::vector<std::size_t> first(groups);
    py::int_ zero(0);
    for (std::size_t t = 0; t < group.size(); ++t) {
        py::object& acc = sums[group[t]];
        if (!acc) first[group[t]] = t;
        acc = (acc ? acc : py::object(zero)) + normal.coefs[t];
    }
    py::dict terms;
    for (std::size_t g = 0; g < groups; ++g) terms[s.term_of(out.begin(first[g]), out.end(first[g]))] = sums[g];
    return new_expression(terms, normal.offset);
}

inline py::object reduce_with(Session& s, py::handle self, py::handle expression) {
    if (expression.is_none()) return py::none();
    return reduce_normalised(s, self, normalise(s, read_expression(s, expression, false)));
}

}  // namespace orvane::bind::hobo_session
