"""The service started through its launcher runs the bulk scheduler and the
withdrawn-title sweep after the node's worker, and lives on with the bulk
scheduler's plain thread."""
import pathlib

from testing.fixtures import run_launcher_until

BULK_DISABLED = "[AUTO-SCHEDULE] WARNING:vod.scheduler: Automatic schedule all disabled. Skipping for 1 hour."
SWEEP = "[REMOVE-UNAVAILABLE] INFO:VerifyUnavailableVods: "
SWEEP_DONE = SWEEP + "Verification task completed successfully. The next verification will run in 24 hours."


def test_the_service_starts_both_workers(http_service):
    # The workers started before them need the node's files.
    pathlib.Path("/usr/local/etc/vod/engine.yml").write_text("origin: 127.0.0.1\n")
    pathlib.Path("/etc/nolu/node.uuid").write_text("node-1\n")
    api = http_service(8000)
    api.route("GET", "/settings?key=automatic_vods_download", json_body={"automatic_vods_download": False})
    api.route("GET", "/vods/local", json_body=[{"name": "kept"}])
    launched = run_launcher_until(lambda seen: BULK_DISABLED in seen and SWEEP_DONE in seen)
    lines = launched.lines
    assert lines[0] == "INFO:root:orchestrator starting"
    assert BULK_DISABLED in lines
    sweep_lines = [line for line in lines if line.startswith(SWEEP)]
    assert sweep_lines == [SWEEP + "Starting verification task.", SWEEP + "No unavailable vods found.", SWEEP_DONE]
    assert launched.still_running
    ours = ["/settings?key=automatic_vods_download", "/vods/local"]
    assert sorted(r.target for r in api.requests if r.target in ours) == ours
