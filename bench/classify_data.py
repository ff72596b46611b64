"""The UCR/UEA sets that bench/classify_aeon.py saved from aeon's package (channels first)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np


def load_set(directory: Path, name: str) -> tuple[Any, np.ndarray, Any, np.ndarray]:
    """x_train, y_train, x_test, y_test; x as aeon holds it: a (n, channels, steps) array, or
    a list of (channels, steps) arrays for unequal lengths."""
    with np.load(directory / f"{name}.npz", allow_pickle=True) as data:
        x_train, x_test = data["x_train"], data["x_test"]
        if x_train.dtype == object:
            x_train, x_test = list(x_train), list(x_test)
        return x_train, data["y_train"], x_test, data["y_test"]
