#include "tavilon/optim/root.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace Tavilon::optim {

namespace {

constexpr double epsmch = DBL_EPSILON;
constexpr double p1 = 0.1, p5 = 0.5, p001 = 0.001, p0001 = 0.0001;

// The Euclidean norm of x[0..n) by the report's three sums (small, mid-range and large
// components), so that no square overflows or underflows harmfully.
double enorm(std::size_t n, const double* x) {
    constexpr double rdwarf = 3.834e-20, rgiant = 1.304e19;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, x1max = 0.0, x3max = 0.0;
    const double agiant = rgiant / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double xabs = std::fabs(x[i]);
        if (xabs > rdwarf && xabs < agiant) {
            s2 += xabs * xabs;
        } else if (xabs <= rdwarf) {
            if (xabs > x3max) {
                const double q = x3max / xabs;
                s3 = 1.0 + s3 * (q * q);
                x3max = xabs;
            } else if (xabs != 0.0) {
                const double q = xabs / x3max;
                s3 += q * q;
            }
        } else {
            if (xabs > x1max) {
                const double q = x1max / xabs;
                s1 = 1.0 + s1 * (q * q);
                x1max = xabs;
            } else {
                const double q = xabs / x1max;
                s1 += q * q;
            }
        }
    }
    if (s1 != 0.0) return x1max * std::sqrt(s1 + (s2 / x1max) / x1max);
    if (s2 != 0.0) {
        if (s2 >= x3max) return std::sqrt(s2 * (1.0 + (x3max / s2) * (x3max * s3)));
        return std::sqrt(x3max * ((s2 / x3max) + (x3max * s3)));
    }
    return x3max * std::sqrt(s3);
}

// A column-major m x n matrix, as the algorithms index it.
struct Columns {
    std::size_t m, n;
    std::vector<double> a;
    Columns(std::size_t rows, std::size_t cols) : m(rows), n(cols), a(rows * cols, 0.0) {}
    double& operator()(std::size_t i, std::size_t j) { return a[i + j * m]; }
    double operator()(std::size_t i, std::size_t j) const { return a[i + j * m]; }
    double* col(std::size_t j) { return a.data() + j * m; }
};

// The counted user functions.
struct Calls {
    const RootProblem& p;
    std::size_t n;
    std::size_t nfev = 0, njev = 0;
    void fun(const double* x, double* f) {
        p.fun(x, f);
        ++nfev;
    }
    // The Jacobian at x (F there is fvec) into fjac: the user's, or forward differences.
    void jacobian(double* x, const double* fvec, Columns& fjac, double epsfcn,
                  std::vector<double>& wa) {
        if (p.jac) {
            std::vector<double> rows(n * n);
            p.jac(x, rows.data());
            ++njev;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) fjac(i, j) = rows[i * n + j];
            return;
        }
        const double eps = std::sqrt(std::max(epsfcn, epsmch));
        for (std::size_t j = 0; j < n; ++j) {
            const double temp = x[j];
            double h = eps * std::fabs(temp);
            if (h == 0.0) h = eps;
            x[j] = temp + h;
            fun(x, wa.data());
            x[j] = temp;
            for (std::size_t i = 0; i < n; ++i) fjac(i, j) = (wa[i] - fvec[i]) / h;
        }
    }
};

// Householder QR of a (m x n), with column pivoting when ipvt is given (0-based there).
// On return the upper triangle of a holds R without its diagonal (in rdiag), the lower
// trapezoid the Householder vectors; acnorm the norms of a's columns.
void qrfac(Columns& a, int* ipvt, double* rdiag, double* acnorm) {
    const std::size_t m = a.m, n = a.n;
    std::vector<double> wa(n);
    for (std::size_t j = 0; j < n; ++j) {
        acnorm[j] = enorm(m, a.col(j));
        rdiag[j] = acnorm[j];
        wa[j] = rdiag[j];
        if (ipvt != nullptr) ipvt[j] = static_cast<int>(j);
    }
    const std::size_t minmn = std::min(m, n);
    for (std::size_t j = 0; j < minmn; ++j) {
        if (ipvt != nullptr) {
            std::size_t kmax = j;
            for (std::size_t k = j; k < n; ++k)
                if (rdiag[k] > rdiag[kmax]) kmax = k;
            if (kmax != j) {
                for (std::size_t i = 0; i < m; ++i) std::swap(a(i, j), a(i, kmax));
                rdiag[kmax] = rdiag[j];
                wa[kmax] = wa[j];
                std::swap(ipvt[j], ipvt[kmax]);
            }
        }
        double ajnorm = enorm(m - j, &a(j, j));
        if (ajnorm != 0.0) {
            if (a(j, j) < 0.0) ajnorm = -ajnorm;
            for (std::size_t i = j; i < m; ++i) a(i, j) /= ajnorm;
            a(j, j) += 1.0;
            for (std::size_t k = j + 1; k < n; ++k) {
                double sum = 0.0;
                for (std::size_t i = j; i < m; ++i) sum += a(i, j) * a(i, k);
                const double temp = sum / a(j, j);
                for (std::size_t i = j; i < m; ++i) a(i, k) = a(i, k) - temp * a(i, j);
                if (ipvt != nullptr && rdiag[k] != 0.0) {
                    const double t = a(j, k) / rdiag[k];
                    rdiag[k] *= std::sqrt(std::max(0.0, 1.0 - t * t));
                    const double q = rdiag[k] / wa[k];
                    if (0.05 * (q * q) <= epsmch) {
                        rdiag[k] = enorm(m - j - 1, &a(j + 1, k));
                        wa[k] = rdiag[k];
                    }
                }
            }
        }
        rdiag[j] = -ajnorm;
    }
}

// Q of a (square) qrfac factorisation, accumulated in place from the Householder vectors.
void qform(Columns& q) {
    const std::size_t n = q.n;
    std::vector<double> wa(n);
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = 0; i < j; ++i) q(i, j) = 0.0;
    for (std::size_t l = 0; l < n; ++l) {
        const std::size_t k = n - 1 - l;
        for (std::size_t i = k; i < n; ++i) {
            wa[i] = q(i, k);
            q(i, k) = 0.0;
        }
        q(k, k) = 1.0;
        if (wa[k] == 0.0) continue;
        for (std::size_t j = k; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t i = k; i < n; ++i) sum += q(i, j) * wa[i];
            const double temp = sum / wa[k];
            for (std::size_t i = k; i < n; ++i) q(i, j) = q(i, j) - temp * wa[i];
        }
    }
}

// Index of R's (i, i) in the packed-by-rows upper triangle of order n.
std::size_t diag_index(std::size_t n, std::size_t i) { return i * n - i * (i - 1) / 2; }

// The dogleg step x in the region |D x| <= delta for the model |Q^T F + R x|.
void dogleg(std::size_t n, const std::vector<double>& r, const std::vector<double>& diag,
            const std::vector<double>& qtb, double delta, double* x, double* wa1, double* wa2) {
    // The Gauss-Newton direction by back substitution.
    for (std::size_t jr = 0; jr < n; ++jr) {
        const std::size_t j = n - 1 - jr;
        const std::size_t jj = j * n - (j * (j + 1)) / 2 + j;
        double sum = 0.0;
        std::size_t l = jj + 1;
        for (std::size_t i = j + 1; i < n; ++i) sum += r[l++] * x[i];
        double temp = r[jj];
        if (temp == 0.0) {
            l = j;
            for (std::size_t i = 0; i <= j; ++i) {
                temp = std::max(temp, std::fabs(r[l]));
                l += n - i - 1;
            }
            temp = epsmch * temp;
            if (temp == 0.0) temp = epsmch;
        }
        x[j] = (qtb[j] - sum) / temp;
    }
    for (std::size_t j = 0; j < n; ++j) {
        wa1[j] = 0.0;
        wa2[j] = diag[j] * x[j];
    }
    const double qnorm = enorm(n, wa2);
    if (qnorm <= delta) return;
    // The scaled gradient direction.
    std::size_t l = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double temp = qtb[j];
        for (std::size_t i = j; i < n; ++i) wa1[i] += r[l++] * temp;
        wa1[j] = wa1[j] / diag[j];
    }
    const double gnorm = enorm(n, wa1);
    double sgnorm = 0.0;
    double alpha = delta / qnorm;
    if (gnorm != 0.0) {
        // The point along the scaled gradient that minimises the model.
        for (std::size_t j = 0; j < n; ++j) wa1[j] = (wa1[j] / gnorm) / diag[j];
        l = 0;
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t i = j; i < n; ++i) sum += r[l++] * wa1[i];
            wa2[j] = sum;
        }
        double temp = enorm(n, wa2);
        sgnorm = (gnorm / temp) / temp;
        alpha = 0.0;
        if (sgnorm < delta) {
            const double bnorm = enorm(n, qtb.data());
            const double dq = delta / qnorm, sd = sgnorm / delta;
            temp = (bnorm / gnorm) * (bnorm / qnorm) * sd;
            temp = temp - dq * (sd * sd) +
                   std::sqrt((temp - dq) * (temp - dq) + (1.0 - dq * dq) * (1.0 - sd * sd));
            alpha = (dq * (1.0 - sd * sd)) / temp;
        }
    }
    const double temp = (1.0 - alpha) * std::min(sgnorm, delta);
    for (std::size_t j = 0; j < n; ++j) x[j] = temp * wa1[j] + alpha * x[j];
}

// Givens rotation (cos, sin, tau) that zeroes b against a, as the report chooses it.
void givens(double a, double b, double& cs, double& sn, double& tau) {
    constexpr double giant = DBL_MAX;
    if (std::fabs(a) < std::fabs(b)) {
        const double cotan = a / b;
        sn = 0.5 / std::sqrt(0.25 + 0.25 * (cotan * cotan));
        cs = sn * cotan;
        tau = 1.0;
        if (std::fabs(cs) * giant > 1.0) tau = 1.0 / cs;
    } else {
        const double tn = b / a;
        cs = 0.5 / std::sqrt(0.25 + 0.25 * (tn * tn));
        sn = cs * tn;
        tau = sn;
    }
}

// The rank-one update of the lower-trapezoidal s (here R^T packed by rows of R):
// s + u v^T = (Q2 Q1) s', the rotations' codes left in v and w. Returns whether s' is
// singular.
bool r1updt(std::size_t n, std::vector<double>& s, const double* u, double* v, double* w) {
    const std::size_t m = n;
    std::size_t jj = diag_index(n, n - 1);
    std::size_t l = jj;
    for (std::size_t i = n - 1; i < m; ++i) w[i] = s[l++];
    // Rotate v into a multiple of the last unit vector, making a spike in w.
    for (std::size_t jr = 1; jr < n; ++jr) {
        const std::size_t j = n - 1 - jr;
        jj -= m - j;
        w[j] = 0.0;
        if (v[j] == 0.0) continue;
        double cs, sn, tau;
        givens(v[n - 1], v[j], cs, sn, tau);
        v[n - 1] = sn * v[j] + cs * v[n - 1];
        v[j] = tau;
        l = jj;
        for (std::size_t i = j; i < m; ++i) {
            const double temp = cs * s[l] - sn * w[i];
            w[i] = sn * s[l] + cs * w[i];
            s[l] = temp;
            ++l;
        }
    }
    for (std::size_t i = 0; i < m; ++i) w[i] += v[n - 1] * u[i];
    // Eliminate the spike.
    bool sing = false;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        if (w[j] != 0.0) {
            double cs, sn, tau;
            givens(s[jj], w[j], cs, sn, tau);
            l = jj;
            for (std::size_t i = j; i < m; ++i) {
                const double temp = cs * s[l] + sn * w[i];
                w[i] = -sn * s[l] + cs * w[i];
                s[l] = temp;
                ++l;
            }
            w[j] = tau;
        }
        if (s[jj] == 0.0) sing = true;
        jj += m - j;
    }
    l = jj;
    for (std::size_t i = n - 1; i < m; ++i) s[l++] = w[i];
    if (s[jj] == 0.0) sing = true;
    return sing;
}

// a (m rows, leading dimension lda) times the rotations coded in v and w, from the right.
void r1mpyq(std::size_t m, std::size_t n, double* a, std::size_t lda, const double* v,
            const double* w) {
    auto at = [&](std::size_t i, std::size_t j) -> double& { return a[i + j * lda]; };
    auto rotation = [](double code, double& cs, double& sn) {
        if (std::fabs(code) > 1.0) {
            cs = 1.0 / code;
            sn = std::sqrt(1.0 - cs * cs);
        } else {
            sn = code;
            cs = std::sqrt(1.0 - sn * sn);
        }
    };
    if (n < 2) return;
    for (std::size_t jr = 1; jr < n; ++jr) {
        const std::size_t j = n - 1 - jr;
        double cs, sn;
        rotation(v[j], cs, sn);
        for (std::size_t i = 0; i < m; ++i) {
            const double temp = cs * at(i, j) - sn * at(i, n - 1);
            at(i, n - 1) = sn * at(i, j) + cs * at(i, n - 1);
            at(i, j) = temp;
        }
    }
    for (std::size_t j = 0; j + 1 < n; ++j) {
        double cs, sn;
        rotation(w[j], cs, sn);
        for (std::size_t i = 0; i < m; ++i) {
            const double temp = cs * at(i, j) + sn * at(i, n - 1);
            at(i, n - 1) = -sn * at(i, j) + cs * at(i, n - 1);
            at(i, j) = temp;
        }
    }
}

// The scale of the first iteration: D from the Jacobian's column norms acnorm (1 for a zero
// column) unless the user gave it, then the trust radius factor |D x| (factor when that is 0).
void first_scale(std::size_t n, bool scale_given, const double* acnorm, const double* x,
                 double factor, std::vector<double>& diag, double* wa, double& xnorm,
                 double& delta) {
    if (!scale_given)
        for (std::size_t j = 0; j < n; ++j) diag[j] = acnorm[j] == 0.0 ? 1.0 : acnorm[j];
    for (std::size_t j = 0; j < n; ++j) wa[j] = diag[j] * x[j];
    xnorm = enorm(n, wa);
    delta = factor * xnorm;
    if (delta == 0.0) delta = factor;
}

// v <- Q^T v with the Householder vectors qrfac left in the lower trapezoid of a (a column
// whose diagonal is 0 reflects nothing).
void apply_qt(const Columns& a, double* v) {
    const std::size_t n = a.n, m = a.m;
    for (std::size_t j = 0; j < n; ++j) {
        if (a(j, j) == 0.0) continue;
        double sum = 0.0;
        for (std::size_t i = j; i < m; ++i) sum += a(i, j) * v[i];
        const double temp = -sum / a(j, j);
        for (std::size_t i = j; i < m; ++i) v[i] += a(i, j) * temp;
    }
}

void check_common(std::size_t n, double factor, const std::vector<double>& diag) {
    if (n == 0) throw std::invalid_argument("x0 must not be empty");
    if (!(factor > 0)) throw std::invalid_argument("factor must be positive");
    if (!diag.empty()) {
        if (diag.size() != n) throw std::invalid_argument("diag must have one entry per unknown");
        for (double d : diag)
            if (!(d > 0)) throw std::invalid_argument("diag must be positive");
    }
}

}  // namespace

RootResult root_hybrid(const RootProblem& problem, std::vector<double> x0,
                       const HybridOptions& options) {
    const std::size_t n = x0.size();
    check_common(n, options.factor, options.diag);
    if (!(options.xtol >= 0)) throw std::invalid_argument("xtol must be non-negative");
    const std::size_t maxfev =
        options.maxfev != 0 ? options.maxfev : (problem.jac ? 100 : 200) * (n + 1);
    const bool scale_given = !options.diag.empty();

    Calls calls{problem, n};
    std::vector<double>& x = x0;
    std::vector<double> fvec(n), diag(options.diag), qtf(n), r(n * (n + 1) / 2);
    std::vector<double> wa1(n), wa2(n), wa3(n), wa4(n);
    if (!scale_given) diag.assign(n, 0.0);
    Columns fjac(n, n);

    RootResult out;
    auto finish = [&](int info) {
        out.status = info;
        out.x = x;
        out.fun = fvec;
        out.nfev = calls.nfev;
        out.njev = calls.njev;
        out.fjac.resize(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) out.fjac[i * n + j] = fjac(i, j);
        out.r = r;
        out.qtf = qtf;
        return out;
    };

    calls.fun(x.data(), fvec.data());
    double fnorm = enorm(n, fvec.data());
    double delta = 0.0, xnorm = 0.0;
    std::size_t iter = 1;
    int ncsuc = 0, ncfail = 0, nslow1 = 0, nslow2 = 0;

    for (;;) {
        bool jeval = true;
        calls.jacobian(x.data(), fvec.data(), fjac, options.epsfcn, wa1);
        // wa1 the diagonal of R, wa2 the column norms of the Jacobian.
        qrfac(fjac, nullptr, wa1.data(), wa2.data());
        if (iter == 1)
            first_scale(n, scale_given, wa2.data(), x.data(), options.factor, diag, wa3.data(),
                        xnorm, delta);
        for (std::size_t i = 0; i < n; ++i) qtf[i] = fvec[i];
        apply_qt(fjac, qtf.data());
        for (std::size_t j = 0; j < n; ++j) {
            std::size_t l = j;
            for (std::size_t i = 0; i < j; ++i) {
                r[l] = fjac(i, j);
                l += n - i - 1;
            }
            r[l] = wa1[j];
        }
        qform(fjac);
        if (!scale_given)
            for (std::size_t j = 0; j < n; ++j) diag[j] = std::max(diag[j], wa2[j]);

        for (;;) {
            dogleg(n, r, diag, qtf, delta, wa1.data(), wa2.data(), wa3.data());
            for (std::size_t j = 0; j < n; ++j) {
                wa1[j] = -wa1[j];
                wa2[j] = x[j] + wa1[j];
                wa3[j] = diag[j] * wa1[j];
            }
            const double pnorm = enorm(n, wa3.data());
            if (iter == 1) delta = std::min(delta, pnorm);
            calls.fun(wa2.data(), wa4.data());
            const double fnorm1 = enorm(n, wa4.data());
            double actred = -1.0;
            if (fnorm1 < fnorm) {
                const double q = fnorm1 / fnorm;
                actred = 1.0 - q * q;
            }
            std::size_t l = 0;
            for (std::size_t i = 0; i < n; ++i) {
                double sum = 0.0;
                for (std::size_t j = i; j < n; ++j) sum += r[l++] * wa1[j];
                wa3[i] = qtf[i] + sum;
            }
            const double temp = enorm(n, wa3.data());
            double prered = 0.0;
            if (temp < fnorm) {
                const double q = temp / fnorm;
                prered = 1.0 - q * q;
            }
            const double ratio = prered > 0.0 ? actred / prered : 0.0;
            if (ratio < p1) {
                ncsuc = 0;
                ++ncfail;
                delta = p5 * delta;
            } else {
                ncfail = 0;
                ++ncsuc;
                if (ratio >= p5 || ncsuc > 1) delta = std::max(delta, pnorm / p5);
                if (std::fabs(ratio - 1.0) <= p1) delta = pnorm / p5;
            }
            if (ratio >= p0001) {
                for (std::size_t j = 0; j < n; ++j) {
                    x[j] = wa2[j];
                    wa2[j] = diag[j] * x[j];
                    fvec[j] = wa4[j];
                }
                xnorm = enorm(n, wa2.data());
                fnorm = fnorm1;
                ++iter;
            }
            ++nslow1;
            if (actred >= p001) nslow1 = 0;
            if (jeval) ++nslow2;
            if (actred >= p1) nslow2 = 0;
            if (delta <= options.xtol * xnorm || fnorm == 0.0) return finish(1);
            if (calls.nfev >= maxfev) return finish(2);
            if (p1 * std::max(p1 * delta, pnorm) <= epsmch * xnorm) return finish(3);
            if (nslow2 == 5) return finish(4);
            if (nslow1 == 10) return finish(5);
            if (ncfail == 2) break;
            // Broyden's rank-one update of the Jacobian's factors.
            for (std::size_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::size_t i = 0; i < n; ++i) sum += fjac(i, j) * wa4[i];
                wa2[j] = (sum - wa3[j]) / pnorm;
                wa1[j] = diag[j] * ((diag[j] * wa1[j]) / pnorm);
                if (ratio >= p0001) qtf[j] = sum;
            }
            r1updt(n, r, wa1.data(), wa2.data(), wa3.data());
            r1mpyq(n, n, fjac.a.data(), n, wa2.data(), wa3.data());
            r1mpyq(1, n, qtf.data(), 1, wa2.data(), wa3.data());
            jeval = false;
        }
    }
}

namespace {

// Solves (R^T R + D^2 ... ) in the least-squares sense: given the pivoted QR factor R (upper
// triangle of r) and D, finds x minimising |(A; D) x - (b; 0)| with the rotations that
// eliminate D; sdiag receives the diagonal of the new triangle, r's strict lower triangle its
// transpose. (The report's qrsolv.)
void qrsolv(std::size_t n, Columns& r, const std::vector<int>& ipvt, const double* diag,
            const double* qtb, double* x, double* sdiag, double* wa) {
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = j; i < n; ++i) r(i, j) = r(j, i);
        x[j] = r(j, j);
        wa[j] = qtb[j];
    }
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t l = static_cast<std::size_t>(ipvt[j]);
        if (diag[l] != 0.0) {
            for (std::size_t k = j; k < n; ++k) sdiag[k] = 0.0;
            sdiag[j] = diag[l];
            double qtbpj = 0.0;
            for (std::size_t k = j; k < n; ++k) {
                if (sdiag[k] == 0.0) continue;
                double cs, sn;
                if (std::fabs(r(k, k)) < std::fabs(sdiag[k])) {
                    const double cotan = r(k, k) / sdiag[k];
                    sn = 0.5 / std::sqrt(0.25 + 0.25 * (cotan * cotan));
                    cs = sn * cotan;
                } else {
                    const double tn = sdiag[k] / r(k, k);
                    cs = 0.5 / std::sqrt(0.25 + 0.25 * (tn * tn));
                    sn = cs * tn;
                }
                r(k, k) = cs * r(k, k) + sn * sdiag[k];
                const double temp = cs * wa[k] + sn * qtbpj;
                qtbpj = -sn * wa[k] + cs * qtbpj;
                wa[k] = temp;
                for (std::size_t i = k + 1; i < n; ++i) {
                    const double t = cs * r(i, k) + sn * sdiag[i];
                    sdiag[i] = -sn * r(i, k) + cs * sdiag[i];
                    r(i, k) = t;
                }
            }
        }
        sdiag[j] = r(j, j);
        r(j, j) = x[j];
    }
    std::size_t nsing = n;
    for (std::size_t j = 0; j < n; ++j) {
        if (sdiag[j] == 0.0 && nsing == n) nsing = j;
        if (nsing < n) wa[j] = 0.0;
    }
    for (std::size_t k = 0; k < nsing; ++k) {
        const std::size_t j = nsing - 1 - k;
        double sum = 0.0;
        for (std::size_t i = j + 1; i < nsing; ++i) sum += r(i, j) * wa[i];
        wa[j] = (wa[j] - sum) / sdiag[j];
    }
    for (std::size_t j = 0; j < n; ++j) x[ipvt[j]] = wa[j];
}

// The Levenberg-Marquardt parameter par for which |D x| is within 10% of delta (or par = 0
// when the Gauss-Newton step fits), and that step x (the report's lmpar).
void lmpar(std::size_t n, Columns& r, const std::vector<int>& ipvt, const double* diag,
           const double* qtb, double delta, double& par, double* x, double* sdiag, double* wa1,
           double* wa2) {
    constexpr double dwarf = DBL_MIN;
    std::size_t nsing = n;
    for (std::size_t j = 0; j < n; ++j) {
        wa1[j] = qtb[j];
        if (r(j, j) == 0.0 && nsing == n) nsing = j;
        if (nsing < n) wa1[j] = 0.0;
    }
    for (std::size_t k = 0; k < nsing; ++k) {
        const std::size_t j = nsing - 1 - k;
        wa1[j] = wa1[j] / r(j, j);
        const double temp = wa1[j];
        for (std::size_t i = 0; i < j; ++i) wa1[i] -= r(i, j) * temp;
    }
    for (std::size_t j = 0; j < n; ++j) x[ipvt[j]] = wa1[j];
    int iter = 0;
    for (std::size_t j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
    double dxnorm = enorm(n, wa2);
    double fp = dxnorm - delta;
    if (fp <= p1 * delta) {
        par = 0.0;
        return;
    }
    double parl = 0.0;
    if (nsing >= n) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t l = static_cast<std::size_t>(ipvt[j]);
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < j; ++i) sum += r(i, j) * wa1[i];
            wa1[j] = (wa1[j] - sum) / r(j, j);
        }
        const double temp = enorm(n, wa1);
        parl = ((fp / delta) / temp) / temp;
    }
    for (std::size_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i <= j; ++i) sum += r(i, j) * qtb[i];
        wa1[j] = sum / diag[ipvt[j]];
    }
    const double gnorm = enorm(n, wa1);
    double paru = gnorm / delta;
    if (paru == 0.0) paru = dwarf / std::min(delta, p1);
    par = std::max(par, parl);
    par = std::min(par, paru);
    if (par == 0.0) par = gnorm / dxnorm;
    for (;;) {
        ++iter;
        if (par == 0.0) par = std::max(dwarf, p001 * paru);
        const double root_par = std::sqrt(par);
        for (std::size_t j = 0; j < n; ++j) wa1[j] = root_par * diag[j];
        qrsolv(n, r, ipvt, wa1, qtb, x, sdiag, wa2);
        for (std::size_t j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
        dxnorm = enorm(n, wa2);
        const double previous = fp;
        fp = dxnorm - delta;
        if (std::fabs(fp) <= p1 * delta || (parl == 0.0 && fp <= previous && previous < 0.0) ||
            iter == 10)
            break;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t l = static_cast<std::size_t>(ipvt[j]);
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (std::size_t j = 0; j < n; ++j) {
            wa1[j] = wa1[j] / sdiag[j];
            const double temp = wa1[j];
            for (std::size_t i = j + 1; i < n; ++i) wa1[i] -= r(i, j) * temp;
        }
        const double temp = enorm(n, wa1);
        const double parc = ((fp / delta) / temp) / temp;
        if (fp > 0.0) parl = std::max(parl, par);
        if (fp < 0.0) paru = std::min(paru, par);
        par = std::max(parl, par + parc);
    }
}

}  // namespace

RootResult root_levenberg_marquardt(const RootProblem& problem, std::vector<double> x0,
                                    const LevenbergMarquardtOptions& options) {
    constexpr double p25 = 0.25, p75 = 0.75;
    const std::size_t n = x0.size();
    check_common(n, options.factor, options.diag);
    if (!(options.ftol >= 0) || !(options.xtol >= 0) || !(options.gtol >= 0))
        throw std::invalid_argument("ftol, xtol and gtol must be non-negative");
    const std::size_t maxfev =
        options.maxfev != 0 ? options.maxfev : (problem.jac ? 100 : 200) * (n + 1);
    const bool scale_given = !options.diag.empty();

    Calls calls{problem, n};
    std::vector<double>& x = x0;
    std::vector<double> fvec(n), diag(options.diag), qtf(n);
    std::vector<double> wa1(n), wa2(n), wa3(n), wa4(n);
    std::vector<int> ipvt(n);
    if (!scale_given) diag.assign(n, 0.0);
    Columns fjac(n, n);

    RootResult out;
    auto finish = [&](int info) {
        out.status = info;
        out.x = x;
        out.fun = fvec;
        out.nfev = calls.nfev;
        out.njev = calls.njev;
        out.fjac.resize(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) out.fjac[i * n + j] = fjac(i, j);
        out.qtf = qtf;
        out.ipvt = ipvt;
        return out;
    };

    calls.fun(x.data(), fvec.data());
    double fnorm = enorm(n, fvec.data());
    double par = 0.0, delta = 0.0, xnorm = 0.0;
    std::size_t iter = 1;
    for (;;) {
        calls.jacobian(x.data(), fvec.data(), fjac, options.epsfcn, wa4);
        qrfac(fjac, ipvt.data(), wa1.data(), wa2.data());
        if (iter == 1)
            first_scale(n, scale_given, wa2.data(), x.data(), options.factor, diag, wa3.data(),
                        xnorm, delta);
        for (std::size_t i = 0; i < n; ++i) wa4[i] = fvec[i];
        // Column j's reflection reads rows j.. of column j only: the diagonal of R may go
        // back in once all are applied.
        apply_qt(fjac, wa4.data());
        for (std::size_t j = 0; j < n; ++j) {
            fjac(j, j) = wa1[j];
            qtf[j] = wa4[j];
        }
        // The cosine between F and the columns of the Jacobian.
        double gnorm = 0.0;
        if (fnorm != 0.0) {
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t l = static_cast<std::size_t>(ipvt[j]);
                if (wa2[l] == 0.0) continue;
                double sum = 0.0;
                for (std::size_t i = 0; i <= j; ++i) sum += fjac(i, j) * (qtf[i] / fnorm);
                gnorm = std::max(gnorm, std::fabs(sum / wa2[l]));
            }
        }
        if (gnorm <= options.gtol) return finish(4);
        if (!scale_given)
            for (std::size_t j = 0; j < n; ++j) diag[j] = std::max(diag[j], wa2[j]);
        double ratio = 0.0;
        do {
            lmpar(n, fjac, ipvt, diag.data(), qtf.data(), delta, par, wa1.data(), wa2.data(),
                  wa3.data(), wa4.data());
            for (std::size_t j = 0; j < n; ++j) {
                wa1[j] = -wa1[j];
                wa2[j] = x[j] + wa1[j];
                wa3[j] = diag[j] * wa1[j];
            }
            const double pnorm = enorm(n, wa3.data());
            if (iter == 1) delta = std::min(delta, pnorm);
            calls.fun(wa2.data(), wa4.data());
            const double fnorm1 = enorm(n, wa4.data());
            double actred = -1.0;
            if (p1 * fnorm1 < fnorm) {
                const double q = fnorm1 / fnorm;
                actred = 1.0 - q * q;
            }
            for (std::size_t j = 0; j < n; ++j) {
                wa3[j] = 0.0;
                const double temp = wa1[ipvt[j]];
                for (std::size_t i = 0; i <= j; ++i) wa3[i] += fjac(i, j) * temp;
            }
            const double temp1 = enorm(n, wa3.data()) / fnorm;
            const double temp2 = (std::sqrt(par) * pnorm) / fnorm;
            const double prered = temp1 * temp1 + (temp2 * temp2) / p5;
            const double dirder = -(temp1 * temp1 + temp2 * temp2);
            ratio = prered != 0.0 ? actred / prered : 0.0;
            if (ratio <= p25) {
                double temp = actred >= 0.0 ? p5 : p5 * dirder / (dirder + p5 * actred);
                if (p1 * fnorm1 >= fnorm || temp < p1) temp = p1;
                delta = temp * std::min(delta, pnorm / p1);
                par = par / temp;
            } else if (par == 0.0 || ratio >= p75) {
                delta = pnorm / p5;
                par = p5 * par;
            }
            if (ratio >= p0001) {
                for (std::size_t j = 0; j < n; ++j) {
                    x[j] = wa2[j];
                    wa2[j] = diag[j] * x[j];
                    fvec[j] = wa4[j];
                }
                xnorm = enorm(n, wa2.data());
                fnorm = fnorm1;
                ++iter;
            }
            int info = 0;
            const bool small_reduction =
                std::fabs(actred) <= options.ftol && prered <= options.ftol && p5 * ratio <= 1.0;
            if (small_reduction) info = 1;
            if (delta <= options.xtol * xnorm) info = small_reduction ? 3 : 2;
            if (info != 0) return finish(info);
            if (calls.nfev >= maxfev) info = 5;
            if (std::fabs(actred) <= epsmch && prered <= epsmch && p5 * ratio <= 1.0) info = 6;
            if (delta <= epsmch * xnorm) info = 7;
            if (gnorm <= epsmch) info = 8;
            if (info != 0) return finish(info);
        } while (ratio < p0001);
    }
}

}  // namespace Tavilon::optim
