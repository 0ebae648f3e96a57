#pragma once

// How a Python callable runs inside a library routine. pybind11 turns a callable argument
// into a std::function holding a func_wrapper; it leaves that wrapper open to
// specialisation, and these specialisations serve the four shapes the library takes.
// Arguments are passed positionally (floats as new Python floats, vectors as new Vector
// objects holding a copy) without building an argument tuple, and a result is converted
// as pybind11 converts it (a None where a Vector is due does not convert, see casters.hpp,
// so it fails with pybind11's cast-failure message like any other wrong result).
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "casters.hpp"
#include "tavilon/vector.hpp"

namespace pybind11::detail::type_caster_std_function_specializations {

namespace bridge {

inline object as_python(double x) {
    PyObject* p = PyFloat_FromDouble(x);
    if (p == nullptr) throw error_already_set();
    return reinterpret_steal<object>(p);
}

// Gives a new instance of exactly Vector its C++ object, set up as pybind11's init_instance
// sets it up (registered, its unique_ptr holder built) without that function's lookup of the
// type by name.
inline void adopt_vector(instance* inst, const type_info* info, Tavilon::Vector* value) {
    using Holder = std::unique_ptr<Tavilon::Vector>;
    static_assert(std::is_same_v<class_<Tavilon::Vector>::holder_type, Holder>);
    value_and_holder vh = inst->get_value_and_holder(info, false);
    vh.value_ptr() = value;
    register_instance(inst, value, info);
    vh.set_instance_registered();
    new (std::addressof(vh.holder<Holder>())) Holder(value);
    vh.set_holder_constructed();
}

// A new Vector object holding a copy of the n values at x: what pybind11's cast of a moved
// value makes, without its search for an existing object at the temporary's address or the
// extra move.
inline object new_vector(const double* x, std::size_t n) {
    static const type_info* const info = get_type_info(typeid(Tavilon::Vector));
    auto obj = reinterpret_steal<object>(make_new_instance(info->type));
    adopt_vector(reinterpret_cast<instance*>(obj.ptr()), info,
                 new Tavilon::Vector(std::vector<double>(x, x + n)));
    return obj;
}

inline object as_python(const Tavilon::Vector& v) { return new_vector(v.data().data(), v.size()); }

// f(args...) positionally, through the vectorcall protocol.
template <class... Args>
object call(const function& f, const Args&... args) {
    const object held[] = {as_python(args)...};
    PyObject* argv[sizeof...(Args)];
    for (std::size_t i = 0; i < sizeof...(Args); ++i) argv[i] = held[i].ptr();
    PyObject* r = PyObject_Vectorcall(f.ptr(), argv, sizeof...(Args), nullptr);
    if (r == nullptr) throw error_already_set();
    return reinterpret_steal<object>(r);
}

inline double to_double(const object& r) {
    if (PyFloat_CheckExact(r.ptr())) return PyFloat_AS_DOUBLE(r.ptr());
    return r.cast<double>();
}

inline Tavilon::Vector to_vector(const object& r) { return r.cast<Tavilon::Vector>(); }

}  // namespace bridge

// apply: double(double)
template <>
struct func_wrapper<double, double> : func_wrapper_base {
    using func_wrapper_base::func_wrapper_base;
    double operator()(double x) const {
        gil_scoped_acquire acq;
        return bridge::to_double(bridge::call(hfunc.f, x));
    }
};

// objective: double(const Vector&)
template <>
struct func_wrapper<double, const Tavilon::Vector&> : func_wrapper_base {
    using func_wrapper_base::func_wrapper_base;
    double operator()(const Tavilon::Vector& x) const {
        gil_scoped_acquire acq;
        return bridge::to_double(bridge::call(hfunc.f, x));
    }
};

// gradient: Vector(const Vector&)
template <>
struct func_wrapper<Tavilon::Vector, const Tavilon::Vector&> : func_wrapper_base {
    using func_wrapper_base::func_wrapper_base;
    Tavilon::Vector operator()(const Tavilon::Vector& x) const {
        gil_scoped_acquire acq;
        return bridge::to_vector(bridge::call(hfunc.f, x));
    }
};

// right-hand side: Vector(double, const Vector&)
template <>
struct func_wrapper<Tavilon::Vector, double, const Tavilon::Vector&> : func_wrapper_base {
    using func_wrapper_base::func_wrapper_base;
    Tavilon::Vector operator()(double t, const Tavilon::Vector& y) const {
        gil_scoped_acquire acq;
        return bridge::to_vector(bridge::call(hfunc.f, t, y));
    }
};

}  // namespace pybind11::detail::type_caster_std_function_specializations

namespace tavilon_python {

// A Python right-hand side as rk45_arrays calls it, with the calls and conversions of the
// std::function wrapper above minus its indirections: the state goes from the stepper's array
// straight into the new Vector passed to f, and a Vector returned as a plain built instance of
// the state's size has its values copied straight out. Any other result takes the wrapper's
// path: converted to a Vector, released, then checked for size as VectorRhs checks it. It
// runs where rk45 was called, so the GIL is held (the core never releases it).
class PythonArrayRhs {
  public:
    PythonArrayRhs(const pybind11::function& f, std::size_t n) : f_(f.ptr()), state_(n) {}

    void operator()(double t, const double* y, double* dydt) const {
        namespace bridge = pybind11::detail::type_caster_std_function_specializations::bridge;
        static const pybind11::detail::type_info* const info =
            pybind11::detail::get_type_info(typeid(Tavilon::Vector));
        const std::size_t n = state_.size();
        pybind11::object result;
        {
            // The arguments are released as soon as f returns, as in bridge::call.
            const pybind11::object held[] = {bridge::as_python(t), bridge::new_vector(y, n)};
            PyObject* argv[] = {held[0].ptr(), held[1].ptr()};
            PyObject* r = PyObject_Vectorcall(f_, argv, 2, nullptr);
            if (r == nullptr) throw pybind11::error_already_set();
            result = pybind11::reinterpret_steal<pybind11::object>(r);
        }
        PyObject* p = result.ptr();
        const Tavilon::Vector* v = nullptr;
        if (Py_TYPE(p) == info->type) {
            auto* inst = reinterpret_cast<pybind11::detail::instance*>(p);
            if (inst->simple_layout)
                v = static_cast<const Tavilon::Vector*>(inst->simple_value_holder[0]);
        }
        Tavilon::Vector converted;
        if (v == nullptr || v->size() != n) {
            converted = bridge::to_vector(result);
            result = pybind11::object();
            state_.check_same_size(converted);
            v = &converted;
        }
        std::copy_n(v->data().data(), n, dydt);
    }

  private:
    PyObject* f_;  // borrowed: the caller holds f for the whole run
    // Only its size is used: the left-hand side of the size check.
    Tavilon::Vector state_;
};

// The Python function inside a right-hand side, or nullptr when it holds a C++ one (or none).
template <class Return, class... Args>
const pybind11::function* python_function(const std::function<Return(Args...)>& f) {
    using Wrapper =
        pybind11::detail::type_caster_std_function_specializations::func_wrapper<Return, Args...>;
    const auto* w = f.template target<Wrapper>();
    return w != nullptr ? &w->hfunc.f : nullptr;
}

}  // namespace tavilon_python
