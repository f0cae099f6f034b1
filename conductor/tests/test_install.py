"""`cmake --install` of the build tree: the default prefix keeps the host's own
package folder; any other prefix gets everything under it, and the launcher
installed there starts the service from the package beside it, with nothing
of the build tree on the host's path."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from testing.fixtures import BUILD_DIR, run_launcher_until

SWEEP_DONE = ("[REMOVE-UNAVAILABLE] INFO:VerifyUnavailableVods: "
              "Verification task completed successfully. The next verification will run in 24 hours.")


def install(*args, env=None):
    """Installs the build tree; the files it installed."""
    result = subprocess.run(["cmake", "--install", str(BUILD_DIR), *args], capture_output=True, text=True,
                            timeout=120, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    return [pathlib.Path(line) for line in (BUILD_DIR / "install_manifest.txt").read_text().splitlines()]


def folders(files):
    return {file.parent for file in files}


def test_the_default_prefix_keeps_the_hosts_own_package_folder(tmp_path):
    stage = tmp_path / "stage"
    files = install("--prefix", "/usr/local", env={**os.environ, "DESTDIR": str(stage)})
    # The files are named as if installed without DESTDIR.
    assert folders(files) == {pathlib.Path(sysconfig.get_path("platlib"), "nolu", "vod"),
                              pathlib.Path("/usr/local/bin")}
    assert all((stage / file.relative_to("/")).is_file() for file in files)


def test_a_prefix_of_its_own_holds_everything_and_the_service_starts_from_there(tmp_path, http_service):
    prefix = tmp_path / "prefix"
    files = install("--prefix", str(prefix))
    assert [file for file in files if prefix not in file.parents] == []
    launcher = prefix / "bin" / "nolu-vod-conductor"
    assert launcher in files
    (package,) = {file.parent for file in files if file.name.startswith("conductor.")}
    version = "python{}.{}".format(*sys.version_info[:2])
    assert package.relative_to(prefix).as_posix() in {f"lib/{version}/site-packages/nolu/vod",
                                                      f"lib/{version}/dist-packages/nolu/vod"}

    # Off a node, our stand-ins take the place of the node's own modules.
    for name in ("settings", "client", "vod"):
        (built,) = (BUILD_DIR / "python" / "nolu" / "vod").glob(name + ".*.so")
        shutil.copy(built, package)
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    probe = subprocess.run([sys.executable, "-c", "import importlib.util; print(importlib.util.find_spec('nolu'))"],
                           capture_output=True, text=True, timeout=60, env=env)
    if probe.stdout.strip() != "None":
        pytest.skip("the host's own path holds a package nolu, which would hide the installed one")

    pathlib.Path("/usr/local/etc/vod/engine.yml").write_text("origin: 127.0.0.1\n")
    pathlib.Path("/etc/nolu/node.uuid").write_text("node-1\n")
    api = http_service(8000)
    api.route("GET", "/settings?key=automatic_vods_download", json_body={"automatic_vods_download": False})
    api.route("GET", "/vods/local", json_body=[{"name": "kept"}])
    launched = run_launcher_until(lambda seen: SWEEP_DONE in seen, launcher=launcher, env=env)
    assert launched.lines[0] == "INFO:root:orchestrator starting", launched.lines
    assert SWEEP_DONE in launched.lines
    assert launched.still_running
