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
#include <string_view>

namespace nolu::core::fs {
namespace {

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// An open directory descriptor, closed when it goes.
class Directory {
public:
    // Opens `path` (links followed) as a directory; -1 with errno set when it cannot.
    explicit Directory(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Directory() {
        if (fd_ >= 0) close(fd_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The one directory lister: calls `visit(name)` for each entry of the open
// directory but "." and "..", in listing order, and stops when it returns
// false. The listing is read a buffer at a time, so a test for a first entry
// costs one read. Throws OsError (on `path`) when the listing cannot be read.
template <class Visit>
void for_each_name(const Directory& directory, const std::string& path, Visit&& visit) {
    // Room for "." and ".." and a first entry of any name's length.
    alignas(dirent64) char buffer[4096];
    for (;;) {
        ssize_t length = getdents64(directory.fd(), buffer, sizeof buffer);
        if (length < 0) throw OsError(errno, path);
        if (length == 0) return;
        for (ssize_t at = 0; at < length;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (!is_dot_entry(entry->d_name) && !visit(static_cast<const char*>(entry->d_name))) return;
        }
    }
}

std::string join(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

void walk(const std::string& top, std::vector<std::string>& names) {
    std::vector<std::string> subdirectories;
    {
        Directory directory(top);
        if (directory.fd() < 0) return;
        try {
            for_each_name(directory, top, [&](const char* name) {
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
    }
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
    // Widened before multiplying: 1000 blocks of 4096 bytes give 4096000.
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
    // Holds for "/", whose parent path is "/" itself.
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

bool is_nonempty_directory(const std::string& path) {
    Directory directory(path);
    if (directory.fd() < 0) {
        int error = errno;
        // Only a directory that can be examined but not opened is a failure.
        if (error == ENOENT || error == ENOTDIR || !is_directory(path)) return false;
        throw OsError(error, path);
    }
    bool found = false;
    for_each_name(directory, path, [&](const char*) {
        found = true;
        return false;
    });
    return found;
}

std::vector<std::string> list_directory(const std::string& path) {
    Directory directory(path);
    if (directory.fd() < 0) throw OsError(errno, path);
    std::vector<std::string> names;
    for_each_name(directory, path, [&](const char* name) {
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
    // Without FNM_PATHNAME, "*" also matches a "/" in the name.
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

std::optional<double> modification_time(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9;
}

void remove_all(const std::string& path) noexcept {
    std::error_code ignored;
    // The error_code overload reports file-system errors instead of throwing them out of a
    // noexcept function. A symbolic link is removed itself, not its target.
    std::filesystem::remove_all(path, ignored);
}

}  // namespace nolu::core::fs
