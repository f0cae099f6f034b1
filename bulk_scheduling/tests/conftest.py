"""Fixtures of the bulk scheduler tests."""
import logging

import pytest


@pytest.fixture
def scheduler_module(node_modules):
    import nolu.vod.bulk_scheduler as module
    return module


@pytest.fixture
def scheduler_logs(logs):
    """Watches "vod.scheduler" and takes away the handlers that the
    constructors of the test added."""
    logger = logging.getLogger("vod.scheduler")
    before = list(logger.handlers)
    logs.watch("vod.scheduler")
    yield logs
    for handler in list(logger.handlers):
        if handler not in before:
            logger.removeHandler(handler)


@pytest.fixture
def api(http_service):
    return http_service(8000)


@pytest.fixture
def scheduler(scheduler_module, scheduler_logs):
    return scheduler_module.BulkScheduler()
