#pragma once

// The C signature of a compiled right-hand side (and of a compiled Jacobian, which writes
// n*n values): dydt = f(t, y) for a state of n values; user_data is handed through untouched.
#include <cstdint>

using NativeRhs = void (*)(double t, const double* y, double* dydt, std::int64_t n,
                           void* user_data);
