"""Fixtures of the verification worker's tests: the fake local VOD API on the
settings' port and a worker built on the fake settings."""
import pytest


@pytest.fixture
def api(http_service, node_modules):
    return http_service(8000)


@pytest.fixture
def verifier(node_modules):
    from nolu.vod.storage import VerifyTitle
    return VerifyTitle()
