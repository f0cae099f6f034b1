/*
 * Runs each HTTP exchange on a new libcurl handle and returns status, reason and body, or throws.
 * send releases the GIL and calls send_without_gil, which sets the options, performs the transfer
 * while callbacks fill the Response and an IdleWatch on its stack, and turns an error code into an
 * exception through throw_failure. A 404 is a normal result at this level; a caller that wants it
 * thrown passes the Response to raise_for_status. Calls share no state of this code, and no host
 * object is touched.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "gil.hpp"

namespace nolu::core::http {
namespace {

// With these deleters unique_ptr frees libcurl's objects on a throw as well as on a normal return.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Called once per arriving piece, so it appends. Returning fewer bytes than were offered would
// make libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Keeps the reason phrase of the last status line (redirects are not followed).
size_t read_header(char* data, size_t size, size_t count, void* target) {
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        auto first = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A
        // status line without a second space gives an empty reason.
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        std::string_view reason;
        if (second != std::string_view::npos) {
            reason = line.substr(second + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        }
        *static_cast<std::string*>(target) = decode_reason(reason);
    }
    return size * count;
}

// Length of the well-formed UTF-8 sequence at `at` (surrogates, overlong
// forms and code points above U+10FFFF are not), or 0.
size_t utf8_sequence(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second byte rules out the special cases: E0 80 80 would be an overlong
        // form, and ED A0 80 would be the surrogate U+D800, since A0 exceeds 9F.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed. This test must precede the reads of
    // the following bytes.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

bool is_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = utf8_sequence(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

[[noreturn]] void throw_failure(CURLcode code, const char* detail, const Request& request) {
    // libcurl's detailed message is preferred; when the buffer stayed empty, the general text for
    // the code is used.
    std::string what = request.method + " " + request.url + ": " +
                       (detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code)));
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            throw TimeoutError(what);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            throw ConnectionError(what);
        default:
            throw RequestError(what);
    }
}

bool has_header(const Request& request, std::string_view name) {
    for (const auto& header : request.headers) {
        // Equal lengths make the indexing below valid. The comparison ignores case, as header
        // names do: "content-type" matches "Content-Type".
        if (header.first.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(header.first[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return true;
    }
    return false;
}

// libcurl takes this limit in whole seconds and zero switches the check off, so 0.2 becomes 1 and
// 2.1 becomes 3.
long whole_seconds_up(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds))); }

// Ends the transfer when no byte has moved for `read` seconds once the
// connection stands. (curl's low-speed check alone averages over a window and
// can run a few seconds late after a body was sent.)
struct IdleWatch {
    std::chrono::steady_clock::duration limit;
    bool connected = false;
    bool expired = false;
    // Starts below any real total, so the first progress call after connecting counts as movement
    // even when no byte has passed.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point since;
};

// libcurl calls this when the connection is ready and before the request goes out, so connecting
// does not count as idle time.
int on_connected(void* data, char*, char*, int, int) {
    auto* watch = static_cast<IdleWatch*>(data);
    watch->connected = true;
    watch->since = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this regularly, also while nothing moves. Both directions are summed, so a long
// upload counts as activity. With a limit of 5 seconds and the last movement at second 10, a call
// at 14.9 continues and one at 15 returns 1, which aborts the transfer.
int on_progress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* watch = static_cast<IdleWatch*>(data);
    if (!watch->connected) return 0;
    auto now = std::chrono::steady_clock::now();
    if (down + up != watch->moved) {
        watch->moved = down + up;
        watch->since = now;
        return 0;
    }
    if (now - watch->since >= watch->limit) {
        watch->expired = true;
        return 1;
    }
    return 0;
}

}  // namespace

Response send_without_gil(const Request& request) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw RequestError(request.method + " " + request.url + ": cannot create a request");
    CURL* h = easy.get();
    // Zeroed so that throw_failure can test the first character even if libcurl writes no message.
    char detail[CURL_ERROR_SIZE] = {0};
    Response response;
    response.url = request.url;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The star bypasses proxies for all hosts, including those named in environment variables.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect * 1000));
    // No byte for `read` seconds ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A coarse second limit beside IdleWatch: for a read time-out of 2.5 seconds this one gets 3,
    // while the watch keeps the fraction.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_up(request.timeouts.read));
    IdleWatch watch;
    watch.limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(request.timeouts.read));
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    // libcurl calls the progress function only when this is switched off; without it IdleWatch
    // would never expire.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.reason);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw RequestError(request.method + " " + request.url + ": out of memory");
        // Appending to a non-empty list returns the same head. Releasing first keeps reset from
        // freeing the list it is about to own. When the append fails, the old list is still owned
        // and is freed as the exception leaves.
        headers.release();
        headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" sends a header with an empty value.
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // An answer to a body is never held back waiting for "100 Continue".
    add_header("Expect:");

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // A form takes precedence: when both are set, the body is not used.
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& part : request.form) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            // The data is copied into the part, and the explicit length keeps zero bytes in it.
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.filename) curl_mime_filename(p, part.filename->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (request.body) {
        // libcurl keeps this pointer without copying, so the request must stay unchanged until the
        // transfer ends. The size is given separately because the body may contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (request.body || !request.form.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (request.method == "POST") {
        if (!request.body && request.form.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            // Without this libcurl labels the empty body a form.
            if (!has_header(request, "Content-Type")) add_header("Content-Type:");
        }
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Comes after the last add_header because libcurl stores the pointer to the list, not a copy.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl_easy_perform(h);
    // An abort requested by the watch is reported as a time-out, so callers get TimeoutError just
    // as for libcurl's own limits.
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.expired) {
        code = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(detail, sizeof detail, "Operation too slow. No data moved in the last %g seconds",
                      request.timeouts.read);
    }
    if (code != CURLE_OK) throw_failure(code, detail, request);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Response send(const Request& request) {
    // Failures cross this boundary as plain C++ exceptions; turning them into host exceptions
    // needs the GIL and happens elsewhere.
    return without_gil([&] { return send_without_gil(request); });
}

std::string decode_reason(std::string_view raw) {
    if (is_utf8(raw)) return std::string(raw);
    std::string text;
    text.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            // A byte from 80 to FF becomes two: E9 gives C0 | 3 = C3 and 80 | 29 = A9, the UTF-8
            // form of U+00E9. The reserve of twice the length therefore suffices.
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

// A status of 404 with reason "Not Found" gives "404 Client Error: Not Found for url: ...". The
// exception carries its own copy of the response.
void raise_for_status(const Response& response) {
    if (response.status < 400 || response.status > 599) return;
    std::string kind = response.status < 500 ? "Client Error" : "Server Error";
    throw HttpStatusError(std::to_string(response.status) + " " + kind + ": " + response.reason +
                              " for url: " + response.url,
                          response);
}

std::string encode_path_segment(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Works on bytes, read as unsigned so that the shift yields 0 to 15. "a/é" becomes
    // "a%2F%C3%A9". A percent sign is escaped too, so encoding twice changes the result.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace nolu::core::http
