import os
import pytest

BIN = os.environ.get("UI_SERVER_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "ui-server"))


@pytest.fixture(scope="session")
def server_bin():
    return os.path.abspath(BIN)
