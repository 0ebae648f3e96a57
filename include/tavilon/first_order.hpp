#pragma once

#include "tavilon/optim.hpp"
#include "tavilon/vector.hpp"

namespace Tavilon::optim {

// Fixed-step gradient descent from x0: x = x - (lr * g) until norm(grad(x)) < tol.
// grad is called once per iteration and f only once, at the final point.
// iterations is the number of steps taken before the passing test (0 when x0 passes).
// Messages: "converged : |grad| < tol", "max iterations reached".
// Throws std::invalid_argument "vector size mismatch: N vs M" when grad returns a vector
// of another size than x0 that does not pass the test; whatever f or grad throws propagates.
OptimResult gradient_descent(Objective f, Gradient grad, Vector x0, GDOption opts);

// Adam with bias-corrected first and second moments, counter t from 1.
// grad is called once per iteration and f only once, at the final point.
// iterations is the t of the passing test (1 when x0 passes).
// Messages: "converged!", "maximum iterations reached".
// Throws std::out_of_range "vector index Nis out of range" when grad returns a vector
// shorter than x0 that does not pass the test (extra elements of a longer one only count
// in the test); whatever f or grad throws propagates.
OptimResult adam(Objective f, Gradient grad, Vector x0, AdamOptim opts);

}  // namespace Tavilon::optim
