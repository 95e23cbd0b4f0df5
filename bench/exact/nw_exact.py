#!/usr/bin/env python3
"""Exact reference for the dense Normal-Wishart ("MGaussian", dense = TRUE) kernel.

Every input is a double (or a double-double hi + lo), so every matrix the kernel forms
from them -- B_n = B0 + S + (lambda0 n / kappa)(xbar - mu0)(xbar - mu0)^T, the posterior
mean, Q = I / V0 + lambda0 sum_k M_k M_k^T, P, the rate of lambda0 -- is a rational
number. Those are formed here exactly (Python Fractions, row sums in scaled integers),
as are their determinants and the differences between the package's values and them.
Only what is not rational is left to floating point: logarithms, log-gamma, square
roots, triangular solves and eigenvalues, done in mpmath at a precision chosen per
matrix from a rigorous bound of its condition number (||A||_F * trace(A^-1), both
exact), so that the rounding of those steps stays `guard` digits below the answers.

Use as a module (the functions below take a dict of inputs) or as a CLI:

    python3 nw_exact.py input.json [output.json] [--dps N] [--guard N] [--verify]

The input holds one task or {"common": {...}, "tasks": [...]}: every task inherits the
keys of "common" that it does not set itself. See README.md for the keys.
"""

import json
import math
import sys
from fractions import Fraction

from mpmath import mp

DEFAULT_DPS = 80     # least working precision, decimal digits
DEFAULT_GUARD = 60   # digits kept beyond log10 of a matrix's condition number
OUT_DIGITS = 25      # significant digits of the decimal strings written out


class InputError(ValueError):
    pass


class NotPositiveDefinite(ArithmeticError):
    pass


# ----------------------------------------------------------------------------- inputs

def to_float(x):
    """One double from a hex string (R's sprintf("%a")), a decimal string or a JSON number."""
    if isinstance(x, bool):
        raise InputError("a logical where a number is expected")
    if isinstance(x, (int, float)):
        v = float(x)
    elif isinstance(x, str):
        s = x.strip()
        v = float.fromhex(s) if "x" in s.lower() else float(s)
    else:
        raise InputError("not a number: %r" % (x,))
    if not math.isfinite(v):
        raise InputError("a number that is not finite: %r" % (x,))
    return v


def fr(x):
    """The exact value of an input number (an int stays an int; a {"hi","lo"} pair is summed)."""
    if isinstance(x, dict) and "hi" in x:
        return fr(x["hi"]) + fr(x.get("lo", 0))
    if isinstance(x, int) and not isinstance(x, bool):
        return Fraction(x)
    return Fraction(to_float(x))


def scalar(x):
    if isinstance(x, list):
        if len(x) != 1:
            raise InputError("a vector of length %d where one number is expected" % len(x))
        x = x[0]
    return fr(x)


def vector(x):
    if isinstance(x, dict) and "hi" in x:
        hi, lo = vector(x["hi"]), vector(x.get("lo", [0] * len(vector(x["hi"]))))
        return [a + b for a, b in zip(hi, lo)]
    if isinstance(x, dict) and "data" in x:
        return [fr(v) for v in x["data"]]
    if not isinstance(x, list):
        return [fr(x)]
    return [fr(v) for v in x]


def matrix(x):
    """A matrix: {"dim": [r, c], "data": [column-major]} (as R stores it), a list of rows,
    or {"hi": M, "lo": M} (its exact sum)."""
    if isinstance(x, dict) and "hi" in x:
        hi = matrix(x["hi"])
        if "lo" not in x:
            return hi
        lo = matrix(x["lo"])
        return [[a + b for a, b in zip(r1, r2)] for r1, r2 in zip(hi, lo)]
    if isinstance(x, dict):
        r, c = (int(v) for v in x["dim"])
        data = x["data"]
        if len(data) != r * c:
            raise InputError("a matrix of dim %dx%d with %d entries" % (r, c, len(data)))
        return [[fr(data[i + r * j]) for j in range(c)] for i in range(r)]
    if isinstance(x, list) and (not x or isinstance(x[0], list)):
        return [[fr(v) for v in row] for row in x]
    raise InputError("not a matrix: %r" % (x,))


def float_rows(x):
    """Data rows as Python floats (the stored doubles), from the matrix forms above."""
    if isinstance(x, dict):
        r, c = (int(v) for v in x["dim"])
        data = x["data"]
        return [[to_float(data[i + r * j]) for j in range(c)] for i in range(r)]
    return [[to_float(v) for v in row] for row in x]


def flag(task, key):
    v = task.get(key, False)
    if isinstance(v, list):
        v = v[0] if v else False
    return bool(v)


# --------------------------------------------------------------- exact linear algebra

def identity(D):
    return [[Fraction(int(i == j)) for j in range(D)] for i in range(D)]


def mat_mul(A, B):
    Bt = list(zip(*B))
    return [[sum((a * b for a, b in zip(row, col)), Fraction(0)) for col in Bt] for row in A]


def outer_sum(factors):
    """sum_k F_k F_k^T of square factors, exactly."""
    D = len(factors[0])
    out = [[Fraction(0)] * D for _ in range(D)]
    for F in factors:
        for i in range(D):
            Fi = F[i]
            for j in range(i + 1):
                Fj = F[j]
                s = sum((a * b for a, b in zip(Fi, Fj)), Fraction(0))
                out[i][j] += s
                if i != j:
                    out[j][i] += s
    return out


def mat_add(A, B, c=1):
    return [[a + c * b for a, b in zip(ra, rb)] for ra, rb in zip(A, B)]


def ldl(A):
    """A = L diag(d) L^T with L unit lower triangular, exactly; a pivot that is not
    positive means A is not positive definite, and is reported."""
    D = len(A)
    L = [[Fraction(int(i == j)) for j in range(D)] for i in range(D)]
    d = [Fraction(0)] * D
    for j in range(D):
        Lj = L[j]
        s = A[j][j] - sum((Lj[k] * Lj[k] * d[k] for k in range(j)), Fraction(0))
        if s <= 0:
            raise NotPositiveDefinite("pivot %d of %d is %s" % (j + 1, D, "zero" if s == 0 else "negative"))
        d[j] = s
        w = [Lj[k] * d[k] for k in range(j)]
        for i in range(j + 1, D):
            Li = L[i]
            Li[j] = (A[i][j] - sum((Li[k] * w[k] for k in range(j)), Fraction(0))) / s
    return L, d


def ldl_solve(L, d, b):
    D = len(d)
    y = list(b)
    for i in range(D):
        Li = L[i]
        y[i] = y[i] - sum((Li[k] * y[k] for k in range(i)), Fraction(0))
    y = [y[i] / d[i] for i in range(D)]
    for i in reversed(range(D)):
        y[i] = y[i] - sum((L[k][i] * y[k] for k in range(i + 1, D)), Fraction(0))
    return y


def unit_lower_inverse(L):
    D = len(L)
    X = [[Fraction(0)] * D for _ in range(D)]
    for j in range(D):
        X[j][j] = Fraction(1)
        for i in range(j + 1, D):
            Li = L[i]
            X[i][j] = -sum((Li[k] * X[k][j] for k in range(j, i)), Fraction(0))
    return X


def log2_fraction(x):
    """log2 of a positive Fraction to a few bits (for choosing precisions)."""
    n, m = x.numerator, x.denominator
    sn, sm = max(n.bit_length() - 60, 0), max(m.bit_length() - 60, 0)
    return math.log2(n >> sn) + sn - math.log2(m >> sm) - sm


class SPD:
    """An exact symmetric positive definite rational matrix: its exact LDL^T, determinant
    and a bound of its condition number; its Cholesky factor in mpmath on request."""

    def __init__(self, A, what="matrix"):
        self.A = A
        self.D = len(A)
        try:
            self.L, self.d = ldl(A)
        except NotPositiveDefinite as e:
            raise NotPositiveDefinite("%s is not positive definite (exactly): %s" % (what, e))
        self.det = Fraction(1)
        for v in self.d:
            self.det *= v
        # cond_2(A) <= ||A||_F trace(A^-1); trace(A^-1) = sum_j ||column j of L^-T D^-1/2||^2
        X = unit_lower_inverse(self.L)
        tr_inv = sum((X[i][j] * X[i][j] / self.d[i] for i in range(self.D) for j in range(i + 1)), Fraction(0))
        fro2 = sum((a * a for row in A for a in row), Fraction(0))
        self.log2_cond = 0.5 * log2_fraction(fro2) + log2_fraction(tr_inv)
        self._chol = {}

    def bits_needed(self, guard_bits):
        return int(math.ceil(max(self.log2_cond, 0.0))) + guard_bits + 4 * self.D.bit_length()

    def logdet(self):
        return mp_log_fraction(self.det)

    def chol(self):
        """Lower Cholesky factor at the current precision: the exact unit factor times
        the square roots of the exact pivots, each entry rounded once."""
        key = mp.prec
        if key not in self._chol:
            D = self.D
            r = [mp.sqrt(fr2mp(v)) for v in self.d]
            C = mp.matrix(D, D)
            for i in range(D):
                for j in range(i + 1):
                    C[i, j] = fr2mp(self.L[i][j]) * r[j]
            self._chol[key] = C
        return self._chol[key]

    def solve(self, b):
        return ldl_solve(self.L, self.d, b)


# --------------------------------------------------------------------- mpmath helpers

def fr2mp(x):
    if isinstance(x, Fraction):
        if x.denominator == 1:
            return mp.mpf(x.numerator)
        return mp.mpf(x.numerator) / mp.mpf(x.denominator)
    return mp.mpf(x)


def mp_log_fraction(x):
    return mp.log(mp.mpf(x.numerator)) - mp.log(mp.mpf(x.denominator))


def forward(C, v):
    """C^-1 v for lower triangular C (mp)."""
    D = len(v)
    z = [mp.mpf(0)] * D
    for i in range(D):
        s = v[i]
        for k in range(i):
            s -= C[i, k] * z[k]
        z[i] = s / C[i, i]
    return z


def congruence_eigs(spd, E):
    """Eigenvalues of C^-1 E C^-T, C C^T = spd.A, for an exact symmetric E: the
    direction-wise relative error of A + E against A."""
    D = spd.D
    C = spd.chol()
    Em = mp.matrix(D, D)
    for i in range(D):
        for j in range(D):
            Em[i, j] = fr2mp(E[i][j])
    # W = C^-1 E, then X = C^-1 W^T (= C^-1 E C^-T, E symmetric)
    W = mp.matrix(D, D)
    for j in range(D):
        col = forward(C, [Em[i, j] for i in range(D)])
        for i in range(D):
            W[i, j] = col[i]
    X = mp.matrix(D, D)
    for j in range(D):
        col = forward(C, [W[j, i] for i in range(D)])
        for i in range(D):
            X[i, j] = col[i]
    for i in range(D):
        for j in range(i):
            X[i, j] = X[j, i] = (X[i, j] + X[j, i]) / 2
    return sorted(mp.eigsy(X, eigvals_only=True))


def loggamma(x):
    return mp.loggamma(fr2mp(x))


def mp_log(x):
    return mp_log_fraction(x) if isinstance(x, Fraction) else mp.log(x)


# ---------------------------------------------------------------------------- outputs

def num(x):
    """An output number: 25 significant digits, and the nearest double (hex, lossless)."""
    if isinstance(x, Fraction):
        x = fr2mp(x)
    x = mp.mpf(x)
    d = float(x)
    h = d.hex() if math.isfinite(d) else ("Inf" if d > 0 else "-Inf")
    return {"dec": mp.nstr(x, OUT_DIGITS, min_fixed=-4, max_fixed=20), "hex": h}


def num_vec(v):
    return {"vec": [num(x) for x in v]}


def num_mat(A):
    r = len(A) if isinstance(A, list) else A.rows
    c = len(A[0]) if isinstance(A, list) else A.cols
    get = (lambda i, j: A[i][j]) if isinstance(A, list) else (lambda i, j: A[i, j])
    return {"dim": [r, c], "mat": [num(get(i, j)) for j in range(c) for i in range(r)]}


# -------------------------------------------------------------------------- the model

class Baseline:
    """mu0, lambda0, alpha0, B0 (given, by a factor F with B0 = F F^T, or its hi/lo parts)."""

    def __init__(self, task, D):
        self.D = D
        self.mu0 = vector(task["mu0"]) if "mu0" in task else [Fraction(0)] * D
        if len(self.mu0) != D:
            raise InputError("mu0 has %d entries for D = %d" % (len(self.mu0), D))
        self.lambda0 = scalar(task.get("lambda0", 0.01))
        self.alpha0 = scalar(task.get("alpha0", D + 0.01))
        if "B0_factor" in task:
            F = matrix(task["B0_factor"])
            self.B0 = outer_sum([F])
        elif "B0" in task:
            self.B0 = matrix(task["B0"])
        else:
            self.B0 = identity(D)
        if len(self.B0) != D:
            raise InputError("B0 is %dx%d for D = %d" % (len(self.B0), len(self.B0[0]), D))
        for i in range(D):
            for j in range(i):
                if self.B0[i][j] != self.B0[j][i]:
                    raise InputError("B0 is not symmetric ([%d,%d] != [%d,%d])" % (i + 1, j + 1, j + 1, i + 1))
        if not self.lambda0 > 0 or not self.alpha0 > D - 1:
            raise InputError("need lambda0 > 0 and alpha0 > D - 1")
        self.prior = SPD(self.B0, "B0")


class RowStats:
    """n, the sum and the centred scatter of a set of rows, exactly (scaled integers)."""

    def __init__(self, rows, D):
        self.n = len(rows)
        self.D = D
        if self.n == 0:
            self.sum = [Fraction(0)] * D
            self.S = [[Fraction(0)] * D for _ in range(D)]
            return
        ratios = [[x.as_integer_ratio() for x in r] for r in rows]
        E = max(den.bit_length() - 1 for r in ratios for _, den in r)
        X = [[num << (E - (den.bit_length() - 1)) for num, den in r] for r in ratios]
        s = [sum(r[j] for r in X) for j in range(D)]
        n = self.n
        scale = 1 << E
        self.sum = [Fraction(v, scale) for v in s]
        S = [[None] * D for _ in range(D)]
        for i in range(D):
            for j in range(i + 1):
                sxx = sum(r[i] * r[j] for r in X)
                S[i][j] = S[j][i] = Fraction(n * sxx - s[i] * s[j], n * scale * scale)
        self.S = S


class Component:
    """The posterior of one component: kappa, nu, mean m and B_n, exactly."""

    def __init__(self, stats, base):
        D = base.D
        n = stats.n
        self.n = n
        self.kappa = base.lambda0 + n
        self.nu = base.alpha0 + n
        if n == 0:
            self.mean = list(base.mu0)
            self.spd = base.prior
            return
        xbar = [v / n for v in stats.sum]
        dm = [a - b for a, b in zip(xbar, base.mu0)]
        w = base.lambda0 * n / self.kappa
        Bn = [[base.B0[i][j] + stats.S[i][j] + w * dm[i] * dm[j] for j in range(D)] for i in range(D)]
        self.mean = [(base.lambda0 * m0 + s) / self.kappa for m0, s in zip(base.mu0, stats.sum)]
        self.spd = SPD(Bn, "B_n of a component of %d rows" % n)

    def term(self, D):
        """nu hld + sum_j lgamma((nu - j) / 2) - (D / 2) log kappa, hld = -0.5 log det B_n."""
        t = -fr2mp(self.nu) / 2 * self.spd.logdet()
        for j in range(D):
            t += loggamma((self.nu - j) / 2)
        return t - mp.mpf(D) / 2 * mp_log(self.kappa)


class Context:
    """Shared state of a task: data, row statistics by member set (cached across tasks
    that share the data), precision settings."""

    def __init__(self, dps, guard):
        self.dps = dps
        self.guard = guard
        self._data = {}
        self._stats = {}

    def guard_bits(self):
        return int(math.ceil(self.guard * math.log2(10)))

    def base_bits(self):
        return int(math.ceil(self.dps * math.log2(10)))

    def rows(self, task):
        if "Y" not in task:
            raise InputError("the task needs the data Y")
        key = id(task["Y"])
        if key not in self._data:
            self._data[key] = float_rows(task["Y"])
        return self._data[key]

    def stats(self, task, members):
        Y = self.rows(task)
        D = len(Y[0])
        key = (id(task["Y"]), tuple(members))
        if key not in self._stats:
            for i in members:
                if not 0 <= i < len(Y):
                    raise InputError("row index %d outside 0..%d" % (i, len(Y) - 1))
            self._stats[key] = RowStats([Y[i] for i in members], D)
        return self._stats[key]

    def precision_for(self, spds):
        return max([self.base_bits()] + [s.bits_needed(self.guard_bits()) for s in spds])


def groups(alloc, K):
    """Members by component: finite mixtures by index 0..K-1 (empty ones kept), Pitman-Yor
    by label in order of first appearance."""
    if K > 0:
        g = [[] for _ in range(K)]
        for i, a in enumerate(alloc):
            if not 0 <= a < K:
                raise InputError("label %d outside 0..K-1 = 0..%d" % (a, K - 1))
            g[a].append(i)
        return g
    order = {}
    for i, a in enumerate(alloc):
        order.setdefault(a, []).append(i)
    return list(order.values())


def int_list(x):
    if not isinstance(x, list):
        x = [x]
    out = []
    for v in x:
        f = fr(v)
        if f.denominator != 1:
            raise InputError("an index or label that is not whole: %r" % (v,))
        out.append(int(f))
    return out


def hyperprior(task, base, D):
    """log hyperprior of the baseline on its sampling scales, as the package adds it."""
    m0 = vector(task["m0"]) if "m0" in task else [Fraction(0)] * D
    V0 = scalar(task.get("V0", 100))
    L1, L2 = scalar(task.get("L1", 0.1)), scalar(task.get("L2", 0.1))
    A1, A2 = scalar(task.get("A1", 0.1)), scalar(task.get("A2", 0.1))
    nu0 = scalar(task.get("nu0", 0.1))
    Psi0 = matrix(task["Psi0"]) if "Psi0" in task else identity(D)
    sq = sum(((a - b) ** 2 for a, b in zip(base.mu0, m0)), Fraction(0))
    if "log_alpha0_excess" in task:
        z = fr2mp(scalar(task["log_alpha0_excess"]))
    else:
        if not base.alpha0 > D:
            raise InputError("a sampled alpha0 must exceed D")
        z = mp_log(base.alpha0 - D)
    # tr(Psi0 B0^-1), exactly
    tr = Fraction(0)
    for j in range(D):
        col = base.prior.solve([Psi0[i][j] for i in range(D)])
        tr += col[j]
    hld0 = -base.prior.logdet() / 2
    return (-fr2mp(sq / V0) / 2 + fr2mp(L1) * mp_log(base.lambda0) - fr2mp(L2 * base.lambda0) +
            fr2mp(A1) * z - fr2mp(A2 * base.alpha0) + fr2mp(nu0 - D - 1) * hld0 - fr2mp(tr) / 2)


# ----------------------------------------------------------------------------- tasks

def log_post(task, ctx):
    """The package's log posterior of an allocation (fit$log_p), exactly."""
    Y = ctx.rows(task)
    n_obs, D = len(Y), len(Y[0])
    K = int(scalar(task.get("K", 0)))
    alloc = int_list(task["alloc"])
    if len(alloc) != n_obs:
        raise InputError("alloc has %d labels for %d rows" % (len(alloc), n_obs))
    base = Baseline(task, D)
    hb = flag(task, "hyperpar_baseline")
    ha = flag(task, "hyperpar_alpha")
    comps = [Component(ctx.stats(task, g), base) for g in groups(alloc, K)]
    prec = ctx.precision_for([base.prior] + [c.spd for c in comps])
    with mp.workprec(prec):
        empty = Component(RowStats([], D), base)
        t_empty = empty.term(D)
        terms = [c.term(D) for c in comps]
        if K > 0:
            a = vector(task.get("alpha", [1] * K))
            if ha:
                a = [a[0]] * K
            elif len(a) == 1 and K > 1:
                a = a * K
            if len(a) != K:
                raise InputError("alpha has %d entries for K = %d" % (len(a), K))
            lp = mp.mpf(0)
            for k, c in enumerate(comps):
                lp += loggamma(a[k] + c.n) + terms[k]
            if ha:
                al = a[0]
                a0, b0 = scalar(task.get("a0", 0.01)), scalar(task.get("b0", 15))
                lp += (loggamma(K * al) - loggamma(K * al + n_obs) - K * loggamma(al) +
                       fr2mp(a0) * mp_log(al) - fr2mp(al * b0))
            if hb:
                lp += -K * t_empty + hyperprior(task, base, D)
        else:
            al = scalar(task.get("alpha", 1))
            dl = scalar(task.get("delta", 0))
            J = len(comps)
            # the Pitman-Yor partition probability: lgamma(a + 1) - lgamma(n + a) +
            # sum_{j=1}^{J-1} log(j delta + a) - J lgamma(1 - delta) + sum_k lgamma(n_k - delta)
            lp = loggamma(al + 1) - loggamma(al + n_obs) - J * loggamma(1 - dl)
            for j in range(1, J):
                lp += mp_log(j * dl + al)
            for c, t in zip(comps, terms):
                lp += loggamma(c.n - dl) + t - t_empty
            if ha:
                a0, b0 = scalar(task.get("a0", 0.01)), scalar(task.get("b0", 15))
                lp += mp_log(al - a0) + mp_log(b0 - al) - mp_log(b0 - a0)
            if flag(task, "hyperpar_delta"):
                lo, hi = scalar(task.get("lwr_bound", 0)), scalar(task.get("upr_bound", 1))
                lp += mp_log(dl - lo) + mp_log(hi - dl) - mp_log(hi - lo)
            if hb:
                lp += hyperprior(task, base, D)
        out = {"log_post": num(lp), "precision_digits": int(prec / math.log2(10)),
               "components": [{"n": c.n, "hld": num(-c.spd.logdet() / 2), "term": num(t)}
                              for c, t in zip(comps, terms)],
               "prior_hld": num(-base.prior.logdet() / 2)}
    return out


def _score_consts(comp, D):
    r = comp.kappa / (comp.kappa + 1)
    const = (loggamma((comp.nu + 1) / 2) - loggamma((comp.nu - D + 1) / 2) - comp.spd.logdet() / 2 +
             mp.mpf(D) / 2 * mp_log(r))
    return r, const


def _score(comp, C, r, const, y):
    d = [Fraction(yi) - mi for yi, mi in zip(y, comp.mean)]
    z = forward(C, [fr2mp(v) for v in d])
    q = mp.fsum(v * v for v in z)
    return const - fr2mp(comp.nu + 1) / 2 * mp.log1p(fr2mp(r) * q)


def scores(task, ctx):
    """Posterior predictive log densities (the package's log_pred, without -(D/2) log pi)
    of rows against components given by their members; many queries at once."""
    Y = ctx.rows(task)
    D = len(Y[0])
    base = Baseline(task, D)
    queries = task["queries"] if "queries" in task else [task]
    out = []
    for qy in queries:
        members = int_list(qy.get("members", []))
        comp = Component(ctx.stats(task, members), base)
        points = [Y[i] for i in int_list(qy.get("rows", []))]
        if "points" in qy:
            points += float_rows(qy["points"])
        with mp.workprec(ctx.precision_for([comp.spd])):
            r, const = _score_consts(comp, D)
            C = comp.spd.chol()
            out.append({"scores": num_vec([_score(comp, C, r, const, y) for y in points]),
                        "hld": num(-comp.spd.logdet() / 2)})
    return {"queries": out}


def _dir_error(spd, E):
    eig = congruence_eigs(spd, E)
    return {"max_abs_eig_minus_1": num(max(abs(eig[0]), abs(eig[-1]))),
            "eig_minus_1_min": num(eig[0]), "eig_minus_1_max": num(eig[-1])}


def component_factor_check(task, ctx):
    """Direction-wise relative error of a factor F that claims F F^T = B_n^-1 (or, with
    "of": "scale", F F^T = B_n): max |eig - 1| of F_ex^-1 F F^T F_ex^-T."""
    Y = ctx.rows(task)
    D = len(Y[0])
    base = Baseline(task, D)
    comp = Component(ctx.stats(task, int_list(task.get("members", []))), base)
    F = matrix(task["F"])
    G = outer_sum([F])
    B = comp.spd.A
    if task.get("of", "inverse") == "scale":
        E = mat_add(G, B, -1)
    else:
        # L^T G L - I = L^-1 (B G B - B) L^-T for B = L L^T: no inverse needed
        E = mat_add(mat_mul(mat_mul(B, G), B), B, -1)
    with mp.workprec(ctx.precision_for([comp.spd])):
        out = _dir_error(comp.spd, E)
        out["hld"] = num(-comp.spd.logdet() / 2)
        out["logdet_error"] = num(mp_log_fraction(SPD(G, "F F^T").det) +
                                  (1 if task.get("of", "inverse") != "scale" else -1) * comp.spd.logdet())
    return out


def _atom_factors(atoms):
    Ms, mus = [], []
    for a in atoms:
        if "M" in a:
            Ms.append(matrix(a["M"]))
        elif "Prec" in a:
            Ms.append(None)
        else:
            raise InputError("an atom needs its factor M (Prec = M M^T) or Prec")
        mus.append(vector(a["mu"]) if "mu" in a else None)
    return Ms, mus


def baseline_conditionals(task, ctx):
    """The conditionals of the baseline update given drawn atoms (M_k, mu_k): mu0's
    precision Q and mean, lambda0's shape and rate at a new mu0, B0's P and c; with the
    package's counterparts under "pkg", their errors."""
    atoms = task["atoms"]
    Ms, mus = _atom_factors(atoms)
    D = len(mus[0]) if mus[0] is not None else len(vector(atoms[0]["dmu"]))
    base = Baseline(task, D)
    # an atom's mean may be given apart from mu0, as "dmu" = mu - mu0 (exact sum)
    mus = [mu if mu is not None else [m + d for m, d in zip(base.mu0, vector(a["dmu"]))]
           for mu, a in zip(mus, atoms)]
    S = len(atoms)
    precs = []
    for M, a in zip(Ms, atoms):
        precs.append(outer_sum([M]) if M is not None else matrix(a["Prec"]))
    P = [[sum((Pk[i][j] for Pk in precs), Fraction(0)) for j in range(D)] for i in range(D)]
    m0 = vector(task["m0"]) if "m0" in task else [Fraction(0)] * D
    V0 = scalar(task.get("V0", 100))
    L1, L2 = scalar(task.get("L1", 0.1)), scalar(task.get("L2", 0.1))
    nu0 = scalar(task.get("nu0", 0.1))
    lam = base.lambda0
    Q = [[lam * P[i][j] + (1 / V0 if i == j else 0) for j in range(D)] for i in range(D)]
    b = [m / V0 for m in m0]
    for Pk, mu in zip(precs, mus):
        for i in range(D):
            b[i] += lam * sum((Pk[i][j] * mu[j] for j in range(D)), Fraction(0))
    Qs = SPD(Q, "Q")
    mean = Qs.solve(b)
    mu0_new = vector(task["mu0_new"]) if "mu0_new" in task else base.mu0
    rate = L2
    for M, Pk, mu in zip(Ms, precs, mus):
        dv = [a - c for a, c in zip(mu, mu0_new)]
        if M is not None:
            u = [sum((M[i][k] * dv[i] for i in range(D)), Fraction(0)) for k in range(D)]
            rate += sum((v * v for v in u), Fraction(0)) / 2
        else:
            rate += sum((dv[i] * Pk[i][j] * dv[j] for i in range(D) for j in range(D)), Fraction(0)) / 2
    shape = L1 + Fraction(D * S, 2)
    c = S * base.alpha0 - nu0 - D - 1
    Ps = SPD(P, "P")
    pkg = task.get("pkg", {})
    with mp.workprec(ctx.precision_for([Qs, Ps])):
        R = Qs.chol()
        out = {"Q": num_mat(Q), "R": num_mat(R.T), "mean": num_vec(mean), "shape": num(shape),
               "rate": num(rate), "rate_at": "mu0_new" if "mu0_new" in task else "mu0",
               "P": num_mat(P), "c": num(c), "precision_digits": int(mp.prec / math.log2(10))}
        cmp = {}
        if "mean" in pkg or "mean_delta" in pkg:
            pm = (vector(pkg["mean"]) if "mean" in pkg else
                  [m + d for m, d in zip(base.mu0, vector(pkg["mean_delta"]))])
            dm = [a - e for a, e in zip(pm, mean)]
            qf = sum((dm[i] * Q[i][j] * dm[j] for i in range(D) for j in range(D)), Fraction(0))
            cmp["mean_error_sd"] = num(mp.sqrt(fr2mp(qf)))
        if "R" in pkg or "Q" in pkg:
            if "R" in pkg:
                Rp = matrix(pkg["R"])
                Qp = outer_sum([[list(col) for col in zip(*Rp)]])  # R^T R
            else:
                Qp = matrix(pkg["Q"])
            cmp["Q_dir_error"] = _dir_error(Qs, mat_add(Qp, Q, -1))
        if "rate" in pkg:
            cmp["rate_rel_error"] = num(abs(fr2mp(scalar(pkg["rate"]) / rate - 1)))
        if "P" in pkg or "P_factors" in pkg:
            Pp = matrix(pkg["P"]) if "P" in pkg else outer_sum([matrix(f) for f in pkg["P_factors"]])
            E = mat_add(Pp, P, -1)
            e2 = sum((v * v for row in E for v in row), Fraction(0))
            p2 = sum((v * v for row in P for v in row), Fraction(0))
            cmp["P_rel_error_frobenius"] = num(mp.sqrt(fr2mp(e2 / p2)))
            cmp["P_dir_error"] = _dir_error(Ps, E)
        if cmp:
            out["errors"] = cmp
    if "alpha0_target" in task:
        # the target at the state the update leaves (its own keys override the task's)
        sub = dict(task)
        sub.pop("pkg", None)
        sub.update(task["alpha0_target"])
        out["alpha0_target"] = alpha0_target(sub, ctx)
    return out


def alpha0_target(task, ctx):
    """The slice target of alpha0 = D + e^z: A1 z - A2 a - S [a hld0 + sum_j lgamma((a - j)/2)]
    + sum_s [(n_s + a) hld_s + sum_j lgamma((n_s + a - j)/2)], at the z (or a) given."""
    A1, A2 = scalar(task.get("A1", 0.1)), scalar(task.get("A2", 0.1))
    if "Y" in task:
        Y = ctx.rows(task)
        D = len(Y[0])
        base = Baseline(task, D)
        K = int(scalar(task.get("K", 0)))
        comps = [Component(ctx.stats(task, g), base) for g in groups(int_list(task["alloc"]), K)]
        spds = [base.prior] + [c.spd for c in comps if c.n > 0]
        sizes = [Fraction(c.n) for c in comps]
        hld_of = [(lambda c=c: -c.spd.logdet() / 2) for c in comps]
        hld0_of = lambda: -base.prior.logdet() / 2
    else:
        D = int(scalar(task["D"]))
        sizes = vector(task["sizes"])
        hv = vector(task["hlds"])
        hld_of = [(lambda h=h: fr2mp(h)) for h in hv]
        if "B0" in task or "B0_factor" in task:
            base = Baseline(task, D)
            spds = [base.prior]
            hld0_of = lambda: -base.prior.logdet() / 2
        else:
            spds = []
            hld0 = scalar(task["prior_hld"])
            hld0_of = lambda: fr2mp(hld0)
    S = len(sizes)
    with mp.workprec(ctx.precision_for(spds)):
        hld0 = hld0_of()
        hlds = [h() for h in hld_of]

        def dof_terms(nu, hld):
            s = nu * hld
            for j in range(D):
                s += mp.loggamma((nu - j) / 2)
            return s

        pts = []
        if "z" in task:
            for zv in vector(task["z"]):
                z = fr2mp(zv)
                pts.append((z, D + mp.exp(z)))
        if "a" in task:
            for av in vector(task["a"]):
                a = fr2mp(av)
                pts.append((mp.log(a - D), a))
        vals = []
        for z, a in pts:
            v = fr2mp(A1) * z - fr2mp(A2) * a - S * dof_terms(a, hld0)
            for n, h in zip(sizes, hlds):
                v += dof_terms(fr2mp(n) + a, h)
            vals.append(v)
        out = {"values": num_vec(vals), "prior_hld": num(hld0), "hlds": num_vec(hlds)}
        pkg = task.get("pkg", {})
        if "values" in pkg:
            pv = [fr2mp(v) for v in vector(pkg["values"])]
            out["errors"] = {"abs": num_vec([abs(p - e) for p, e in zip(pv, vals)]),
                             "rel": num_vec([abs(p - e) / abs(e) if e != 0 else mp.inf for p, e in zip(pv, vals)])}
    return out


# ------------------------------------------------- every score along a chain's moves

def adjugate(A):
    """det(A) and adj(A) of a square integer matrix, by fraction-free Gauss-Jordan
    elimination (Bareiss): every division is exact, so only integers are formed. Its
    leading minors must not vanish (true of a positive definite matrix)."""
    D = len(A)
    M = [list(row) + [int(i == j) for j in range(D)] for i, row in enumerate(A)]
    prev = 1
    for k in range(D):
        p = M[k][k]
        if p == 0:
            raise NotPositiveDefinite("leading minor %d of %d vanishes" % (k + 1, D))
        Mk = M[k]
        for i in range(D):
            if i == k:
                continue
            Mi = M[i]
            f = Mi[k]
            M[i] = [(p * a - f * b) // prev for a, b in zip(Mi, Mk)]
        prev = p
    # the left half is now det(A) I, the right half adj(A)
    return prev, [row[D:] for row in M]


def _lcm(a, b):
    return a // math.gcd(a, b) * b


class GroupTracker:
    """Exact running statistics of groups of rows of Y that rows join and leave one at
    a time, and the exact scores of rows against them. Every input is a double, so
    every quantity is a ratio of integers; the tracker keeps them as such. A group holds
    n, the sum and the uncentred second moments of its rows in integers (Y scaled by one
    power of two), so that a row joins or leaves in O(D^2) integer operations. At a
    score, the group's B_n = B0 + S + (lambda0 n / kappa) (xbar - mu0)(xbar - mu0)^T is
    formed once per membership (anew after each join or leave) as an integer matrix over
    one denominator, with its determinant and adjugate (fraction-free elimination); each
    score then takes q = d^T B_n^-1 d, d = y - m_n, exactly in O(D^2) integer
    operations, and only the logarithms and log-gamma in mpmath:

      score(y)      = c_n - ((nu + 1) / 2) log(1 + r q),  r = kappa / (kappa + 1),
                      c_n = lgamma((nu + 1) / 2) - lgamma((nu - D + 1) / 2) - log det(B_n) / 2
                            + (D / 2) log r,
      without(y_i)  = lgamma(nu / 2) - lgamma((nu - D) / 2) - log det(B_n) / 2
                      + (D / 2) log((kappa - 1) / kappa) + ((nu - 1) / 2) log g,
                      g = 1 - (kappa / (kappa - 1)) q_i,  q_i = (y_i - m_n)^T B_n^-1 (y_i - m_n),

    the second the score of a member i against its group without it, from the group
    with it: leaving i out takes (kappa / (kappa - 1)) e e^T from B_n exactly, and
    g = det B_n' / det B_n (Sherman-Morrison and the determinant lemma, identities of
    rationals). So a member's leave-one-out score costs O(D^2), not the O(n D^2) of its
    group's statistics rebuilt, and 1 + r q and g are exact ratios of integers whose
    logarithms mpmath takes to its working precision, whatever the condition of B_n."""

    def __init__(self, Y, base):
        self.base = base
        self.D = D = base.D
        ratios = [[x.as_integer_ratio() for x in r] for r in Y]
        E = max(den.bit_length() - 1 for r in ratios for _, den in r)
        self.X = [[num << (E - (den.bit_length() - 1)) for num, den in r] for r in ratios]
        self.sc = 1 << E                       # y = X / sc
        self.pairs = [(i, j) for i in range(D) for j in range(i + 1)]
        # lambda0 = l / ld, mu0 = mu / md, B0 = B0i / bd, all integers
        self.l, self.ld = base.lambda0.numerator, base.lambda0.denominator
        md = 1
        for v in base.mu0:
            md = _lcm(md, v.denominator)
        self.md = md
        self.mu = [v.numerator * (md // v.denominator) for v in base.mu0]
        bd = 1
        for row in base.B0:
            for v in row:
                bd = _lcm(bd, v.denominator)
        self.bd = bd
        self.B0i = [[v.numerator * (bd // v.denominator) for v in row] for row in base.B0]
        self.groups = {}
        self.cache = {}
        self._lgamma = {}

    def _group(self, g):
        if g not in self.groups:
            self.groups[g] = [0, [0] * self.D, [0] * len(self.pairs), 0]
        return self.groups[g]

    def add(self, g, i, sign=1):
        st = self._group(g)
        x = self.X[i]
        st[0] += sign
        if st[0] < 0:
            raise InputError("row %d left group %d, which is empty" % (i, g))
        s = st[1]
        for a in range(self.D):
            s[a] += sign * x[a]
        m = st[2]
        for p, (a, b) in enumerate(self.pairs):
            m[p] += sign * x[a] * x[b]
        st[3] += 1

    def clear(self, g):
        self.groups.pop(g, None)
        self.cache.pop(g, None)

    def _loggamma(self, x):
        v = self._lgamma.get(x)
        if v is None:
            v = self._lgamma[x] = loggamma(x)
        return v

    def _posterior(self, g):
        st = self._group(g)
        hit = self.cache.get(g)
        if hit is not None and hit["version"] == st[3]:
            return hit
        D, sc, l, ld, md, bd = self.D, self.sc, self.l, self.ld, self.md, self.bd
        n, s, sxx = st[0], st[1], st[2]
        Kn = l + n * ld                        # kappa = Kn / ld
        if n == 0:
            Bint, den = self.B0i, bd
        else:
            # S = (n sxx - s s^T) / (n sc^2); with U = md s - n sc mu, the prior-mean term
            # (lambda0 n / kappa) dm dm^T = l U U^T / (md^2 Kn n sc^2)
            U = [md * s[a] - n * sc * self.mu[a] for a in range(D)]
            f0 = n * sc * sc * md * md * Kn    # den / bd
            fS = bd * md * md * Kn             # den / (n sc^2)
            den = bd * f0
            Bint = [[0] * D for _ in range(D)]
            for p, (a, b) in enumerate(self.pairs):
                v = self.B0i[a][b] * f0 + fS * (n * sxx[p] - s[a] * s[b]) + bd * l * U[a] * U[b]
                Bint[a][b] = Bint[b][a] = v
        det, adj = adjugate(Bint)
        if det <= 0:
            raise NotPositiveDefinite("B_n of group %r is not positive definite (exactly)" % (g,))
        # kappa d = kappa y - lambda0 mu0 - s / sc; times md ld sc: t = Kn md X - (l sc mu + ld md s),
        # so d = t / (md sc Kn), and q = den (t^T adj t) / (det (md sc Kn)^2)
        tc = [l * sc * self.mu[a] + ld * md * s[a] for a in range(D)]
        base = det * (md * sc) ** 2 * Kn       # q = den Q / (base Kn)
        nu = self.base.alpha0 + n
        kappa = Fraction(Kn, ld)
        logdet = mp.log(mp.mpf(det)) - D * mp.log(mp.mpf(den))
        out = {"version": st[3], "n": n, "Km": Kn * md, "tc": tc, "adj": adj, "den": den,
               # r q = den Q / ((Kn + ld) base), (kappa / (kappa - 1)) q = den Q / ((Kn - ld) base)
               "z_score": mp.mpf((Kn + ld) * base), "z_without": (Kn - ld) * base,
               "h_score": fr2mp(nu + 1) / 2, "h_without": fr2mp(nu - 1) / 2,
               "const": (self._loggamma((nu + 1) / 2) - self._loggamma((nu - D + 1) / 2) - logdet / 2 +
                         mp.mpf(D) / 2 * mp_log(kappa / (kappa + 1)))}
        if n > 0:
            out["const_without"] = (self._loggamma(nu / 2) - self._loggamma((nu - D) / 2) - logdet / 2 +
                                    mp.mpf(D) / 2 * mp_log((kappa - 1) / kappa))
        self.cache[g] = out
        return out

    def _quad(self, P, i):
        """den (t^T adj t) for row i (see _posterior), an integer."""
        Km, tc, adj = P["Km"], P["tc"], P["adj"]
        t = [Km * x - c for x, c in zip(self.X[i], tc)]
        Q = 0
        for a, row in enumerate(adj):
            Q += t[a] * sum(r * v for r, v in zip(row, t))
        return P["den"] * Q

    def score(self, g, i):
        P = self._posterior(g)
        W = self._quad(P, i)
        return P["const"] - P["h_score"] * mp.log1p(mp.mpf(W) / P["z_score"])

    def without(self, g, i):
        P = self._posterior(g)
        if P["n"] < 1:
            raise InputError("row %d scored without itself against group %r, which is empty" % (i, g))
        Z = P["z_without"]
        left = Z - self._quad(P, i)            # g = left / Z
        if left <= 0:
            raise InputError("row %d is not a member of group %r (its share is not positive)" % (i, g))
        return P["const_without"] + P["h_without"] * mp.log(mp.mpf(left) / mp.mpf(Z))

    def prior(self, i):
        return self.score(None, i)


def _float_list(x):
    """Doubles given as one string of hex or decimal numbers separated by spaces, or as a
    JSON array."""
    if isinstance(x, str):
        return [to_float(v) for v in x.split()]
    return [to_float(v) for v in x]


def _num_strings(vals):
    """Numbers as two strings, the nearest doubles (hex) and 25 digits (decimal), one
    space between numbers: lists of many thousands read back fast."""
    hx, dec = [], []
    for v in vals:
        d = float(v)
        hx.append(d.hex() if math.isfinite(d) else ("Inf" if d > 0 else "-Inf"))
        dec.append(mp.nstr(v, OUT_DIGITS, min_fixed=-4, max_fixed=20))
    return {"hex_list": " ".join(hx), "dec_list": " ".join(dec)}


def _errors(out, values, pkg):
    pv = _float_list(pkg)
    if len(pv) != len(values):
        raise InputError("%d package values for %d scores" % (len(pv), len(values)))
    ab = [abs(mp.mpf(p) - e) for p, e in zip(pv, values)]
    out["abs_error"] = _num_strings(ab)
    out["rel_error"] = _num_strings([a / max(mp.mpf(1), abs(e)) for a, e in zip(ab, values)])


# operation codes of the "trajectory" task
OP_JOIN, OP_LEAVE, OP_SCORE, OP_WITHOUT, OP_PRIOR, OP_CLEAR = range(6)


def trajectory(task, ctx):
    """Exact scores along a sequence of joins and leaves: `ops`, a string (or array) of
    integer triples (code, group, row): 0 row joins group, 1 row leaves it, 2 the score of
    row against the group as it stands (the row may be a member), 3 the score of row, a
    member, against the group without it, 4 the score of row against an empty component
    (group ignored), 5 the group is emptied (row ignored). Groups are any integers and
    start empty. With `pkg` (the package's values, one per score, as a string of hex
    numbers or an array) also their absolute errors and errors relative to
    max(1, |exact|)."""
    Y = ctx.rows(task)
    D = len(Y[0])
    base = Baseline(task, D)
    ops = task["ops"]
    ops = [int(v) for v in ops.split()] if isinstance(ops, str) else int_list(ops)
    if len(ops) % 3:
        raise InputError("ops holds %d integers, not triples" % len(ops))
    tr = GroupTracker(Y, base)
    vals = []
    with mp.workprec(ctx.base_bits()):
        for p in range(0, len(ops), 3):
            code, g, i = ops[p], ops[p + 1], ops[p + 2]
            if code != OP_CLEAR and not 0 <= i < len(Y):
                raise InputError("row index %d outside 0..%d" % (i, len(Y) - 1))
            if code == OP_JOIN:
                tr.add(g, i)
            elif code == OP_LEAVE:
                tr.add(g, i, -1)
            elif code == OP_SCORE:
                vals.append(tr.score(g, i))
            elif code == OP_WITHOUT:
                vals.append(tr.without(g, i))
            elif code == OP_PRIOR:
                vals.append(tr.prior(i))
            elif code == OP_CLEAR:
                tr.clear(g)
            else:
                raise InputError("unknown operation code %d" % code)
        out = {"scores": _num_strings(vals), "count": len(vals)}
        if "pkg" in task:
            _errors(out, vals, task["pkg"])
    return out


def leave_one_out(task, ctx):
    """The score of each of `rows` (default: every member) of the component holding
    `members` against that component without it, from the members' statistics taken
    once (see GroupTracker.without). With `pkg`, errors as in "trajectory"."""
    Y = ctx.rows(task)
    D = len(Y[0])
    base = Baseline(task, D)
    members = int_list(task.get("members", []))
    rows = int_list(task["rows"]) if "rows" in task else members
    if not set(rows) <= set(members):
        raise InputError("a row scored without itself that is not a member")
    tr = GroupTracker(Y, base)
    for i in members:
        if not 0 <= i < len(Y):
            raise InputError("row index %d outside 0..%d" % (i, len(Y) - 1))
        tr.add(0, i)
    with mp.workprec(ctx.base_bits()):
        vals = [tr.without(0, i) for i in rows]
        out = {"scores": _num_strings(vals), "count": len(vals)}
        if "pkg" in task:
            _errors(out, vals, task["pkg"])
    return out


TASKS = {"log_post": log_post, "scores": scores, "factor_check": component_factor_check,
         "baseline": baseline_conditionals, "alpha0_target": alpha0_target, "trajectory": trajectory,
         "leave_one_out": leave_one_out}


def run_task(task, ctx):
    name = task.get("task")
    if name not in TASKS:
        raise InputError("unknown task %r (one of %s)" % (name, ", ".join(sorted(TASKS))))
    return TASKS[name](task, ctx)


def run(doc, dps=DEFAULT_DPS, guard=DEFAULT_GUARD):
    dps = int(doc.get("dps", dps))
    guard = int(doc.get("guard", guard))
    ctx = Context(dps, guard)
    mp.dps = dps
    common = doc.get("common", {})
    tasks = doc["tasks"] if "tasks" in doc else [doc]
    results = []
    for t in tasks:
        full = dict(common)
        full.update(t)
        try:
            results.append(run_task(full, ctx))
        except (InputError, NotPositiveDefinite, KeyError) as e:
            results.append({"error": "%s: %s" % (type(e).__name__, e)})
    return {"results": results, "dps": dps, "guard": guard}


# ------------------------------------------------------------------- self-verification

def _numbers(x, path=""):
    if isinstance(x, dict):
        if "dec" in x:
            yield path, x["dec"]
        if "dec_list" in x:
            for i, v in enumerate(x["dec_list"].split()):
                yield "%s[%d]" % (path, i), v
        for k, v in x.items():
            if k not in ("dec", "dec_list", "hex_list"):
                yield from _numbers(v, path + "/" + k)
    elif isinstance(x, list):
        for i, v in enumerate(x):
            yield from _numbers(v, "%s[%d]" % (path, i))


def verify(doc, out, extra=40):
    """Runs again with `extra` more digits of working precision and guard, and returns
    the largest relative difference of any output number (0 when all agree)."""
    finer = dict(doc, dps=out["dps"] + extra, guard=out["guard"] + extra)
    again = run(finer)
    a = dict(_numbers(out["results"]))
    b = dict(_numbers(again["results"]))
    worst = mp.mpf(0)
    with mp.workdps(OUT_DIGITS + 10):
        for k, v in a.items():
            if k not in b:
                return mp.inf
            x, y = mp.mpf(v), mp.mpf(b[k])
            if x != y:
                worst = max(worst, abs(x - y) / max(abs(x), abs(y)))
    return worst


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Exact reference for the dense Normal-Wishart kernel.")
    ap.add_argument("input", help="JSON file of inputs (one task, or {common, tasks})")
    ap.add_argument("output", nargs="?", help="JSON file of results (standard output if absent)")
    ap.add_argument("--dps", type=int, default=None, help="least working precision, digits (%d)" % DEFAULT_DPS)
    ap.add_argument("--guard", type=int, default=None,
                    help="digits kept beyond each matrix's condition number (%d)" % DEFAULT_GUARD)
    ap.add_argument("--verify", action="store_true",
                    help="run again 40 digits finer and report the largest relative difference")
    a = ap.parse_args(argv)
    with open(a.input) as f:
        doc = json.load(f)
    if a.dps is not None:
        doc["dps"] = a.dps
    if a.guard is not None:
        doc["guard"] = a.guard
    out = run(doc)
    if a.verify:
        out["verify_max_rel_diff"] = mp.nstr(verify(doc, out), 3)
    text = json.dumps(out, separators=(",", ":"))
    if a.output:
        with open(a.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
