#pragma once

// One step routine per method, many drivers. The steppers work in buffers allocated once per
// run, so a step allocates nothing; the controllers below drive them and report each accepted
// step to an observer. The core's euler, rk4 and rk45 and the package's solve_ivp are all
// drivers of these steppers, so they share every bit.
//
// A right-hand side F is anything callable as f(t, y, dydt): it reads the n values at y and
// writes the n values of dy/dt at dydt (which never aliases y). Whatever it throws passes
// through the steppers and controllers unchanged.
//
// Three rooms: step_control.hpp (error norm, stiffness test, controller, adaptive driver,
// starting step), dopri_stepper.hpp (Dormand-Prince 5(4) and its dense output) and
// fixed_stepper.hpp (Euler, RK4 and their driver).
#include "tavilon/shared/dopri_stepper.hpp"
#include "tavilon/shared/fixed_stepper.hpp"
#include "tavilon/shared/step_control.hpp"
