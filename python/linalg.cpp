#include "bindings.hpp"
#include "tavilon/lstsq.hpp"
#include "tavilon/lu.hpp"
#include "tavilon/solve.hpp"

namespace la = Tavilon::linalg;

// LUResult first, so every signature below shows its Python name. No constructor: results
// come only from lu. L and U are views into the record (def_readonly keeps it alive);
// perm is converted to a new list on each read. Functions take positional arguments only.
void register_linalg(py::module_& linalg) {
    py::class_<la::LUResult>(linalg, "LUResult")
        .def_readonly("L", &la::LUResult::L)
        .def_readonly("U", &la::LUResult::U)
        .def_readonly("perm", &la::LUResult::perm)
        .def_readonly("sign", &la::LUResult::sign);

    linalg.def("lu", &la::lu, "LU decomposition with partial pivoting");
    linalg.def("solve", &la::solve, "Solve A @ x = b");
    linalg.def("det", &la::det, "Determinant");
    linalg.def("inv", &la::inv, "Matrix inverse");
    linalg.def("lstsq", &la::lstsq, "Least-squares: argmin ||Ax - b||");
    linalg.def("gauss_jordan", &la::gauss_jordan, "Gauss-Jordan solver");
    linalg.def("norm", &la::norm);
    linalg.def("norm_frobenius", &la::norm_frobenius);
}
