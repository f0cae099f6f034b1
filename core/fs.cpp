#include "fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

namespace nolu::core::fs {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

DirHandle open_directory(const std::string& directory) {
    DirHandle dir(opendir(directory.c_str()));
    if (!dir) throw OsError(errno, directory);
    return dir;
}

// Calls `visit(name)` for each entry but "." and ".."; stops when it returns false.
template <class Visit>
void for_each_entry(DIR* dir, const std::string& directory, Visit&& visit) {
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) throw OsError(errno, directory);
            return;
        }
        if (is_dot_entry(entry->d_name)) continue;
        if (!visit(entry->d_name)) return;
    }
}

std::string join(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

void walk(const std::string& top, std::vector<std::string>& names) {
    DirHandle dir(opendir(top.c_str()));
    if (!dir) return;
    std::vector<std::string> subdirectories;
    try {
        for_each_entry(dir.get(), top, [&](const char* name) {
            std::string path = join(top, name);
            struct stat followed;
            bool is_dir = stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
            if (!is_dir) {
                names.emplace_back(name);
                return true;
            }
            struct stat own;
            if (lstat(path.c_str(), &own) == 0 && !S_ISLNK(own.st_mode)) subdirectories.push_back(path);
            return true;
        });
    } catch (const OsError&) {
        // A directory that cannot be read further is skipped.
    }
    dir.reset();
    for (const auto& sub : subdirectories) walk(sub, names);
}

}  // namespace

OsError::OsError(int error_, std::string path_)
    : std::runtime_error("[Errno " + std::to_string(error_) + "] " + std::strerror(error_) + ": '" + path_ + "'"),
      error(error_),
      path(std::move(path_)) {}

unsigned long long free_bytes(const std::string& path) {
    struct statvfs figures;
    if (statvfs(path.c_str(), &figures) != 0) throw OsError(errno, path);
    return static_cast<unsigned long long>(figures.f_bavail) * figures.f_frsize;
}

double free_gib(const std::string& path) { return static_cast<double>(free_bytes(path)) / 1073741824.0; }

bool is_mount_point(const std::string& path) {
    struct stat own;
    if (lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return false;
    // The path is no link here, so its resolved parent is the parent of its
    // resolved self (which also serves when the path is a file).
    std::error_code ignored;
    std::filesystem::path resolved = std::filesystem::canonical(path, ignored).parent_path();
    if (ignored) return false;
    struct stat above;
    if (lstat(resolved.c_str(), &above) != 0) return false;
    if (own.st_dev != above.st_dev) return true;
    return own.st_ino == above.st_ino;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

bool is_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool has_any_entry(const std::string& directory) {
    DirHandle dir = open_directory(directory);
    bool found = false;
    for_each_entry(dir.get(), directory, [&](const char*) {
        found = true;
        return false;
    });
    return found;
}

namespace {

// The directory test of `name` opened relative to `at` (or AT_FDCWD), where
// `path` is the whole path that `name` stands for there.
bool is_nonempty_directory_at(int at, const char* name, const std::string& path) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) return false;
        // Only a directory that can be examined but not opened is a failure.
        if (!is_directory(path)) return false;
        throw OsError(error, path);
    }
    // Room for "." and ".." and a first entry of any name's length.
    alignas(dirent64) char buffer[2048];
    bool found = false;
    int error = 0;
    for (;;) {
        ssize_t length = getdents64(fd, buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0) error = errno;
            break;
        }
        for (ssize_t at_byte = 0; at_byte < length && !found;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at_byte);
            found = !is_dot_entry(entry->d_name);
            at_byte += entry->d_reclen;
        }
        if (found) break;
    }
    close(fd);
    if (error != 0) throw OsError(error, path);
    return found;
}

}  // namespace

bool is_nonempty_directory(const std::string& path) { return is_nonempty_directory_at(AT_FDCWD, path.c_str(), path); }

std::vector<char> are_nonempty_directories(const std::vector<std::optional<std::string>>& paths) {
    // The parent directory of the paths met last, held open so that each
    // name in it is looked up from there rather than walked down to again.
    std::string parent;
    bool parent_tried = false;
    int parent_fd = -1;
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } closer{parent_fd};

    std::vector<char> found;
    found.reserve(paths.size());
    for (const auto& path : paths) {
        if (!path) {
            found.push_back(false);
            continue;
        }
        size_t slash = path->rfind('/');
        // No parent to hold (a name in the working directory, or a path that
        // ends in a slash): the whole path, as the single test does.
        if (slash == std::string::npos || slash + 1 == path->size()) {
            found.push_back(is_nonempty_directory(*path));
            continue;
        }
        std::string_view wanted(path->data(), slash == 0 ? 1 : slash);
        if (!parent_tried || wanted != parent) {
            if (parent_fd >= 0) close(parent_fd);
            parent.assign(wanted);
            parent_fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            parent_tried = true;
        }
        // A parent that cannot be held: each whole path walked, as the single test does.
        found.push_back(parent_fd < 0 ? is_nonempty_directory(*path)
                                      : is_nonempty_directory_at(parent_fd, path->c_str() + slash + 1, *path));
    }
    return found;
}

std::vector<std::string> list_directory(const std::string& directory) {
    DirHandle dir = open_directory(directory);
    std::vector<std::string> names;
    for_each_entry(dir.get(), directory, [&](const char* name) {
        names.emplace_back(name);
        return true;
    });
    return names;
}

std::vector<std::string> walk_file_names(const std::string& top) {
    std::vector<std::string> names;
    walk(top, names);
    return names;
}

bool name_matches(const std::string& name, const std::string& pattern) {
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

std::optional<double> modification_time(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9;
}

void remove_all(const std::string& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace nolu::core::fs
