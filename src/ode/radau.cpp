#include "tavilon/ode/radau.hpp"

namespace Tavilon::ode::radau {

// The doubles nearest the exact values (worked out to 50 digits).
const double c1 = 0.1550510257216822;
const double c2 = 0.6449489742783178;
const double c1m1 = -0.8449489742783178;
const double c2m1 = -0.3550510257216822;
const double c1mc2 = -0.4898979485566356;
const double dd1 = -10.048809399827416;
const double dd2 = 1.382142733160749;
const double dd3 = -1.0 / 3.0;
const double u1 = 3.637834252744496;
const double alpha = 2.6810828736277523;
const double beta = 3.0504301992474105;
const double T[3][3] = {
    {9.1232394870892942792e-02, -0.14125529502095420843, -3.0029194105147424492e-02},
    {0.24171793270710701896, 0.20412935229379993199, 0.38294211275726193779},
    {0.96604818261509293619, 1.0, 0.0}};
const double TI[3][3] = {
    {4.3255798900631553510, 0.33919925181580986954, 0.54177053993587487119},
    {-4.1787185915519047273, -0.32768282076106238708, 0.47662355450055045196},
    {-0.50287263494578687595, 2.5719269498556054292, -0.59603920482822492497}};

void dense_coefficients(std::size_t n, const double* z1, const double* z2, const double* z3,
                        double* q) {
    // Newton's form about the new point, s = x - 1:
    // y = y_new + s (a1 + (s - c2m1) (a2 + (s - c1m1) a3)), then expanded in powers of x.
    double* q1 = q;
    double* q2 = q + n;
    double* q3 = q + 2 * n;
    for (std::size_t i = 0; i < n; ++i) {
        const double a1 = (z2[i] - z3[i]) / c2m1;
        const double ak = (z1[i] - z2[i]) / c1mc2;
        const double b = (ak - z1[i] / c1) / c2;
        const double a2 = (ak - a1) / c1m1;
        const double a3 = a2 - b;
        const double p0 = a1 - c2 * a2 + (c1 * c2) * a3;
        const double p1 = a2 - (c1 + c2) * a3;
        q1[i] = p0 - p1;
        q2[i] = p1 - a3;
        q3[i] = a3;
    }
}

}  // namespace Tavilon::ode::radau
