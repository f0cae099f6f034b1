// File-system queries and changes. They need no GIL; callers from host code
// wrap them in `without_gil`. Failures that a caller may pass on to the host
// are OsError, which the module entry turns into the host's OSError.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nolu::core::fs {

// An operating-system failure on a path; reads like the host's OSError.
struct OsError : std::runtime_error {
    OsError(int error, std::string path);
    int error;
    std::string path;
};

// Bytes available to unprivileged users (f_bavail * f_frsize).
unsigned long long free_bytes(const std::string& path);  // throws OsError
// Free space in GiB (bytes / 2^30).
double free_gib(const std::string& path);                  // throws OsError

// The POSIX mount-point test: false when the path or its parent cannot be
// examined or the path is a symbolic link; true when it lies on another
// device than its parent or is the same inode as its parent.
bool is_mount_point(const std::string& path);

bool exists(const std::string& path);        // follows links; false when it cannot be examined
bool is_directory(const std::string& path);  // follows links; false when it cannot be examined

// Whether `path` (links followed) is a directory whose listing yields at
// least one entry ("." and ".." never count): false when it does not exist,
// is no directory, or cannot be examined; throws OsError when it is a
// directory that cannot be opened or read. The whole path is resolved at the
// call. One open, one read of the listing and one close for a directory that
// holds something.
bool is_nonempty_directory(const std::string& path);

// Names of the entries directly in `directory`, in listing order. Throws OsError.
std::vector<std::string> list_directory(const std::string& directory);

// Names (without directory) of every entry under `top` that is neither a
// directory nor a link to one, walking subdirectories top-down, the top
// directory's names first; links to directories are not entered; directories
// that cannot be read are skipped.
std::vector<std::string> walk_file_names(const std::string& top);

// Shell-style name match ("*.tar.gz"); a leading "." is matched only by a
// leading "." in the pattern.
bool name_matches(const std::string& name, const std::string& pattern);

// Modification time in seconds since the epoch; nullopt when it cannot be read.
std::optional<double> modification_time(const std::string& path);

// Removes a file, or a directory with its contents; errors are ignored.
void remove_all(const std::string& path) noexcept;

}  // namespace nolu::core::fs
