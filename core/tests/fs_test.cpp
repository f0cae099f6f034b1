#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

using namespace nolu::core;
namespace stdfs = std::filesystem;

namespace {

struct TempDir {
    stdfs::path path;
    TempDir() {
        // mkdtemp overwrites the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/nolu-fs-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { stdfs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// The parent directory must exist already; a failed open goes unreported here.
void touch(const std::string& path) { std::ofstream(path) << ""; }

}  // namespace

TEST(Fs, FreeSpaceIsAvailableBlocksTimesFragmentSize) {
    struct statvfs figures;
    ASSERT_EQ(statvfs("/", &figures), 0);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
    // widened first so it cannot overflow a narrower type.
    unsigned long long expected = static_cast<unsigned long long>(figures.f_bavail) * figures.f_frsize;
    // The root file system may change a little between the two reads.
    double difference = static_cast<double>(fs::free_bytes("/")) - static_cast<double>(expected);
    EXPECT_LT(std::abs(difference), 64.0 * 1024 * 1024);
    EXPECT_DOUBLE_EQ(fs::free_gib("/"), static_cast<double>(fs::free_bytes("/")) / 1073741824.0);
}

TEST(Fs, FreeSpaceOfAMissingPathIsAnOsError) {
    try {
        fs::free_gib("/no/such/path");
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const fs::OsError& failure) {
        EXPECT_EQ(failure.error, ENOENT);
        EXPECT_EQ(failure.path, "/no/such/path");
    }
}

TEST(Fs, MountPointRules) {
    TempDir dir;
    stdfs::create_directory(dir / "plain");
    stdfs::create_directory_symlink("/proc", dir / "link-to-mount");
    EXPECT_TRUE(fs::is_mount_point("/"));
    EXPECT_TRUE(fs::is_mount_point("/proc"));
    EXPECT_FALSE(fs::is_mount_point(dir / "plain"));
    EXPECT_FALSE(fs::is_mount_point(dir / "missing"));
    // The link itself is judged, not its target, although `/proc` passes above.
    EXPECT_FALSE(fs::is_mount_point(dir / "link-to-mount"));
    touch(dir / "file");
    EXPECT_FALSE(fs::is_mount_point(dir / "file"));
}

TEST(Fs, DirectoryTests) {
    TempDir dir;
    stdfs::create_directory(dir / "one");
    touch(dir / "file");
    EXPECT_TRUE(fs::is_directory(dir / "one"));
    EXPECT_FALSE(fs::is_directory(dir / "file"));
    EXPECT_TRUE(fs::exists(dir / "file"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Fs, NonEmptyDirectoryTest) {
    TempDir dir;
    stdfs::create_directory(dir / "empty");
    stdfs::create_directory(dir / "one");
    touch(dir / "one/empty-file");
    stdfs::create_directory(dir / "many");
    // The 500 names add up to about 16 KB, so the listing is far from a single short entry. `/`
    // binds tighter than `+`, so the number is appended to the finished path string.
    for (int i = 0; i < 500; ++i) touch(dir / "many/entry-with-a-rather-long-name-" + std::to_string(i));
    stdfs::create_directory(dir / "only-subdir");
    stdfs::create_directory(dir / "only-subdir/inner");
    touch(dir / "file");
    stdfs::create_directory_symlink(dir / "one", dir / "link-to-one");
    stdfs::create_symlink(dir / "missing", dir / "dangling");
    // A link to itself can never be resolved, unlike the dangling one, whose target is merely
    // absent.
    stdfs::create_symlink(dir / "loop", dir / "loop");
    EXPECT_TRUE(fs::is_nonempty_directory(dir / "one"));
    EXPECT_TRUE(fs::is_nonempty_directory(dir / "many"));
    EXPECT_TRUE(fs::is_nonempty_directory(dir / "only-subdir"));
    EXPECT_TRUE(fs::is_nonempty_directory(dir / "link-to-one"));
    EXPECT_FALSE(fs::is_nonempty_directory(dir / "empty"));
    EXPECT_FALSE(fs::is_nonempty_directory(dir / "file"));
    EXPECT_FALSE(fs::is_nonempty_directory(dir / "missing"));
    // The parent is a regular file, so the lookup fails with "not a directory" instead of "no such
    // file".
    EXPECT_FALSE(fs::is_nonempty_directory(dir / "file/below-a-file"));
    EXPECT_FALSE(fs::is_nonempty_directory(dir / "dangling"));
    EXPECT_FALSE(fs::is_nonempty_directory(dir / "loop"));
    // 5000 characters exceed the longest path Linux accepts, which is another way for the lookup
    // to fail.
    EXPECT_FALSE(fs::is_nonempty_directory(std::string(5000, 'x')));
}

TEST(Fs, ListingNamesEveryEntryButTheDotsAcrossManyReads) {
    TempDir dir;
    stdfs::create_directory(dir / "many");
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) {
        expected.push_back("entry-with-a-rather-long-name-" + std::to_string(i));
        touch(dir / "many/" + expected.back());
    }
    stdfs::create_directory(dir / "many/sub");
    expected.push_back("sub");
    std::vector<std::string> names = fs::list_directory(dir / "many");
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    stdfs::create_directory(dir / "empty");
    EXPECT_TRUE(fs::list_directory(dir / "empty").empty());
    for (const std::string& absent : {dir / "missing", dir / "many/sub/../../missing"}) {
        try {
            fs::list_directory(absent);
            ADD_FAILURE() << absent;
        } catch (const fs::OsError& failure) {
            EXPECT_EQ(failure.error, ENOENT);
            EXPECT_EQ(failure.path, absent);
        }
    }
    touch(dir / "file");
    EXPECT_THROW(fs::list_directory(dir / "file"), fs::OsError);
}

TEST(Fs, WalkNamesFilesTopFirstAndDoesNotEnterLinkedDirectories) {
    TempDir dir;
    stdfs::create_directories(dir / "sub/deeper");
    stdfs::create_directory(dir / "elsewhere");
    touch(dir / "top.tar.gz");
    touch(dir / "sub/inner");
    touch(dir / "sub/deeper/deepest");
    touch(dir / "elsewhere/hidden-behind-link");
    stdfs::create_directory_symlink(dir / "elsewhere", dir / "sub/link");
    stdfs::create_symlink(dir / "top.tar.gz", dir / "file-link");
    // The root is spelt through `sub/..`, which leads back to the temporary directory, so the
    // whole tree is still expected.
    std::vector<std::string> names = fs::walk_file_names(dir / "sub/..");
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // Compared sorted, since siblings come in no promised order. Directory names are absent, while
    // the link to a file is listed under its own name.
    EXPECT_EQ(sorted, (std::vector<std::string>{"deepest", "file-link", "hidden-behind-link", "inner", "top.tar.gz"}));
    // "elsewhere" is a real directory and is walked; the link to it is not.
    EXPECT_EQ(std::count(names.begin(), names.end(), "hidden-behind-link"), 1);
    auto position = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    // Depth is what the order does promise: depth 0 before 1 before 2.
    EXPECT_LT(position("top.tar.gz"), position("inner"));
    EXPECT_LT(position("inner"), position("deepest"));
    EXPECT_TRUE(fs::walk_file_names(dir / "missing").empty());
}

TEST(Fs, NamePatternsSkipHiddenNames) {
    EXPECT_TRUE(fs::name_matches("vodBackup_1.tar.gz", "*.tar.gz"));
    // A leading dot is not matched by `*`.
    EXPECT_FALSE(fs::name_matches(".hidden.tar.gz", "*.tar.gz"));
    // The pattern must cover the whole name, so a trailing `.part` rules it out.
    EXPECT_FALSE(fs::name_matches("a.tar.gz.part", "*.tar.gz"));
}

TEST(Fs, ModificationTimeAndRemoval) {
    TempDir dir;
    stdfs::create_directories(dir / "tree/inner");
    touch(dir / "tree/inner/file");
    touch(dir / "old");
    // Access time comes first, modification time second. 1000 s plus 500000000 ns is 1000.5, and
    // the differing access time would expose a read of the wrong field.
    timespec times[2] = {{1000, 0}, {1000, 500000000}};
    utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0);
    EXPECT_DOUBLE_EQ(*fs::modification_time(dir / "old"), 1000.5);
    EXPECT_FALSE(fs::modification_time(dir / "missing").has_value());
    // One call serves a tree, a single file and a path that does not exist, the last without
    // throwing.
    fs::remove_all(dir / "tree");
    fs::remove_all(dir / "old");
    fs::remove_all(dir / "missing");
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "old"));
}
