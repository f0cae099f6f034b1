"""Our stand-ins for the node's settings, client and vod modules, each run in
a fresh interpreter (this process holds fakes under their names)."""
import json
import textwrap

import pytest

from testing.fixtures import Answer, run_python


def settings_of(path_text=None, env=None):
    code = textwrap.dedent("""
        import json
        import nolu.vod.settings as s
        s.init()
        print(json.dumps([s.api_vod_ip, s.api_vod_port, s.api_peer_vod_ip, s.path_download, s.priority_sync]))
    """)
    return run_python(code, env=env)


def test_missing_settings_file_gives_the_defaults(tmp_path):
    result = settings_of(env={"NOLU_VOD_SETTINGS": str(tmp_path / "absent.json")})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ["127.0.0.1", 8000, "127.0.0.1", "/var/www/vod/downloads/", False]


def test_settings_file_overrides_the_keys_it_holds(tmp_path):
    path = tmp_path / "settings.json"
    path.write_text(json.dumps({"api_vod_ip": "10.0.0.5", "api_vod_port": 9001, "priority_sync": True}))
    result = settings_of(env={"NOLU_VOD_SETTINGS": str(path)})
    assert json.loads(result.stdout) == ["10.0.0.5", 9001, "127.0.0.1", "/var/www/vod/downloads/", True]


def test_default_settings_path_is_read(tmp_path):
    with open("/usr/local/etc/vod/settings.json", "w") as f:
        json.dump({"path_download": "/data/"}, f)
    result = settings_of(env={"NOLU_VOD_SETTINGS": ""})
    assert json.loads(result.stdout)[3] == "/data/"


@pytest.mark.parametrize("content", ["{not json", "[1, 2]"])
def test_malformed_settings_file_is_a_failure_naming_the_file(tmp_path, content):
    path = tmp_path / "settings.json"
    path.write_text(content)
    result = settings_of(env={"NOLU_VOD_SETTINGS": str(path)})
    assert result.returncode != 0
    assert "ValueError" in result.stderr and str(path) in result.stderr


def test_an_interrupt_while_reading_the_settings_file_is_not_made_a_malformed_file(tmp_path):
    path = tmp_path / "settings.json"
    path.write_text("{}")
    result = run_python(textwrap.dedent("""
        import json
        import nolu.vod.settings as s
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt("injected")
        json.loads = interrupted
        try:
            s.init()
        except BaseException as failure:
            print(type(failure).__name__, failure)
    """), env={"NOLU_VOD_SETTINGS": str(path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "KeyboardInterrupt injected\n"


CLIENT_CALLS = textwrap.dedent("""
    import json
    import nolu.vod.client as client
    api = client.VodClientAPI(client.Env())
    results = [api.priority_vods(), api.all(), api.locations(), api.local_vods(), api.minimal(),
               api.availables(), api.schedule_local(vods=[{"name": "a"}]), api.schedule_all("cloud"),
               api.delete(["x", "y"])]
    print(json.dumps(results))
""")


def test_client_speaks_to_the_local_vod_api(http_service, tmp_path):
    api = http_service(8000)
    for method, path, body in [("GET", "/vods/priority", [{"id": 1, "name_vod": "a"}]), ("GET", "/vods", []),
                               ("GET", "/vods/locations", []), ("GET", "/vods/local", []),
                               ("GET", "/vods/minimal", [{"name": "a"}]), ("GET", "/vods/availables", True),
                               ("POST", "/schedules", {"ok": 1}), ("POST", "/schedule-all", {"ok": 2}),
                               ("DELETE", "/vods", {"ok": 3})]:
        api.route(method, path, json_body=body)
    result = run_python(CLIENT_CALLS, env={"NOLU_VOD_SETTINGS": str(tmp_path / "none.json")})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [[{"id": 1, "name_vod": "a"}], [], [], [], [{"name": "a"}], True,
                                         {"ok": 1}, {"ok": 2}, {"ok": 3}]
    sent = {(r.method, r.target): r for r in api.requests}
    assert sent[("POST", "/schedules?location=local")].json() == {"vods": [{"name": "a"}]}
    assert ("POST", "/schedule-all?location=cloud") in sent
    assert sent[("DELETE", "/vods")].json() == {"names": ["x", "y"]}


def test_client_error_status_raises_the_shared_http_error(http_service, tmp_path):
    api = http_service(8000)
    api.route("DELETE", "/vods", status=409, body='{"detail": "already scheduled"}')
    result = run_python(textwrap.dedent("""
        import nolu.vod.client as client
        try:
            client.VodClientAPI(client.Env()).delete(["x"])
        except Exception as failure:
            print(type(failure).__name__, failure.response.status_code, failure.response.text)
    """), env={"NOLU_VOD_SETTINGS": str(tmp_path / "none.json")})
    assert result.stdout.strip() == 'HTTPError 409 {"detail": "already scheduled"}', result.stderr


def test_vod_worker_logs_that_it_started():
    result = run_python(textwrap.dedent("""
        import logging
        logging.basicConfig(level=logging.INFO)
        import nolu.vod.vod as vod
        print(vod.Vod().iniciaThread())
    """))
    assert result.stdout.strip() == "None"
    assert "INFO:root:[VOD] - node VOD worker started" in result.stderr
