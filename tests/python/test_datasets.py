import math

import numpy as np
import pytest

from ilvar import datasets


@pytest.mark.parametrize(
    "make, width",
    [
        (lambda: datasets.mackey_glass(50), 1),
        (lambda: datasets.mackey_glass(50, tau=30), 1),
        (lambda: datasets.lorenz63(50), 3),
        (lambda: datasets.narma(50)[0], 1),
        (lambda: datasets.narma(50)[1], 1),
    ],
)
def test_series_are_float64_rows_of_time_steps_and_deterministic(make, width):
    first, second = make(), make()
    assert first.shape == (50, width)
    assert first.dtype == np.float64
    assert np.isfinite(first).all()
    np.testing.assert_array_equal(first, second)


def test_mackey_glass_matches_the_closed_form_over_the_first_delay():
    # While t <= tau the delayed term sees the constant history x0, so the
    # equation is linear: x(t) = c/g + (x0 - c/g) exp(-g t), c = b x0 / (1 + x0^10).
    x0, beta, gamma = 1.2, 0.2, 0.1
    c = beta * x0 / (1.0 + x0**10)
    t = np.arange(18.0)
    exact = c / gamma + (x0 - c / gamma) * np.exp(-gamma * t)
    np.testing.assert_allclose(datasets.mackey_glass(18)[:, 0], exact, rtol=0, atol=1e-9)


@pytest.mark.parametrize("tau", [17.0, 17.3])  # on-grid delay and interpolated delay
def test_mackey_glass_converges_under_step_refinement(tau):
    coarse = datasets.mackey_glass(600, tau=tau)
    fine = datasets.mackey_glass(600, tau=tau, max_step=0.02)
    np.testing.assert_allclose(coarse, fine, rtol=0, atol=1e-7)
    assert 0.2 < coarse[100:].min() and coarse[100:].max() < 1.5  # on the attractor


def test_discard_drops_leading_samples_of_the_same_trajectory():
    np.testing.assert_allclose(
        datasets.mackey_glass(10, discard=5), datasets.mackey_glass(15)[5:], rtol=0, atol=1e-15
    )
    np.testing.assert_array_equal(datasets.lorenz63(10, discard=5), datasets.lorenz63(15)[5:])


def test_lorenz63_on_its_invariant_z_axis_decays_exactly():
    # With x = y = 0 the system reduces to dz/dt = -beta z.
    series = datasets.lorenz63(41, dt=0.025, x0=(0.0, 0.0, 10.0))
    np.testing.assert_array_equal(series[:, :2], 0.0)
    t = 0.025 * np.arange(41)
    np.testing.assert_allclose(series[:, 2], 10.0 * np.exp(-8.0 / 3.0 * t), rtol=1e-9)


def test_lorenz63_starts_at_x0_and_converges_under_step_refinement():
    series = datasets.lorenz63(221)  # five Lyapunov times
    np.testing.assert_array_equal(series[0], datasets.LORENZ63_ON_ATTRACTOR)
    fine = datasets.lorenz63(221, max_step=0.0005)
    np.testing.assert_allclose(series, fine, rtol=0, atol=1e-4)


def test_narma_follows_its_recurrence():
    u, y = datasets.narma(60, order=3, seed=7)
    assert ((0.0 <= u) & (u < 0.5)).all()
    # Direct transcription of y(t+1) = 0.3 y(t) + 0.05 y(t) sum_{i<3} y(t-i)
    # + 1.5 u(t-2) u(t) + 0.1, with zeros before t = 0; y[k] holds y(k+1).
    full = [0.0, 0.0, 0.0]  # y(-2), y(-1), y(0)
    uu = [0.0, 0.0] + list(u[:, 0])  # u(-2), u(-1), u(0), ...
    for t in range(60):
        full.append(
            0.3 * full[-1] + 0.05 * full[-1] * sum(full[-3:]) + 1.5 * uu[t] * uu[t + 2] + 0.1
        )
    np.testing.assert_allclose(y[:, 0], full[3:], rtol=1e-14)
    _, y10 = datasets.narma(3)
    np.testing.assert_allclose(y10[:2, 0], [0.1, 0.1305], rtol=1e-15)  # u(t-9) still 0


def test_narma_seed_selects_the_input():
    assert not np.array_equal(datasets.narma(20, seed=1)[0], datasets.narma(20, seed=2)[0])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: datasets.mackey_glass(-1), ValueError, "n_timesteps must be a positive integer, got -1."),
        (lambda: datasets.mackey_glass(0), ValueError, "n_timesteps must be a positive integer, got 0."),
        (lambda: datasets.mackey_glass(2.5), TypeError, "n_timesteps must be an integer, got float."),
        (lambda: datasets.mackey_glass(10, discard=-3), ValueError, "discard must be non-negative, got -3."),
        (lambda: datasets.mackey_glass(10, tau=0), ValueError, "tau must be positive, got 0.0."),
        (lambda: datasets.mackey_glass(10, x0=math.nan), ValueError, "x0 must be finite, got nan."),
        (
            lambda: datasets.mackey_glass(10, x0=1e40),
            ValueError,
            "Mackey-Glass integration produced non-finite values; check x0, power and the step sizes.",
        ),
        (lambda: datasets.lorenz63(10, dt=-0.1), ValueError, "dt must be positive, got -0.1."),
        (
            lambda: datasets.lorenz63(10, x0=(1e200, 1e200, 1e200)),
            ValueError,
            "Lorenz-63 integration produced non-finite values; check x0, the parameters and max_step.",
        ),
        (lambda: datasets.lorenz63(10, x0=(1.0, 2.0)), ValueError, "x0 must hold 3 values (x, y, z), got shape (2,)."),
        (lambda: datasets.lorenz63(10, x0=(1.0, math.inf, 2.0)), ValueError, "x0 must be finite."),
        (lambda: datasets.lorenz63(10, rho=math.nan), ValueError, "rho must be finite, got nan."),
        (lambda: datasets.narma(-5), ValueError, "n_timesteps must be a positive integer, got -5."),
        (lambda: datasets.narma(10, order=0), ValueError, "order must be a positive integer, got 0."),
        (lambda: datasets.narma(10, seed=-1), ValueError, "seed must be non-negative, got -1."),
        (
            lambda: datasets.narma(500, order=15, seed=1),
            ValueError,
            "NARMA recurrence of order 15 diverged at step 77 with seed 1; "
            "use a lower order or smaller coefficients.",
        ),
    ],
)
def test_bad_arguments_are_rejected(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
