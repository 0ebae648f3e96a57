#pragma once

// What an initial-value run keeps of its accepted Dormand-Prince steps, as SciPy's
// solve_ivp lays it out: the points (every step end, or the requested times), the dense
// output, and the events located inside the steps. An observer of drive_dopri.
#include <cstddef>
#include <vector>

#include "tavilon/shared/function_ref.hpp"
#include "tavilon/shared/stepper.hpp"

namespace Tavilon::ode {

// The value of event function e at (t, y); ctx is handed through. Whatever it throws
// passes through the recorder unchanged.
using EventFn = double (*)(void* ctx, std::size_t e, double t, const double* y);

// A root of g in the bracket [a, b] (g(a) and g(b) of opposite signs or zero) by Brent's
// method, to within 4 * eps * |x| + 4 * eps; g(a) and g(b) are passed in, so g is called
// only inside. Throws std::invalid_argument when the values do not bracket a root, and
// whatever g throws.
double brent_root(double (*g)(double, void*), void* ctx, double a, double b, double ga, double gb);

// How to record a run.
struct IvpRecording {
    int dir = 1;         // +1 forwards, -1 backwards
    double t_end = 0.0;  // with end_tol, as drive_dopri was given them
    double end_tol = 0.0;
    bool dense = false;             // keep the continuous extension of every step
    int degree = 4;                 // of the continuous extension (4: Dormand-Prince's)
    bool has_t_eval = false;        // store the solution at t_eval instead of the step ends
    std::vector<double> t_eval;     // sorted in the direction of integration
    std::vector<double> event_dir;  // per event: > 0 rising only, < 0 falling only, 0 both
    std::vector<double> event_max;  // per event: occurrences that end the run (inf: none)
    EventFn event = nullptr;        // needed when there are events
    void* event_ctx = nullptr;
};

// The record. Points are stored contiguously: ys holds one row of n values per time in ts.
// Dense output: the step ends dense_t (the last may be a terminal event inside its step),
// and per step its length dense_h, y_old (dense_y) and q1..qd (dense_q, d*n values for the
// degree d; see dense_eval). t_events[e] and y_events[e] (rows of n) per event.
struct IvpOutput {
    std::vector<double> ts, ys;
    std::vector<double> dense_t, dense_h, dense_y, dense_q;
    std::vector<std::vector<double>> t_events, y_events;
};

class IvpRecorder {
  public:
    // Stores the initial point (or the t_eval values equal to t0) and, for the dense output,
    // t0; evaluates every event function at (t0, y0), in index order.
    IvpRecorder(const IvpRecording& how, IvpOutput& out, std::size_t n, double t0,
                const double* y0);

    // One accepted step from (t_old, y_old) to (t_new, y_new), whose stages st still holds.
    // Every event function is evaluated at (t_new, y_new), in index order; an event whose
    // value changed sign as its direction asks (a zero counts as either sign, as SciPy
    // counts it) is located by brent_root on the continuous extension; a zero at t_old
    // already reported as the previous step's root is not counted again. When an event reaches
    // its count of occurrences, the run ends at the first such root in the direction of
    // integration: later roots of the step are dropped, the state there is stored as the
    // last point, and false is returned. The step spans [t_old, t_new]: its continuous
    // extension is evaluated at x = (t - t_old) / (t_new - t_old). The step that ends the
    // run (within end_tol of t_end) also gives the requested times beyond its end.
    bool accept(const DopriStepper& st, double t_old, double t_new, const double* y_old,
                const double* y_new);

    // The same for any stepper: coefficients(q) writes the step's continuous extension (of
    // the recording's degree) and is called at most once, only when something needs it.
    bool accept(FunctionRef<void(double*)> coefficients, double t_old, double t_new,
                const double* y_old, const double* y_new);

    // The same for a step whose continuous extension is already at hand: its coefficients q
    // (degree*n values, as in dense_eval).
    bool accept(const double* q, double t_old, double t_new, const double* y_old,
                const double* y_new);

    // Where the record ends: t0, the last step end, or the terminal event.
    double t_reached() const { return t_reached_; }

  private:
    const IvpRecording& how_;
    IvpOutput& out_;
    std::size_t n_;
    std::size_t t_eval_i_ = 0;
    double t_reached_;
    std::vector<double> g_old_, g_new_, counts_, q_, tmp_;
    std::vector<double> last_root_;  // per event, the last root reported (NaN: none yet)
};

}  // namespace Tavilon::ode
