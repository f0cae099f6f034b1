// HTTP client: one request, one connection, with its own time-outs. The
// transfer runs with the GIL released; failures are C++ exceptions of the
// kinds below (see http_errors.hpp for their host form).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolu::core::http {

// `connect` bounds connecting; `read` bounds each wait for data (not the
// whole transfer). Both in seconds.
struct Timeouts {
    double connect;
    double read;
    static Timeouts both(double seconds) { return {seconds, seconds}; }
};

struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;      // a file part when set
    std::optional<std::string> content_type;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::optional<std::string> body;
    std::vector<FormPart> form;  // multipart/form-data when not empty
    Timeouts timeouts{60, 60};
};

struct Response {
    long status = 0;
    std::string reason;  // as text (UTF-8), see decode_reason
    std::string body;
    std::string url;
};

// Any failure of the client.
struct RequestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Connecting or a wait for data took longer than its time-out.
struct TimeoutError : RequestError {
    using RequestError::RequestError;
};
// No connection could be made, or it broke.
struct ConnectionError : RequestError {
    using RequestError::RequestError;
};
// A status from 400 to 599, raised by `raise_for_status`.
struct HttpStatusError : RequestError {
    HttpStatusError(std::string what, Response r) : RequestError(std::move(what)), response(std::move(r)) {}
    Response response;
};

// Sends the request and reads the whole answer; applies no status check.
// Must be called with the GIL held: it releases it for the transfer.
Response send(const Request& request);
// Same, for a caller that does not hold the GIL.
Response send_without_gil(const Request& request);

// A status line's reason phrase as text (UTF-8): the bytes themselves when
// they are well-formed UTF-8, else each byte as its ISO-8859-1 character, as
// the host's HTTP client decodes it. Never fails; needs no GIL.
std::string decode_reason(std::string_view raw);

// Throws HttpStatusError for a status from 400 to 599.
void raise_for_status(const Response& response);

// Percent-encodes `text` as one path segment: everything but unreserved
// characters (letters, digits, "-._~") is escaped, "/" included.
std::string encode_path_segment(std::string_view text);

}  // namespace nolu::core::http
