#pragma once

#include "tavilon/optim.hpp"
#include "tavilon/vector.hpp"

namespace Tavilon::optim {

// BFGS on the inverse-Hessian estimate H (the identity at first): p = H (-g), a
// backtracking Armijo search from alpha = 0.1 (halving, at most 50 trials, the last alpha
// taken even when every trial failed) whose slope is numerical_grad(f, x, 1e-7) . p, then
// the update from s and y = grad(x_new) - g unless |s . y| <= 1e-15.
// grad is called once before the loop and once per step; f 2n + 1 + trials per step and
// once at the end. iterations counts completed steps. Messages: "converged",
// "max iterations reached".
// Throws std::invalid_argument "mat-vec shape argument mismatch" (or "vector size
// mismatch: N vs M" for a later gradient) when grad returns a vector of another size than
// x0; whatever f or grad throws propagates.
OptimResult bfgs(Objective f, Gradient grad, Vector x0, BFGSOptions opts);

}  // namespace Tavilon::optim
