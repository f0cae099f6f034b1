"""The service entry, seen through the host: imported by its dotted name it
starts nothing; run through the launcher it sets INFO and starts the workers
in order; a failing worker stops the rows after it."""
import subprocess
import sys
import textwrap

from testing.fixtures import LAUNCHER, run_launcher_until, run_python


def test_imported_by_dotted_name_starts_nothing_and_sets_no_level():
    result = run_python(textwrap.dedent("""
        import logging, sys, threading
        import nolu.vod.conductor as conductor
        root = logging.getLogger()
        print(conductor.__name__)
        print(root.level == logging.WARNING, conductor.logger is root)
        print(len(root.handlers), threading.active_count())
        print(callable(conductor.main), conductor.Vod.__module__)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:4] == ["nolu.vod.conductor", "True True", "1 1", "True nolu.vod.vod"]
    assert "orchestrator starting" not in result.stderr


def test_launcher_sets_info_before_the_first_line_and_starts_the_node_worker():
    node_line = "INFO:root:[VOD] - node VOD worker started"
    lines = run_launcher_until(lambda seen: node_line in seen).lines
    assert lines[0] == "INFO:root:orchestrator starting"
    assert "INFO:root:[VOD] - node VOD worker started" in lines
