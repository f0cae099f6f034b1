// The cloud storage health worker: watches the node's NFS mount of the cloud
// storage, ranks the CDN peers, probes NFS servers and asks the node's `vod`
// tool to remount the share. Two loops on one object: the hourly NFS-health
// check and the six-hourly peering check.
#include <Python.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/central_api.hpp"
#include "core/gil.hpp"
#include "core/guard.hpp"
#include "core/host_errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/requests.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "core/worker.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

// Seconds, applied to both time limits of each request this worker makes: one request may hold its
// loop for half an hour.
constexpr double kRequestTimeout = 1800;
constexpr double kNfsHealthPeriod = 3600;
constexpr double kPeeringPeriod = 21600;
constexpr const char* kPeerMetricPort = "5050";
constexpr const char* kRemountCommand = "sudo vod nfs mount";
constexpr const char* kInactive =
    "[VOD-CLOUD-CHECK] - Vod Cloud não está ativado. Nenhuma validação adicional será realizada";

// The widths are chosen so that "[VOD-CLOUD-CHECK]", 17 characters long, gives 27 + 1 + 17 + 1 +
// 34 = 80 columns, the length of the footer's rule.
std::string header(const std::string& tag) {
    return "\n" + std::string(27, '=') + " " + tag + " " + std::string(34, '=') + "\n";
}

std::string footer() { return "\n" + std::string(80, '=') + "\n"; }

void info(const std::string& message) { log(root_logger(), "info", message); }
void warning(const std::string& message) { log(root_logger(), "warning", message); }

// Takes a reference of its own, so a peer picked out of a list can be returned after the list
// itself is gone.
py::object borrow(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// The host's int(value): texts of digits give their number, False gives 0.
py::object as_integer(py::handle value) { return steal(PyNumber_Long(value.ptr())); }

http::Request request_to(std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.timeouts = http::Timeouts::both(kRequestTimeout);
    return request;
}

// A refusal's warning carries its "detail" when the body is a JSON object
// with a true-like one, and the body text otherwise.
void warn_refusal(const http::Response& response) {
    py::object data = decode_text(response.body);
    guarded(
        [&] {
            py::object detail = item(json_loads(response.body), "detail");
            if (truthy(detail)) data = detail;
        },
        [] {
            // Not JSON, or no member to read: the body text stands.
        });
    warning("response " + std::to_string(response.status) + " detail: " + text(data));
}

// Inside a failure handler, the answer of the peer list and the ranking
// request: the refusal's warning for an HTTP error status, the failure's text
// for any other; false either way.
py::object refused_or_failed() {
    try {
        throw;
    } catch (const http::HttpStatusError& refusal) {
        warn_refusal(refusal.response);
    } catch (...) {
        warning(current_failure_text());
    }
    return py::bool_(false);
}

// ---- addresses handed to ping and showmount --------------------------------

bool all_digits(const std::string& text) {
    // An empty text has no digits and is refused, which is what makes an address with two dots in
    // a row fail.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Splits at each dot and keeps empty labels: "a..b" gives "a", "" and "b", and "a." gives "a" and
// "". Both callers rely on this to refuse misplaced dots. At least one label is returned even for
// an empty name, so taking the last one is valid.
std::vector<std::string> labels_of(const std::string& name) {
    std::vector<std::string> labels;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return labels;
        start = dot + 1;
    }
}

bool is_plain_ipv4(const std::string& address) {
    std::vector<std::string> parts = labels_of(address);
    if (parts.size() != 4) return false;
    // The tests run in this order so that atoi sees one to three digits and nothing else, and its
    // result cannot overflow.
    for (const std::string& part : parts)
        if (!all_digits(part) || part.size() > 3 || std::atoi(part.c_str()) > 255) return false;
    return true;
}

bool is_host_name(const std::string& name) {
    // 253 and 63 are the length limits of DNS for a whole name and for one label.
    if (name.empty() || name.size() > 253) return false;
    std::vector<std::string> labels = labels_of(name);
    for (const std::string& label : labels) {
        // Refusing a hyphen at the start of a label also keeps the whole name from starting with
        // one, so "-e" cannot reach ping or showmount as an option. A name with a final dot fails
        // here as well, through its empty last label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed) return false;
        }
    }
    // A last label of digits alone would be read as a number, not a name.
    return !all_digits(labels.back());
}

// The peer list comes from the network: only a plain address or host name
// reaches a command line, never something that reads as an option.
std::string checked_address(py::handle ip) {
    // Both refusals are thrown as C++ exceptions. The two probe methods call this inside their try
    // blocks, so a bad address is logged and counts as an unreachable server.
    if (!PyUnicode_Check(ip.ptr())) throw std::invalid_argument("the address is not a text: " + text(ip));
    std::string address = utf8(ip);
    if (!is_plain_ipv4(address) && !is_host_name(address))
        throw std::invalid_argument("not a plain IPv4 address or host name: " + nolu::core::repr(ip));
    return address;
}

// ---- mount table -----------------------------------------------------------

std::string mount_table() {
    // The exit status is not looked at. Empty output matches neither pattern and reads as no share
    // mounted.
    return process::run({"mount"}, process::Output::capture, process::Output::inherit).out;
}

// The host's regular expressions on the decoded table, so that a word
// boundary and a digit mean what they mean in host text, beyond ASCII too.
py::object first_match(const char* pattern, const std::string& table, int group) {
    // The search goes through the table from the top and stops at the first match. Group 0 is the
    // whole match, group 1 the first parenthesised part.
    py::object match = py::module_::import("re").attr("search")(pattern, decode_text(table));
    // The test has to come before the group is read, since None has no such method.
    if (match.is_none()) return py::none();
    return match.attr("group")(group);
}

// The remount runs one at a time in the process: both loops may ask for it.
std::mutex& remount_lock() {
    // A function-local static is created once, on first use, even when both loops arrive at the
    // same moment.
    static std::mutex lock;
    return lock;
}

std::string exit_failure(const process::Result& result) {
    // A negative status carries the signal number with its sign turned: -9 is reported as signal
    // 9.
    if (result.status < 0)
        return "command '" + std::string(kRemountCommand) + "' was ended by signal " + std::to_string(-result.status);
    return "command '" + std::string(kRemountCommand) + "' ended with exit status " + std::to_string(result.status);
}

// ---- the two loops ---------------------------------------------------------

double peering_pass(py::object self) {
    if (!truthy(self.attr("check_vod_cloud_active")())) {
        info(kInactive);
        return kPeeringPeriod;
    }
    info(header("[VOD-CLOUD-CHECK]"));
    info("[VOD-CLOUD-CHECK] - Iniciada verificação do Vod-Cloud-Peering");
    info("[VOD-CLOUD-CHECK] - Verificando melhor peer NFS..");
    py::object best = self.attr("get_best_peer")();
    py::object current = self.attr("get_current_peer_id")();
    py::object best_id = as_integer(item(best, "id"));
    // The mounted id is a text cut from the mount path and the best id comes from JSON, so both
    // are turned into integers first. With nothing mounted the current id is False, which compares
    // as 0.
    if (best_id.equal(as_integer(current))) {
        info("[VOD-CLOUD-CHECK] - A melhor opção NFS já está sendo utilizada.");
    } else {
        info("[VOD-CLOUD-CHECK] - Melhor peer: ID " + text(item(best, "id")) + " - " + text(item(best, "name")));
        info("[VOD-CLOUD-CHECK] - Testando conectividade para o IP " + text(item(best, "ip")) + "...");
        py::object reachable = self.attr("check_nfs_server_connection")(item(best, "ip"));
        if (!truthy(reachable)) {
            info("[VOD-CLOUD-CHECK] - Peer não está acessível para uso do NFS. Nenhuma alteração será realizada.");
        } else if (truthy(self.attr("check_nfs_peering_manual")())) {
            info("[VOD-CLOUD-CHECK] - O NFS Server foi ajustado manualmente. Nenhuma alteração será realizada.");
        } else {
            info("[VOD-CLOUD-CHECK] - Executando troca de peer para opção mais adequada...\n");
            // The remount takes no argument: the best peer found above decides whether the command
            // runs, but is not passed to it.
            if (truthy(self.attr("vod_nfs_automount")()))
                info("[VOD-CLOUD-CHECK] - Troca do NFS-SERVER finalizada com sucesso.");
        }
    }
    info("\n[VOD-CLOUD-CHECK] -Done.");
    info(footer());
    return kPeeringPeriod;
}

// Checks the server behind the mounted share and looks for a replacement only when its exports
// cannot be listed. If no server address was found in the mount table, server_ip is None; both
// probes refuse it inside their own handlers and the share counts as failed.
void mounted_share_check(py::object self, py::object mountpoint, py::object server_ip, py::object best) {
    info("[NFS-HEALTH] - Iniciada verificação do NFS Health");
    info("[NFS-HEALTH] - Mountpoint: " + text(mountpoint));
    info("[NFS-HEALTH] - Testando conectividade ao servidor - IP " + text(server_ip));
    // The ping result is only reported. The showmount probe further down decides what happens, so
    // a server that ignores ping but lists its exports is left alone.
    if (truthy(self.attr("check_ip_accessibility")(server_ip)))
        info("[NFS-HEALTH] - Ping check [OK]");
    else
        info("[NFS-HEALTH] - Ping check [FALHOU]");
    info("[NFS-HEALTH] - Testando conectividade ao NFS-SHARE...");
    if (truthy(self.attr("check_nfs_server_connection")(server_ip))) {
        info("[NFS-HEALTH] - Conectividade ao NFS-SHARE respondendo normalmente. Nenhuma alteração foi realizada.");
        return;
    }
    info("[NFS-HEALTH] - NFS-SHARE [FALHOU]");
    if (truthy(self.attr("check_nfs_peering_manual")())) {
        info("[NFS-HEALTH] - Servidor NFS ajustado de modo manual. Nenhuma alteração será realizada.");
        info("[NFS-HEALTH] - Verifique a conectividade com o servidor, ou ajuste manualmente para outro servidor.");
        return;
    }
    // The comparison comes first and spares a second probe of the address that has just failed.
    if (item(best, "ip").not_equal(server_ip) &&
        truthy(self.attr("check_nfs_server_connection")(item(best, "ip")))) {
        if (truthy(self.attr("vod_nfs_automount")()))
            info("[NFS-HEALTH] - Troca do NFS-SERVER finalizada com sucesso.");
        // Once the best peer has answered, the check ends here whether or not the remount worked;
        // the next pass starts afresh.
        return;
    }
    // The last resort changes nothing: it names a peer that answers and leaves the switch to the
    // operator.
    py::object responsive = self.attr("get_first_responsing_nfs_peer")();
    if (truthy(responsive)) {
        info("[NFS-HEALTH] - Peer responsivo encontrado. " + text(responsive));
        info("[NFS-HEALTH] - Ajuste a mudança manualmente com o comando 'vod nfs set-peering' e escolha o peer "
             "adequado");
    }
}

// One round of the share check; the result is the number of seconds until the next. With a share
// mounted, its server is examined by mounted_share_check. With none, the best peer is probed and
// the remount runs if it answers.
double nfs_health_pass(py::object self) {
    if (!truthy(self.attr("check_vod_cloud_active")())) {
        info(kInactive);
        return kNfsHealthPeriod;
    }
    info(header("[NFS-HEALTH-CHECK]"));
    if (!truthy(self.attr("check_vod_cloud_active")())) {
        info("[NFS-HEALTH] - Vod Cloud não está ativado. Nenhuma validação adicional será realizada");
    } else {
        // The path and the server address come from two separate runs of mount, so the table may
        // change between them.
        py::object mountpoint = self.attr("get_mountpoint")();
        py::object server_ip = self.attr("get_mountpoint_ip")();
        py::object best = self.attr("get_best_peer")();
        if (!truthy(mountpoint)) {
            info("[NFS-HEALTH] - Vod Cloud está ativo, mas não há nenhum nfs-share sendo utilizado");
            if (truthy(self.attr("check_nfs_server_connection")(item(best, "ip")))) {
                if (truthy(self.attr("vod_nfs_automount")())) info("[NFS-HEALTH] - vod nfs mount executado com sucesso!");
            } else {
                info("[NFS-HEALTH] - 'vod nfs mount falhou'. Execute o ajuste manualmente.");
            }
        } else {
            mounted_share_check(self, mountpoint, server_ip, best);
        }
    }
    info("\n[NFS-HEALTH] - Done.");
    info(footer());
    return kNfsHealthPeriod;
}

}  // namespace

NOLU_VOD_MODULE(cloud, m) {
    for (const char* facility : {"json", "logging", "re", "threading", "time"}) py::module_::import(facility);
    m.attr("settings") = py::module_::import("nolu.vod.settings");
    // Held for good: the methods read `settings` through the module at each use.
    py::object module = m;
    py::object cls = make_class(m, "VODCloud");

    def_method(cls, "__init__", [module](py::object self) {
        py::object settings = module.attr("settings");
        settings.attr("init")();
        basic_config();
        self.attr("API_BASE_URL") = host_text(local_vod_api_base(settings) + "/settings");
        self.attr("PEER_METRIC_PORT") = kPeerMetricPort;
    });

    // ---- settings and peer choice ----

    def_method(cls, "get_setting", [](py::object self, py::object key) -> py::object {
        return guarded(
            [&]() -> py::object {
                std::string url = text(self.attr("API_BASE_URL")) + "?key=" + strict_utf8(py::str(key));
                return item(fetch_json(request_to("GET", url)), key);
            },
            []() -> py::object {
                std::string failure = current_failure_text();
                info(failure);
                py::dict record;
                record["status"] = "error";
                record["message"] = host_text(failure);
                return record;
            });
    }, py::arg("key"));

    def_method(cls, "check_vod_cloud_active",
               [](py::object self) { return self.attr("get_setting")("isVodCloudActive"); });
    def_method(cls, "check_nfs_peering_manual",
               [](py::object self) { return self.attr("get_setting")("isNfsPeerManualSet"); });

    def_method(cls, "get_available_peers", [](py::object self) -> py::object {
        return guarded(
            [] { return fetch_json(request_to("GET", std::string("http://") + kCentralVodApiHost + "/vod-cdns")); },
            refused_or_failed);
    });

    def_method(cls, "get_peer_ranks", [module](py::object self, py::object peer_informations) -> py::object {
        return guarded([&] {
            py::object settings = module.attr("settings");
            std::string url = "http://" + text(settings.attr("api_peer_vod_ip")) + ":" +
                              text(self.attr("PEER_METRIC_PORT")) + "/metric/cdns";
            py::list cdns;
            for (py::handle peer : peer_informations) {
                py::dict entry;
                entry["oid"] = item(peer, "id");
                entry["host"] = item(peer, "ip");
                cdns.append(entry);
            }
            py::dict body;
            body["cdns"] = cdns;
            http::Request request = request_to("POST", url);
            request.headers = {{"Content-Type", "application/json"}};
            request.body = json_dumps(body);
            return fetch_json(request);
        }, refused_or_failed);
    }, py::arg("peer_informations"));

    def_method(cls, "get_best_peer", [](py::object self) -> py::object {
        py::object peers = self.attr("get_available_peers")();
        // Empty when the choice falls back on the first peer: after a failed
        // or empty ranking, and after any failure while matching.
        std::optional<py::object> chosen = guarded(
            [&]() -> std::optional<py::object> {
                py::object rankings = self.attr("get_peer_ranks")(peers);
                if (!truthy(rankings)) return std::nullopt;
                for (py::handle entry : rankings)
                    for (py::handle peer : peers)
                        if (item(entry, "id").equal(item(peer, "id"))) return borrow(peer);
                return py::none();
            },
            [] { return std::optional<py::object>(); });
        if (chosen) return *chosen;
        // Fails on its own when there is no first peer or it has no name.
        py::object first = item(peers, py::int_(0));
        warning("Error in choosing the cdn,the first available will be used " + text(item(first, "name")));
        return first;
    });

    // ---- mount table, probes and remount ----

    def_method(cls, "get_mountpoint", [](py::object self) -> py::object {
        return first_match(R"(/home/kastrel/vod-cloud-[0-9]+\b)", mount_table(), 0);
    });

    def_method(cls, "get_mountpoint_ip", [](py::object self) -> py::object {
        return first_match(R"((\d+\.\d+\.\d+\.\d+):/home/kastrel/vod)", mount_table(), 1);
    });

    def_method(cls, "get_current_peer_id", [](py::object self) -> py::object {
        py::object mountpoint = self.attr("get_mountpoint")();
        if (!truthy(mountpoint)) return py::bool_(false);
        py::object piece = item(mountpoint.attr("split")("/"), py::int_(3));
        return item(piece.attr("split")("-"), py::int_(2));
    });

    def_method(cls, "check_ip_accessibility", [](py::object self, py::object ip) -> py::object {
        return guarded(
            [&]() -> py::object {
                std::string address = checked_address(ip);
                process::Result result = process::run({"ping", "-c", "1", address});
                return py::bool_(result.out.find("1 received") != std::string::npos);
            },
            []() -> py::object {
                info("[NFS-DIAG] - Erro ao verificar a acessibilidade do IP: " + current_failure_text());
                return py::bool_(false);
            });
    }, py::arg("ip"));

    def_method(cls, "check_nfs_server_connection",
               [](py::object self, py::object ip, py::object timeout_sec, py::object kill_after_sec) -> py::object {
        return guarded(
            [&]() -> py::object {
                std::string address = checked_address(ip);
                process::Result result = process::run(
                    {"timeout", "-k", fs_bytes(kill_after_sec), fs_bytes(timeout_sec), "showmount", "-e", address});
                if (result.status == 0) return py::bool_(true);
                return py::none();
            },
            []() -> py::object {
                info("[NFS-DIAG] - Erro ao executar o comando 'showmount': " + current_failure_text());
                return py::none();
            });
    }, py::arg("ip"), py::arg("timeout_sec") = 1, py::arg("kill_after_sec") = 4);

    def_method(cls, "vod_nfs_automount", [](py::object self) -> py::object {
        std::mutex& lock = remount_lock();
        without_gil([&] { lock.lock(); });
        std::unique_lock<std::mutex> held(lock, std::adopt_lock);
        process::Result result =
            process::run_shell(kRemountCommand, process::Output::capture, process::Output::into_stdout);
        held.unlock();
        if (result.status == 0) {
            info(text(decode_text(result.out)));
            return py::bool_(true);
        }
        info("Erro: " + exit_failure(result));
        return py::bool_(false);
    });

    def_method(cls, "get_first_responsing_nfs_peer", [](py::object self) -> py::object {
        py::object current = self.attr("get_current_peer_id")();
        py::object peers = self.attr("get_available_peers")();
        if (!truthy(peers)) return py::bool_(false);
        py::object mounted = as_integer(current);
        py::list candidates;
        for (py::handle peer : peers)
            if (as_integer(item(peer, "id")).not_equal(mounted)) candidates.append(peer);
        for (py::handle candidate : candidates)
            if (truthy(self.attr("check_nfs_server_connection")(item(candidate, "ip")))) return borrow(candidate);
        return py::none();
    });

    // ---- start operations and loops ----

    def_method(cls, "iniciaThreadCheckNFS",
               [](py::object self) { start_thread(self.attr("threadCheckNFSHealth")); });
    def_method(cls, "iniciaThreadCheckVodPeering",
               [](py::object self) { start_thread(self.attr("threadCheckVodPeering")); });
    def_method(cls, "threadCheckNFSHealth",
               [](py::object self) { run_periodically([&] { return nfs_health_pass(self); }); });
    def_method(cls, "threadCheckVodPeering",
               [](py::object self) { run_periodically([&] { return peering_pass(self); }); });
}
