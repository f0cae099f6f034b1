/*
 * Exercises the HTTP client over real loopback sockets, then the turning of its failures into
 * Python exceptions. A typical test starts a OneShotServer with a reply built by answer(), points
 * a Request at its url() and calls send_without_gil on the test's own thread. The server thread
 * has gathered the whole request in received before it replies, so a test may inspect received
 * once a response is back. Tests of refused and unanswered connections use listen_on_loopback
 * directly.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/host_errors.hpp"
#include "core/http_errors.hpp"

using namespace nolu::core;
using namespace std::chrono_literals;

namespace {

// Returns a listening TCP descriptor that the caller has to close. The zeroed address leaves the
// port at 0, which asks the kernel for a free one, so tests do not collide over a fixed number.
// getsockname reads the choice back into port and has to follow bind, which assigns it.
int listen_on_loopback(int backlog, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, backlog);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Serves one request: keeps its raw bytes, waits `delay`, then sends `answer`.
// Going out of scope cuts the wait short, so a test of a time-out ends when
// the client gives up.
class OneShotServer {
public:
    // The reply is sent exactly as given, so a test can put non-ASCII bytes in the status line.
    // With the default delay of zero the wait in serve ends at once.
    OneShotServer(std::string answer, std::chrono::milliseconds delay = 0ms)
        : answer_(std::move(answer)), delay_(delay) {
        fd_ = listen_on_loopback(8, port_);
        // Started last because serve reads fd_, which the line above sets. Until the join in the
        // destructor the thread uses this object's members, so the object must not move or die
        // earlier.
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        {
            // closing_ changes under the lock that the waiting thread tests it under. Otherwise
            // the notification could fall between that test and the sleep, be lost, and let the
            // full delay run.
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        woken_.notify_all();
        // If no client ever came, the thread is still blocked in accept. On Linux the shutdown
        // wakes it with a negative result, so serve returns and the join below can finish.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Raw request bytes, headers and body together. The server thread appends without taking the
    // lock, so this is not to be read while a request is under way.
    std::string received;

private:
    // Handles a single connection. It stops reading once the headers and the declared body are
    // complete; waiting for the client to close would hang, since the client holds the connection
    // open for its reply.
    void serve() {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[65536];
        for (;;) {
            auto header_end = received.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                // The name is matched in this exact spelling, and a request without it counts as
                // having no body. The 16 skips the name, colon and space; stoul stops at the
                // carriage return after the digits.
                auto at = received.find("Content-Length: ");
                size_t length = at == std::string::npos ? 0 : std::stoul(received.substr(at + 16));
                // The 4 covers the blank line that ends the headers. With header_end at 100 and a
                // length of 21, the request is complete at 125 bytes.
                if (received.size() >= header_end + 4 + length) break;
            }
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            // Zero means that the client closed its side, a negative value an error. Either ends
            // the reading with what has come so far.
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
        }
        {
            std::unique_lock<std::mutex> hold(lock_);
            // The predicate covers both a spurious wake-up and a closing_ that was set before the
            // wait began.
            woken_.wait_for(hold, delay_, [this] { return closing_; });
        }
        // A client that timed out may have closed its end by now. MSG_NOSIGNAL turns that into an
        // error result instead of a SIGPIPE, which would end the whole test process.
        send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(client);
    }
    std::string answer_;
    std::chrono::milliseconds delay_;
    std::mutex lock_;
    std::condition_variable woken_;
    bool closing_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Content-Length is counted from body in bytes, so the client knows where the body ends without
// waiting for the close.
std::string answer(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(Http, ReadsStatusBodyAndSendsHeadersInOrder) {
    OneShotServer server(answer(200, "OK", "[1, 2]"));
    http::Request request;
    request.url = server.url("/files");
    request.headers = {{"uuid", ""}, {"hostname", "node-1"}};
    http::Response response = http::send_without_gil(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[1, 2]");
    EXPECT_EQ(response.url, request.url);
    EXPECT_NE(server.received.find("GET /files HTTP/1.1\r\n"), std::string::npos);
    // The header with an empty value must still be sent, so the search stops at the colon and
    // leaves open what follows it.
    auto uuid = server.received.find("uuid:");
    auto host = server.received.find("hostname: node-1\r\n");
    ASSERT_NE(uuid, std::string::npos);
    ASSERT_NE(host, std::string::npos);
    EXPECT_LT(uuid, host);
}

TEST(Http, ErrorStatusCarriesTheResponse) {
    OneShotServer server(answer(409, "Conflict", "{\"message\": \"busy\"}"));
    http::Request request;
    request.method = "DELETE";
    request.url = server.url("/backups/a.tar.gz");
    http::Response response = http::send_without_gil(request);
    EXPECT_NE(server.received.find("DELETE /backups/a.tar.gz HTTP/1.1"), std::string::npos);
    try {
        http::raise_for_status(response);
        FAIL() << "no failure for 409";
    } catch (const http::HttpStatusError& failure) {
        EXPECT_EQ(failure.response.status, 409);
        EXPECT_EQ(failure.response.body, "{\"message\": \"busy\"}");
        EXPECT_EQ(std::string(failure.what()), "409 Client Error: Conflict for url: " + request.url);
    }
    // 399 is the last status below the error range, so it pins the lower edge at 400.
    http::Response fine{399, "", "", ""};
    EXPECT_NO_THROW(http::raise_for_status(fine));
}

TEST(Http, ReasonPhraseInIso88591IsTextInTheFailureAndItsHostForm) {
    namespace py = pybind11;
    // The bytes e7 and ed are ISO-8859-1 letters and not valid UTF-8 here. The client has to hand
    // them on as UTF-8, e7 becoming c3 a7, or the phrase could not become Python text later.
    OneShotServer server(answer(503, "Servi\xe7o indispon\xedvel", "down"));
    http::Request request;
    request.url = server.url("/x");
    http::Response response = http::send_without_gil(request);
    EXPECT_EQ(response.reason, "Servi\xc3\xa7o indispon\xc3\xadvel");
    try {
        http::raise_for_status(response);
        FAIL() << "no failure for 503";
    } catch (const http::HttpStatusError& failure) {
        py::object exc = to_host_exception(failure);
        // The doubled backslashes leave the escapes for Python to read, so the expected text is
        // built without passing through the conversion under test.
        py::str expected = py::eval("'503 Server Error: Servi\\xe7o indispon\\xedvel for url: " + request.url + "'");
        EXPECT_TRUE(py::str(exc).equal(expected));
        py::object reason = exc.attr("response").attr("reason");
        EXPECT_TRUE(reason.equal(py::eval("'Servi\\xe7o indispon\\xedvel'")));
    }
}

TEST(Http, RefusedConnectionIsAConnectionFailure) {
    int port = 0;
    // Listening and closing again yields a port number that was free a moment ago, so the
    // connection is refused at once instead of timing out.
    int fd = listen_on_loopback(1, port);
    close(fd);  // nothing listens there
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_THROW(http::send_without_gil(request), http::ConnectionError);
}

TEST(Http, SlowAnswerIsATimeoutNotAConnectionFailure) {
    OneShotServer server(answer(200, "OK", "late"), 5000ms);
    http::Request request;
    request.url = server.url("/slow");
    // The first number limits connecting, the second waiting for the answer, both in seconds. The
    // connection succeeds here, so 0.2 has to end the call long before the server's 5 seconds.
    request.timeouts = {5, 0.2};
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(http::send_without_gil(request), http::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
}

TEST(Http, ConnectTimeoutIsATimeout) {
    // A listener whose queue is full leaves further connections unanswered.
    int port = 0;
    int fd = listen_on_loopback(0, port);
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 4; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The sockets are non-blocking, so connect returns before the handshake is done and the
        // loop cannot hang once the queue is full. The pause after the loop gives the handshakes
        // time to fill it.
        connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    request.timeouts = {0.2, 30};
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(http::send_without_gil(request), http::TimeoutError);
    // The bound lies between the connect limit of 0.2 seconds and the read limit of 30, so it
    // shows which of them ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    for (int c : fillers) close(c);
    close(fd);
}

TEST(Http, MultipartBytesAsSent) {
    OneShotServer server(answer(201, "Created", "{}"));
    http::Request request;
    request.method = "POST";
    request.url = server.url("/backups");
    // An entry holds name, content, file name and content type. The explicit length 3 keeps the
    // zero byte in the content; a plain literal would end at "a".
    request.form = {{"destination", "", std::nullopt, std::nullopt},
                    {"file", std::string("a\0b", 3), "vodBackup_1.tar.gz", "application/octet-stream"}};
    http::Response response = http::send_without_gil(request);
    EXPECT_EQ(response.status, 201);
    const std::string& sent = server.received;
    // Three line breaks in a row: the end of the header line, the blank line, and the end of the
    // empty content.
    auto destination = sent.find("Content-Disposition: form-data; name=\"destination\"\r\n\r\n\r\n");
    auto file = sent.find(
        "Content-Disposition: form-data; name=\"file\"; filename=\"vodBackup_1.tar.gz\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + std::string("a\0b", 3) + "\r\n");
    ASSERT_NE(destination, std::string::npos) << sent;
    ASSERT_NE(file, std::string::npos) << sent;
    EXPECT_LT(destination, file);
    EXPECT_NE(sent.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
}

TEST(Http, BodyIsSentAsGiven) {
    OneShotServer server(answer(200, "OK", ""));
    http::Request request;
    request.method = "PATCH";
    request.url = server.url("/schedule/a%20b");
    request.body = "{\"status\": \"WAITING\"}";
    request.headers = {{"Content-Type", "application/json"}};
    http::send_without_gil(request);
    // The %20 must arrive unchanged; encoding the URL a second time would make it %2520.
    EXPECT_NE(server.received.find("PATCH /schedule/a%20b HTTP/1.1"), std::string::npos);
    EXPECT_NE(server.received.find("Content-Type: application/json\r\n"), std::string::npos);
    // The body is 21 bytes long and has to be the very end of the request, with nothing appended.
    EXPECT_EQ(server.received.substr(server.received.size() - 21), "{\"status\": \"WAITING\"}");
}

TEST(Http, ARequestWithoutHeadersOrBodyCarriesNoContentType) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        // A new server for each method, since one serves a single request.
        OneShotServer server(answer(200, "OK", ""));
        http::Request request;
        request.method = method;
        request.url = server.url("/schedule-all?location=cloud");
        http::send_without_gil(request);
        EXPECT_EQ(server.received.rfind(std::string(method) + " /schedule-all", 0), 0u) << server.received;
        std::string head = server.received;
        // Header names are case-insensitive, so the head is lowered to catch any spelling. The
        // step through unsigned char is needed because tolower is undefined for negative values.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(head.find("content-type"), std::string::npos) << server.received;
    }
}

TEST(Http, PercentEncodesOnePathSegment) {
    // The slash is encoded too, as it would otherwise split the segment in two. Non-ASCII letters
    // are encoded byte by byte from UTF-8: ç is c3 a7 and becomes %C3%A7.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Movie-1_a.b~", "Movie-1_a.b~"},
        {"a b/c", "a%20b%2Fc"},
        {"?#%&", "%3F%23%25%26"},
        {"ação", "a%C3%A7%C3%A3o"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http::encode_path_segment(c.in), c.out) << c.in;
}

TEST(HttpHost, FailuresBecomeOneSharedFamilyOfHostExceptions) {
    namespace py = pybind11;
    py::module_ classes = http_error_classes();
    // Repeated calls must give the same module object. With classes created anew, an isinstance
    // check against the earlier ones would fail.
    EXPECT_TRUE(http_error_classes().is(classes));
    py::object exc = to_host_exception(http::HttpStatusError("404 Client Error: Not Found for url: u",
                                                             http::Response{404, "Not Found", "gone", "u"}));
    EXPECT_TRUE(py::isinstance(exc, classes.attr("HTTPError")));
    EXPECT_TRUE(py::isinstance(exc, classes.attr("RequestException")));
    EXPECT_EQ(exc.attr("response").attr("status_code").cast<long>(), 404);
    EXPECT_EQ(exc.attr("response").attr("text").cast<std::string>(), "gone");
    EXPECT_EQ(http_status_of(exc), 404);
    py::object timeout = to_host_exception(http::TimeoutError("slow"));
    EXPECT_TRUE(py::isinstance(timeout, classes.attr("Timeout")));
    // A time-out has no response behind it, so there is no status rather than a zero.
    EXPECT_FALSE(http_status_of(timeout).has_value());
    EXPECT_EQ(py::str(timeout).cast<std::string>(), "slow");
}

TEST(HttpHost, CurrentFailureReadsTheSameForCppAndHostFailures) {
    namespace py = pybind11;
    try {
        throw http::HttpStatusError("409 Client Error: Conflict for url: u", http::Response{409, "Conflict", "", "u"});
    } catch (...) {
        EXPECT_EQ(current_failure_text(), "409 Client Error: Conflict for url: u");
        py::object exc = current_failure_as_host();
        EXPECT_TRUE(py::isinstance(exc, http_error_classes().attr("HTTPError")));
        EXPECT_EQ(http_status_of(exc), 409);
    }
    try {
        // Here the failure starts in Python, so it has to come back as its own exception type with
        // its traceback, not wrapped in one of the HTTP classes.
        py::module_::import("json").attr("loads")("not json");
    } catch (...) {
        EXPECT_NE(current_failure_text().find("Expecting value"), std::string::npos);
        py::object exc = current_failure_as_host();
        EXPECT_TRUE(py::isinstance(exc, py::module_::import("json").attr("JSONDecodeError")));
        EXPECT_FALSE(py::getattr(exc, "__traceback__").is_none());
    }
}

TEST(Http, ReadTimeOutAfterABodyIsNotLate) {
    OneShotServer server(answer(200, "OK", "late"), 5000ms);
    http::Request request;
    request.method = "POST";
    request.url = server.url("/schedules");
    // The body is larger than the server's 65536-byte buffer and takes several reads. The server
    // starts its delay after the last of them, so the client's read limit is what ends the call.
    request.body = std::string(200000, 'x');
    request.timeouts = {5, 1};
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(http::send_without_gil(request), http::TimeoutError);
    auto taken = std::chrono::steady_clock::now() - started;
    // The lower bound allows 50 ms of slack under the 1 second limit; the upper one fails if
    // sending the body stretches the wait to twice the limit.
    EXPECT_GE(taken, 950ms);
    EXPECT_LT(taken, 2000ms);
}
