#include "tavilon/ode/dop853.hpp"

#include <algorithm>
#include <cmath>

#include "tavilon/shared/stepper.hpp"

namespace Tavilon::ode {

namespace dop853 {

const double d[4][all_stages] = {
    {-0.84289382761090128651353491142e+1, 0.0, 0.0, 0.0, 0.0, 0.56671495351937776962531783590,
     -0.30689499459498916912797304727e+1, 0.23846676565120698287728149680e+1,
     0.21170345824450282767155149946e+1, -0.87139158377797299206789907490,
     0.22404374302607882758541771650e+1, 0.63157877876946881815570249290,
     -0.88990336451333310820698117400e-1, 0.18148505520854727256656404962e+2,
     -0.91946323924783554000451984436e+1, -0.44360363875948939664310572000e+1},
    {0.10427508642579134603413151009e+2, 0.0, 0.0, 0.0, 0.0, 0.24228349177525818288430175319e+3,
     0.16520045171727028198505394887e+3, -0.37454675472269020279518312152e+3,
     -0.22113666853125306036270938578e+2, 0.77334326684722638389603898808e+1,
     -0.30674084731089398182061213626e+2, -0.93321305264302278729567221706e+1,
     0.15697238121770843886131091075e+2, -0.31139403219565177677282850411e+2,
     -0.93529243588444783865713862664e+1, 0.35816841486394083752465898540e+2},
    {0.19985053242002433820987653617e+2, 0.0, 0.0, 0.0, 0.0, -0.38703730874935176555105901742e+3,
     -0.18917813819516756882830838328e+3, 0.52780815920542364900561016686e+3,
     -0.11573902539959630126141871134e+2, 0.68812326946963000169666922661e+1,
     -0.10006050966910838403183860980e+1, 0.77771377980534432092869265740,
     -0.27782057523535084065932004339e+1, -0.60196695231264120758267380846e+2,
     0.84320405506677161018159903784e+2, 0.11992291136182789328035130030e+2},
    {-0.25693933462703749003312586129e+2, 0.0, 0.0, 0.0, 0.0, -0.15418974869023643374053993627e+3,
     -0.23152937917604549567536039109e+3, 0.35763911791061412378285349910e+3,
     0.93405324183624310003907691704e+2, -0.37458323136451633156875139351e+2,
     0.10409964950896230045147246184e+3, 0.29840293426660503123344363579e+2,
     -0.43533456590011143754432175058e+2, 0.96324553959188282948394950600e+2,
     -0.39177261675615439165231486172e+2, -0.14972683625798562581422125276e+3}};

}  // namespace dop853

void Dop853Stepper::set_derivative(const double* f0) {
    std::copy(f0, f0 + n_, at(0));
    have_f0_ = true;
}

void Dop853Stepper::accepted() { std::copy(at(17), at(17) + n_, at(0)); }

double Dop853Stepper::error_norm(const double* y, const double* atol, const double* rtol,
                                 std::size_t tol_stride) const {
    const std::size_t n = n_;
    if (n == 0) return 0.0;
    const double* err5 = at(19);
    const double* err3 = at(21);
    const double* yn = ynew();
    double s5 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sc = atol[i * tol_stride] +
                          rtol[i * tol_stride] * std::max(std::fabs(y[i]), std::fabs(yn[i]));
        const double q5 = err5[i] / sc;
        const double q3 = err3[i] / sc;
        s5 += q5 * q5;
        s3 += q3 * q3;
    }
    if (s5 == 0.0 && s3 == 0.0) return 0.0;
    return s5 / std::sqrt((s5 + 0.01 * s3) * static_cast<double>(n));
}

void Dop853Stepper::dense_coefficients(double* q) const {
    const std::size_t n = n_;
    const double* y0 = y_;
    const double* yn = ynew();
    const double* k0 = k(0);
    const double* k12 = k(12);
    // The interpolant in Hairer's form, F0 x + F1 x(1-x) + F2 x^2(1-x) + ... nested, with
    // F0 = ynew - y, F1 = k0 - F0, F2 = 2 F0 - (k12 + k0) and F3..F6 = d k; written out in
    // powers of x: q1 = F0 + F1, q2 = -F1 + F2 + F3, q3 = -F2 - 2 F3 + F4 + F5,
    // q4 = F3 - 2 F4 - 3 F5 + F6, q5 = F4 + 3 F5 - 3 F6, q6 = -F5 + 3 F6, q7 = -F6.
    std::vector<double> F(7);
    for (std::size_t i = 0; i < n; ++i) {
        F[0] = yn[i] - y0[i];
        F[1] = k0[i] - F[0];
        F[2] = 2.0 * F[0] - (k12[i] + k0[i]);
        for (int r = 0; r < 4; ++r) {
            double s = 0.0;
            for (int j = 0; j < dop853::all_stages; ++j) {
                const double w = dop853::d[r][j];
                if (w != 0.0) s += k(j)[i] * w;
            }
            F[3 + r] = s;
        }
        q[i] = F[0] + F[1];
        q[n + i] = -F[1] + F[2] + F[3];
        q[2 * n + i] = -F[2] - 2.0 * F[3] + F[4] + F[5];
        q[3 * n + i] = F[3] - 2.0 * F[4] - 3.0 * F[5] + F[6];
        q[4 * n + i] = F[4] + 3.0 * F[5] - 3.0 * F[6];
        q[5 * n + i] = -F[5] + 3.0 * F[6];
        q[6 * n + i] = -F[6];
    }
}

StiffnessSums Dop853Stepper::stiffness() const {
    return stiffness_sums(n_, k(12), k(11), ynew(), at(20));
}

}  // namespace Tavilon::ode
