"""The disk gauge on real mounts of the node sandbox, where /var/www is a
tmpfs of its own and /var/www/vod starts missing."""
import os
import pathlib
import subprocess

import pytest

from nolu.vod.disk_gauge import DiskGauge

VOD = "/var/www/vod"
GIB = 1073741824


def mount(*args):
    subprocess.run(["/usr/bin/mount", *args], check=True, capture_output=True)


@pytest.fixture
def mounts():
    """Mount points to unmount after the test, innermost last mounted first."""
    points = []
    yield points
    for point in reversed(points):
        subprocess.run(["/usr/bin/umount", point], check=False)


def available_gib(path):
    figures = os.statvfs(path)
    return figures.f_bavail * figures.f_frsize / GIB


def test_the_gauge_is_a_record_without_fields():
    assert DiskGauge() == DiskGauge()
    assert repr(DiskGauge()) == "DiskGauge()"
    with pytest.raises(TypeError):
        DiskGauge("/")


def test_missing_volume_path_is_not_mounted_and_has_no_free_space():
    gauge = DiskGauge()
    assert gauge.is_vod_volume_mounted() is False
    with pytest.raises(FileNotFoundError) as failure:
        gauge.get_vod_storage_free_space()
    assert failure.value.filename == VOD
    assert isinstance(gauge.get_root_free_space(), float)
    assert gauge.get_root_free_space() == pytest.approx(available_gib("/"), rel=1e-3)


def test_plain_directory_is_not_mounted_and_reports_its_file_system(mounts):
    os.mkdir(VOD)
    gauge = DiskGauge()
    assert gauge.is_vod_volume_mounted() is False
    # /var/www is the file system that holds the plain directory here.
    assert gauge.get_vod_storage_free_space() == available_gib("/var/www")


def test_mounted_volume_reports_its_own_free_space_in_fractions_of_a_gib(mounts):
    os.mkdir(VOD)
    mount("-t", "tmpfs", "-o", "size=64m", "tmpfs", VOD)
    mounts.append(VOD)
    gauge = DiskGauge()
    assert gauge.is_vod_volume_mounted() is True
    assert gauge.get_vod_storage_free_space() == 0.0625
    with open(os.path.join(VOD, "title"), "wb") as title:
        title.write(b"\0" * (16 * 1024 * 1024))
    # Asked anew at every call.
    assert gauge.get_vod_storage_free_space() == 0.046875


def test_a_file_mounted_from_another_device_is_a_mount_point(tmp_path, mounts):
    # The host's own test agrees: the file lies on another device than its directory.
    source = tmp_path / "volume-file"
    source.write_text("x")
    pathlib.Path(VOD).write_text("")
    mount("--bind", str(source), VOD)
    mounts.append(VOD)
    assert os.path.ismount(VOD) is True
    assert DiskGauge().is_vod_volume_mounted() is True


@pytest.mark.parametrize("layout", ["symbolic link to a mount point", "bind mount from the same device"])
def test_not_a_mount_point(layout, mounts):
    if layout == "symbolic link to a mount point":
        os.mkdir("/var/www/volume")
        mount("-t", "tmpfs", "tmpfs", "/var/www/volume")
        mounts.append("/var/www/volume")
        os.symlink("/var/www/volume", VOD)
    else:
        os.mkdir("/var/www/source")
        os.mkdir(VOD)
        mount("--bind", "/var/www/source", VOD)
        mounts.append(VOD)
    assert DiskGauge().is_vod_volume_mounted() is False


def test_blocks_reserved_for_the_superuser_are_not_free(tmp_path, mounts):
    image = tmp_path / "volume.img"
    with open(image, "wb") as file:
        file.truncate(64 * 1024 * 1024)
    subprocess.run(["mkfs.ext4", "-q", "-m", "50", str(image)], check=True, capture_output=True)
    os.mkdir(VOD)
    try:
        mount("-o", "loop", str(image), VOD)
    except subprocess.CalledProcessError as failure:
        pytest.skip(f"no loop device here: {failure.stderr.decode().strip()}")
    mounts.append(VOD)
    figures = os.statvfs(VOD)
    free = DiskGauge().get_vod_storage_free_space()
    assert free == figures.f_bavail * figures.f_frsize / GIB
    assert free < 0.75 * figures.f_bfree * figures.f_frsize / GIB
