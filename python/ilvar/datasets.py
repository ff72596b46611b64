"""Built-in benchmark time series: Mackey-Glass, Lorenz-63, NARMA and a forced Duffing
oscillator (a system with a known driver).

Every generator is deterministic (the same arguments give the same array, bit
for bit, on the same numpy), needs nothing but numpy and downloads nothing.
Series are returned as 2-D ``float64`` arrays with one row per time step and
one column per component, the layout that ``ilvar.Model`` expects for its
inputs and targets.
"""

import math
import operator
from typing import SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["mackey_glass", "lorenz63", "narma", "forced_duffing", "LORENZ63_ON_ATTRACTOR"]

# A point on the Lorenz-63 attractor (sigma = 10, rho = 28, beta = 8/3): a series
# started here has no transient. It is the initial condition of the NG-RC study
# of Gauthier et al. (2021).
LORENZ63_ON_ATTRACTOR: tuple[float, float, float] = (17.67715816276679, 12.931379185960404, 43.91404334248268)


def _as_int(value: SupportsIndex, name: str) -> int:
    # bool is an int subclass, but True as a length is always a mistake.
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, got bool.")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}.") from None


def _check_length(value: SupportsIndex, name: str = "n_timesteps") -> int:
    n = _as_int(value, name)
    if n < 1:
        raise ValueError(f"{name} must be a positive integer, got {n}.")
    return n


def _check_count(value: SupportsIndex, name: str) -> int:
    n = _as_int(value, name)
    if n < 0:
        raise ValueError(f"{name} must be non-negative, got {n}.")
    return n


def _check_discard(discard: SupportsIndex) -> int:
    return _check_count(discard, "discard")


def _check_real(value: SupportsFloat, name: str, *, positive: bool = False) -> float:
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise TypeError(
            f"{name} must be a real number, got {type(value).__name__}."
        ) from None
    if not math.isfinite(x):
        raise ValueError(f"{name} must be finite, got {x}.")
    if positive and not x > 0.0:
        raise ValueError(f"{name} must be positive, got {x}.")
    return x


def _internal_substeps(dt: float, max_step: float) -> int:
    """Number of equal sub-steps per sample so that each is at most max_step."""
    # The tiny tolerance keeps e.g. dt = 0.025, max_step = 0.0025 at exactly 10.
    return max(1, math.ceil(dt / max_step - 1e-9))


def mackey_glass(
    n_timesteps: SupportsIndex,
    tau: SupportsFloat = 17,
    *,
    beta: SupportsFloat = 0.2,
    gamma: SupportsFloat = 0.1,
    power: SupportsFloat = 10,
    x0: SupportsFloat = 1.2,
    dt: SupportsFloat = 1.0,
    max_step: SupportsFloat = 0.1,
    discard: SupportsIndex = 0,
) -> NDArray[np.float64]:
    r"""Sample the Mackey-Glass delay differential equation.

    .. math::

        \frac{dx}{dt} = \beta\,\frac{x(t-\tau)}{1 + x(t-\tau)^{p}} - \gamma\,x(t)

    with the classic parameters beta = 0.2, gamma = 0.1, p = ``power`` = 10.
    With tau = 17 (the default) the attractor is mildly chaotic; tau = 30 is
    the harder, higher-dimensional case.

    Time is dimensionless (the equation's own time unit). The history is
    constant, x(t) = ``x0`` for -tau <= t <= 0. The equation is integrated
    with the classical fourth-order Runge-Kutta scheme on an internal step h
    (``dt`` divided into equal sub-steps of at most ``max_step``, and at most
    tau / 2); the delayed value x(t - tau) between grid points comes from the
    cubic Hermite interpolant of the stored solution and its derivative, which
    is fourth-order accurate like the scheme itself. With the defaults
    (h = 0.1) the samples differ from a run at h = 0.01 by about 2e-8 after
    1000 time units and 5e-7 after 2000 (the attractor spans 0.4 to 1.3); the
    difference grows with the chaos, not with the step.

    Parameters
    ----------
    n_timesteps : int
        Number of samples returned (positive).
    tau : float, default 17
        Delay, in time units (positive).
    beta, gamma, power : float, default 0.2, 0.1, 10
        Coefficients of the equation above.
    x0 : float, default 1.2
        Value of the constant history and of the first sample.
    dt : float, default 1.0
        Sampling interval, in time units (positive).
    max_step : float, default 0.1
        Largest internal integration step, in time units (positive).
    discard : int, default 0
        Number of leading samples integrated but dropped, to skip the
        transient that follows the constant history (non-negative).

    Returns
    -------
    numpy.ndarray of shape (n_timesteps, 1), dtype float64
        Row k is x((discard + k) * dt); rows are time steps. Without
        ``discard`` row 0 is ``x0``.

    Raises
    ------
    TypeError
        ``n_timesteps`` or ``discard`` is not an integer, or a parameter is
        not a real number.
    ValueError
        ``n_timesteps`` < 1, ``discard`` < 0, a parameter is not finite,
        ``tau``, ``dt`` or ``max_step`` is not positive, or the integration
        produced non-finite values.
    """
    n = _check_length(n_timesteps)
    n_discard = _check_discard(discard)
    tau = _check_real(tau, "tau", positive=True)
    beta = _check_real(beta, "beta")
    gamma = _check_real(gamma, "gamma")
    power = _check_real(power, "power")
    x0 = _check_real(x0, "x0")
    dt = _check_real(dt, "dt", positive=True)
    max_step = _check_real(max_step, "max_step", positive=True)

    # Keeping h <= tau / 2 guarantees that every delayed point needed in a
    # step lies in an interval whose both ends are already computed.
    substeps = _internal_substeps(dt, min(max_step, tau / 2.0))
    h = dt / substeps
    lag = tau / h  # the delay in internal steps, at least 2
    if abs(lag - round(lag)) < 1e-9 * lag:
        lag = float(round(lag))  # delayed stage times fall on the grid
    int_power = int(power) if power.is_integer() else None

    def rate(x: float, x_tau: float) -> float:
        if int_power is not None:
            return beta * x_tau / (1.0 + x_tau**int_power) - gamma * x
        # A non-negative base keeps a float power real (typeshed cannot tell).
        x_tau_power: float = abs(x_tau) ** power
        return beta * x_tau / (1.0 + x_tau_power) - gamma * x

    xs: list[float] = [x0]
    fs: list[float] = []  # fs[k] is dx/dt at step k; feeds the interpolant

    def delayed(position: float) -> float:
        # x at `position` internal steps after t = 0 (position < current step).
        if position <= 0.0:
            return x0  # the constant history
        j = math.floor(position)
        t = position - j
        if t == 0.0:
            return xs[j]
        t2 = t * t
        t3 = t2 * t
        return (
            (2.0 * t3 - 3.0 * t2 + 1.0) * xs[j]
            + (t3 - 2.0 * t2 + t) * h * fs[j]
            + (3.0 * t2 - 2.0 * t3) * xs[j + 1]
            + (t3 - t2) * h * fs[j + 1]
        )

    half = 0.5 * h
    sixth = h / 6.0
    total_steps = (n_discard + n - 1) * substeps
    try:
        fs.append(rate(x0, x0))  # the delayed value at t = 0 is the history
        for k in range(total_steps):
            # The first stage's derivative fs[k] was stored with the delayed
            # value at t_k; the mid and end stages need it at t_k + h/2, t_k + h.
            x = xs[k]
            d_mid = delayed(k + 0.5 - lag)
            d_end = delayed(k + 1.0 - lag)
            k1 = fs[k]
            k2 = rate(x + half * k1, d_mid)
            k3 = rate(x + half * k2, d_mid)
            k4 = rate(x + h * k3, d_end)
            x_next = x + sixth * (k1 + 2.0 * k2 + 2.0 * k3 + k4)
            xs.append(x_next)
            fs.append(rate(x_next, d_end))
        out = np.asarray(xs[n_discard * substeps :: substeps], dtype=np.float64)
        finite = bool(np.all(np.isfinite(out)))
    except OverflowError:  # a float power beyond the double range
        finite = False
    if not finite:
        raise ValueError(
            "Mackey-Glass integration produced non-finite values; "
            "check x0, power and the step sizes."
        )
    return out.reshape(n, 1)


def lorenz63(
    n_timesteps: SupportsIndex,
    dt: SupportsFloat = 0.025,
    x0: ArrayLike = LORENZ63_ON_ATTRACTOR,
    *,
    sigma: SupportsFloat = 10.0,
    rho: SupportsFloat = 28.0,
    beta: SupportsFloat = 8.0 / 3.0,
    max_step: SupportsFloat = 0.0025,
    discard: SupportsIndex = 0,
) -> NDArray[np.float64]:
    r"""Sample the Lorenz-63 system.

    .. math::

        \dot x = \sigma (y - x), \qquad
        \dot y = x (\rho - z) - y, \qquad
        \dot z = x y - \beta z

    with sigma = 10, rho = 28, beta = 8/3 by default: the chaotic attractor
    with a largest Lyapunov exponent of about 0.906 per time unit, i.e. a
    Lyapunov time of about 1.104 time units (44 samples at dt = 0.025).

    Time is dimensionless (the system's own time unit). The system is
    integrated with the classical fourth-order Runge-Kutta scheme on a fixed
    internal step: ``dt`` divided into equal sub-steps of at most
    ``max_step`` (10 sub-steps of 0.0025 with the defaults). Against a run at
    a step eight times finer, the samples differ by about 1e-7 after one
    Lyapunov time, 7e-6 after five and 3e-4 after ten (the attractor spans
    about 50 units in z), so the reference trajectory is trustworthy over the
    forecast horizons that models reach.

    Parameters
    ----------
    n_timesteps : int
        Number of samples returned (positive).
    dt : float, default 0.025
        Sampling interval, in time units (positive).
    x0 : sequence of 3 floats, default ``LORENZ63_ON_ATTRACTOR``
        State (x, y, z) at t = 0. The default lies on the attractor, so the
        series has no transient.
    sigma, rho, beta : float, default 10, 28, 8/3
        Parameters of the system.
    max_step : float, default 0.0025
        Largest internal integration step, in time units (positive).
    discard : int, default 0
        Number of leading samples integrated but dropped (non-negative).

    Returns
    -------
    numpy.ndarray of shape (n_timesteps, 3), dtype float64
        Row k is (x, y, z) at time (discard + k) * dt; rows are time steps.

    Raises
    ------
    TypeError
        ``n_timesteps`` or ``discard`` is not an integer, or a parameter is
        not a real number.
    ValueError
        ``n_timesteps`` < 1, ``discard`` < 0, a parameter or ``x0`` entry is
        not finite, ``x0`` does not hold 3 values, ``dt`` or ``max_step`` is
        not positive, or the integration produced non-finite values.
    """
    n = _check_length(n_timesteps)
    n_discard = _check_discard(discard)
    dt = _check_real(dt, "dt", positive=True)
    start = np.asarray(x0, dtype=np.float64)
    if start.shape != (3,):
        raise ValueError(f"x0 must hold 3 values (x, y, z), got shape {start.shape}.")
    if not np.all(np.isfinite(start)):
        raise ValueError("x0 must be finite.")
    s = _check_real(sigma, "sigma")
    r = _check_real(rho, "rho")
    b = _check_real(beta, "beta")
    max_step = _check_real(max_step, "max_step", positive=True)

    substeps = _internal_substeps(dt, max_step)
    h = dt / substeps
    half = 0.5 * h
    sixth = h / 6.0
    # Plain Python floats: for a 3-variable system they beat numpy's per-call
    # overhead by an order of magnitude.
    x, y, z = (float(v) for v in start)
    out = np.empty((n, 3), dtype=np.float64)
    row = 0
    for k in range(n_discard + n):
        if k >= n_discard:
            out[row] = (x, y, z)
            row += 1
            if row == n:
                break
        for _ in range(substeps):
            a1 = s * (y - x)
            b1 = x * (r - z) - y
            c1 = x * y - b * z
            xm, ym, zm = x + half * a1, y + half * b1, z + half * c1
            a2 = s * (ym - xm)
            b2 = xm * (r - zm) - ym
            c2 = xm * ym - b * zm
            xm, ym, zm = x + half * a2, y + half * b2, z + half * c2
            a3 = s * (ym - xm)
            b3 = xm * (r - zm) - ym
            c3 = xm * ym - b * zm
            xe, ye, ze = x + h * a3, y + h * b3, z + h * c3
            a4 = s * (ye - xe)
            b4 = xe * (r - ze) - ye
            c4 = xe * ye - b * ze
            x += sixth * (a1 + 2.0 * a2 + 2.0 * a3 + a4)
            y += sixth * (b1 + 2.0 * b2 + 2.0 * b3 + b4)
            z += sixth * (c1 + 2.0 * c2 + 2.0 * c3 + c4)
        if not (math.isfinite(x) and math.isfinite(y) and math.isfinite(z)):
            raise ValueError(
                "Lorenz-63 integration produced non-finite values; "
                "check x0, the parameters and max_step."
            )
    return out


def narma(
    n_timesteps: SupportsIndex,
    order: SupportsIndex = 10,
    seed: SupportsIndex = 42,
    *,
    alpha: SupportsFloat = 0.3,
    beta: SupportsFloat = 0.05,
    gamma: SupportsFloat = 1.5,
    delta: SupportsFloat = 0.1,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    r"""Generate the NARMA task of the given order: a random input and the output of the system.

    .. math::

        y(t+1) = \alpha\,y(t) + \beta\,y(t)\sum_{i=0}^{N-1} y(t-i)
                 + \gamma\,u(t-N+1)\,u(t) + \delta

    with N = ``order`` and, by default, alpha = 0.3, beta = 0.05,
    gamma = 1.5, delta = 0.1; for N = 10 this is the NARMA-10 benchmark
    y(t+1) = 0.3 y(t) + 0.05 y(t) sum_{i=0..9} y(t-i) + 1.5 u(t-9) u(t) + 0.1.
    The input u(t) is drawn independently and uniformly from [0, 0.5) by
    ``numpy.random.default_rng(seed)``. Time is a step count. Values before
    the first step are zero (y(t) = u(t) = 0 for t < 0, and y(0) = 0), so
    the first few hundred steps are a transient that a model usually washes
    out.

    The recurrence can diverge: rarely at order 10 (for one seed in forty
    within 10 000 steps), almost always from order 12 on with these
    coefficients. A diverging series raises ``ValueError``; another seed or
    smaller coefficients help.

    Parameters
    ----------
    n_timesteps : int
        Number of steps returned (positive).
    order : int, default 10
        N, the memory of the system (positive).
    seed : int, default 42
        Seed of the input draw (non-negative).
    alpha, beta, gamma, delta : float
        Coefficients of the recurrence above.

    Returns
    -------
    (u, y) : two numpy.ndarray of shape (n_timesteps, 1), dtype float64
        Row k of ``u`` is u(k); row k of ``y`` is y(k+1), the output that
        follows input u(k), so ``(u, y)`` can be used directly as a model's
        (inputs, targets). Rows are time steps.

    Raises
    ------
    TypeError
        ``n_timesteps``, ``order`` or ``seed`` is not an integer, or a
        coefficient is not a real number.
    ValueError
        ``n_timesteps`` < 1, ``order`` < 1, ``seed`` < 0, a coefficient is
        not finite, or the recurrence diverged (|y| > 1e6).
    """
    n = _check_length(n_timesteps)
    n_order = _check_length(order, "order")
    seed_value = _check_count(seed, "seed")
    a = _check_real(alpha, "alpha")
    b = _check_real(beta, "beta")
    g = _check_real(gamma, "gamma")
    d = _check_real(delta, "delta")

    u = np.random.default_rng(seed_value).uniform(0.0, 0.5, size=n)
    u_list = u.tolist()
    # ys[i] holds y(i - n_order + 1): n_order leading zeros stand for y(t <= 0).
    ys = [0.0] * n_order
    for t in range(n):
        y_t = ys[-1]
        u_old = u_list[t - n_order + 1] if t - n_order + 1 >= 0 else 0.0
        # Summed afresh each step (not a running sum) so no rounding drifts in.
        y_next = a * y_t + b * y_t * sum(ys[-n_order:]) + g * u_old * u_list[t] + d
        if not abs(y_next) <= 1e6:  # also catches NaN
            raise ValueError(
                f"NARMA recurrence of order {n_order} diverged at step {t + 1} "
                f"with seed {seed_value}; use a lower order or smaller coefficients."
            )
        ys.append(y_next)
    y = np.asarray(ys[n_order:], dtype=np.float64)
    return u.reshape(n, 1), y.reshape(n, 1)


def forced_duffing(
    n_timesteps: SupportsIndex,
    dt: SupportsFloat = 0.1,
    *,
    delta: SupportsFloat = 0.3,
    alpha: SupportsFloat = -1.0,
    beta: SupportsFloat = 1.0,
    gamma: SupportsFloat = 0.5,
    omega: SupportsFloat = 1.2,
    max_step: SupportsFloat = 0.01,
    discard: SupportsIndex = 1000,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    r"""Sample the forced Duffing oscillator and its driver.

    .. math::

        \dot x = v, \qquad
        \dot v = -\delta v - \alpha x - \beta x^3 + u(t), \qquad
        u(t) = \gamma \cos(\omega t)

    With the defaults (a double well driven at gamma = 0.5, omega = 1.2) the motion is
    chaotic, while the driver u is known at every future time: the case for driver
    inputs (``forecast(..., drivers=...)``), where a model that had to predict u as well
    would lose it.

    Integrated with the classical fourth-order Runge-Kutta scheme on a fixed internal
    step (``dt`` divided into equal sub-steps of at most ``max_step``), the driver
    evaluated at each stage's own time.

    Parameters
    ----------
    n_timesteps : int
        Number of samples returned (positive).
    dt : float, default 0.1
        Sampling interval (positive).
    delta, alpha, beta, gamma, omega : float
        Damping, linear and cubic stiffness, forcing amplitude and frequency.
    max_step : float, default 0.01
        Largest internal integration step (positive).
    discard : int, default 1000
        Leading samples integrated but dropped, so that the series starts on the
        attractor (non-negative).

    Returns
    -------
    states : numpy.ndarray of shape (n_timesteps, 2)
        Row k is (x, v) at time t_k = (discard + k) * dt.
    driver : numpy.ndarray of shape (n_timesteps, 1)
        Row k is u(t_k).

    Raises
    ------
    TypeError, ValueError
        As for :func:`lorenz63`.
    """
    n = _check_length(n_timesteps)
    n_discard = _check_discard(discard)
    step = _check_real(dt, "dt", positive=True)
    d = _check_real(delta, "delta")
    a = _check_real(alpha, "alpha")
    b = _check_real(beta, "beta")
    g = _check_real(gamma, "gamma")
    w = _check_real(omega, "omega")
    substeps = _internal_substeps(step, _check_real(max_step, "max_step", positive=True))
    h = step / substeps

    def acceleration(x: float, v: float, t: float) -> float:
        return -d * v - a * x - b * x * x * x + g * math.cos(w * t)

    x, v = 1.0, 0.0
    states = np.empty((n, 2), dtype=np.float64)
    driver = np.empty((n, 1), dtype=np.float64)
    row = 0
    for k in range(n_discard + n):
        t = k * step
        if k >= n_discard:
            states[row] = (x, v)
            driver[row, 0] = g * math.cos(w * t)
            row += 1
            if row == n:
                break
        for i in range(substeps):
            s = t + i * h
            a1, b1 = v, acceleration(x, v, s)
            a2, b2 = v + 0.5 * h * b1, acceleration(x + 0.5 * h * a1, v + 0.5 * h * b1, s + 0.5 * h)
            a3, b3 = v + 0.5 * h * b2, acceleration(x + 0.5 * h * a2, v + 0.5 * h * b2, s + 0.5 * h)
            a4, b4 = v + h * b3, acceleration(x + h * a3, v + h * b3, s + h)
            x += h / 6.0 * (a1 + 2.0 * a2 + 2.0 * a3 + a4)
            v += h / 6.0 * (b1 + 2.0 * b2 + 2.0 * b3 + b4)
        if not (math.isfinite(x) and math.isfinite(v)):
            raise ValueError("Duffing integration produced non-finite values; check the "
                             "parameters and max_step.")
    return states, driver
