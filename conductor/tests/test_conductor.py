"""The service entry, seen through the host: imported by its dotted name it
starts nothing; run through the launcher it sets INFO and starts the workers
row by row; a failing worker stops the rows after it and fails the import."""
import os
import pathlib
import subprocess
import textwrap

import pytest

from testing.fixtures import LAUNCHER, run_python

HERE = pathlib.Path(__file__).resolve().parent
START_ORDER = ["Vod", "Backup", "VerifyTitle", "SpacePlannerWorker", "RequeueWorker", "BulkScheduler",
               "VerifyUnavailableVods"]


def fake_env(**extra):
    env = {"PYTHONPATH": f"{HERE}:{os.environ['PYTHONPATH']}"}
    env.update(extra)
    return env


def launch(tmp_path, **extra):
    """Runs the launcher with the fake workers installed at start-up."""
    (tmp_path / "sitecustomize.py").write_text("import conductor_fake_workers\nconductor_fake_workers.install()\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = f"{tmp_path}:{HERE}:{env['PYTHONPATH']}"
    env.update(extra)
    return subprocess.run([str(LAUNCHER)], capture_output=True, text=True, timeout=60, env=env)


def test_imported_by_dotted_name_configures_the_log_and_starts_nothing():
    result = run_python(textwrap.dedent("""
        import logging, sys, threading
        import conductor_fake_workers; conductor_fake_workers.install()
        import nolu.vod.conductor as conductor
        root = logging.getLogger()
        print(conductor.__name__, root.level == logging.WARNING, conductor.logger is root)
        print(len(root.handlers), threading.active_count(), callable(conductor.main))
        print(all(getattr(conductor, name) is getattr(sys.modules[module], name)
                  for module, name, _ in conductor_fake_workers.WORKERS))
        import nolu.vod.conductor as again
        print(again is conductor)
    """), env=fake_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["nolu.vod.conductor True True", "1 1 True", "True", "True"]
    assert "orchestrator starting" not in result.stderr


def test_launcher_sets_info_first_and_starts_the_workers_row_by_row(tmp_path):
    result = launch(tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[0] == "INFO:root:orchestrator starting"
    steps = [line for line in result.stdout.splitlines() if not line.endswith("still running")]
    assert steps == [f"{step} {name}" for name in START_ORDER for step in ("construct", "start")]
    # The process lived until the last non-daemon worker thread ended.
    assert result.stdout.splitlines().count("VerifyUnavailableVods still running") == 1


@pytest.mark.parametrize("failing", ["VerifyTitle", "RequeueWorker"])
def test_a_failing_constructor_stops_the_later_rows_and_fails_the_import(tmp_path, failing):
    result = launch(tmp_path, FAKE_WORKER_FAILS=failing)
    assert result.returncode == 1
    k = START_ORDER.index(failing)
    lines = result.stdout.splitlines()
    steps = [line for line in lines if not line.endswith("still running")]
    assert steps == [f"{step} {name}" for name in START_ORDER[:k] for step in ("construct", "start")]
    # The workers started before it keep running.
    assert {f"{name} still running" for name in START_ORDER[:k]} <= set(lines)
    assert f"RuntimeError: {failing} cannot be built" in result.stderr
    assert "INFO:root:orchestrator starting" in result.stderr


def test_main_handles_no_failure_of_a_worker():
    result = run_python(textwrap.dedent("""
        import os
        import conductor_fake_workers; conductor_fake_workers.install()
        import nolu.vod.conductor as conductor
        os.environ["FAKE_WORKER_FAILS"] = "Backup"
        try:
            conductor.main()
        except RuntimeError as failure:
            print("main failed:", failure)
    """), env=fake_env())
    assert result.returncode == 0, result.stderr
    assert [line for line in result.stdout.splitlines() if "still running" not in line] == [
        "construct Vod", "start Vod", "main failed: Backup cannot be built"]


def test_a_failed_import_leaves_sys_modules_and_the_next_import_runs_the_entry_again():
    result = run_python(textwrap.dedent("""
        import os, sys
        import conductor_fake_workers
        os.environ["FAKE_MODULE_FAILS"] = "nolu.vod.storage"
        conductor_fake_workers.install()
        try:
            import nolu.vod.conductor
        except ImportError as failure:
            print("import failed:", "VerifyTitle" in str(failure), "nolu.vod.conductor" in sys.modules)
        del os.environ["FAKE_MODULE_FAILS"]
        conductor_fake_workers.install()
        import nolu.vod.conductor as fresh
        print("import again:", fresh.__name__, fresh.VerifyTitle.__name__)
    """), env=fake_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["import failed: True False",
                                          "import again: nolu.vod.conductor VerifyTitle"]


def test_the_module_is_registered_before_its_top_level_runs():
    result = run_python(textwrap.dedent("""
        import sys, types
        import conductor_fake_workers; conductor_fake_workers.install()
        seen = []
        class Probe(types.ModuleType):
            def __getattr__(self, name):
                seen.append(type(sys.modules.get("nolu.vod.conductor")).__name__)
                return getattr(sys.modules["conductor_fake_workers"], "make_worker")("Backup", "iniciaThread")
        sys.modules["nolu.vod.backup"] = Probe("nolu.vod.backup")
        import nolu.vod.conductor
        print(seen)
    """), env=fake_env())
    assert result.stdout.strip() == "['module']", result.stderr
