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

#include <cstddef>

#include "casters.hpp"
#include "tavilon/vector.hpp"

namespace pybind11::detail::type_caster_std_function_specializations {

namespace bridge {

inline object as_python(double x) {
    PyObject* p = PyFloat_FromDouble(x);
    if (p == nullptr) throw error_already_set();
    return reinterpret_steal<object>(p);
}

// A new Vector object holding a copy: what pybind11's cast of a moved value makes, without
// its search for an existing object at the temporary's address or the extra move.
inline object as_python(const Tavilon::Vector& v) {
    static const type_info* const info = get_type_info(typeid(Tavilon::Vector));
    auto obj = reinterpret_steal<object>(make_new_instance(info->type));
    auto* inst = reinterpret_cast<instance*>(obj.ptr());
    inst->get_value_and_holder(info).value_ptr() = new Tavilon::Vector(v);
    info->init_instance(inst, nullptr);
    return obj;
}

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
