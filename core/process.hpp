// Child processes: started, drained and always waited for, with the GIL
// released while the child runs.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace nolu::core::process {

enum class Output {
    capture,        // kept in the result
    discard,        // sent to /dev/null
    inherit,        // the service's own stream
    into_stdout,    // error output only: merged into the captured standard output
};

struct Result {
    int status = 0;        // exit status; minus the signal number when a signal ended it
    std::string out;
    std::string err;
};

// The program could not be started; what() reads like the host's OSError.
struct StartError : std::runtime_error {
    StartError(int error, const std::string& program);
    int error;
    std::string program;
};

// Runs `argv` (argv[0] looked up on PATH when it holds no "/"). Needs the GIL,
// and releases it until the child has ended.
Result run(const std::vector<std::string>& argv, Output out = Output::capture,
           Output err = Output::capture);
// Runs one fixed command line through /bin/sh -c.
Result run_shell(const std::string& command_line, Output out = Output::capture,
                 Output err = Output::capture);
// As `run`, for a caller that does not hold the GIL.
Result run_without_gil(const std::vector<std::string>& argv, Output out, Output err);

}  // namespace nolu::core::process
