// Node backup: the backup store client (`FileTransferHelper`) and the daily
// worker (`Backup`) that rotates the local archives, packs the node's
// databases and configuration, and uploads the new archive to the origin
// server's store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/gil.hpp"
#include "core/host_errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "core/worker.hpp"
#include "core/yaml.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

// ---- store client ----------------------------------------------------------

constexpr const char* kStorePort = "3001";
// Archives can be large and the store slow to take them: connecting is
// bounded tightly, each wait for data generously.
constexpr http::Timeouts kStoreTimeouts{10, 300};

constexpr const char* kNoConnection = "[BACKUP] - Não foi possível estabelecer conexão com o host remoto.";

// A line on the host's standard output stream, as the host's print writes it.
void print_line(const std::string& line) {
    py::object out = py::module_::import("sys").attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(host_text(line));
    out.attr("write")("\n");
}

void log_no_connection(py::handle logger, py::handle host) {
    log(logger, "error", kNoConnection);
    log(logger, "error", "[BACKUP] - Host Remoto: " + text(host));
    log(logger, "error", std::string("[BACKUP] - Porta: ") + kStorePort);
}

// The host and the archive name go into the URL as they are: a value that is
// no text fails as joining it to a text would.
py::handle url_piece(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(std::string("can only concatenate str (not \"") + Py_TYPE(value.ptr())->tp_name +
                             "\") to str");
    }
    return value;
}

std::string store_url(py::handle self) {
    py::object host = self.attr("host");
    return "http://" + text(url_piece(host)) + ":" + kStorePort + "/backups";
}

py::dict transfer_result(py::handle body, long status) {
    py::dict result;
    result["body"] = body;
    result["status"] = py::int_(status);
    return result;
}

// Sends a store request; when the store cannot be reached in time, logs the
// connection message and gives nothing.
std::optional<http::Response> send_to_store(py::handle self, py::handle logger, const http::Request& request) {
    try {
        return http::send(request);
    } catch (const http::TimeoutError&) {
        log_no_connection(logger, self.attr("host"));
    } catch (const http::ConnectionError&) {
        log_no_connection(logger, self.attr("host"));
    }
    return std::nullopt;
}

// The status check of upload and delete: an HTTP error status is written to
// standard output and answered with a TransferResult carrying the failure;
// any other status gives a null handle.
py::object refusal(const http::Response& response) {
    try {
        http::raise_for_status(response);
    } catch (const http::HttpStatusError& failure) {
        print_line(current_failure_text());
        return transfer_result(current_failure_as_host(), failure.response.status);
    }
    return py::object();
}

struct FileRead {
    int error = 0;
    std::string content;
};

FileRead read_whole_file(const std::string& path) {
    FileRead read;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        read.error = errno;
        return read;
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read.error = errno;
            break;
        }
        if (got == 0) break;
        read.content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return read;
}

void define_file_transfer_helper(py::module_& m) {
    py::object cls = make_class(m, "FileTransferHelper");

    def_method(cls, "__init__", [](py::object self, py::object host) {
        self.attr("host") = host;
        basic_config();
        root_logger();
    }, py::arg("host"));

    def_method(cls, "listRemoteBackups", [](py::object self) -> py::object {
        basic_config();
        py::object logger = root_logger();
        http::Request request{"GET", store_url(self), {}, std::nullopt, {}, kStoreTimeouts};
        std::optional<http::Response> response = send_to_store(self, logger, request);
        // No status check: any answer but 200 means no list.
        if (!response || response->status != 200) return py::none();
        return json_loads(response->body);
    });

    def_method(cls, "upload", [](py::object self, py::object file, py::object destination) -> py::object {
        basic_config();
        py::object logger = root_logger();
        std::string url = store_url(self);
        // A form field's text goes as UTF-8.
        std::string destination_text = strict_utf8(py::str(destination));
        if (!PyUnicode_Check(file.ptr())) {
            throw py::attribute_error("upload: the archive path must be a text, not " +
                                      std::string(Py_TYPE(file.ptr())->tp_name));
        }
        std::string path = fs_bytes(file);
        std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);

        FileRead read = without_gil([&] { return read_whole_file(path); });
        if (read.error == ENOENT) {
            print_line(text(host_os_error(fs::OsError(ENOENT, path))));
            return transfer_result(fs_text(path + " not exists"), 404);
        }
        if (read.error) raise_os_error(fs::OsError(read.error, path));

        http::Request request{"POST", url, {}, std::nullopt, {}, kStoreTimeouts};
        request.form.push_back({"destination", destination_text, std::nullopt, std::nullopt});
        request.form.push_back({"file", std::move(read.content), name, "application/octet-stream"});
        read.content.clear();
        std::optional<http::Response> response = send_to_store(self, logger, request);
        if (!response) return py::none();
        if (py::object refused = refusal(*response)) return refused;
        return transfer_result(json_loads(response->body), response->status);
    }, py::arg("file"), py::arg("destination") = py::str(""));

    def_method(cls, "delete", [](py::object self, py::object file) -> py::object {
        basic_config();
        py::object logger = root_logger();
        // One path segment, whatever the name holds.
        std::string url = store_url(self) + "/" + http::encode_path_segment(fs_bytes(url_piece(file)));
        http::Request request{"DELETE", url, {}, std::nullopt, {}, kStoreTimeouts};
        std::optional<http::Response> response = send_to_store(self, logger, request);
        if (!response) return py::none();
        if (py::object refused = refusal(*response)) return refused;
        if (response->status == 204) return py::none();
        return transfer_result(json_loads(response->body), response->status);
    }, py::arg("file"));
}

// ---- worker ----------------------------------------------------------------

constexpr const char* kSources[] = {
    "/var/db/vod-am/media.db ",       "/var/db/vod-am/core.db ",
    "/var/db/vod/media.db ",          "/var/db/vod/core.db ",
    "/usr/local/etc/vod/edges.json ", "/usr/local/etc/vod/vod.json ",
    "/usr/local/etc/vod/engine.yml ", "/usr/local/etc/vod/broker.yml ",
};
constexpr double kPeriodSeconds = 86400;
constexpr int kRemoteRotationThreshold = 5;

// Seconds since the epoch at microsecond resolution, in the shortest decimal
// that reads back as the same double, with the point removed.
std::string archive_digits(double now) {
    long long micros = std::llround(now * 1e6);
    double seconds = static_cast<double>(micros) / 1e6;
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string fixed(buffer, end);
    if (fixed.find('.') == std::string::npos) fixed += ".0";
    fixed.erase(fixed.find('.'), 1);
    return fixed;
}

// The member name the archiver gives a source: without any leading part that
// ends in a ".." component, and without leading slashes.
std::string member_name(const std::string& source) {
    size_t start = 0;
    for (size_t at = 0; at <= source.size();) {
        size_t end = std::min(source.find('/', at), source.size());
        if (end - at == 2 && source.compare(at, 2, "..") == 0) start = std::min(end + 1, source.size());
        at = end + 1;
    }
    while (start < source.size() && source[start] == '/') ++start;
    return source.substr(start);
}

// The member names of the sources that exist (a link counts, as the archiver
// packs the link itself).
std::vector<std::string> members_of_existing(const std::vector<std::string>& sources) {
    std::vector<std::string> members;
    for (const auto& source : sources) {
        struct stat status;
        if (::lstat(source.c_str(), &status) == 0) members.push_back(member_name(source));
    }
    return members;
}

// The archiver reads the archive through in list mode, naming `members`: it
// fails on a file that is missing, empty or cut short, and on one that lacks
// any of them (an archiver stopped at a member boundary leaves an archive
// that lists to its end). The archive comes on standard input: by its
// ".tar.gz" name the archiver would take an archive without members for a
// gzip stream and fail on it.
bool archive_holds(const std::string& path, const std::vector<std::string>& members) {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "archive=$1; shift; exec /usr/bin/tar -tf - --no-wildcards -- \"$@\" < \"$archive\"",
                                  "sh", path};
    argv.insert(argv.end(), members.begin(), members.end());
    try {
        return process::run(argv, process::Output::discard, process::Output::discard).status == 0;
    } catch (const process::StartError&) {
        return false;
    }
}

bool has_host(py::handle self) { return py::hasattr(self, "host"); }

void log_no_origin(py::handle logger, py::handle self) {
    log(logger, "error",
        "[BACKUP] - Origin-Server não informado. Verifique a configuração em " + text(self.attr("enginePath")));
}

bool result_status_is(py::handle result, long status) {
    if (!PyDict_Check(result.ptr())) return false;
    py::object value = py::reinterpret_borrow<py::dict>(result).attr("get")("status");
    return value.equal(py::int_(status));
}

// The top-level "*.tar.gz" entry with the earliest modification time; on
// equal times the first listed. Entries whose time cannot be read are passed over.
std::optional<std::string> oldest_archive(const std::string& directory) {
    std::vector<std::string> names;
    try {
        names = fs::list_directory(directory);
    } catch (const fs::OsError&) {
        return std::nullopt;
    }
    std::optional<std::string> oldest;
    double oldest_time = 0;
    for (const auto& name : names) {
        if (!fs::name_matches(name, "*.tar.gz")) continue;
        std::string path = directory + name;
        std::optional<double> time = fs::modification_time(path);
        if (!time) continue;
        if (!oldest || *time < oldest_time) {
            oldest = path;
            oldest_time = *time;
        }
    }
    return oldest;
}

void rotate(py::module_& m, py::handle self, py::handle names, py::handle logger) {
    std::string directory = fs_bytes(self.attr("backupDir"));
    std::optional<std::string> oldest = without_gil([&] { return oldest_archive(directory); });
    if (!oldest) {
        // Nothing to rotate is no reason to stop backing up.
        log(logger, "error", "[BACKUP] - Nenhum arquivo *.tar.gz em " + text(self.attr("backupDir")) +
                                 " para rotacionar; nenhum backup foi removido.");
        return;
    }
    without_gil([&] { fs::remove_all(*oldest); });

    if (!has_host(self)) {
        log_no_origin(logger, self);
        return;
    }
    py::object store = m.attr("FileTransferHelper")(self.attr("host"));
    py::object listed = store.attr("listRemoteBackups")();
    // Only a list reply counts; the store rotates only once it holds enough.
    if (!PyList_Check(listed.ptr()) || py::len(listed) < static_cast<size_t>(kRemoteRotationThreshold)) return;

    py::str oldest_path = fs_text(*oldest);
    py::object directory_text = self.attr("backupDir");
    for (py::handle name : names) {
        py::object path = directory_text + name;
        if (!path.equal(oldest_path)) continue;
        py::object result = store.attr("delete")(name);
        if (result_status_is(result, 409)) {
            log(logger, "critical",
                "[BACKUP] - O Diretorio remoto possui arquivos de backup que não conferem com os arquivos "
                "locais. Estes arquivos não serão sobrescritos.");
        }
    }
}

double backup_pass(py::module_& m, py::handle self) {
    basic_config();
    py::object logger = root_logger();

    py::object names = self.attr("createLocalList")(self);
    py::int_ count(py::len(names));
    if (count >= self.attr("backupCount")) rotate(m, self, names, logger);

    py::object archive = self.attr("createBackupFile")();
    if (!has_host(self)) {
        log_no_origin(logger, self);
        return kPeriodSeconds;
    }
    // No archive, nothing to upload: the next pass tries again.
    if (archive.is_none()) return kPeriodSeconds;

    py::object store = m.attr("FileTransferHelper")(self.attr("host"));
    py::object result = store.attr("upload")(archive);
    if (result_status_is(result, 200)) {
        log(logger, "info", "[BACKUP] - Arquivo " + text(archive) + " enviado com sucesso para o host remoto.");
    }
    return kPeriodSeconds;
}

void define_backup(py::module_& m) {
    py::object cls = make_class(m, "Backup");

    def_method(cls, "__init__", [](py::object self) {
        basic_config();
        py::object logger = root_logger();
        py::list sources;
        for (const char* source : kSources) sources.append(py::str(source));
        self.attr("sourceList") = sources;
        self.attr("enginePath") = py::str("/usr/local/etc/vod/engine.yml");
        self.attr("backupDir") = py::str("/var/backups/vod/");

        std::string directory = fs_bytes(self.attr("backupDir"));
        if (!without_gil([&] { return fs::is_directory(directory); })) {
            // Not examined: a directory that cannot be made shows later, as
            // an archive that was not written.
            try {
                process::run({"/usr/bin/mkdir", "-p", directory}, process::Output::inherit,
                             process::Output::inherit);
            } catch (const process::StartError&) {
            }
        }

        try {
            py::object engine = yaml_load_file(fs_bytes(self.attr("enginePath")));
            py::object origin = item(engine, "origin");
            // Anything but a non-empty text leaves the worker without a host.
            if (PyUnicode_Check(origin.ptr()) && PyUnicode_GetLength(origin.ptr()) > 0) {
                self.attr("host") = origin;
            }
        } catch (py::error_already_set& failure) {
            if (!failure.matches(PyExc_FileNotFoundError)) throw;
            log(logger, "error", kNoConnection);
        }
        self.attr("backupCount") = py::int_(5);
    });

    def_method(cls, "iniciaThread", [](py::object self) { start_thread(self.attr("threadRotateBackup")); });

    def_static(cls, "createLocalList", [](py::object backup) {
        std::string directory = fs_bytes(backup.attr("backupDir"));
        std::vector<std::string> names = without_gil([&] { return fs::walk_file_names(directory); });
        py::list result;
        for (const auto& name : names) result.append(fs_text(name));
        return result;
    }, py::arg("backup"));

    def_method(cls, "createBackupFile", [](py::object self) -> py::object {
        basic_config();
        py::object logger = root_logger();
        double now = py::module_::import("time").attr("time")().cast<double>();
        std::string path = fs_bytes(self.attr("backupDir")) + "vodBackup_" + archive_digits(now) + ".tar.gz";
        py::str path_text = fs_text(path);
        log(logger, "info", "[BACKUP] - Backup local gerado com sucesso: " + text(path_text));

        std::vector<std::string> sources;
        for (py::handle entry : py::reinterpret_borrow<py::object>(self.attr("sourceList"))) {
            std::string source = fs_bytes(entry);
            if (!source.empty() && source.back() == ' ') source.pop_back();
            sources.push_back(source);
        }
        std::vector<std::string> argv{"/usr/bin/tar", "-cpf", path};
        argv.insert(argv.end(), sources.begin(), sources.end());

        // The archive holds the node's databases and configuration: it is
        // made readable by its owner only before the archiver fills it.
        without_gil([&] {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return;
            ::fchmod(fd, 0600);
            ::close(fd);
        });
        bool stands = false;
        try {
            process::Result packed = process::run(argv, process::Output::inherit, process::Output::discard);
            // A missing source also fails the archiver, yet leaves a whole
            // archive of the others; only one that holds every source that
            // exists is kept.
            stands = packed.status == 0 ||
                     archive_holds(path, without_gil([&] { return members_of_existing(sources); }));
        } catch (const process::StartError&) {
        }
        if (!stands) {
            // A truncated archive must not be uploaded, nor take the room of
            // the good ones on the next rotation.
            without_gil([&] { ::unlink(path.c_str()); });
            log(logger, "error", "[BACKUP] - Não foi possível gerar o backup local");
            return py::none();
        }
        return path_text;
    });

    py::module_ module = m;
    def_method(cls, "threadRotateBackup", [module](py::object self) {
        py::module_ m = module;
        run_periodically([&] { return backup_pass(m, self); });
    });
}

}  // namespace

NOLU_VOD_MODULE(backup, m) {
    define_file_transfer_helper(m);
    define_backup(m);
}
