#pragma once

#include <cstddef>
#include <stdexcept>

#include "tavilon/ode/stiff.hpp"

namespace Tavilon::ode {

namespace bdf {
constexpr std::size_t max_order = 5;
}

template <class F, class Jac, class Observer>
StiffResult drive_bdf(F&, Jac&, std::size_t, const StiffSettings&, double*, Observer&,
                      StiffCounts&) {
    throw std::logic_error("BDF is not built yet");
}

}  // namespace Tavilon::ode
