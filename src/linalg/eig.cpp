#include "tavilon/linalg/eig.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace Tavilon::linalg {
namespace {

double sign_of(double magnitude, double s) {
    return s >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

void balance(std::size_t n, double* a) {
    const double radix = 2.0, radix2 = 4.0;
    bool done = false;
    while (!done) {
        done = true;
        for (std::size_t i = 0; i < n; ++i) {
            double c = 0.0, r = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i) continue;
                c = c + std::fabs(a[j * n + i]);
                r = r + std::fabs(a[i * n + j]);
            }
            if (c == 0.0 || r == 0.0) continue;
            const double s = c + r;
            double f = 1.0, g = r / radix;
            while (c < g) {
                f = f * radix;
                c = c * radix2;
            }
            g = r * radix;
            while (c > g) {
                f = f / radix;
                c = c / radix2;
            }
            if ((c + r) / f < 0.95 * s) {
                done = false;
                const double h = 1.0 / f;
                for (std::size_t j = 0; j < n; ++j) a[i * n + j] = a[i * n + j] * h;
                for (std::size_t j = 0; j < n; ++j) a[j * n + i] = a[j * n + i] * f;
            }
        }
    }
}

void hessenberg(std::size_t n, double* a) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k + 2 < n; ++k) {
        const std::size_t len = n - k - 1;
        double big = 0.0;
        for (std::size_t i = 0; i < len; ++i)
            big = std::fmax(big, std::fabs(a[(k + 1 + i) * n + k]));
        if (big == 0.0) continue;
        double ss = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            v[i] = a[(k + 1 + i) * n + k] / big;
            ss = ss + v[i] * v[i];
        }
        const double norm = std::sqrt(ss);
        const double alpha = v[0] >= 0.0 ? -norm : norm;  // H x = alpha e1, scaled by big
        v[0] = v[0] - alpha;
        double vv = 0.0;
        for (std::size_t i = 0; i < len; ++i) vv = vv + v[i] * v[i];
        if (vv == 0.0) continue;
        for (std::size_t j = k; j < n; ++j) {
            double s = 0.0;
            for (std::size_t i = 0; i < len; ++i) s = s + v[i] * a[(k + 1 + i) * n + j];
            const double f = 2.0 * s / vv;
            for (std::size_t i = 0; i < len; ++i)
                a[(k + 1 + i) * n + j] = a[(k + 1 + i) * n + j] - f * v[i];
        }
        for (std::size_t r = 0; r < n; ++r) {
            double* row = a + r * n + k + 1;
            double s = 0.0;
            for (std::size_t j = 0; j < len; ++j) s = s + row[j] * v[j];
            const double f = 2.0 * s / vv;
            for (std::size_t j = 0; j < len; ++j) row[j] = row[j] - f * v[j];
        }
        a[(k + 1) * n + k] = alpha * big;
        for (std::size_t i = 1; i < len; ++i) a[(k + 1 + i) * n + k] = 0.0;
    }
}

// The Francis double-shift QR iteration on the upper Hessenberg a (row stride n).
bool francis(std::size_t n_, double* a_, double* wr, double* wi) {
    const long n = static_cast<long>(n_);
    auto a = [&](long i, long j) -> double& { return a_[i * n + j]; };
    double anorm = 0.0;
    for (long i = 0; i < n; ++i)
        for (long j = (i > 0 ? i - 1 : 0); j < n; ++j) anorm = anorm + std::fabs(a(i, j));
    long nn = n - 1;
    double t = 0.0;
    double p = 0.0, q = 0.0, r = 0.0, s = 0.0, w = 0.0, x = 0.0, y = 0.0, z = 0.0;
    while (nn >= 0) {
        int its = 0;
        long l = 0;
        do {
            for (l = nn; l >= 1; --l) {
                s = std::fabs(a(l - 1, l - 1)) + std::fabs(a(l, l));
                if (s == 0.0) s = anorm;
                if (std::fabs(a(l, l - 1)) + s == s) {
                    a(l, l - 1) = 0.0;
                    break;
                }
            }
            x = a(nn, nn);
            if (l == nn) {
                wr[nn] = x + t;
                wi[nn] = 0.0;
                --nn;
            } else {
                y = a(nn - 1, nn - 1);
                w = a(nn, nn - 1) * a(nn - 1, nn);
                if (l == nn - 1) {
                    p = 0.5 * (y - x);
                    q = p * p + w;
                    z = std::sqrt(std::fabs(q));
                    x = x + t;
                    if (q >= 0.0) {
                        z = p + sign_of(z, p);
                        wr[nn - 1] = wr[nn] = x + z;
                        if (z != 0.0) wr[nn] = x - w / z;
                        wi[nn - 1] = wi[nn] = 0.0;
                    } else {
                        wr[nn - 1] = wr[nn] = x + p;
                        wi[nn - 1] = z;
                        wi[nn] = -z;
                    }
                    nn -= 2;
                } else {
                    if (its == 30) return false;
                    if (its == 10 || its == 20) {
                        t = t + x;
                        for (long i = 0; i <= nn; ++i) a(i, i) = a(i, i) - x;
                        s = std::fabs(a(nn, nn - 1)) + std::fabs(a(nn - 1, nn - 2));
                        y = x = 0.75 * s;
                        w = -0.4375 * s * s;
                    }
                    ++its;
                    long m = nn - 2;
                    for (; m >= l; --m) {
                        z = a(m, m);
                        r = x - z;
                        s = y - z;
                        p = (r * s - w) / a(m + 1, m) + a(m, m + 1);
                        q = a(m + 1, m + 1) - z - r - s;
                        r = a(m + 2, m + 1);
                        s = std::fabs(p) + std::fabs(q) + std::fabs(r);
                        p = p / s;
                        q = q / s;
                        r = r / s;
                        if (m == l) break;
                        const double u = std::fabs(a(m, m - 1)) * (std::fabs(q) + std::fabs(r));
                        const double v = std::fabs(p) * (std::fabs(a(m - 1, m - 1)) + std::fabs(z) +
                                                         std::fabs(a(m + 1, m + 1)));
                        if (u + v == v) break;
                    }
                    for (long i = m + 2; i <= nn; ++i) {
                        a(i, i - 2) = 0.0;
                        if (i != m + 2) a(i, i - 3) = 0.0;
                    }
                    for (long k = m; k <= nn - 1; ++k) {
                        if (k != m) {
                            p = a(k, k - 1);
                            q = a(k + 1, k - 1);
                            r = 0.0;
                            if (k != nn - 1) r = a(k + 2, k - 1);
                            x = std::fabs(p) + std::fabs(q) + std::fabs(r);
                            if (x != 0.0) {
                                p = p / x;
                                q = q / x;
                                r = r / x;
                            }
                        }
                        s = sign_of(std::sqrt(p * p + q * q + r * r), p);
                        if (s == 0.0) continue;
                        if (k == m) {
                            if (l != m) a(k, k - 1) = -a(k, k - 1);
                        } else {
                            a(k, k - 1) = -s * x;
                        }
                        p = p + s;
                        x = p / s;
                        y = q / s;
                        z = r / s;
                        q = q / p;
                        r = r / p;
                        for (long j = k; j <= nn; ++j) {
                            p = a(k, j) + q * a(k + 1, j);
                            if (k != nn - 1) {
                                p = p + r * a(k + 2, j);
                                a(k + 2, j) = a(k + 2, j) - p * z;
                            }
                            a(k + 1, j) = a(k + 1, j) - p * y;
                            a(k, j) = a(k, j) - p * x;
                        }
                        const long top = nn < k + 3 ? nn : k + 3;
                        for (long i = l; i <= top; ++i) {
                            p = x * a(i, k) + y * a(i, k + 1);
                            if (k != nn - 1) {
                                p = p + z * a(i, k + 2);
                                a(i, k + 2) = a(i, k + 2) - p * r;
                            }
                            a(i, k + 1) = a(i, k + 1) - p * q;
                            a(i, k) = a(i, k) - p;
                        }
                    }
                }
            }
        } while (l < nn - 1);
    }
    return true;
}

}  // namespace

GeneralEigenvalues general_eigenvalues(std::size_t n, double* a) {
    GeneralEigenvalues out;
    out.re.assign(n, 0.0);
    out.im.assign(n, 0.0);
    if (n == 0) return out;
    balance(n, a);
    hessenberg(n, a);
    out.converged = francis(n, a, out.re.data(), out.im.data());
    return out;
}

}  // namespace Tavilon::linalg
