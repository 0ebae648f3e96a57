#pragma once

// How a Python object becomes a reference or pointer to one of the library's objects. pybind11
// hands a method bound from a member-function pointer its self as a pointer, and turns None
// into nullptr for it; and an instance made by __new__ alone (its __init__ never ran) holds no
// C++ object, which pybind11 would quietly allocate uninitialised. Either would crash the
// interpreter inside the library, so this caster refuses both: the argument does not convert,
// and the call fails with pybind11's own TypeError (or, for a callable's result, its own
// cast-failure message), as for any other object of the wrong type. Everything else is
// pybind11's caster unchanged, so signatures and docstrings are too.
#include <pybind11/pybind11.h>

#include "tavilon/lu.hpp"
#include "tavilon/matrix.hpp"
#include "tavilon/ode.hpp"
#include "tavilon/optim.hpp"
#include "tavilon/rk45.hpp"
#include "tavilon/vector.hpp"

namespace pybind11::detail {

template <class T>
class built_object_caster : public type_caster_base<T> {
  public:
    bool load(handle src, bool convert) {
        if (src.is_none()) return false;
        const type_info* info = this->typeinfo;
        if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type)) {
            value_and_holder vh =
                reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
            if (vh.inst != nullptr && vh.value_ptr() == nullptr) return false;
        }
        return type_caster_base<T>::load(src, convert);
    }
};

#define TAVILON_BUILT_OBJECT_CASTER(T) \
    template <>                        \
    class type_caster<T> : public built_object_caster<T> {}

TAVILON_BUILT_OBJECT_CASTER(Tavilon::Matrix);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::Vector);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::linalg::LUResult);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::ode::Odesoln);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::ode::RK45Option);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::optim::OptimResult);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::optim::GDOption);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::optim::AdamOptim);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::optim::NewtonOptim);
TAVILON_BUILT_OBJECT_CASTER(Tavilon::optim::BFGSOptions);

#undef TAVILON_BUILT_OBJECT_CASTER

}  // namespace pybind11::detail
