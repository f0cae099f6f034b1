"""The backup worker on the node's real paths (sandbox tmpfs) against a fake
store on port 3001: construction, the archive, rotation, the remote steps and
the passes that must go on whatever the store or the directory does."""
import email.parser
import email.policy
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import textwrap
import threading
import time

import pytest

from nolu.vod import backup
from testing import engine_documents
from testing.fixtures import LoopEnded, run_python

BACKUP_DIR = pathlib.Path("/var/backups/vod")
ENGINE = pathlib.Path("/usr/local/etc/vod/engine.yml")
SOURCES = ["/var/db/vod-am/media.db", "/var/db/vod-am/core.db", "/var/db/vod/media.db", "/var/db/vod/core.db",
           "/usr/local/etc/vod/edges.json", "/usr/local/etc/vod/vod.json", "/usr/local/etc/vod/engine.yml",
           "/usr/local/etc/vod/broker.yml"]
DB = pathlib.Path(SOURCES[3])
PRESENT = ["var/db/vod/core.db", "usr/local/etc/vod/engine.yml"]

NO_CONNECTION = [
    ("ERROR", "[BACKUP] - Não foi possível estabelecer conexão com o host remoto."),
    ("ERROR", "[BACKUP] - Host Remoto: 127.0.0.1"),
    ("ERROR", "[BACKUP] - Porta: 3001"),
]
NO_ORIGIN = ("ERROR", "[BACKUP] - Origin-Server não informado. Verifique a configuração em "
                      "/usr/local/etc/vod/engine.yml")
NOT_MADE = ("ERROR", "[BACKUP] - Não foi possível gerar o backup local")
MISMATCH = ("CRITICAL", "[BACKUP] - O Diretorio remoto possui arquivos de backup que não conferem com os "
                        "arquivos locais. Estes arquivos não serão sobrescritos.")


def write_engine(origin="127.0.0.1"):
    ENGINE.write_text(f"origin: {origin}\nport: 80\n")


def write_db(content=b"core"):
    DB.parent.mkdir(parents=True, exist_ok=True)
    DB.write_bytes(content)


def archives(*names_and_ages):
    """Archives directly in the backup directory, each `age` seconds old."""
    now = time.time()
    for name, age in names_and_ages:
        path = BACKUP_DIR / name
        path.write_bytes(b"old")
        os.utime(path, (now - age, now - age))


def backup_dir_names():
    return sorted(os.listdir(BACKUP_DIR))


def created(logs):
    return [m.rsplit("/", 1)[1] for m in logs.messages() if m.startswith("[BACKUP] - Backup local gerado")]


def uploaded_file(recorded):
    """(file name, content) of the file part of an upload."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + recorded.headers["Content-Type"].encode() + b"\r\n\r\n" + recorded.body)
    (part,) = [part for part in message.iter_parts()
               if part.get_param("name", header="content-disposition") == "file"]
    return part.get_filename(), part.get_payload(decode=True)


def members_of_complete_archive(data):
    """The member names of a tar archive that reads to its end; fails on a
    truncated one."""
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as archive:
        names = []
        for member in archive:
            assert len(archive.extractfile(member).read()) == member.size
            names.append(member.name)
    return names


def one_pass(worker, sleeps, passes=1):
    sleeps.end_after(passes)
    with pytest.raises(LoopEnded):
        worker.threadRotateBackup()


@pytest.fixture
def store(http_service):
    service = http_service(3001)
    service.route("POST", "/backups", status=200, json_body={"ok": True})
    return service


@pytest.fixture
def engine():
    write_engine()


@pytest.fixture
def without_backup_parent():
    """/var/backups/ replaced by an empty tmpfs for the test, so that
    /var/backups/vod/ is missing."""
    subprocess.run(["/usr/bin/mount", "-t", "tmpfs", "tmpfs", "/var/backups"], check=True)
    yield
    subprocess.run(["/usr/bin/umount", "/var/backups"], check=True)


# ---- construction -------------------------------------------------------------

def test_fields_in_their_order(engine):
    worker = backup.Backup()
    assert list(vars(worker)) == ["sourceList", "enginePath", "backupDir", "host", "backupCount"]
    assert worker.sourceList == [source + " " for source in SOURCES]
    assert (worker.enginePath, worker.backupDir, worker.host, worker.backupCount) == (
        "/usr/local/etc/vod/engine.yml", "/var/backups/vod/", "127.0.0.1", 5)


def test_a_missing_backup_directory_is_made_with_its_parents(engine, without_backup_parent):
    assert not BACKUP_DIR.exists()
    backup.Backup()
    assert BACKUP_DIR.is_dir()


def test_a_missing_engine_configuration_gives_the_connection_line_and_no_host(logs):
    worker = backup.Backup()
    assert not hasattr(worker, "host")
    assert logs.lines() == [NO_CONNECTION[0]]


@pytest.mark.parametrize("origin", ["", "~", "42", "[a, b]", "{a: 1}", "true"])
def test_an_origin_that_is_no_text_leaves_the_worker_without_host(logs, origin):
    write_engine(origin)
    worker = backup.Backup()
    assert not hasattr(worker, "host")
    assert list(vars(worker)) == ["sourceList", "enginePath", "backupDir", "backupCount"]


@pytest.mark.parametrize("document, failure", [
    ("port: 80\n", KeyError),
    ("- origin\n", TypeError),
    ("", TypeError),
    ("origin: [unclosed\n", ValueError),
])
def test_an_unusable_engine_configuration_makes_no_worker(document, failure):
    ENGINE.write_text(document)
    with pytest.raises(failure):
        backup.Backup()


@pytest.mark.parametrize("document, origin", engine_documents.TAKEN, ids=engine_documents.TAKEN_IDS)
def test_the_origin_of_a_configuration_with_merges_or_long_values(document, origin):
    ENGINE.write_text(document)
    assert backup.Backup().host == origin


def test_an_integer_longer_than_the_host_allows_is_the_readers_failure_naming_the_file():
    ENGINE.write_text(engine_documents.LONG_INTEGER)
    with pytest.raises(ValueError, match="^/usr/local/etc/vod/engine.yml: line 2, column 6: .*60000 digits"):
        backup.Backup()
    with engine_documents.int_digits_unlimited():
        assert backup.Backup().host == "own.node"


@pytest.mark.parametrize("document, conf", [case[1:] for case in engine_documents.READ],
                         ids=engine_documents.READ_IDS)
def test_the_host_is_the_origin_as_the_nodes_yaml_library_reads_it(document, conf):
    ENGINE.write_text(document)
    origin = conf["origin"]
    # Only a non-empty text is a host.
    assert repr(vars(backup.Backup()).get("host")) == repr(origin if isinstance(origin, str) and origin else None)
    if engine_documents.reference:
        assert repr(engine_documents.reference_reading(document)) == repr(conf)


@pytest.mark.parametrize("document, failure", [case[1:] for case in engine_documents.REFUSED],
                         ids=engine_documents.REFUSED_IDS)
def test_what_the_nodes_yaml_library_refuses_makes_no_worker(document, failure):
    ENGINE.write_text(document)
    with pytest.raises(failure, match="^/usr/local/etc/vod/engine.yml: line "):
        backup.Backup()


@pytest.mark.parametrize("document", [case[1] for case in engine_documents.DEEP], ids=engine_documents.DEEP_IDS)
def test_a_configuration_deeper_than_any_reader_goes_is_a_recursion_error(document):
    ENGINE.write_text(document)
    # In a host of its own, so that a crash shows as one.
    result = run_python(textwrap.dedent("""
        from nolu.vod import backup
        try:
            backup.Backup()
        except RecursionError as failure:
            print(str(failure).split(": ")[0])
    """))
    assert (result.returncode, result.stdout) == (0, "/usr/local/etc/vod/engine.yml\n"), result.stderr


def test_local_list_names_every_file_under_the_directory_top_level_first(engine, tmp_path):
    worker = backup.Backup()
    (BACKUP_DIR / "sub" / "deeper").mkdir(parents=True)
    (BACKUP_DIR / "sub" / "deeper" / "c.tar.gz").write_text("x")
    (BACKUP_DIR / "sub" / "b.txt").write_text("x")
    (BACKUP_DIR / "a.tar.gz").write_text("x")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "not-counted").write_text("x")
    (BACKUP_DIR / "link-to-dir").symlink_to(outside)
    (BACKUP_DIR / "link-to-file").symlink_to(BACKUP_DIR / "a.tar.gz")
    (BACKUP_DIR / "dangling").symlink_to(tmp_path / "gone")
    names = backup.Backup.createLocalList(worker)
    assert sorted(names[:3]) == ["a.tar.gz", "dangling", "link-to-file"]
    assert names[3:] == ["b.txt", "c.tar.gz"]
    worker.backupDir = str(tmp_path / "missing") + "/"
    assert backup.Backup.createLocalList(worker) == []


# ---- the archive --------------------------------------------------------------

@pytest.mark.parametrize("now, name", [
    (1700000000.0, "vodBackup_17000000000.tar.gz"),
    (1700000000.25, "vodBackup_170000000025.tar.gz"),
    (1700000000.000001, "vodBackup_1700000000000001.tar.gz"),
    (1700000000.1234567, "vodBackup_1700000000123457.tar.gz"),
])
def test_archive_name_digits(engine, monkeypatch, now, name):
    worker = backup.Backup()
    monkeypatch.setattr(time, "time", lambda: now)
    assert worker.createBackupFile() == "/var/backups/vod/" + name
    assert (BACKUP_DIR / name).is_file()


def test_archive_holds_the_sources_that_exist_uncompressed_and_private(engine, logs):
    present = SOURCES[:3] + SOURCES[6:7]
    for source in present[:3]:
        os.makedirs(os.path.dirname(source), exist_ok=True)
        pathlib.Path(source).write_text(source)
    path = backup.Backup().createBackupFile()
    assert logs.lines() == [("INFO", "[BACKUP] - Backup local gerado com sucesso: " + path)]
    with open(path, "rb") as raw:
        assert raw.read(2) != b"\x1f\x8b"
    with tarfile.open(path, mode="r:") as archive:
        assert archive.getnames() == [source.lstrip("/") for source in present]
        assert archive.extractfile(SOURCES[0].lstrip("/")).read() == SOURCES[0].encode()
    assert os.stat(path).st_mode & 0o777 == 0o600


def test_an_archiver_that_cannot_start_gives_the_error_line_and_none(engine, logs, monkeypatch):
    worker = backup.Backup()
    subprocess.run(["/usr/bin/mount", "--bind", "/dev/null", "/usr/bin/tar"], check=True)
    try:
        result = worker.createBackupFile()
    finally:
        subprocess.run(["/usr/bin/umount", "/usr/bin/tar"], check=True)
    assert result is None
    assert logs.messages()[-1] == "[BACKUP] - Não foi possível gerar o backup local"
    assert backup_dir_names() == []


# ---- passes -------------------------------------------------------------------

def test_first_pass_in_an_empty_directory_packs_uploads_and_sleeps_a_day(engine, store, logs, sleeps):
    one_pass(backup.Backup(), sleeps)
    (name,) = backup_dir_names()
    path = f"/var/backups/vod/{name}"
    assert [(r.method, r.target) for r in store.requests] == [("POST", "/backups")]
    assert logs.lines() == [
        ("INFO", "[BACKUP] - Backup local gerado com sucesso: " + path),
        ("INFO", f"[BACKUP] - Arquivo {path} enviado com sucesso para o host remoto."),
    ]
    assert sleeps.periods == [86400]


def test_iniciaThread_runs_the_loop_on_a_plain_thread(engine, store, sleeps, monkeypatch):
    seen = []
    recorder = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: (seen.append(threading.current_thread()), recorder(s)))
    sleeps.end_after(1)
    hook = threading.excepthook
    threading.excepthook = lambda args: None if args.exc_type is LoopEnded else hook(args)
    try:
        backup.Backup().iniciaThread()
        sleeps.wait()
        seen[0].join(10)
    finally:
        threading.excepthook = hook
    assert seen[0] is not threading.main_thread() and not seen[0].daemon
    assert len(store.wait_for_requests(1)) == 1


def test_four_files_do_not_rotate(engine, store, sleeps):
    archives(("vodBackup_1.tar.gz", 400), ("vodBackup_2.tar.gz", 300), ("vodBackup_3.tar.gz", 200))
    (BACKUP_DIR / "notes.txt").write_text("x")
    one_pass(backup.Backup(), sleeps)
    assert len(backup_dir_names()) == 5
    assert [r.method for r in store.requests] == ["POST"]


def test_five_files_rotate_the_oldest_archive_by_time_not_by_name(engine, store, logs, sleeps):
    archives(("vodBackup_1.tar.gz", 100), ("vodBackup_2.tar.gz", 200),
             ("vodBackup_3.tar.gz", 400), ("vodBackup_4.tar.gz", 300))
    (BACKUP_DIR / "old").mkdir()
    (BACKUP_DIR / "old" / "vodBackup_0.tar.gz").write_text("in a subdirectory")
    one_pass(backup.Backup(), sleeps)
    names = backup_dir_names()
    assert "vodBackup_3.tar.gz" not in names
    assert {"vodBackup_1.tar.gz", "vodBackup_2.tar.gz", "vodBackup_4.tar.gz", "old"} < set(names)
    assert (BACKUP_DIR / "old" / "vodBackup_0.tar.gz").exists()
    assert [r.method for r in store.requests] == ["GET", "POST"]


FIVE = [("vodBackup_1.tar.gz", 500), ("vodBackup_2.tar.gz", 400), ("vodBackup_3.tar.gz", 300),
        ("vodBackup_4.tar.gz", 200), ("vodBackup_5.tar.gz", 100)]


@pytest.mark.parametrize("listed, deletes", [
    (["a", "b", "c", "d"], []),
    (["a", "b", "c", "d", "e"], ["/backups/vodBackup_1.tar.gz"]),
    (["a", "b", "c", "d", "e", "f", "g"], ["/backups/vodBackup_1.tar.gz"]),
    ({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}, []),
    ("abcdefgh", []),
    (7, []),
    (True, []),
    ("null", []),
])
def test_the_store_copy_is_deleted_only_when_the_store_lists_five(engine, store, sleeps, listed, deletes):
    archives(*FIVE)
    store.route("GET", "/backups", status=200, **({"body": listed} if listed == "null" else {"json_body": listed}))
    store.route("DELETE", "/backups/vodBackup_1.tar.gz", status=204)
    one_pass(backup.Backup(), sleeps)
    assert "vodBackup_1.tar.gz" not in backup_dir_names()
    assert [r.target for r in store.requests if r.method == "DELETE"] == deletes
    assert [r.method for r in store.requests][-1] == "POST"
    assert sleeps.periods == [86400]


def test_a_409_on_the_delete_is_printed_then_logged_critical_and_the_pass_goes_on(
        engine, store, logs, sleeps, monkeypatch):
    archives(*FIVE)
    store.route("GET", "/backups", status=200, json_body=["a", "b", "c", "d", "e"])
    store.route("DELETE", "/backups/vodBackup_1.tar.gz", status=409, body="{}")
    events = []

    class Out:
        def write(self, text):
            events.append(("stdout", text))

    monkeypatch.setattr(sys, "stdout", Out())
    logs.addFilter(lambda record: events.append((record.levelname, record.getMessage())) or True)
    one_pass(backup.Backup(), sleeps)
    assert events[0][0] == "stdout" and events[0][1].startswith("409 Client Error")
    assert events[1] == ("stdout", "\n")
    assert events[2] == MISMATCH
    assert events[3][1].startswith("[BACKUP] - Backup local gerado com sucesso: ")
    assert events[4][1].endswith(" enviado com sucesso para o host remoto.")
    assert [r.method for r in store.requests] == ["GET", "DELETE", "POST"]


def test_an_unreachable_store_is_reported_in_rotation_and_upload_and_the_loop_goes_on(engine, logs, sleeps):
    archives(*FIVE)
    one_pass(backup.Backup(), sleeps, passes=2)
    lines = [line for line in logs.lines() if not line[1].startswith("[BACKUP] - Backup local gerado")]
    assert lines == NO_CONNECTION * 4
    assert len(created(logs)) == 2
    assert sleeps.periods == [86400, 86400]
    assert len(backup_dir_names()) == 5


def test_without_engine_configuration_every_pass_rotates_packs_and_uploads_nothing(store, logs, sleeps):
    # No source exists either: the archives hold no member and are kept.
    archives(*FIVE)
    worker = backup.Backup()
    one_pass(worker, sleeps, passes=2)
    lines = [line for line in logs.lines() if not line[1].startswith("[BACKUP] - Backup local gerado")]
    assert lines == [NO_CONNECTION[0]] + [NO_ORIGIN] * 4
    assert len(created(logs)) == 2
    assert set(created(logs)) < set(backup_dir_names())
    assert "vodBackup_1.tar.gz" not in backup_dir_names() and "vodBackup_2.tar.gz" not in backup_dir_names()
    assert store.requests == []
    assert sleeps.periods == [86400, 86400]


def test_an_upload_answered_201_logs_nothing_more(engine, store, logs, sleeps):
    store.route("POST", "/backups", status=201, json_body={})
    one_pass(backup.Backup(), sleeps)
    assert [m for m in logs.messages() if "enviado" in m] == []
    assert len(backup_dir_names()) == 1


@pytest.mark.parametrize("with_origin", [True, False], ids=["with-origin", "without-engine-configuration"])
@pytest.mark.parametrize("mount, over", [
    (["-t", "tmpfs", "tmpfs"], "/var/backups"),  # the backup directory vanished
    (["--bind", "/dev/null"], "/usr/bin/tar"),  # the archiver cannot be started
], ids=["backup-directory-vanished", "archiver-cannot-start"])
def test_a_pass_without_an_archive_uploads_nothing_and_the_loop_goes_on(
        store, logs, sleeps, capsys, mount, over, with_origin):
    if with_origin:
        write_engine()
    write_db()
    worker = backup.Backup()
    subprocess.run(["/usr/bin/mount"] + mount + [over], check=True)
    try:
        one_pass(worker, sleeps, passes=2)
    finally:
        subprocess.run(["/usr/bin/umount", over], check=True)
    names = created(logs)
    assert len(names) == 2
    # Without a host the upload step says so, archive or not.
    assert logs.lines() == ([] if with_origin else [NO_CONNECTION[0]]) + [line for name in names for line in [
        ("INFO", "[BACKUP] - Backup local gerado com sucesso: /var/backups/vod/" + name), NOT_MADE]
        + ([] if with_origin else [NO_ORIGIN])]
    assert capsys.readouterr().out == ""
    assert store.requests == []
    assert sleeps.periods == [86400] * 2
    assert backup_dir_names() == []


def test_five_files_without_a_top_level_archive_rotate_nothing_and_the_pass_goes_on(engine, store, logs, sleeps):
    (BACKUP_DIR / "nested").mkdir()
    for name in ["a.tar.gz", "b.tar.gz", "c.tar.gz"]:
        (BACKUP_DIR / "nested" / name).write_text("x")
    (BACKUP_DIR / ".hidden.tar.gz").write_text("x")
    (BACKUP_DIR / "notes.tar").write_text("x")
    one_pass(backup.Backup(), sleeps)
    errors = [m for level, m in logs.lines() if level == "ERROR"]
    assert errors == ["[BACKUP] - Nenhum arquivo *.tar.gz em /var/backups/vod/ para rotacionar; "
                      "nenhum backup foi removido."]
    assert {".hidden.tar.gz", "notes.tar", "nested"} < set(backup_dir_names())
    assert len(os.listdir(BACKUP_DIR / "nested")) == 3
    assert [r.method for r in store.requests] == ["POST"]
    assert sleeps.periods == [86400]


@pytest.fixture
def small_backup_volume(engine, tmp_path):
    """The backup directory remounted as a tmpfs that holds four complete
    archives of a small database and room for one more."""
    write_db(os.urandom(96 * 1024))
    reference = tmp_path / "reference.tar"
    subprocess.run(["/usr/bin/tar", "-cpf", str(reference), str(DB), str(ENGINE)], check=True,
                   stderr=subprocess.DEVNULL)
    size = reference.stat().st_size
    page = os.sysconf("SC_PAGE_SIZE")
    pages = -(-size // page)
    subprocess.run(["/usr/bin/mount", "-t", "tmpfs", "-o", f"size={(5 * pages + pages // 2) * page}", "tmpfs",
                    str(BACKUP_DIR)], check=True)
    try:
        now = time.time()
        for number in range(1, 5):
            path = BACKUP_DIR / f"vodBackup_{number}.tar.gz"
            path.write_bytes(reference.read_bytes())
            os.utime(path, (now - 1000 * (5 - number),) * 2)
        yield size
    finally:
        subprocess.run(["/usr/bin/umount", str(BACKUP_DIR)], check=True)


def test_archives_that_do_not_fit_are_neither_kept_nor_uploaded_and_the_passes_go_on(
        small_backup_volume, store, logs, sleeps, monkeypatch):
    # The database outgrows the volume for passes 2 and 3, then shrinks back.
    fits = [True, False, False, True, True]
    small = DB.read_bytes()
    recorder = time.sleep

    def sleep_then_resize(seconds):
        done = len(sleeps.periods) + 1
        if done < len(fits):
            DB.write_bytes(small if fits[done] else os.urandom(4 * small_backup_volume))
        recorder(seconds)

    monkeypatch.setattr(time, "sleep", sleep_then_resize)
    one_pass(backup.Backup(), sleeps, passes=len(fits))

    assert sleeps.periods == [86400] * len(fits)
    paths = [f"/var/backups/vod/{name}" for name in created(logs)]
    assert len(paths) == len(fits)
    expected_lines = []
    for path, fitted in zip(paths, fits):
        expected_lines.append(("INFO", "[BACKUP] - Backup local gerado com sucesso: " + path))
        expected_lines.append(("INFO", f"[BACKUP] - Arquivo {path} enviado com sucesso para o host remoto.")
                              if fitted else NOT_MADE)
    assert logs.lines() == expected_lines

    kept = [path for path, fitted in zip(paths, fits) if fitted]
    uploads = [r for r in store.requests if r.method == "POST"]
    assert [uploaded_file(r)[0] for r in uploads] == [os.path.basename(path) for path in kept]
    for request in uploads:
        assert members_of_complete_archive(uploaded_file(request)[1]) == PRESENT

    # Rotation still removes the two oldest, at passes 2 and 5.
    remaining = backup_dir_names()
    assert remaining == sorted(["vodBackup_3.tar.gz", "vodBackup_4.tar.gz"] + [os.path.basename(p) for p in kept])
    for name in remaining:
        assert members_of_complete_archive((BACKUP_DIR / name).read_bytes()) == PRESENT


FAKE_ARCHIVER = """#!/usr/bin/python3
# Packs as the real archiver does, then leaves the archive as {mode} and fails;
# any other use goes to the real archiver.
import os, sys, tarfile
real = {real!r}
if sys.argv[1] != "-cpf":
    os.execv(real, [real] + sys.argv[1:])
os.spawnv(os.P_WAIT, real, [real] + sys.argv[1:])
path = sys.argv[2]
if {mode!r} != "whole":
    with tarfile.open(path) as archive:
        first = archive.next()
        end = first.offset_data + -(-first.size // 512) * 512
    if {mode!r} == "cut-after-first-member":
        os.truncate(path, end)
    else:
        data = open(path, "rb").read(end)
        open(path, "wb").write(data + bytes(1024))
sys.exit(2)
"""


@pytest.mark.parametrize("mode, kept", [
    ("cut-after-first-member", False),  # a volume full at a member boundary
    ("first-member-closed", False),  # the first member and the end-of-archive blocks
    ("whole", True),  # every source that exists, with a failing status
])
def test_an_archive_after_a_failing_archiver_is_kept_only_when_it_holds_every_source_that_exists(
        engine, store, logs, sleeps, monkeypatch, tmp_path, mode, kept):
    write_db()
    archives(*FIVE[:4])
    real = tmp_path / "tar"
    shutil.copy("/usr/bin/tar", real)
    fake = tmp_path / "fake-tar"
    fake.write_text(FAKE_ARCHIVER.format(real=str(real), mode=mode))
    fake.chmod(0o755)
    subprocess.run(["/usr/bin/mount", "--bind", str(fake), "/usr/bin/tar"], check=True)
    mounted = [True]
    recorder = time.sleep

    def sleep_then_restore_the_archiver(seconds):
        if mounted[0]:
            subprocess.run(["/usr/bin/umount", "/usr/bin/tar"], check=True)
            mounted[0] = False
        recorder(seconds)

    monkeypatch.setattr(time, "sleep", sleep_then_restore_the_archiver)
    try:
        one_pass(backup.Backup(), sleeps, passes=2)
    finally:
        if mounted[0]:
            subprocess.run(["/usr/bin/umount", "/usr/bin/tar"], check=True)

    first, second = [f"/var/backups/vod/{name}" for name in created(logs)]
    uploaded_line = "[BACKUP] - Arquivo {} enviado com sucesso para o host remoto."
    assert logs.lines() == [
        ("INFO", "[BACKUP] - Backup local gerado com sucesso: " + first),
        ("INFO", uploaded_line.format(first)) if kept else NOT_MADE,
        ("INFO", "[BACKUP] - Backup local gerado com sucesso: " + second),
        ("INFO", uploaded_line.format(second)),
    ]
    uploads = [os.path.basename(uploaded_file(r)[0]) for r in store.requests if r.method == "POST"]
    assert uploads == [os.path.basename(p) for p in ([first] if kept else []) + [second]]
    # A kept first archive makes five files, so the second pass rotates the
    # oldest good one out; a removed one leaves the good ones be.
    good = [name for name, _ in FIVE[:4]]
    assert backup_dir_names() == sorted((good[1:] if kept else good) + [os.path.basename(p) for p in
                                                                       ([first] if kept else []) + [second]])
    for path in ([first] if kept else []) + [second]:
        assert members_of_complete_archive(pathlib.Path(path).read_bytes()) == PRESENT


def test_a_pass_whose_archive_has_missing_sources_keeps_and_uploads_it(engine, store, logs, sleeps):
    write_db()
    one_pass(backup.Backup(), sleeps)
    (name,) = backup_dir_names()
    content = (BACKUP_DIR / name).read_bytes()
    assert members_of_complete_archive(content) == PRESENT
    (upload,) = store.requests
    assert uploaded_file(upload) == (name, content)
    assert logs.messages()[-1] == f"[BACKUP] - Arquivo /var/backups/vod/{name} enviado com sucesso para o host remoto."


def test_an_unparsable_upload_reply_ends_the_thread(engine, store, sleeps):
    store.route("POST", "/backups", status=200, body="<html>ok</html>")
    sleeps.end_after(1)
    with pytest.raises(ValueError):
        backup.Backup().threadRotateBackup()
    assert sleeps.periods == []


# ---- under the conductor ------------------------------------------------------

def test_the_conductor_starts_the_backup_worker_second_on_a_plain_thread():
    write_engine()
    result = run_python(textwrap.dedent("""
        import os, sys, threading, time
        def stop(seconds):
            print(float(seconds), threading.current_thread().daemon, flush=True)
            sys.stderr.flush()
            os._exit(0)
        time.sleep = stop
        import logging
        import nolu.vod.conductor as conductor
        import nolu.vod.backup
        assert conductor.Backup is nolu.vod.backup.Backup
        conductor.main()
        threading.Event().wait(30)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "86400.0 False\n"
    lines = result.stderr.splitlines()
    assert lines[:2] == ["INFO:root:orchestrator starting", "INFO:root:[VOD] - node VOD worker started"]
    assert lines[2].startswith("INFO:root:[BACKUP] - Backup local gerado com sucesso: /var/backups/vod/vodBackup_")
