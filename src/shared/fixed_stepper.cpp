#include "tavilon/shared/fixed_stepper.hpp"

#include <cmath>

namespace Tavilon::ode {

std::size_t expected_points(double span, double dt, double cap) {
    const double expected = std::ceil(span / dt) + 2.0;
    if (expected > 0.0 && expected < 1e8 && expected < cap)
        return static_cast<std::size_t>(expected);
    return 0;
}

}  // namespace Tavilon::ode
