#!/usr/bin/env python3
"""nw_exact.py with one more task, "statistics_factor_check": the direction-wise relative
error of a factor F that claims F F^T = B^-1, for B as a component's statistics give it
(the ones it keeps: size, origin, sample mean and scatter) rather than as its rows give it:

    B = B0 + S + (lambda0 n / (lambda0 + n)) w w^T,  w = (origin - mu0) + ybar + ybar_lo,

S the packed lower scatter (column order) and every value the double the component
stores, all exact; for a component in the rotation form, B0 + S is replaced by the A that
its root holds, given as `A_factor` (A = F F^T, F as hi and lo parts). The error is max |eig - 1| of F_ex^-1 F F^T F_ex^-T, as for
"factor_check". Task keys: those of the baseline (mu0, lambda0, alpha0, B0 or
B0_factor), and `checks`: [{n, origin, ybar, ybar_lo, scatter, F, A_factor}]. Everything else runs
as nw_exact.py: python3 nw_exact_statistics.py in.json out.json [--dps N] [--guard N].
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nw_exact as nx  # noqa: E402
from nw_exact import mp  # noqa: E402


def _statistics_B(base, c):
    D = base.D
    n = nx.scalar(c["n"])
    S = [[None] * D for _ in range(D)]
    packed = nx.vector(c["scatter"])
    p = 0
    for j in range(D):
        for i in range(j, D):
            S[i][j] = S[j][i] = packed[p]
            p += 1
    w = [o - m + a + b for o, m, a, b in zip(nx.vector(c["origin"]), base.mu0, nx.vector(c["ybar"]),
                                             nx.vector(c["ybar_lo"]))]
    cw = base.lambda0 * n / (base.lambda0 + n)
    if "A_factor" in c:
        A = nx.outer_sum([nx.matrix(c["A_factor"])])
        return [[A[i][j] + cw * w[i] * w[j] for j in range(D)] for i in range(D)]
    return [[base.B0[i][j] + S[i][j] + cw * w[i] * w[j] for j in range(D)] for i in range(D)]


def statistics_factor_check(task, ctx):
    D = len(nx.vector(task["mu0"]))
    base = nx.Baseline(task, D)
    out = []
    for c in task["checks"]:
        spd = nx.SPD(_statistics_B(base, c), "B from the statistics")
        F = nx.matrix(c["F"])
        B = spd.A
        E = nx.mat_add(nx.mat_mul(nx.mat_mul(B, nx.outer_sum([F])), B), B, -1)
        with mp.workprec(ctx.precision_for([spd])):
            eig = nx.congruence_eigs(spd, E)
            out.append(nx.num(max(abs(eig[0]), abs(eig[-1]))))
    return {"max_abs_eig_minus_1": {"vec": out}}


nx.TASKS["statistics_factor_check"] = statistics_factor_check

if __name__ == "__main__":
    sys.exit(nx.main(sys.argv[1:]))
