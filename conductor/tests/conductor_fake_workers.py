"""Fake worker modules for the conductor's tests, put into sys.modules under
the worker modules' names. Each class prints what happens to it; the class
named in $FAKE_WORKER_FAILS fails in its constructor, and a module named in
$FAKE_MODULE_FAILS has no class at all."""
import os
import sys
import threading
import time
import types

WORKERS = [  # (module, class, start operation), in the start order
    ("nolu.vod.vod", "Vod", "iniciaThread"),
    ("nolu.vod.backup", "Backup", "iniciaThread"),
    ("nolu.vod.storage", "VerifyTitle", "start_thread"),
    ("nolu.vod.space_planner_worker", "SpacePlannerWorker", "start"),
    ("nolu.vod.requeue_worker", "RequeueWorker", "start"),
    ("nolu.vod.bulk_scheduler", "BulkScheduler", "start"),
    ("nolu.vod.withdrawn_sweep", "VerifyUnavailableVods", "start_thread"),
]


def say(text):
    # One write per line, so lines of two threads never run together.
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def make_worker(name, start):
    def __init__(self):
        if os.environ.get("FAKE_WORKER_FAILS") == name:
            raise RuntimeError(f"{name} cannot be built")
        say(f"construct {name}")

    def start_operation(self):
        say(f"start {name}")

        def keep_running():
            time.sleep(0.5)
            say(f"{name} still running")

        threading.Thread(target=keep_running).start()

    return type(name, (), {"__init__": __init__, start: start_operation})


def install():
    failing_module = os.environ.get("FAKE_MODULE_FAILS")
    for module_name, class_name, start in WORKERS:
        module = types.ModuleType(module_name)
        if module_name != failing_module:
            setattr(module, class_name, make_worker(class_name, start))
        sys.modules[module_name] = module
