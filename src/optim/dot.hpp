// The one dot product of the minimisers and fitters.
#pragma once

#include <cstddef>

namespace Tavilon::optim {

// sum of a[i] * b[i], accumulated from 0.0 in ascending i: the order every result of these
// methods is reproduced with, so the sum is never split or reassociated.
inline double dot(const double* a, const double* b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace Tavilon::optim
