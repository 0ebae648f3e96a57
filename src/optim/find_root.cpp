#include "tavilon/optim/find_root.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tavilon::optim {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// NumPy's sign equality: zeros of either sign agree, NaN agrees with nothing.
bool same_sign(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return false;
    return (a > 0.0) - (a < 0.0) == (b > 0.0) - (b < 0.0);
}

// NumPy's minimum and maximum: NaN wins.
double nan_min(double a, double b) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    return b < a ? b : a;
}
double nan_max(double a, double b) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    return a < b ? b : a;
}

// What the tests find about an element, needed by the choice of the next point and by the
// results.
struct Measures {
    double xmin, fmin, dx, tol;
};

ChandrupatlaState start(double a, double b, double fa, double fb, const BracketTolerances& tol) {
    ChandrupatlaState s{};
    s.x1 = a;
    s.f1 = fa;
    s.x2 = b;
    s.f2 = fb;
    s.x3 = nan_value;
    s.f3 = nan_value;
    s.x = a + 0.5 * (b - a);
    s.ftol = tol.fatol + tol.frtol * nan_min(std::fabs(fa), std::fabs(fb));
    return s;
}

// The new point replaces the end where f has its sign; the end it replaces becomes x3.
void take(ChandrupatlaState& s, double f) {
    if (same_sign(f, s.f1)) {
        s.x3 = s.x1;
        s.f3 = s.f1;
    } else {
        s.x3 = s.x2;
        s.f3 = s.f2;
        s.x2 = s.x1;
        s.f2 = s.f1;
    }
    s.x1 = s.x;
    s.f1 = f;
}

// The tests in SciPy's order: a small |f| wins over everything before it; a closed bracket
// counts as converged even after a sign or value failure (whose x is NaN then).
BracketStatus check(const ChandrupatlaState& s, const BracketTolerances& tol, Measures& m) {
    const bool first = std::fabs(s.f1) < std::fabs(s.f2);
    m.xmin = first ? s.x1 : s.x2;
    m.fmin = first ? s.f1 : s.f2;
    BracketStatus status = BracketStatus::in_progress;
    if (std::fabs(m.fmin) <= s.ftol) {
        status = BracketStatus::converged;
    } else if (same_sign(s.f1, s.f2)) {
        m.xmin = m.fmin = nan_value;
        status = BracketStatus::sign_error;
    } else if (!(std::isfinite(s.x1) && std::isfinite(s.x2)) ||
               (std::isnan(s.f1) && std::isnan(s.f2))) {
        m.xmin = m.fmin = nan_value;
        status = BracketStatus::not_finite;
    }
    m.dx = std::fabs(s.x2 - s.x1);
    m.tol = std::fabs(m.xmin) * tol.xrtol + tol.xatol;
    if (m.dx < m.tol) status = BracketStatus::converged;
    return status;
}

// Chandrupatla's choice of t (his equation 1), kept away from the ends of the bracket.
void next_point(ChandrupatlaState& s, const Measures& m) {
    const double xi1 = (s.x1 - s.x2) / (s.x3 - s.x2);
    const double phi1 = (s.f1 - s.f2) / (s.f3 - s.f2);
    double t = 0.5;
    if (1.0 - std::sqrt(1.0 - xi1) < phi1 && phi1 < std::sqrt(xi1)) {
        const double alpha = (s.x3 - s.x1) / (s.x2 - s.x1);
        const double f1 = s.f1, f2 = s.f2, f3 = s.f3;
        t = f1 / (f1 - f2) * f3 / (f3 - f2) - alpha * f1 / (f3 - f1) * f2 / (f2 - f3);
    }
    const double tl = 0.5 * m.tol / m.dx;
    t = nan_min(nan_max(t, tl), 1.0 - tl);
    s.x = s.x1 + t * (s.x2 - s.x1);
}

std::int32_t iteration_limit(std::int64_t maxiter) {
    // SciPy's default: log2(DBL_MAX) - log2(DBL_MIN), the halvings from the widest bracket
    // to the narrowest normal one.
    if (maxiter < 0) return 2046;
    return maxiter > 2147483647 ? 2147483647 : static_cast<std::int32_t>(maxiter);
}

void store(const ChandrupatlaState& s, const Measures& m, BracketStatus status, std::int32_t nit,
           std::size_t i, BracketRoots& out) {
    out.x[i] = m.xmin;
    out.f_x[i] = m.fmin;
    // Sorted as SciPy sorts: x1 first only when x1 < x2.
    const bool ordered = s.x1 < s.x2;
    out.xl[i] = ordered ? s.x1 : s.x2;
    out.xr[i] = ordered ? s.x2 : s.x1;
    out.fl[i] = ordered ? s.f1 : s.f2;
    out.fr[i] = ordered ? s.f2 : s.f1;
    out.nit[i] = nit;
    out.nfev[i] = nit + 2;
    out.status[i] = static_cast<std::int32_t>(status);
}

}  // namespace

void BracketTolerances::check() const {
    auto bad = [](double v) { return !(v >= 0.0); };
    if (bad(xatol) || bad(xrtol) || bad(fatol) || bad(frtol))
        throw std::invalid_argument("tolerances must be non-negative numbers");
}

BracketRoots::BracketRoots(std::size_t count)
    : x(count), f_x(count), xl(count), xr(count), fl(count), fr(count), nit(count),
      nfev(count), status(count, static_cast<std::int32_t>(BracketStatus::in_progress)) {}

ChandrupatlaBatch::ChandrupatlaBatch(std::size_t count, const double* a, const double* b,
                                     const double* fa, const double* fb,
                                     const BracketTolerances& tol, std::int64_t maxiter)
    : tol_(tol), maxiter_(iteration_limit(maxiter)), out_(count) {
    tol_.check();
    state_.reserve(count);
    index_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        state_.push_back(start(a[i], b[i], fa[i], fb[i], tol_));
        index_.push_back(i);
    }
    step(nullptr);
}

void ChandrupatlaBatch::points(double* x) const {
    const std::size_t m = state_.size();
    for (std::size_t k = 0; k < m; ++k) x[k] = state_[k].x;
}

const std::vector<unsigned char>& ChandrupatlaBatch::advance(const double* f) {
    ++nit_;
    step(f);
    return stopped_;
}

// One pass over the active elements, so that a batch larger than the cache is read once.
void ChandrupatlaBatch::step(const double* f) {
    const std::size_t n = state_.size();
    stopped_.assign(n, 0);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        ChandrupatlaState s = state_[k];
        if (f != nullptr) take(s, f[k]);
        Measures m;
        const BracketStatus status = check(s, tol_, m);
        if (status != BracketStatus::in_progress) {
            stopped_[k] = 1;
            store(s, m, status, nit_, index_[k], out_);
            continue;
        }
        if (f != nullptr) next_point(s, m);
        state_[kept] = s;
        index_[kept] = index_[k];
        ++kept;
    }
    state_.resize(kept);
    index_.resize(kept);
}

BracketRoots ChandrupatlaBatch::snapshot() const {
    BracketRoots r = out_;
    Measures m;
    for (std::size_t k = 0; k < state_.size(); ++k) {
        check(state_[k], tol_, m);
        store(state_[k], m, BracketStatus::in_progress, nit_, index_[k], r);
    }
    return r;
}

BracketRoots ChandrupatlaBatch::finish(BracketStatus why) {
    Measures m;
    for (std::size_t k = 0; k < state_.size(); ++k) {
        check(state_[k], tol_, m);
        store(state_[k], m, why, nit_, index_[k], out_);
    }
    state_.clear();
    index_.clear();
    return std::move(out_);
}

BracketRoots find_root_elementwise(FunctionRef<double(double x, std::size_t i)> f,
                                   std::size_t count, const double* a, const double* b,
                                   const BracketTolerances& tol, std::int64_t maxiter) {
    tol.check();
    // Small enough for the block's state to stay in the first-level cache.
    constexpr std::size_t block = 128;
    BracketRoots out(count);
    std::vector<double> fa(block), fb(block), x(block), fx(block);
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t m = count - first < block ? count - first : block;
        for (std::size_t i = 0; i < m; ++i) fa[i] = f(a[first + i], first + i);
        for (std::size_t i = 0; i < m; ++i) fb[i] = f(b[first + i], first + i);
        ChandrupatlaBatch batch(m, a + first, b + first, fa.data(), fb.data(), tol, maxiter);
        while (batch.running()) {
            const std::size_t active = batch.active();
            const auto& index = batch.active_index();
            batch.points(x.data());
            for (std::size_t k = 0; k < active; ++k) fx[k] = f(x[k], first + index[k]);
            batch.advance(fx.data());
        }
        const BracketRoots r = batch.finish(BracketStatus::max_iterations);
        for (std::size_t i = 0; i < m; ++i) {
            out.x[first + i] = r.x[i];
            out.f_x[first + i] = r.f_x[i];
            out.xl[first + i] = r.xl[i];
            out.xr[first + i] = r.xr[i];
            out.fl[first + i] = r.fl[i];
            out.fr[first + i] = r.fr[i];
            out.nit[first + i] = r.nit[i];
            out.nfev[first + i] = r.nfev[i];
            out.status[first + i] = r.status[i];
        }
    }
    return out;
}

}  // namespace Tavilon::optim
