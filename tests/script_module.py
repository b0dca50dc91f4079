"""Loads one of bench/'s scripts, which have no .py suffix, as a module for its tests."""

import importlib.machinery
import sys
from pathlib import Path
from types import ModuleType

BENCH = Path(__file__).resolve().parent.parent / "bench"


def load_script(name: str, module: str) -> ModuleType:
    """bench/NAME as the module MODULE, registered in sys.modules first, since a dataclass
    reads its module while the module runs."""
    path = str(BENCH / name)
    loader = importlib.machinery.SourceFileLoader(module, path)
    loaded = ModuleType(module)
    loaded.__file__ = path
    loaded.__loader__ = loader
    sys.modules[module] = loaded
    loader.exec_module(loaded)
    return loaded
