#pragma once

#include "tavilon/optim.hpp"
#include "tavilon/vector.hpp"

namespace Tavilon::optim {

// Damped Newton iteration needing only f: the gradient is numerical_grad(f, x, h), the
// Hessian second-order central differences with the same h, lambda_ is added to its
// diagonal and the full step solves H d = -g (no line search). Per completed step f is
// called 2n^2 + 2n + 1 times; the passing test costs 2n; f(x) once more at the end.
// iterations counts completed steps. Messages: "converged : ||grad|| < tolerance",
// "max iterations reached", "Hessian is singular" (any failure of the solve ends the
// run there, nothing is thrown for it), and, when the gradient passes the test but h is
// lost to rounding in some coordinate (x + h == x or x - h == x), "step h lost to rounding:
// x + h == x in some coordinate" with converged false. Whatever f throws propagates.
OptimResult newton(Objective f, Vector x0, NewtonOptim opts);

}  // namespace Tavilon::optim
