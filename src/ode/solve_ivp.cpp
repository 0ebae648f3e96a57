#include "tavilon/ode/solve_ivp.hpp"

#include <cmath>
#include <string>

#include "tavilon/shared/format.hpp"

namespace Tavilon::ode {

const char* method_name(Method m) {
    switch (m) {
        case Method::rk23:
            return "RK23";
        case Method::dop853:
            return "DOP853";
        case Method::rk4:
            return "RK4";
        case Method::euler:
            return "Euler";
        case Method::radau:
            return "Radau";
        case Method::bdf:
            return "BDF";
        default:
            return "RK45";
    }
}

std::string reached_message(bool stopped) {
    return stopped ? "A termination event occurred."
                   : "The solver successfully reached the end of the integration interval.";
}

std::string max_steps_message(std::size_t max_steps, bool fixed, double t) {
    return "max_steps (" + std::to_string(max_steps) + (fixed ? " steps" : " attempted steps") +
           ") reached before the end of the interval; stopped at t=" + number(t);
}

std::string stiff_message(const StiffResult& r, Method method, std::size_t max_steps,
                          double min_step) {
    const std::string name = method_name(method);
    switch (r.outcome) {
        case StiffOutcome::reached_end:
            return reached_message(false);
        case StiffOutcome::stopped:
            return reached_message(true);
        case StiffOutcome::max_steps:
            return max_steps_message(max_steps, false, r.t);
        case StiffOutcome::f_not_finite:
            return name + ": `fun` returned values that are not finite at t=" + number(r.t);
        case StiffOutcome::jac_not_finite:
            return name + ": the Jacobian at t=" + number(r.t) + " has values that are not finite";
        case StiffOutcome::singular:
            return name + ": the iteration matrix is singular at t=" + number(r.t) +
                   " however the step is cut (last step tried " + number(r.h) + ")";
        default:
            break;
    }
    std::string m = name + ": the step size became too small to advance t at t=" + number(r.t) +
                    " (last step tried " + number(r.h);
    if (min_step > 0.0 && r.h < min_step) m += ", below min_step";
    m += ")";
    switch (r.trouble) {
        case StiffTrouble::newton:
            m += "; the Newton iterations do not converge";
            break;
        case StiffTrouble::not_finite:
            m += "; `fun` returns values that are not finite";
            break;
        case StiffTrouble::error_test:
            m += "; the error test keeps failing";
            break;
        case StiffTrouble::singular:
            m += "; the iteration matrix is singular";
            break;
        default:
            break;
    }
    return m;
}

}  // namespace Tavilon::ode
