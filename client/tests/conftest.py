import pytest


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    """The command line reads these; a developer's shell must not steer the tests."""
    for name in ("KLINE_GATEWAY", "KLINE_DEBUG", "LOGURU_LEVEL"):
        monkeypatch.delenv(name, raising=False)
