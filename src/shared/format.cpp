#include "tavilon/shared/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tavilon {

std::string number(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[40];
    int digits = 1;
    for (; digits < 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*e", digits - 1, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, x);
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    // Python switches to the exponent form below 1e-4 and from 1e16 on.
    if (exponent < -4 || exponent >= 16) return buf;
    std::snprintf(buf, sizeof buf, "%.*f", std::max(digits - 1 - exponent, 1), x);
    return buf;
}

}  // namespace Tavilon
