"""The demo node (testing/demo_node.py): the whole service in a sandbox of its
own against the stand-ins of the node's services. Every worker's first pass
shows on its output, nothing is written outside its sandbox (here: the node
paths of the test's own sandbox), and Ctrl-C ends it and everything it
started."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

from testing.fixtures import NODE_PATHS

DEMO = pathlib.Path(__file__).resolve().parent.parent / "demo_node.py"

# The last line of each worker's first pass, in the conductor's start order.
FIRST_PASS_ENDS = {
    "Vod": r"INFO:root:\[VOD\] - node VOD worker started",
    "Backup": r"INFO:root:\[BACKUP\] - Arquivo /var/backups/vod/vodBackup_\d+\.tar\.gz enviado com sucesso "
              r"para o host remoto\.",
    "VerifyTitle": r"WARNING:root:\[VOD-CONDUCTOR\] - End of verification task - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d",
    "SpacePlannerWorker": r"INFO:root:SpacePlannerWorker starting",
    "RequeueWorker": r"INFO:root:RequeueWorker starting",
    "BulkScheduler": r"\[AUTO-SCHEDULE\] INFO:vod\.scheduler: Next check will be run in 7 days\.",
    "VerifyUnavailableVods": r"\[REMOVE-UNAVAILABLE\] INFO:VerifyUnavailableVods: Verification task completed "
                             r"successfully\. The next verification will run in 24 hours\.",
}


def snapshot():
    """Every file under the node paths, with its bytes."""
    return {str(path): path.read_bytes() for root in NODE_PATHS for path in sorted(pathlib.Path(root).rglob("*"))
            if path.is_file()}


def processes_in_network(namespace):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "ns" / "net") == namespace:
                    found.append(int(entry.name))
            except OSError:  # gone meanwhile
                pass
    return found


def test_the_demo_shows_every_first_pass_writes_only_its_sandbox_and_ends_on_ctrl_c():
    # What this machine (the test's sandbox) holds on the node's paths.
    pathlib.Path("/var/backups/vod/vodBackup_1.tar.gz").write_bytes(b"own archive")
    pathlib.Path("/etc/nolu/node.uuid").write_text("own-node\n")
    pathlib.Path("/usr/local/etc/vod/engine.yml").write_text("origin: own.origin\n")
    before = snapshot()

    env = {name: value for name, value in os.environ.items() if name != "NOLU_VOD_IN_SANDBOX"}
    demo = subprocess.Popen([sys.executable, str(DEMO)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, env=env, start_new_session=True)
    lines = []
    seen = threading.Event()

    def read():
        for line in demo.stdout:
            lines.append(line.rstrip("\n"))
            if all(any(re.fullmatch(p, l) for l in lines) for p in FIRST_PASS_ENDS.values()):
                seen.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        seen.wait(60)
        assert demo.poll() is None, "\n".join(lines)
        namespace = os.readlink(f"/proc/{demo.pid}/ns/net")
        running = processes_in_network(namespace)
    finally:
        os.killpg(demo.pid, signal.SIGINT)  # Ctrl-C on a terminal
        status = demo.wait(30)
        reader.join(10)

    missing = [name for name, p in FIRST_PASS_ENDS.items() if not any(re.fullmatch(p, l) for l in lines)]
    assert missing == [], "\n".join(lines)
    assert snapshot() == before
    assert namespace != os.readlink("/proc/self/ns/net")
    # The demo and the service ran in that sandbox, and nothing of it is left.
    assert len(running) >= 2
    deadline = time.monotonic() + 5
    while processes_in_network(namespace) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_in_network(namespace) == []
    assert status == 130
    assert lines[-1] == "demo node: stopped"
