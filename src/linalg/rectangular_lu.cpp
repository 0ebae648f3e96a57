#include "tavilon/linalg/rectangular_lu.hpp"

#include <algorithm>
#include <cmath>

#include "../shared/kernels.hpp"

namespace Tavilon::linalg {

void rectangular_lu(std::size_t m, std::size_t n, double* a, std::size_t* piv) {
    const std::size_t k = std::min(m, n);
    for (std::size_t j = 0; j < k; ++j) {
        std::size_t p = j;
        for (std::size_t i = j + 1; i < m; ++i)
            if (std::fabs(a[i * n + j]) > std::fabs(a[p * n + j])) p = i;
        piv[j] = p;
        if (p != j) std::swap_ranges(a + j * n, a + (j + 1) * n, a + p * n);
        if (a[j * n + j] != 0.0) kernels::eliminate_column(m, n, j, n, a);
    }
}

}  // namespace Tavilon::linalg
