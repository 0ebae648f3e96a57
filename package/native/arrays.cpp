// The callback argument arrays shared by the package's bridges.
#include <cstring>

#include "native.hpp"

py::object new_float_array(const double* x, std::size_t n) {
    auto& api = py::detail::npy_api::get();
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(n)};
    PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    PyObject* a =
        api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (a == nullptr) throw py::error_already_set();
    if (n > 0) std::memcpy(py::detail::array_proxy(a)->data, x, n * sizeof(double));
    return py::reinterpret_steal<py::object>(a);
}

py::array_t<double, py::array::c_style> as_float_array(PyObject* r) {
    auto& api = py::detail::npy_api::get();
    PyObject* a = api.PyArray_FromAny_(
        r, api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_), 0, 0,
        py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::array::c_style | py::array::forcecast,
        nullptr);
    if (a == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
    }
    // A null handle when unreadable (a default-constructed array_t would be an empty array).
    return py::reinterpret_steal<py::array_t<double, py::array::c_style>>(a);
}

bool is_complex(PyObject* r) {
    if (PyComplex_Check(r)) return true;
    auto& api = py::detail::npy_api::get();
    if (api.PyArray_Check_(r)) {
        const int t = py::detail::array_descriptor_proxy(py::detail::array_proxy(r)->descr)->type_num;
        return t == py::detail::npy_api::NPY_CFLOAT_ || t == py::detail::npy_api::NPY_CDOUBLE_ ||
               t == py::detail::npy_api::NPY_CLONGDOUBLE_;
    }
    // NumPy's other complex scalars (complex128 is a Python complex already).
    static PyObject* complexfloating =
        py::object(py::module_::import("numpy").attr("complexfloating")).release().ptr();
    const int k = PyObject_IsInstance(r, complexfloating);
    if (k < 0) throw py::error_already_set();
    return k == 1;
}

std::string complex_result(const char* who, PyObject* r) {
    std::string what = type_name(r);
    auto& api = py::detail::npy_api::get();
    if (api.PyArray_Check_(r)) {
        PyObject* name = PyObject_Str(reinterpret_cast<PyObject*>(py::detail::array_proxy(r)->descr));
        if (name == nullptr) throw py::error_already_set();
        what = "an array of " + py::reinterpret_steal<py::str>(name).cast<std::string>();
    }
    return std::string(who) + " must return real numbers; it returned complex values (" + what +
           ")";
}

bool ArgumentArray::reusable() const {
    PyObject* a = spare_.ptr();
    auto* p = py::detail::array_proxy(a);
    auto* d = py::detail::array_descriptor_proxy(p->descr);
    return Py_REFCNT(a) == 1 && p->data == spare_data_ && p->nd == 1 &&
           static_cast<std::size_t>(p->dimensions[0]) == n_ && p->strides[0] == sizeof(double) &&
           p->base == nullptr && d->type_num == py::detail::npy_api::NPY_DOUBLE_ &&
           (p->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) != 0 &&
           (p->flags & py::detail::npy_api::NPY_ARRAY_OWNDATA_) != 0;
}

py::object ArgumentArray::fill(const double* x) {
    if (spare_ && reusable()) {
        if (n_ > 0) std::memcpy(spare_data_, x, n_ * sizeof(double));
        return std::move(spare_);
    }
    spare_ = py::object();
    py::object a = new_float_array(x, n_);
    spare_data_ = py::detail::array_proxy(a.ptr())->data;
    return a;
}
