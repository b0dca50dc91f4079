"""Loads one of bench/'s scripts, which have no .py suffix, as a module for its tests."""

import importlib.machinery
import importlib.util
import sys
from pathlib import Path
from types import ModuleType

BENCH = Path(__file__).resolve().parent.parent / "bench"


def load_script(name: str, module: str) -> ModuleType:
    """bench/NAME as the module MODULE, registered in sys.modules first, since a dataclass
    reads its module while the module runs."""
    loader = importlib.machinery.SourceFileLoader(module, str(BENCH / name))
    spec = importlib.util.spec_from_loader(module, loader)
    assert spec is not None
    loaded = importlib.util.module_from_spec(spec)
    sys.modules[module] = loaded
    loader.exec_module(loaded)
    return loaded
