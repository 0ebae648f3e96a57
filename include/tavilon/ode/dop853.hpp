#pragma once

// Dormand and Prince's 8(5,3) pair (as published by Hairer, Norsett and Wanner) on the frame
// of dopri_stepper.hpp: one attempt at a time in buffers sized once, driven by drive_dopri like
// Dormand-Prince 5(4). Twelve stages plus f at (t + h, ynew), which is the next step's first
// (first same as last), so an attempt calls f twelve times; the seventh-order continuous
// extension costs three more calls, made only for the steps whose extension is used.
#include <cstddef>
#include <vector>

#include "tavilon/shared/step_control.hpp"

namespace Tavilon::ode {

// The published coefficients. The nodes and a few weights are rationals (1/3, 1/4, 4/13,
// 19/512, ...) whose published decimals read as the same doubles; the rest are irrational
// and are used as published. Row s of a holds the weights of stages 0..s-1 for stage s;
// rows 13..15 are the extra stages of the continuous extension, and stage 12 is f at
// (t + h, ynew).
namespace dop853 {
constexpr int stages = 12;
constexpr int all_stages = 16;
constexpr double c[all_stages] = {0.0,
                                  0.526001519587677318785587544488e-01,
                                  0.789002279381515978178381316732e-01,
                                  0.118350341907227396726757197510,
                                  0.281649658092772603273242802490,
                                  1.0 / 3.0,
                                  1.0 / 4.0,
                                  4.0 / 13.0,
                                  127.0 / 195.0,
                                  3.0 / 5.0,
                                  6.0 / 7.0,
                                  1.0,
                                  1.0,
                                  1.0 / 10.0,
                                  1.0 / 5.0,
                                  7.0 / 9.0};
inline constexpr double a[all_stages][all_stages] = {
    {},
    {5.26001519587677318785587544488e-2},
    {1.97250569845378994544595329183e-2, 5.91751709536136983633785987549e-2},
    {2.95875854768068491816892993775e-2, 0.0, 8.87627564304205475450678981324e-2},
    {2.41365134159266685502369798665e-1, 0.0, -8.84549479328286085344864962717e-1,
     9.24834003261792003115737966543e-1},
    {3.7037037037037037037037037037e-2, 0.0, 0.0, 1.70828608729473871279604482173e-1,
     1.25467687566822425016691814123e-1},
    {3.7109375e-2, 0.0, 0.0, 1.70252211019544039314978060272e-1,
     6.02165389804559606850219397283e-2, -1.7578125e-2},
    {3.70920001185047927108779319836e-2, 0.0, 0.0, 1.70383925712239993810214054705e-1,
     1.07262030446373284651809199168e-1, -1.53194377486244017527936158236e-2,
     8.27378916381402288758473766002e-3},
    {6.24110958716075717114429577812e-1, 0.0, 0.0, -3.36089262944694129406857109825,
     -8.68219346841726006818189891453e-1, 2.75920996994467083049415600797e1,
     2.01540675504778934086186788979e1, -4.34898841810699588477366255144e1},
    {4.77662536438264365890433908527e-1, 0.0, 0.0, -2.48811461997166764192642586468,
     -5.90290826836842996371446475743e-1, 2.12300514481811942347288949897e1,
     1.52792336328824235832596922938e1, -3.32882109689848629194453265587e1,
     -2.03312017085086261358222928593e-2},
    {-9.3714243008598732571704021658e-1, 0.0, 0.0, 5.18637242884406370830023853209,
     1.09143734899672957818500254654, -8.14978701074692612513997267357,
     -1.85200656599969598641566180701e1, 2.27394870993505042818970056734e1,
     2.49360555267965238987089396762, -3.0467644718982195003823669022},
    {2.27331014751653820792359768449, 0.0, 0.0, -1.05344954667372501984066689879e1,
     -2.00087205822486249909675718444, -1.79589318631187989172765950534e1,
     2.79488845294199600508499808837e1, -2.85899827713502369474065508674,
     -8.87285693353062954433549289258, 1.23605671757943030647266201528e1,
     6.43392746015763530355970484046e-1},
    // Row 12 is b: stage 12 is evaluated at ynew.
    {5.42937341165687622380535766363e-2, 0.0, 0.0, 0.0, 0.0, 4.45031289275240888144113950566,
     1.89151789931450038304281599044, -5.8012039600105847814672114227,
     3.1116436695781989440891606237e-1, -1.52160949662516078556178806805e-1,
     2.01365400804030348374776537501e-1, 4.47106157277725905176885569043e-2},
    {5.61675022830479523392909219681e-2, 0.0, 0.0, 0.0, 0.0, 0.0,
     2.53500210216624811088794765333e-1, -2.46239037470802489917441475441e-1,
     -1.24191423263816360469010140626e-1, 1.5329179827876569731206322685e-1,
     8.20105229563468988491666602057e-3, 7.56789766054569976138603589584e-3, -8.298e-3},
    {3.18346481635021405060768473261e-2, 0.0, 0.0, 0.0, 0.0, 2.83009096723667755288322961402e-2,
     5.35419883074385676223797384372e-2, -5.49237485713909884646569340306e-2, 0.0, 0.0,
     -1.08347328697249322858509316994e-4, 3.82571090835658412954920192323e-4,
     -3.40465008687404560802977114492e-4, 1.41312443674632500278074618366e-1},
    {-4.28896301583791923408573538692e-1, 0.0, 0.0, 0.0, 0.0, -4.69762141536116384314449447206,
     7.68342119606259904184240953878, 4.06898981839711007970213554331,
     3.56727187455281109270669543021e-1, 0.0, 0.0, 0.0, -1.39902416515901462129418009734e-3,
     2.9475147891527723389556272149, -9.15095847217987001081870187138}};

// Eighth-order weights (stages 0 and 5..11), the solution propagated.
inline constexpr double b[stages] = {a[12][0], 0.0,      0.0,      0.0,      0.0,       a[12][5],
                                     a[12][6], a[12][7], a[12][8], a[12][9], a[12][10], a[12][11]};

// Eighth- minus fifth-order and eighth- minus third-order weights over stages 0..11.
inline constexpr double e5[stages] = {0.1312004499419488073250102996e-1,
                                      0.0,
                                      0.0,
                                      0.0,
                                      0.0,
                                      -0.1225156446376204440720569753e+1,
                                      -0.4957589496572501915214079952,
                                      0.1664377182454986536961530415e+1,
                                      -0.3503288487499736816886487290,
                                      0.3341791187130174790297318841,
                                      0.8192320648511571246570742613e-1,
                                      -0.2235530786388629525884427845e-1};

// b minus the third-order weights bhh1, bhh2, bhh3 (at stages 0, 8 and 11), each difference
// rounded once.
inline constexpr double e3[stages] = {a[12][0] - 0.244094488188976377952755905512,
                                      0.0,
                                      0.0,
                                      0.0,
                                      0.0,
                                      a[12][5],
                                      a[12][6],
                                      a[12][7],
                                      a[12][8] - 0.733846688281611857341361741547,
                                      a[12][9],
                                      a[12][10],
                                      a[12][11] - 0.220588235294117647058823529412e-1};

// The last four coefficient rows of the continuous extension, over all sixteen stages.
extern const double d[4][all_stages];
}  // namespace dop853

class Dop853Stepper {
  public:
    static constexpr int order = 8;
    static constexpr int error_order = 7;  // the step controller's exponent is 1/(7 + 1)
    static constexpr int degree = 7;       // of the continuous extension
    // Hairer and Wanner's bound on h*lambda for this method's stiffness test.
    static constexpr double stability_limit = 6.1;

    explicit Dop853Stepper(std::size_t n) : n_(n), buf_(23 * n) {}

    std::size_t size() const { return n_; }
    const double* ynew() const { return at(18); }
    double* ynew() { return at(18); }
    // k(i) (i = 0..15) is f at stage i times h; 12 is f at (t + h, ynew), 13..15 exist after
    // dense().
    const double* k(int i) const { return at(1 + i); }

    // f at the current point, when it is known already (it then costs no call).
    void set_derivative(const double* f0);

    // Stages 0..11 at t + c_s*h and stage 12 at (t + h, ynew); stage 0 comes from the last
    // accepted attempt (or set_derivative) and is called for only when it is not known. Each
    // stage state (and ynew) is y plus the products k_j * a_sj added one at a time in
    // ascending j, zero weights skipped.
    template <class F>
    void attempt(F& f, double t, double h, const double* y) {
        using namespace dop853;
        const std::size_t n = n_;
        double* f0 = at(0);
        double* s = at(20);
        h_ = h;
        t_ = t;
        y_ = y;
        if (!have_f0_) {
            f(t, y, f0);
            have_f0_ = true;
        }
        double* k[dop853::stages + 1];
        for (int i = 0; i <= dop853::stages; ++i) k[i] = kw(i);
        for (std::size_t i = 0; i < n; ++i) k[0][i] = f0[i] * h;
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[1][0];
        stage(f, t + c[1] * h, s, k[1], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[2][0] + k[1][i] * a[2][1];
        stage(f, t + c[2] * h, s, k[2], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[3][0] + k[2][i] * a[3][2];
        stage(f, t + c[3] * h, s, k[3], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[4][0] + k[2][i] * a[4][2] + k[3][i] * a[4][3];
        stage(f, t + c[4] * h, s, k[4], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[5][0] + k[3][i] * a[5][3] + k[4][i] * a[5][4];
        stage(f, t + c[5] * h, s, k[5], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[6][0] + k[3][i] * a[6][3] + k[4][i] * a[6][4] +
                   k[5][i] * a[6][5];
        stage(f, t + c[6] * h, s, k[6], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[7][0] + k[3][i] * a[7][3] + k[4][i] * a[7][4] +
                   k[5][i] * a[7][5] + k[6][i] * a[7][6];
        stage(f, t + c[7] * h, s, k[7], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[8][0] + k[3][i] * a[8][3] + k[4][i] * a[8][4] +
                   k[5][i] * a[8][5] + k[6][i] * a[8][6] + k[7][i] * a[8][7];
        stage(f, t + c[8] * h, s, k[8], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[9][0] + k[3][i] * a[9][3] + k[4][i] * a[9][4] +
                   k[5][i] * a[9][5] + k[6][i] * a[9][6] + k[7][i] * a[9][7] + k[8][i] * a[9][8];
        stage(f, t + c[9] * h, s, k[9], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[10][0] + k[3][i] * a[10][3] + k[4][i] * a[10][4] +
                   k[5][i] * a[10][5] + k[6][i] * a[10][6] + k[7][i] * a[10][7] +
                   k[8][i] * a[10][8] + k[9][i] * a[10][9];
        stage(f, t + c[10] * h, s, k[10], h);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y[i] + k[0][i] * a[11][0] + k[3][i] * a[11][3] + k[4][i] * a[11][4] +
                   k[5][i] * a[11][5] + k[6][i] * a[11][6] + k[7][i] * a[11][7] +
                   k[8][i] * a[11][8] + k[9][i] * a[11][9] + k[10][i] * a[11][10];
        stage(f, t + c[11] * h, s, k[11], h);
        double* yn = at(18);
        // Stage 11's state stays in s for the stiffness measure.
        for (std::size_t i = 0; i < n; ++i)
            yn[i] = y[i] + k[0][i] * a[12][0] + k[5][i] * a[12][5] + k[6][i] * a[12][6] +
                    k[7][i] * a[12][7] + k[8][i] * a[12][8] + k[9][i] * a[12][9] +
                    k[10][i] * a[12][10] + k[11][i] * a[12][11];
        double* fn = at(17);
        f(t + h, yn, fn);
        for (std::size_t i = 0; i < n; ++i) k[12][i] = fn[i] * h;
        double* err5 = at(19);
        double* err3 = at(21);
        for (std::size_t i = 0; i < n; ++i) {
            err5[i] = k[0][i] * e5[0] + k[5][i] * e5[5] + k[6][i] * e5[6] + k[7][i] * e5[7] +
                      k[8][i] * e5[8] + k[9][i] * e5[9] + k[10][i] * e5[10] + k[11][i] * e5[11];
            err3[i] = k[0][i] * e3[0] + k[5][i] * e3[5] + k[6][i] * e3[6] + k[7][i] * e3[7] +
                      k[8][i] * e3[8] + k[9][i] * e3[9] + k[10][i] * e3[10] + k[11][i] * e3[11];
        }
    }

    // The last attempt was accepted: its stage 12 becomes the next stage 0.
    void accepted();

    // Hairer's norm of the two error estimates: with E5 and E3 the root sums of squares of
    // err5 and err3 scaled by atol_i + rtol_i * max(|y_i|, |ynew_i|) (sums from 0.0 in
    // ascending i), E5^2 / sqrt((E5^2 + 0.01 E3^2) * n); 0 when both are 0.
    double error_norm(const double* y, const double* atol, const double* rtol,
                      std::size_t tol_stride) const;

    // The seventh-order continuous extension of the accepted step: three more stages (f at
    // t + h/10, t + h/5, t + h*7/9 of the step, in that order), then q_j (j = 1..7) at
    // q + (j-1)*n for dense_eval of degree 7. Must follow the attempt, before accepted().
    template <class F>
    void dense(F& f, double* q) {
        using namespace dop853;
        const std::size_t n = n_;
        double* s = at(22);
        double* k[dop853::all_stages];
        for (int i = 0; i < dop853::all_stages; ++i) k[i] = kw(i);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y_[i] + k[0][i] * a[13][0] + k[6][i] * a[13][6] + k[7][i] * a[13][7] +
                   k[8][i] * a[13][8] + k[9][i] * a[13][9] + k[10][i] * a[13][10] +
                   k[11][i] * a[13][11] + k[12][i] * a[13][12];
        stage(f, t_ + c[13] * h_, s, k[13], h_);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y_[i] + k[0][i] * a[14][0] + k[5][i] * a[14][5] + k[6][i] * a[14][6] +
                   k[7][i] * a[14][7] + k[10][i] * a[14][10] + k[11][i] * a[14][11] +
                   k[12][i] * a[14][12] + k[13][i] * a[14][13];
        stage(f, t_ + c[14] * h_, s, k[14], h_);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = y_[i] + k[0][i] * a[15][0] + k[5][i] * a[15][5] + k[6][i] * a[15][6] +
                   k[7][i] * a[15][7] + k[8][i] * a[15][8] + k[12][i] * a[15][12] +
                   k[13][i] * a[15][13] + k[14][i] * a[15][14];
        stage(f, t_ + c[15] * h_, s, k[15], h_);
        dense_coefficients(q);
    }

    // Hairer and Wanner's stiffness measure along the step (see stiffness_sums) from the two
    // stages at t + h: |k12 - k11| / |ynew - stage-11 state| estimates h times the spectral
    // radius.
    StiffnessSums stiffness() const;

  private:
    double* at(int i) { return buf_.data() + static_cast<std::size_t>(i) * n_; }
    const double* at(int i) const { return buf_.data() + static_cast<std::size_t>(i) * n_; }
    double* kw(int i) { return at(1 + i); }

    void dense_coefficients(double* q) const;

    template <class F>
    void stage(F& f, double t, const double* x, double* k, double h) {
        f(t, x, k);
        for (std::size_t i = 0; i < n_; ++i) k[i] = k[i] * h;
    }

    std::size_t n_;
    // f0, k0..k15, fnew (f at t + h, unscaled: the next f0), ynew, err5, the stage state,
    // err3, the state of the extra stages.
    std::vector<double> buf_;
    double h_ = 0.0, t_ = 0.0;
    const double* y_ = nullptr;  // the state of the last attempt, for the extra stages
    bool have_f0_ = false;
};

}  // namespace Tavilon::ode
