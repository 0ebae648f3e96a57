#include "tavilon/linalg/eig.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace Tavilon::linalg {
namespace {

double sign_of(double magnitude, double s) {
    return s >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

struct Balanced {
    std::size_t lo = 0, hi = 0;  // the block left after isolating eigenvalues, inclusive
    std::vector<double> scale;    // the power of two each row was divided (column multiplied) by
    std::vector<std::pair<std::size_t, std::size_t>> swaps;  // the exchanges, in order
};

// The 2-norm of count entries stride apart: squares of the entries over the largest
// magnitude summed in ascending index.
double norm2(std::size_t count, const double* x, std::size_t stride) {
    double big = 0.0;
    for (std::size_t i = 0; i < count; ++i) big = std::fmax(big, std::fabs(x[i * stride]));
    if (big == 0.0) return 0.0;
    double ss = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double y = x[i * stride] / big;
        ss = ss + y * y;
    }
    return big * std::sqrt(ss);
}

void exchange(std::size_t n, double* a, std::size_t i, std::size_t j) {
    for (std::size_t k = 0; k < n; ++k) std::swap(a[i * n + k], a[j * n + k]);
    for (std::size_t k = 0; k < n; ++k) std::swap(a[k * n + i], a[k * n + j]);
}

Balanced balance(std::size_t n, double* a) {
    Balanced b;
    b.scale.assign(n, 1.0);
    b.hi = n - 1;
    // Rows with no off-diagonal entry in the leading block go to its bottom.
    bool again = true;
    while (again && b.hi > 0) {
        again = false;
        for (std::size_t j = b.hi + 1; j-- > 0;) {
            bool isolated = true;
            for (std::size_t i = 0; i <= b.hi && isolated; ++i)
                isolated = i == j || a[j * n + i] == 0.0;
            if (!isolated) continue;
            if (j != b.hi) {
                exchange(n, a, j, b.hi);
                b.swaps.emplace_back(j, b.hi);
            }
            --b.hi;
            again = true;
            break;
        }
    }
    // Columns with no off-diagonal entry in the block go to its top.
    again = true;
    while (again && b.lo < b.hi) {
        again = false;
        for (std::size_t j = b.lo; j <= b.hi; ++j) {
            bool isolated = true;
            for (std::size_t i = b.lo; i <= b.hi && isolated; ++i)
                isolated = i == j || a[i * n + j] == 0.0;
            if (!isolated) continue;
            if (j != b.lo) {
                exchange(n, a, j, b.lo);
                b.swaps.emplace_back(j, b.lo);
            }
            ++b.lo;
            again = true;
            break;
        }
    }
    // Scaling: each row/column pair of the block by a power of two that brings the 2-norms
    // of the row and the column (within the block) together, while that shrinks their sum
    // by more than 5%; the factors kept well inside the range of doubles.
    const std::size_t lo = b.lo, hi = b.hi, width = hi - lo + 1;
    const double radix = 2.0;
    const double sfmin1 = std::ldexp(1.0, -970), sfmax1 = 1.0 / sfmin1;
    const double sfmin2 = sfmin1 * radix, sfmax2 = 1.0 / sfmin2;
    bool again_scale = true;
    while (again_scale) {
        again_scale = false;
        for (std::size_t i = lo; i <= hi; ++i) {
            double c = norm2(width, a + lo * n + i, n);
            double r = norm2(width, a + i * n + lo, 1);
            double ca = 0.0, ra = 0.0;
            for (std::size_t j = 0; j <= hi; ++j) ca = std::fmax(ca, std::fabs(a[j * n + i]));
            for (std::size_t j = lo; j < n; ++j) ra = std::fmax(ra, std::fabs(a[i * n + j]));
            if (c == 0.0 || r == 0.0) continue;
            double g = r / radix, f = 1.0;
            const double s = c + r;
            while (c < g && std::fmax(f, std::fmax(c, ca)) < sfmax2 &&
                   std::fmin(r, std::fmin(g, ra)) > sfmin2) {
                f = f * radix;
                c = c * radix;
                ca = ca * radix;
                r = r / radix;
                g = g / radix;
                ra = ra / radix;
            }
            g = c / radix;
            while (g >= r && std::fmax(r, ra) < sfmax2 &&
                   std::fmin(std::fmin(f, c), std::fmin(g, ca)) > sfmin2) {
                f = f / radix;
                c = c / radix;
                g = g / radix;
                ca = ca / radix;
                r = r * radix;
                ra = ra * radix;
            }
            if (c + r >= 0.95 * s) continue;
            if (f < 1.0 && b.scale[i] < 1.0 && f * b.scale[i] <= sfmin1) continue;
            if (f > 1.0 && b.scale[i] > 1.0 && b.scale[i] >= sfmax1 / f) continue;
            again_scale = true;
            const double h = 1.0 / f;
            b.scale[i] = b.scale[i] * f;
            for (std::size_t j = lo; j < n; ++j) a[i * n + j] = a[i * n + j] * h;
            for (std::size_t j = 0; j <= hi; ++j) a[j * n + i] = a[j * n + i] * f;
        }
    }
    return b;
}

// zt, when given, is Z^T (row k holds column k of Z) and gathers the reflectors: Z = Z H.
void hessenberg(std::size_t n, double* a, std::size_t lo, std::size_t hi, double* zt) {
    std::vector<double> v(n), cols(n), dots(zt != nullptr ? n : 0);
    for (std::size_t k = lo; k + 2 <= hi; ++k) {
        const std::size_t len = hi - k;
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
        // From the left on columns k..n-1: every column's sum in ascending i, all columns
        // taken together row by row for contiguous access.
        for (std::size_t j = k; j < n; ++j) cols[j] = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double* row = a + (k + 1 + i) * n;
            const double vi = v[i];
            for (std::size_t j = k; j < n; ++j) cols[j] = cols[j] + vi * row[j];
        }
        for (std::size_t j = k; j < n; ++j) cols[j] = 2.0 * cols[j] / vv;
        for (std::size_t i = 0; i < len; ++i) {
            double* row = a + (k + 1 + i) * n;
            const double vi = v[i];
            for (std::size_t j = k; j < n; ++j) row[j] = row[j] - cols[j] * vi;
        }
        for (std::size_t r = 0; r <= hi; ++r) {
            double* row = a + r * n + k + 1;
            double s = 0.0;
            for (std::size_t j = 0; j < len; ++j) s = s + row[j] * v[j];
            const double f = 2.0 * s / vv;
            for (std::size_t j = 0; j < len; ++j) row[j] = row[j] - f * v[j];
        }
        a[(k + 1) * n + k] = alpha * big;
        for (std::size_t i = 1; i < len; ++i) a[(k + 1 + i) * n + k] = 0.0;
        if (zt == nullptr) continue;
        // Row r of Z (r in lo..hi; the others are zero in these columns): the same update as
        // a's rows, every row's sum in ascending j, taken together for contiguous access.
        for (std::size_t r = lo; r <= hi; ++r) dots[r] = 0.0;
        for (std::size_t j = 0; j < len; ++j) {
            const double* zj = zt + (k + 1 + j) * n;
            for (std::size_t r = lo; r <= hi; ++r) dots[r] = dots[r] + zj[r] * v[j];
        }
        for (std::size_t r = lo; r <= hi; ++r) dots[r] = 2.0 * dots[r] / vv;
        for (std::size_t j = 0; j < len; ++j) {
            double* zj = zt + (k + 1 + j) * n;
            for (std::size_t r = lo; r <= hi; ++r) zj[r] = zj[r] - dots[r] * v[j];
        }
    }
}

// A 2 x 2 block at rows na, na+1 of the Schur form with real eigenvalues: the plane
// rotation whose first column is the eigenvector of the first eigenvalue (wr[na] = x + z of
// the iteration's formula, z = p + sign(p) sqrt(q)) makes it upper triangular; applied to
// rows na, na+1 (columns na..), columns na, na+1 (rows ..na+1) and to Z.
void split_real_pair(long n, double* a_, double* zt_, long lo, long hi, long na, double z) {
    auto a = [&](long i, long j) -> double& { return a_[i * n + j]; };
    const long en = na + 1;
    const double x = a(en, na);
    const double s = std::fabs(x) + std::fabs(z);
    if (s == 0.0) return;
    double p = x / s, q = z / s;
    const double r = std::sqrt(p * p + q * q);
    p = p / r;
    q = q / r;
    for (long j = na; j < n; ++j) {
        const double u = a(na, j);
        a(na, j) = q * u + p * a(en, j);
        a(en, j) = q * a(en, j) - p * u;
    }
    for (long i = 0; i <= en; ++i) {
        const double u = a(i, na);
        a(i, na) = q * u + p * a(i, en);
        a(i, en) = q * a(i, en) - p * u;
    }
    a(en, na) = 0.0;
    double* z1 = zt_ + na * n;
    double* z2 = zt_ + en * n;
    for (long i = lo; i <= hi; ++i) {
        const double u = z1[i];
        z1[i] = q * u + p * z2[i];
        z2[i] = q * z2[i] - p * u;
    }
}

// The Francis double-shift QR iteration on rows and columns lo..hi of the upper Hessenberg a
// (row stride n); the rows and columns outside are isolated eigenvalues. With zt (Z^T, as in
// hessenberg) each transform also goes to the whole of a and to Z, and a ends as the real
// Schur form T.
bool francis(std::size_t n_, double* a_, double* wr, double* wi, std::size_t lo_,
             std::size_t hi_, double* zt_) {
    const long n = static_cast<long>(n_), lo = static_cast<long>(lo_), hi = static_cast<long>(hi_);
    const bool vectors = zt_ != nullptr;
    auto a = [&](long i, long j) -> double& { return a_[i * n + j]; };
    auto zt = [&](long k, long i) -> double& { return zt_[k * n + i]; };
    for (long i = 0; i < n; ++i) {
        if (i >= lo && i <= hi) continue;
        wr[i] = a(i, i);
        wi[i] = 0.0;
    }
    double anorm = 0.0;
    for (long i = 0; i < n; ++i)
        for (long j = (i > 0 ? i - 1 : 0); j < n; ++j) anorm = anorm + std::fabs(a(i, j));
    long nn = hi;
    double t = 0.0;
    double p = 0.0, q = 0.0, r = 0.0, s = 0.0, w = 0.0, x = 0.0, y = 0.0, z = 0.0;
    while (nn >= lo) {
        int its = 0;
        long l = lo;
        do {
            for (l = nn; l >= lo + 1; --l) {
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
                if (vectors) a(nn, nn) = x + t;
                --nn;
            } else {
                y = a(nn - 1, nn - 1);
                w = a(nn, nn - 1) * a(nn - 1, nn);
                if (l == nn - 1) {
                    p = 0.5 * (y - x);
                    q = p * p + w;
                    z = std::sqrt(std::fabs(q));
                    x = x + t;
                    if (vectors) {
                        a(nn, nn) = x;
                        a(nn - 1, nn - 1) = y + t;
                    }
                    if (q >= 0.0) {
                        z = p + sign_of(z, p);
                        wr[nn - 1] = wr[nn] = x + z;
                        if (z != 0.0) wr[nn] = x - w / z;
                        wi[nn - 1] = wi[nn] = 0.0;
                        if (vectors) split_real_pair(n, a_, zt_, lo, hi, nn - 1, z);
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
                        for (long i = lo; i <= nn; ++i) a(i, i) = a(i, i) - x;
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
                    // The active block needs rows l.. and columns ..nn only; the Schur form
                    // needs the whole rows and columns, which never feed back into the block.
                    const long last_col = vectors ? n - 1 : nn;
                    const long first_row = vectors ? 0 : l;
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
                        for (long j = k; j <= last_col; ++j) {
                            p = a(k, j) + q * a(k + 1, j);
                            if (k != nn - 1) {
                                p = p + r * a(k + 2, j);
                                a(k + 2, j) = a(k + 2, j) - p * z;
                            }
                            a(k + 1, j) = a(k + 1, j) - p * y;
                            a(k, j) = a(k, j) - p * x;
                        }
                        const long top = nn < k + 3 ? nn : k + 3;
                        for (long i = first_row; i <= top; ++i) {
                            p = x * a(i, k) + y * a(i, k + 1);
                            if (k != nn - 1) {
                                p = p + z * a(i, k + 2);
                                a(i, k + 2) = a(i, k + 2) - p * r;
                            }
                            a(i, k + 1) = a(i, k + 1) - p * q;
                            a(i, k) = a(i, k) - p;
                        }
                        if (!vectors) continue;
                        for (long i = lo; i <= hi; ++i) {
                            p = x * zt(k, i) + y * zt(k + 1, i);
                            if (k != nn - 1) {
                                p = p + z * zt(k + 2, i);
                                zt(k + 2, i) = zt(k + 2, i) - p * r;
                            }
                            zt(k + 1, i) = zt(k + 1, i) - p * q;
                            zt(k, i) = zt(k, i) - p;
                        }
                    }
                }
            }
        } while (l < nn - 1);
    }
    return true;
}

// Complex arithmetic spelt out, so every operation and its order is ours.
struct Cx {
    double re = 0.0, im = 0.0;
};

Cx sub(Cx u, Cx v) { return {u.re - v.re, u.im - v.im}; }
Cx mul(Cx u, Cx v) { return {u.re * v.re - u.im * v.im, u.re * v.im + u.im * v.re}; }
double mag(Cx u) { return std::fmax(std::fabs(u.re), std::fabs(u.im)); }

// u / v by Smith's method.
Cx quotient(Cx u, Cx v) {
    if (std::fabs(v.re) >= std::fabs(v.im)) {
        const double r = v.im / v.re, d = v.re + v.im * r;
        return {(u.re + u.im * r) / d, (u.im - u.re * r) / d};
    }
    const double r = v.re / v.im, d = v.re * r + v.im;
    return {(u.re * r + u.im) / d, (u.im * r - u.re) / d};
}

// [m00 m01; m10 m11] [x0; x1] = [b0; b1] by elimination with complete pivoting; a zero
// pivot becomes small.
void solve2(Cx m00, Cx m01, Cx m10, Cx m11, Cx b0, Cx b1, double small, Cx& x0, Cx& x1) {
    const double g[4] = {mag(m00), mag(m01), mag(m10), mag(m11)};
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (g[i] > g[best]) best = i;
    const bool swap_rows = best >= 2, swap_cols = (best & 1) != 0;
    if (swap_rows) {
        std::swap(m00, m10);
        std::swap(m01, m11);
        std::swap(b0, b1);
    }
    if (swap_cols) {
        std::swap(m00, m01);
        std::swap(m10, m11);
    }
    if (g[best] == 0.0) m00 = {small, 0.0};
    const Cx l = quotient(m10, m00);
    Cx d = sub(m11, mul(l, m01));
    if (d.re == 0.0 && d.im == 0.0) d = {small, 0.0};
    const Cx c1 = sub(b1, mul(l, b0));
    const Cx y1 = quotient(c1, d);
    const Cx y0 = quotient(sub(b0, mul(m01, y1)), m00);
    x0 = swap_cols ? y1 : y0;
    x1 = swap_cols ? y0 : y1;
}

// Divides x[from..to] by the larger magnitude of x[i], x[j] when it passes 1/sqrt(eps).
void guard(std::vector<Cx>& x, std::size_t i, std::size_t j, std::size_t from, std::size_t to) {
    const double eps = std::numeric_limits<double>::epsilon();
    const double big = std::fmax(mag(x[i]), mag(x[j]));
    if (!((eps * big) * big > 1.0)) return;
    for (std::size_t k = from; k <= to; ++k) x[k] = {x[k].re / big, x[k].im / big};
}

// T x = lambda x for the eigenvalue at k of the real Schur form t (first of its pair when
// complex); x has zeros below k (k + 1 for a pair).
void right_vector(std::size_t n, const double* t, const double* wi, std::size_t k, Cx lambda,
                  double small, std::vector<Cx>& x) {
    auto T = [&](std::size_t i, std::size_t j) { return t[i * n + j]; };
    std::fill(x.begin(), x.end(), Cx{});
    std::size_t top = k;
    if (lambda.im != 0.0) {
        top = k + 1;
        const double b = T(k, k + 1), c = T(k + 1, k);
        if (std::fabs(c) >= std::fabs(b)) {
            x[k + 1] = {1.0, 0.0};
            x[k] = {(lambda.re - T(k + 1, k + 1)) / c, lambda.im / c};
        } else {
            x[k] = {1.0, 0.0};
            x[k + 1] = {(lambda.re - T(k, k)) / b, lambda.im / b};
        }
    } else {
        x[k] = {1.0, 0.0};
    }
    auto minus_row_sum = [&](std::size_t i, std::size_t from) {
        Cx s;
        for (std::size_t j = from; j <= top; ++j) {
            s.re = s.re + T(i, j) * x[j].re;
            s.im = s.im + T(i, j) * x[j].im;
        }
        return Cx{-s.re, -s.im};
    };
    std::size_t i = k;
    while (i > 0) {
        const std::size_t r = i - 1;  // the row solved now (the lower one of a block)
        if (r >= 1 && wi[r] < 0.0) {
            const Cx b0 = minus_row_sum(r - 1, r + 1), b1 = minus_row_sum(r, r + 1);
            solve2(sub({T(r - 1, r - 1), 0.0}, lambda), {T(r - 1, r), 0.0}, {T(r, r - 1), 0.0},
                   sub({T(r, r), 0.0}, lambda), b0, b1, small, x[r - 1], x[r]);
            guard(x, r - 1, r, r - 1, top);
            i -= 2;
        } else {
            Cx d = sub({T(r, r), 0.0}, lambda);
            if (d.re == 0.0 && d.im == 0.0) d = {small, 0.0};
            x[r] = quotient(minus_row_sum(r, r + 1), d);
            guard(x, r, r, r, top);
            i -= 1;
        }
    }
}

// T^T u = lambda u for the eigenvalue at k (first of its pair when complex); u has zeros
// above k. conj(u) is then a left eigenvector of T: conj(u)^H T = lambda conj(u)^H.
void left_vector(std::size_t n, const double* t, const double* wi, std::size_t k, Cx lambda,
                 double small, std::vector<Cx>& u) {
    auto T = [&](std::size_t i, std::size_t j) { return t[i * n + j]; };
    std::fill(u.begin(), u.end(), Cx{});
    std::size_t i = k + 1;
    if (lambda.im != 0.0) {
        const double b = T(k, k + 1), c = T(k + 1, k);
        if (std::fabs(b) >= std::fabs(c)) {
            u[k + 1] = {1.0, 0.0};
            u[k] = {(lambda.re - T(k + 1, k + 1)) / b, lambda.im / b};
        } else {
            u[k] = {1.0, 0.0};
            u[k + 1] = {(lambda.re - T(k, k)) / c, lambda.im / c};
        }
        i = k + 2;
    } else {
        u[k] = {1.0, 0.0};
    }
    auto minus_column_sum = [&](std::size_t col, std::size_t to) {
        Cx s;
        for (std::size_t j = k; j < to; ++j) {
            s.re = s.re + T(j, col) * u[j].re;
            s.im = s.im + T(j, col) * u[j].im;
        }
        return Cx{-s.re, -s.im};
    };
    while (i < n) {
        if (wi[i] > 0.0 && i + 1 < n) {
            const Cx b0 = minus_column_sum(i, i), b1 = minus_column_sum(i + 1, i);
            solve2(sub({T(i, i), 0.0}, lambda), {T(i + 1, i), 0.0}, {T(i, i + 1), 0.0},
                   sub({T(i + 1, i + 1), 0.0}, lambda), b0, b1, small, u[i], u[i + 1]);
            guard(u, i, i + 1, k, i + 1);
            i += 2;
        } else {
            Cx d = sub({T(i, i), 0.0}, lambda);
            if (d.re == 0.0 && d.im == 0.0) d = {small, 0.0};
            u[i] = quotient(minus_column_sum(i, i), d);
            guard(u, i, i, k, i);
            i += 1;
        }
    }
}

// Normalises x (the unit 2-norm, then the phase of its largest component) in place.
void normalise(std::vector<Cx>& x) {
    double big = 0.0;
    for (const Cx& c : x) big = std::fmax(big, mag(c));
    if (!(big > 0.0) || !std::isfinite(big)) return;
    int e = 0;
    std::frexp(big, &e);  // big = f 2^e with f in [0.5, 1)
    for (Cx& c : x) c = {std::ldexp(c.re, 1 - e), std::ldexp(c.im, 1 - e)};
    double ss = 0.0;
    for (const Cx& c : x) ss = ss + (c.re * c.re + c.im * c.im);
    const double norm = std::sqrt(ss);
    std::size_t at = 0;
    double best = -1.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = {x[i].re / norm, x[i].im / norm};
        const double m2 = x[i].re * x[i].re + x[i].im * x[i].im;
        if (m2 > best) {
            best = m2;
            at = i;
        }
    }
    if (x[at].im == 0.0) {
        if (x[at].re < 0.0)
            for (Cx& c : x) c = {-c.re, -c.im};
        for (Cx& c : x) c.im = c.im + 0.0;  // no negative zeros in a real vector's parts
        return;
    }
    const double r = std::sqrt(best), cs = x[at].re / r, sn = x[at].im / r;
    for (Cx& c : x) c = {c.re * cs + c.im * sn, c.im * cs - c.re * sn};
    x[at].im = 0.0;
}

// From the eigenvector y of the balanced, reduced matrix to that of a: Z y, the balancing
// scale (multiplied for right vectors, divided for left ones), the exchanges undone.
void back_transform(std::size_t n, const double* zt, const Balanced& bal, bool right,
                    std::size_t from, std::size_t to, const std::vector<Cx>& y,
                    std::vector<Cx>& v) {
    std::fill(v.begin(), v.end(), Cx{});
    for (std::size_t m = from; m <= to; ++m) {
        const double* zm = zt + m * n;
        const Cx ym = y[m];
        if (ym.re == 0.0 && ym.im == 0.0) continue;
        for (std::size_t i = 0; i < n; ++i) {
            v[i].re = v[i].re + zm[i] * ym.re;
            v[i].im = v[i].im + zm[i] * ym.im;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double d = bal.scale[i];
        v[i] = right ? Cx{v[i].re * d, v[i].im * d} : Cx{v[i].re / d, v[i].im / d};
    }
    for (std::size_t s = bal.swaps.size(); s-- > 0;)
        std::swap(v[bal.swaps[s].first], v[bal.swaps[s].second]);
}

}  // namespace

GeneralEigenvalues general_eigenvalues(std::size_t n, double* a) {
    GeneralEigenvalues out;
    out.re.assign(n, 0.0);
    out.im.assign(n, 0.0);
    if (n == 0) return out;
    const Balanced bal = balance(n, a);
    hessenberg(n, a, bal.lo, bal.hi, nullptr);
    out.converged = francis(n, a, out.re.data(), out.im.data(), bal.lo, bal.hi, nullptr);
    return out;
}

GeneralEigen general_eigen(std::size_t n, double* a, bool right, bool left) {
    GeneralEigen out;
    out.re.assign(n, 0.0);
    out.im.assign(n, 0.0);
    if (n == 0) return out;
    if (!right && !left) {
        GeneralEigenvalues e = general_eigenvalues(n, a);
        out.re = std::move(e.re);
        out.im = std::move(e.im);
        out.converged = e.converged;
        return out;
    }
    const Balanced bal = balance(n, a);
    std::vector<double> zt(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) zt[i * n + i] = 1.0;
    hessenberg(n, a, bal.lo, bal.hi, zt.data());
    double hnorm = 0.0;  // the Hessenberg matrix's entries summed, as the iteration does
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = (i > 0 ? i - 1 : 0); j < n; ++j) hnorm = hnorm + std::fabs(a[i * n + j]);
    out.converged = francis(n, a, out.re.data(), out.im.data(), bal.lo, bal.hi, zt.data());
    if (!out.converged) return out;
    const double small =
        std::fmax(std::numeric_limits<double>::epsilon() * hnorm, std::numeric_limits<double>::min());
    std::vector<Cx> y(n), v(n);
    auto store = [&](std::vector<double>& re, std::vector<double>& im, std::size_t k,
                     bool conjugate) {
        for (std::size_t i = 0; i < n; ++i) {
            re[i * n + k] = v[i].re;
            im[i * n + k] = conjugate ? -v[i].im : v[i].im;
        }
    };
    if (right) {
        out.right_re.assign(n * n, 0.0);
        out.right_im.assign(n * n, 0.0);
    }
    if (left) {
        out.left_re.assign(n * n, 0.0);
        out.left_im.assign(n * n, 0.0);
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (out.im[k] < 0.0) continue;  // the conjugate of its partner's, stored with it
        const bool pair = out.im[k] > 0.0;
        const Cx lambda{out.re[k], out.im[k]};
        if (right) {
            right_vector(n, a, out.im.data(), k, lambda, small, y);
            back_transform(n, zt.data(), bal, true, 0, pair ? k + 1 : k, y, v);
            normalise(v);
            store(out.right_re, out.right_im, k, false);
            if (pair) store(out.right_re, out.right_im, k + 1, true);
        }
        if (left) {
            left_vector(n, a, out.im.data(), k, lambda, small, y);
            for (Cx& c : y) c.im = -c.im;
            back_transform(n, zt.data(), bal, false, k, n - 1, y, v);
            normalise(v);
            store(out.left_re, out.left_im, k, false);
            if (pair) store(out.left_re, out.left_im, k + 1, true);
        }
    }
    return out;
}

}  // namespace Tavilon::linalg
