#include "tavilon/optim/find_root.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "../shared/vector_clones.hpp"

namespace Tavilon::optim {

// One element's bracket, as the scalar tests see it.
struct ChandrupatlaState {
    double x1, f1, x2, f2, x3, f3;
    double x;     // the next point, x1 + t (x2 - x1)
    double ftol;  // fatol + frtol min(|f(a)|, |f(b)|)
};

// The elements' brackets, one array per quantity; code is the status an iteration found
// (a double, so that the tests vectorise with the rest).
struct BracketLanes {
    double *x1, *f1, *x2, *f2, *x3, *f3, *x, *ftol, *code;

    ChandrupatlaState at(std::size_t k) const {
        return ChandrupatlaState{x1[k], f1[k], x2[k], f2[k], x3[k], f3[k], x[k], ftol[k]};
    }
    void move(std::size_t from, std::size_t to) const {
        x1[to] = x1[from];
        f1[to] = f1[from];
        x2[to] = x2[from];
        f2[to] = f2[from];
        x3[to] = x3[from];
        f3[to] = f3[from];
        x[to] = x[from];
        ftol[to] = ftol[from];
    }
};

using Lanes = BracketLanes;

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// NumPy's sign equality: zeros of either sign agree, NaN agrees with nothing. Written
// without branches or integer lanes, so that it vectorises.
inline bool same_sign(double a, double b) {
    return ((a > 0.0) & (b > 0.0)) | ((a < 0.0) & (b < 0.0)) | ((a == 0.0) & (b == 0.0));
}

// What the tests find about an element, needed by the results.
struct Measures {
    double xmin, fmin, dx, tol;
};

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

constexpr double code_running = 1.0;

void start(const Lanes& s, std::size_t k, double a, double b, double fa, double fb,
           const BracketTolerances& tol) {
    s.x1[k] = a;
    s.f1[k] = fa;
    s.x2[k] = b;
    s.f2[k] = fb;
    s.x3[k] = nan_value;
    s.f3[k] = nan_value;
    s.x[k] = a + 0.5 * (b - a);
    const double la = std::fabs(fa), lb = std::fabs(fb);
    // NumPy's minimum: NaN wins.
    const double low = std::isnan(la) ? la : (std::isnan(lb) ? lb : (lb < la ? lb : la));
    s.ftol[k] = tol.fatol + tol.frtol * low;
}

// One iteration over n elements in vector lanes. With f: f at x replaces the end where f
// has its sign (that end becomes x3), the tests run, and the next point is Chandrupatla's
// (inverse quadratic interpolation through x1, x2, x3 when his test says the interpolant is
// monotone there, else the midpoint), kept 0.5 tol from either end. Without f (before the
// first iteration) only the tests run. Each element's operations and their order are
// SciPy's; branch-free, so every lane runs the same instructions, and what a stopped
// element computes after its tests is not used.
template <bool with_f>
TAVILON_CLONES void iterate(const Lanes& s, const double* f, std::size_t n, double xatol,
                                 double xrtol) {
    TAVILON_NO_DEPENDENCE
    for (std::size_t k = 0; k < n; ++k) {
        double x1 = s.x1[k], f1 = s.f1[k], x2 = s.x2[k], f2 = s.f2[k];
        double x3 = s.x3[k], f3 = s.f3[k];
        if (with_f) {
            const double fx = f[k];
            const bool same = same_sign(fx, f1);
            x3 = same ? x1 : x2;
            f3 = same ? f1 : f2;
            x2 = same ? x2 : x1;
            f2 = same ? f2 : f1;
            x1 = s.x[k];
            f1 = fx;
        }
        const bool first = std::fabs(f1) < std::fabs(f2);
        const double fmin = first ? f1 : f2;
        const bool small = std::fabs(fmin) <= s.ftol[k];
        const bool sign = !small & same_sign(f1, f2);
        const bool finite = (std::fabs(x1) <= DBL_MAX) & (std::fabs(x2) <= DBL_MAX);
        const bool bad = !small & !sign & ((!finite) | ((f1 != f1) & (f2 != f2)));
        double code = small ? 0.0 : code_running;
        code = sign ? -1.0 : code;
        code = bad ? -3.0 : code;
        const double xmin = (sign | bad) ? nan_value : (first ? x1 : x2);
        const double dx = std::fabs(x2 - x1);
        const double tol = std::fabs(xmin) * xrtol + xatol;
        code = dx < tol ? 0.0 : code;
        s.x1[k] = x1;
        s.f1[k] = f1;
        s.x2[k] = x2;
        s.f2[k] = f2;
        s.x3[k] = x3;
        s.f3[k] = f3;
        s.code[k] = code;
    }
    if (!with_f) return;
    // The next point, in a loop of its own: GCC turns the two loops into straight-line vector
    // code where it would leave the one long body branching. For the elements still
    // running, xmin, dx and tol are those of the tests above.
    TAVILON_NO_DEPENDENCE
    for (std::size_t k = 0; k < n; ++k) {
        const double x1 = s.x1[k], f1 = s.f1[k], x2 = s.x2[k], f2 = s.f2[k];
        const double x3 = s.x3[k], f3 = s.f3[k];
        const double xmin = std::fabs(f1) < std::fabs(f2) ? x1 : x2;
        const double dx = std::fabs(x2 - x1);
        const double tol = std::fabs(xmin) * xrtol + xatol;
        const double xi1 = (x1 - x2) / (x3 - x2);
        const double phi1 = (f1 - f2) / (f3 - f2);
        const double alpha = (x3 - x1) / (x2 - x1);
        const bool iqi = (1.0 - std::sqrt(1.0 - xi1) < phi1) & (phi1 < std::sqrt(xi1));
        const double q =
            f1 / (f1 - f2) * f3 / (f3 - f2) - alpha * f1 / (f3 - f1) * f2 / (f2 - f3);
        double t = iqi ? q : 0.5;
        const double tl = 0.5 * tol / dx;
        const double th = 1.0 - tl;
        // NumPy's clip: maximum(t, tl), then minimum(t, 1 - tl), NaN winning in each.
        t = (t != t) ? t : ((tl != tl) ? tl : (t < tl ? tl : t));
        t = (t != t) ? t : ((th != th) ? th : (th < t ? th : t));
        s.x[k] = x1 + t * (x2 - x1);
    }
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

void store_lane(const Lanes& s, std::size_t k, BracketStatus status, std::int32_t nit,
                std::size_t i, const BracketTolerances& tol, BracketRoots& out) {
    const ChandrupatlaState e = s.at(k);
    Measures m;
    check(e, tol, m);
    store(e, m, status, nit, i, out);
}

// Moves the stopped elements (code not running) of the first n out to out, keeping the
// order of the others, whose positions go along in index; stopped[k] marks the ones that
// left, when given. Returns how many remain.
std::size_t compact(const Lanes& s, std::size_t n, std::size_t* index, std::int32_t nit,
                    const BracketTolerances& tol, BracketRoots& out, std::size_t offset,
                    unsigned char* stopped) {
    std::size_t k = 0;
    while (k < n && s.code[k] == code_running) ++k;
    if (stopped != nullptr) std::memset(stopped, 0, n);
    std::size_t kept = k;
    for (; k < n; ++k) {
        if (s.code[k] != code_running) {
            store_lane(s, k, static_cast<BracketStatus>(static_cast<std::int32_t>(s.code[k])),
                       nit, offset + index[k], tol, out);
            if (stopped != nullptr) stopped[k] = 1;
            continue;
        }
        s.move(k, kept);
        index[kept] = index[k];
        ++kept;
    }
    return kept;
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
    for (auto* v : {&x1_, &f1_, &x2_, &f2_, &x3_, &f3_, &x_, &ftol_, &code_}) v->resize(count);
    index_.resize(count);
    const Lanes s = lanes();
    for (std::size_t i = 0; i < count; ++i) {
        start(s, i, a[i], b[i], fa[i], fb[i], tol_);
        index_[i] = i;
    }
    step(nullptr);
}

Lanes ChandrupatlaBatch::lanes() {
    return Lanes{x1_.data(), f1_.data(), x2_.data(), f2_.data(), x3_.data(),
                 f3_.data(), x_.data(),  ftol_.data(), code_.data()};
}

void ChandrupatlaBatch::points(double* x) const {
    if (!index_.empty()) std::memcpy(x, x_.data(), index_.size() * sizeof(double));
}

const std::vector<unsigned char>& ChandrupatlaBatch::advance(const double* f) {
    ++nit_;
    step(f);
    return stopped_;
}

// One vector pass over the active elements; a second pass moves the stopped ones out only
// in the iterations where some stop.
void ChandrupatlaBatch::step(const double* f) {
    const std::size_t n = index_.size();
    const Lanes s = lanes();
    if (f != nullptr)
        iterate<true>(s, f, n, tol_.xatol, tol_.xrtol);
    else
        iterate<false>(s, nullptr, n, tol_.xatol, tol_.xrtol);
    stopped_.resize(n);
    const std::size_t kept = compact(s, n, index_.data(), nit_, tol_, out_, 0, stopped_.data());
    index_.resize(kept);
}

BracketRoots ChandrupatlaBatch::snapshot() const {
    BracketRoots r = out_;
    const Lanes s = const_cast<ChandrupatlaBatch*>(this)->lanes();
    for (std::size_t k = 0; k < index_.size(); ++k)
        store_lane(s, k, BracketStatus::in_progress, nit_, index_[k], tol_, r);
    return r;
}

BracketRoots ChandrupatlaBatch::finish(BracketStatus why) {
    const Lanes s = lanes();
    for (std::size_t k = 0; k < index_.size(); ++k)
        store_lane(s, k, why, nit_, index_[k], tol_, out_);
    index_.clear();
    return std::move(out_);
}

namespace {

// The element-by-element run, block by block: the block's state stays in the first-level
// cache, and its elements' arithmetic runs in vector lanes between the calls of f.
template <class F>
BracketRoots run_elementwise(F&& f, std::size_t count, const double* a, const double* b,
                             const BracketTolerances& tol, std::int64_t maxiter) {
    tol.check();
    const std::int32_t limit = iteration_limit(maxiter);
    constexpr std::size_t block = 256;
    BracketRoots out(count);
    double store_[10][block];
    const Lanes s{store_[0], store_[1], store_[2], store_[3], store_[4],
                  store_[5], store_[6], store_[7], store_[8]};
    double* fx = store_[9];
    std::size_t index[block];
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t m = count - first < block ? count - first : block;
        // f(a) over the block into f1, then f(b) into f2, in that order.
        for (std::size_t i = 0; i < m; ++i) s.f1[i] = f(a[first + i], first + i);
        for (std::size_t i = 0; i < m; ++i) s.f2[i] = f(b[first + i], first + i);
        for (std::size_t i = 0; i < m; ++i) {
            start(s, i, a[first + i], b[first + i], s.f1[i], s.f2[i], tol);
            index[i] = i;
        }
        std::int32_t nit = 0;
        iterate<false>(s, nullptr, m, tol.xatol, tol.xrtol);
        std::size_t active = compact(s, m, index, nit, tol, out, first, nullptr);
        while (active > 0 && nit < limit) {
            for (std::size_t k = 0; k < active; ++k) fx[k] = f(s.x[k], first + index[k]);
            ++nit;
            iterate<true>(s, fx, active, tol.xatol, tol.xrtol);
            active = compact(s, active, index, nit, tol, out, first, nullptr);
        }
        for (std::size_t k = 0; k < active; ++k)
            store_lane(s, k, BracketStatus::max_iterations, nit, first + index[k], tol, out);
    }
    return out;
}

}  // namespace

BracketRoots find_root_elementwise(FunctionRef<double(double x, std::size_t i)> f,
                                   std::size_t count, const double* a, const double* b,
                                   const BracketTolerances& tol, std::int64_t maxiter) {
    return run_elementwise(f, count, a, b, tol, maxiter);
}

BracketRoots find_root_elementwise(ElementFunction f, const double* params, std::int64_t nargs,
                                   void* data, std::size_t count, const double* a,
                                   const double* b, const BracketTolerances& tol,
                                   std::int64_t maxiter) {
    const std::size_t stride = static_cast<std::size_t>(nargs);
    auto call = [=](double x, std::size_t i) { return f(x, params + i * stride, nargs, data); };
    return run_elementwise(call, count, a, b, tol, maxiter);
}

}  // namespace Tavilon::optim
