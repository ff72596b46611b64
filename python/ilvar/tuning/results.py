"""What a search returns: its trials and the best of them."""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # pragma: no cover - imported for annotations only
    import optuna

@dataclasses.dataclass
class TrialRecord:
    """One trial of a search.

    ``state`` is ``"COMPLETE"``, ``"FAIL"`` or another Optuna state name;
    ``score`` is None and ``error`` says why for a failed trial. ``duration`` is
    the trial's wall time in seconds where it ran, ``worker`` the Dask worker's
    address (``"local"`` in this process). ``model`` holds ``Model.dumps()``
    bytes of the trial's parameters fitted on all data, when asked for.
    """

    number: int
    params: dict[str, Any]
    score: float | None
    state: str
    duration: float | None
    worker: str | None
    error: str | None
    fold_scores: list[float]
    model: bytes | None = None


@dataclasses.dataclass
class TuningResult:
    """Outcome of :func:`tune`.

    Attributes
    ----------
    best_params : dict
        Parameters of the best completed trial (a set that was actually tried).
    best_score : float
        Its cross-validated score.
    best_estimator : estimator or None
        A clone of the estimator with ``best_params``, fitted on all data
        (None with ``refit=False``).
    trials : list of TrialRecord
        Every trial of the study, in trial-number order, including those of
        earlier runs of a resumed study.
    study : optuna.Study
        The Optuna study.
    direction : str
        ``"minimize"`` or ``"maximize"``.
    log_params : frozenset of str
        The parameters searched on a log scale (plotted on log axes).
    """

    best_params: dict[str, Any]
    best_score: float
    best_estimator: Any
    trials: list[TrialRecord]
    study: optuna.Study
    direction: str
    log_params: frozenset[str] = frozenset()

    def plot(self, path: str | os.PathLike[str]) -> None:
        """Write a PNG: the best score against trial number, and the score
        against each searched parameter (log axes for log ranges)."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        done = [(t, t.score) for t in self.trials if t.score is not None]
        scores = [score for _, score in done]
        names = sorted({name for t in self.trials for name in t.params})
        n_panels = 1 + len(names)
        n_cols = min(3, n_panels)
        n_rows = math.ceil(n_panels / n_cols)
        figure = Figure(figsize=(4.2 * n_cols, 3.4 * n_rows), layout="constrained")
        FigureCanvasAgg(figure)
        axes = figure.subplots(n_rows, n_cols, squeeze=False).ravel()

        history = axes[0]
        if done:
            numbers_ = [t.number for t, _ in done]
            pick = min if self.direction == "minimize" else max
            best = [pick(scores[: k + 1]) for k in range(len(scores))]
            history.scatter(numbers_, scores, s=12, alpha=0.5, label="trial")
            history.step(numbers_, best, where="post", color="C3", label="best so far")
            history.legend(fontsize="small")
        history.set_xlabel("trial number")
        history.set_ylabel("score")
        history.set_title(f"best score ({self.direction})")

        for ax, name in zip(axes[1:], names):
            points = [(t.params[name], score) for t, score in done if name in t.params]
            values = [p[0] for p in points]
            numeric = all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in values)
            if values and numeric:
                ax.scatter(values, [p[1] for p in points], s=12, alpha=0.6)
                if name in self.log_params:
                    ax.set_xscale("log")
            elif values:  # categorical choices: one column per choice
                labels = sorted({repr(v) for v in values})
                ax.scatter([labels.index(repr(v)) for v in values], [p[1] for p in points], s=12)
                ax.set_xticks(range(len(labels)), labels)
            ax.set_xlabel(name)
            ax.set_ylabel("score")
        if scores and min(scores) > 0 and max(scores) > 100 * min(scores):
            for ax in axes[:n_panels]:  # errors spread over decades
                ax.set_yscale("log")
        for ax in axes[n_panels:]:
            ax.set_visible(False)
        figure.savefig(os.fspath(path), format="png", dpi=100)


def _records(study: optuna.Study, models: Mapping[int, bytes]) -> list[TrialRecord]:
    records = []
    for trial in sorted(study.get_trials(deepcopy=False), key=lambda t: t.number):
        attrs = trial.user_attrs
        records.append(
            TrialRecord(
                number=trial.number,
                params=dict(trial.params),
                score=trial.value if trial.state.name == "COMPLETE" else None,
                state=trial.state.name,
                duration=attrs.get("duration"),
                worker=attrs.get("worker"),
                error=attrs.get("error"),
                fold_scores=list(attrs.get("fold_scores", [])),
                model=models.get(trial.number),
            )
        )
    return records
