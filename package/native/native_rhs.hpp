#pragma once

// The C signature of a compiled right-hand side (and of a compiled Jacobian, which writes
// n*n values): dydt = f(t, y) for a state of n values; user_data is handed through untouched.
#include <cstdint>

using NativeRhs = void (*)(double t, const double* y, double* dydt, std::int64_t n,
                           void* user_data);

// The C signature of a compiled Jacobian that writes only its band: lband subdiagonals and
// uband superdiagonals as lband + uband + 1 rows of n values, row-major, df_i/dy_j at
// J[(uband + i - j) * n + j].
using NativeBandJac = void (*)(double t, const double* y, double* J, std::int64_t n,
                               std::int64_t lband, std::int64_t uband, void* user_data);
