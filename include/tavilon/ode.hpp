#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "tavilon/vector.hpp"

namespace Tavilon::ode {

// Right-hand side of y' = f(t, y): dy/dt at (t, y), a Vector of the size of y.
using Rhs = std::function<Vector(double, const Vector&)>;

// The points an integrator produced: state y[k] belongs to time t[k]; entry 0 is (t0, y0).
struct Odesoln {
    std::vector<double> t;
    std::vector<Vector> y;
};

// Explicit Euler with fixed step dt from t0 towards t_end; the last step shrinks to end on
// t_end, and no step is taken once t_end - 1e-12 is reached. One call of f per step.
// Throws std::invalid_argument "dt must be positive" (checked first, before f is called),
// std::invalid_argument when t_end is +inf or a step would not advance t, the size-mismatch
// error of Vector when f returns another size, and whatever f throws.
Odesoln euler(Rhs f, double t0, double t_end, Vector y0, double dt);

// Classic fourth-order Runge-Kutta on the same time grid as euler; four calls of f per
// step, at t, t + h/2, t + h/2, t + h. Throws as euler.
Odesoln rk4(Rhs f, double t0, double t_end, Vector y0, double dt);

// A Vector right-hand side as the steppers call it: each call copies the state into one
// Vector kept for the run and copies f's result out. Throws std::invalid_argument
// "vector size mismatch: N vs M" (N the state's size, M the result's) when f returns
// another size, as the first Vector sum with that result would.
class VectorRhs {
  public:
    VectorRhs(Rhs& f, std::size_t n);
    void operator()(double t, const double* y, double* dydt);

  private:
    Rhs& f_;
    Vector arg_;
};

// Component i of every stored state, one value per time point.
// Throws std::out_of_range "component index out of range" when a state has no element i.
std::vector<double> extract_component(const Odesoln& sol, std::size_t i);

}  // namespace Tavilon::ode
