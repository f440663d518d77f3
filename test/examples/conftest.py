import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import readme  # noqa: E402


def pytest_configure(config):
    if os.geteuid() != 0:
        pytest.exit("the example tests need root (they create network namespaces)", 1)


@pytest.fixture
def world(tmp_path):
    w = readme.World(tmp_path)
    try:
        yield w
    finally:
        w.close()
