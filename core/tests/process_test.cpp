/*
 * Starts real child processes, mostly small shell scripts, and checks what `run_without_gil`
 * returns: exit status, captured output and captured error output. The two `Output` arguments
 * choose where standard output and standard error go. Further tests cover a program that cannot be
 * started, output larger than a pipe holds, death by signal, inherited descriptors and two threads
 * starting children at once.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using namespace nolu::core::process;

TEST(Process, CapturesOutputAndExitStatus) {
    Result r = run_without_gil({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, Output::capture, Output::capture);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ErrorOutputModes) {
    // The shell writes a, b and c one after another. They keep that order only because both
    // streams end in the same place, and `err` stays empty.
    Result merged = run_without_gil({"/bin/sh", "-c", "echo a; echo b >&2; echo c"}, Output::capture,
                                    Output::into_stdout);
    EXPECT_EQ(merged.out, "a\nb\nc\n");
    EXPECT_EQ(merged.err, "");
    Result discarded = run_without_gil({"/bin/sh", "-c", "echo a; echo b >&2"}, Output::discard, Output::discard);
    EXPECT_EQ(discarded.out, "");
    EXPECT_EQ(discarded.err, "");
    EXPECT_EQ(discarded.status, 0);
}

TEST(Process, LooksUpBareNamesOnPath) {
    Result r = run_without_gil({"echo", "-n", "x y"}, Output::capture, Output::capture);
    EXPECT_EQ(r.out, "x y");
}

TEST(Process, MissingProgramIsAStartError) {
    try {
        run_without_gil({"no-such-program-here"}, Output::capture, Output::capture);
        FAIL();
    } catch (const StartError& failure) {
        // A program that cannot be started is an exception and not a status; its text has the form
        // of Python's own OSError message.
        EXPECT_EQ(failure.error, ENOENT);
        EXPECT_STREQ(failure.what(), "[Errno 2] No such file or directory: 'no-such-program-here'");
    }
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Each stream carries far more than a pipe buffers. A reader that drained one stream to its
    // end before the other would wait forever, with the child blocked on the full one.
    Result r = run_without_gil(
        {"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 10 /dev/zero"},
        Output::capture, Output::capture);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 3000010u);
    EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(Process, SignalledChildGivesMinusTheSignal) {
    Result r = run_without_gil({"/bin/sh", "-c", "kill -9 $$"}, Output::capture, Output::capture);
    // Death by signal is given as the negated signal number, which keeps it apart from exit codes.
    EXPECT_EQ(r.status, -9);
}

TEST(Process, TheChildHoldsOnlyItsStandardStreams) {
    // Descriptors a child could inherit: a plain duplicate and a socket pair.
    int duplicate = dup(STDERR_FILENO);
    // Neither call asks for close-on-exec, so these descriptors would survive into the child
    // unless something closes them.
    int pair[2];
    ASSERT_GE(duplicate, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (Output err : {Output::capture, Output::discard, Output::into_stdout}) {
        // The shell lists its own descriptors, not those of its `ls`.
        Result r = run_without_gil({"/bin/sh", "-c", "ls /proc/$$/fd"}, Output::capture, err);
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<int> seen;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) seen.insert(std::stoi(line));
        // The exact set is compared, so a missing standard stream fails as well as an extra
        // descriptor.
        EXPECT_EQ(seen, (std::set<int>{0, 1, 2})) << "error output mode " << static_cast<int>(err);
    }
    close(duplicate);
    close(pair[0]);
    close(pair[1]);
}

TEST(Process, TwoThreadsAtOnceEachGetTheirOwnChildsOutput) {
    // Sized before the threads start; each thread appends only to its own element, so no lock is
    // needed.
    std::vector<std::string> outputs(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t, &outputs] {
            for (int i = 0; i < 50; ++i) {
                Result r = run_without_gil({"/bin/sh", "-c", "echo " + std::to_string(t) + "-" + std::to_string(i)},
                                           Output::capture, Output::capture);
                outputs[t] += r.out;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
        std::string expected;
        // Thread 1, for instance, must have collected "1-0", "1-1" and so on up to "1-49", with no
        // line from the other thread's children.
        for (int i = 0; i < 50; ++i) expected += std::to_string(t) + "-" + std::to_string(i) + "\n";
        EXPECT_EQ(outputs[t], expected);
    }
}
