/*
 * Starts a child with posix_spawnp, its output streams redirected by a list of file actions, then
 * collects its output and exit status. The order is fixed: spawn, close the parent's write ends,
 * drain the pipes, then wait. Waiting first could hang, because a child blocked on a full pipe
 * does not exit.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "gil.hpp"

extern char** environ;

namespace nolu::core::process {
namespace {

// Owns one descriptor, with -1 for none. close() resets it to -1, so the destructor does nothing
// after an explicit close.
struct Fd {
    int fd = -1;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // The flag is set as the pipe is made, leaving no moment in which another thread's exec could
    // inherit an end. The copies dup2 makes in the child do not carry it.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Reads both pipes together until each is closed, so a child that fills one
// while we wait on the other cannot block.
void drain(Fd& out, std::string* out_text, Fd& err, std::string* err_text) {
    char buffer[65536];
    while (out.fd >= 0 || err.fd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
        if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            // Still right if `out` was closed earlier in this round: its fd is then -1, which
            // matches no polled entry.
            bool is_out = fds[i].fd == out.fd;
            // poll also reports a hang-up, though only POLLIN was asked for; read then returns 0
            // and that end is closed. A read error other than EINTR ends the stream the same way.
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (is_out ? out : err).close();
                continue;
            }
            (is_out ? out_text : err_text)->append(buffer, static_cast<size_t>(got));
        }
    }
}

}  // namespace

// StartError(2, "tool") reads "[Errno 2] No such file or directory: 'tool'".
StartError::StartError(int error_, const std::string& program_)
    : std::runtime_error("[Errno " + std::to_string(error_) + "] " + std::strerror(error_) + ": '" + program_ + "'"),
      error(error_),
      program(program_) {}

Result run_without_gil(const std::vector<std::string>& argv, Output out_mode, Output err_mode) {
    if (argv.empty()) throw StartError(ENOENT, "");
    Result result;
    Fd out_read, out_write, err_read, err_write;
    FileActions files;
    auto* actions = &files.actions;

    // Merged error output needs this pipe, so into_stdout captures standard output whatever
    // `out_mode` says.
    if (out_mode == Output::capture || err_mode == Output::into_stdout) {
        make_pipe(out_read, out_write);
        // The child performs the actions in the order added, so these copies must come before the
        // step that closes everything from descriptor 3 up.
        posix_spawn_file_actions_adddup2(actions, out_write.fd, STDOUT_FILENO);
    } else if (out_mode == Output::discard) {
        posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (err_mode == Output::capture) {
        make_pipe(err_read, err_write);
        posix_spawn_file_actions_adddup2(actions, err_write.fd, STDERR_FILENO);
    } else if (err_mode == Output::discard) {
        posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else if (err_mode == Output::into_stdout) {
        posix_spawn_file_actions_adddup2(actions, out_write.fd, STDERR_FILENO);
    }

    // Whatever else the process holds (another thread's sockets among them,
    // which libcurl does not mark close-on-exec) stays out of the child.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1); rc != 0)
        throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_addclosefrom_np");

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) throw StartError(rc, argv[0]);
    // A pipe reports its end only once every write end is closed; with ours open, drain would wait
    // forever.
    out_write.close();
    err_write.close();

    std::string* out_text = &result.out;
    // Stays empty: without a capture of its own, err_read is -1 and drain skips it.
    std::string discarded;
    try {
        drain(out_read, out_text, err_read, err_mode == Output::capture ? &result.err : &discarded);
    } catch (...) {
        // The child is still waited for.
        int ignored;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
        throw;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // An exit with 3 gives 3; an end by SIGKILL gives -9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

Result run(const std::vector<std::string>& argv, Output out, Output err) {
    return without_gil([&] { return run_without_gil(argv, out, err); });
}

Result run_shell(const std::string& command_line, Output out, Output err) {
    // Only a failure to start the shell throws StartError; a command the shell cannot find shows
    // up as exit status 127.
    return run({"/bin/sh", "-c", command_line}, out, err);
}

}  // namespace nolu::core::process
