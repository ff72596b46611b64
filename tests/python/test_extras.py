"""The optional integrations name their extra when its framework is missing."""

import importlib
import importlib.util

import pytest


@pytest.mark.parametrize("framework", ["sktime", "aeon"])
def test_a_missing_framework_names_its_extra(framework):
    if importlib.util.find_spec(framework) is not None:
        pytest.skip(f"{framework} is installed here")
    with pytest.raises(ImportError, match=rf"pip install 'ilvar\[{framework}\]'"):
        importlib.import_module(f"ilvar.{framework}")
