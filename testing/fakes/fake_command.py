#!/usr/bin/python3
"""A fake operating-system program for the node sandbox.

Run under the name of the program it stands for. Each call is appended, as a
JSON list of its arguments, to $NOLU_VOD_FAKE_STATE/<name>.calls, and the
descriptors it was started with, as a JSON object of each one's number and
target, to <name>.fds. What it does comes from
$NOLU_VOD_FAKE_STATE/<name>.json, a list of answers used in turn (the last one
repeats): {"stdout": "...", "stderr": "...", "status": 0, "delay": 0.0}.
Without that file it prints nothing and exits 0.
"""
import json
import os
import sys
import time


def open_descriptors():
    found = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            found[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:  # the listing's own, closed by now
            pass
    return found


descriptors = open_descriptors()
name = os.path.basename(sys.argv[0])
state = os.environ.get("NOLU_VOD_FAKE_STATE", "/tmp/nolu-vod-fake-state")
os.makedirs(state, exist_ok=True)
calls_path = os.path.join(state, name + ".calls")
with open(calls_path, "a") as calls:
    calls.write(json.dumps(sys.argv[1:]) + "\n")
with open(os.path.join(state, name + ".fds"), "a") as fds:
    fds.write(json.dumps(descriptors) + "\n")
# Counted once the line is written out, so the first call is number 0.
with open(calls_path) as written:
    call_number = sum(1 for _ in written) - 1

answer = {}
script = os.path.join(state, name + ".json")
if os.path.exists(script):
    with open(script) as f:
        answers = json.load(f)
    if isinstance(answers, dict):
        answers = [answers]
    if answers:
        answer = answers[min(call_number, len(answers) - 1)]

time.sleep(answer.get("delay", 0))
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
sys.exit(answer.get("status", 0))
