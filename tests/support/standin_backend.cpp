/*
 * Runs a Node server as a child process for one test and drives it over HTTPS. The constructor
 * makes certificates, spawns the server with pipes on its stdin and stdout, reads one JSON line
 * with the port and demo credentials, then points two environment variables at it. The calls that
 * query or steer the server go through control() to a path under /__control/ and convert its JSON
 * reply. They need the server running, so they have to come before stop(), which the destructor
 * calls again.
 */
#include "standin_backend.hpp"

#include "backend/backend_request.hpp"
#include "run_awaitable.hpp"
#include "text/base64.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelk::test {

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values other than EOF, which a plain char can
        // hold for bytes from 0x80 up, hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Reads one line from `fd` within the deadline; throws when the line does not come.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (;;) {
        // The time left is worked out afresh on each pass, so interrupted polls and slowly
        // arriving bytes do not extend the deadline. It rounds toward zero: with less than 1 ms
        // left the count is 0 and the wait ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("the stand-in backend did not report its port in time");
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue; // the deadline check above ends the wait
        }
        char c = 0;
        // Reading a single byte at a time consumes nothing beyond the newline.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a failed read both mean the line cannot be completed; the part received
        // so far goes into the message.
        if (n <= 0) {
            throw std::runtime_error("the stand-in backend ended before it reported its port: " + line);
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

// Node hands header values over as one character per byte (Latin-1), which reach us UTF-8 encoded in
// the JSON record; turning each character back into its byte gives the bytes that were on the wire.
std::string wire_bytes(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // U+0080 to U+00FF take two bytes in UTF-8, led by 0xC2 or 0xC3. For 0xC3 0xA9 the lead
        // gives 0x03 << 6 = 0xC0, the second byte gives 0x29, and together they make 0xE9. Other
        // bytes, and a lead byte at the very end, are copied unchanged.
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    // Just the wanted name is lowered here, so the lookup relies on the keys of `headers` being
    // lower-case already.
    const auto it = headers.find(lower(name));
    if (it == headers.end()) {
        return std::nullopt;
    }
    return it->second;
}

nlohmann::json RecordedRequest::json_body() const {
    return nlohmann::json::parse(body);
}

// m_dir is declared before m_certs, so the folder exists when the certificates are written into
// it; swapping the members would break that. The destructor does not run when this body throws,
// which is why the failure paths after the spawn call stop() themselves.
StandinBackend::StandinBackend() : m_certs(make_tls_certs(m_dir / "certs")) {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end
    // of its own stdin would get no end of file when this process goes away.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so they stay open as the child's stdin
    // and stdout. Its stderr is inherited.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    const std::string script = std::string(ZELK_SOURCE_DIR) + "/tools/backend/server.mjs";
    const std::string cert_dir = (m_dir / "certs").string();
    std::vector<std::string> args{"node", script, "--certs", cert_dir, "--exit-with-stdin"};
    // argv points into the strings of `args`, so `args` must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process kept the write end of the output pipe open, read_line() would see no end
    // of file from a server that died early and would wait out the deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    m_stdin = in_pipe[1];
    m_stdout = out_pipe[0];
    if (rc != 0) {
        // A failed spawn leaves the pid unspecified; without this reset stop() could signal an
        // unrelated process.
        m_pid = -1;
        stop();
        throw std::runtime_error("cannot start node: " + std::to_string(rc));
    }

    nlohmann::json started;
    try {
        // A missing key or wrong type throws too, so a malformed start line is handled like a
        // timeout: the child is ended, the pipes are closed and the exception passes on.
        started = nlohmann::json::parse(
            read_line(m_stdout, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
        m_port = started.at("port").get<int>();
        m_demo_email = started.at("demo").at("email").get<std::string>();
        m_demo_password = started.at("demo").at("password").get<std::string>();
    } catch (...) {
        stop();
        throw;
    }
    // Set last, because host() needs the port and a failed start should leave the environment as
    // it was. On destruction the server is stopped first, then the guards restore the variables,
    // and the folder goes last.
    m_host_guard = std::make_unique<EnvGuard>("ZELK_BACKEND_HOST", host());
    m_cert_guard = std::make_unique<EnvGuard>("SSL_CERT_FILE", m_certs.ca_cert.string());
}

StandinBackend::~StandinBackend() {
    stop();
}

std::string StandinBackend::host() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void StandinBackend::stop() {
    // Released pids and descriptors become -1, so a second call finds nothing to do and cannot hit
    // a reused number.
    if (m_pid > 0) {
        // The server keeps nothing worth flushing, so it is ended at once and reaped.
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    for (int* fd : {&m_stdin, &m_stdout}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// the one offered would abort the transfer.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

} // namespace

// The control requests go out on a connection of their own, made for each and closed after it, through a
// plain handle of the client library: they never share a connection with the agent's requests, so a test
// that drops the agent's connections cannot drop a control request with them, nor the other way round.
nlohmann::json StandinBackend::control(HttpMethod method, const std::string& path, const nlohmann::json& body,
                                       int* status) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        throw std::runtime_error("control client: no handle");
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(m_port) + path;
    const std::string ca = m_certs.ca_cert.string();
    // Callers without arguments pass nullptr, which becomes an empty object. A GET sends no body
    // at all.
    const std::string sent = body.is_null() ? std::string("{}") : body.dump();
    std::string received;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The authority is named on the handle, so control requests do not depend on SSL_CERT_FILE.
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_to_string);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    if (method == HttpMethod::post) {
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the data, so `sent` must outlive
        // curl_easy_perform().
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, sent.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    }
    const CURLcode code = curl_easy_perform(handle);
    long answered = 0;
    // The status has to be read before the handle is cleaned up; errors are thrown after both
    // handle and list are freed.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answered);
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        throw std::runtime_error("control " + path + ": " + curl_easy_strerror(code) + " " + error);
    }
    // A caller that passes `status` judges the answer itself: a 404 is then stored, not thrown.
    // Transfer failures still throw, and the reply must be JSON either way.
    if (status != nullptr) {
        *status = static_cast<int>(answered);
    } else if (answered < 200 || answered > 299) {
        throw std::runtime_error("control " + path + " answered " + std::to_string(answered) + ": " +
                                 received);
    }
    return nlohmann::json::parse(received);
}

std::vector<RecordedRequest> StandinBackend::recorded_requests() {
    std::vector<RecordedRequest> out;
    for (const auto& entry : control(HttpMethod::get, "/__control/requests", nullptr)) {
        RecordedRequest r;
        r.method = entry.at("method").get<std::string>();
        r.path = entry.at("path").get<std::string>();
        r.query = entry.at("query").get<std::string>();
        for (const auto& pair : entry.at("raw_headers")) {
            r.raw_headers.emplace_back(pair.at(0).get<std::string>(),
                                       wire_bytes(pair.at(1).get<std::string>()));
        }
        for (const auto& [name, value] : entry.at("headers").items()) {
            // A value that is not a string, such as an array, is kept as its JSON text.
            r.headers[name] = wire_bytes(value.is_string() ? value.get<std::string>() : value.dump());
        }
        // Base64 carries bytes that a JSON string could not hold; a decoding failure throws, so it
        // cannot pass for an empty body.
        auto body = base64_decode(entry.at("body_base64").get<std::string>());
        if (!body) {
            throw std::runtime_error("recorded body: " + body.error());
        }
        r.body = *body;
        r.websocket = entry.at("websocket").get<bool>();
        r.t_ms = entry.at("t_ms").get<double>();
        r.http_version = entry.at("http_version").get<std::string>();
        r.connection = entry.at("connection").get<int>();
        out.push_back(std::move(r));
    }
    return out;
}

void StandinBackend::reset() {
    control(HttpMethod::post, "/__control/reset", nullptr);
}

void StandinBackend::set_next_response(const NextResponse& response) {
    // These three keys are sent every time, the ones below just when set. An optional holding an
    // empty string still counts as set: body "" is sent, nullopt is not.
    nlohmann::json spec{{"path", response.path}, {"status", response.status}, {"times", response.times}};
    if (!response.method.empty()) {
        spec["method"] = response.method;
    }
    if (response.json) {
        spec["json"] = *response.json;
    }
    if (response.body) {
        spec["body"] = *response.body;
    }
    if (response.body_base64) {
        spec["body_base64"] = *response.body_base64;
    }
    if (response.content_type) {
        spec["content_type"] = *response.content_type;
    }
    if (response.delay_ms > 0) {
        spec["delay_ms"] = response.delay_ms;
    }
    if (response.body_delay_ms > 0) {
        spec["body_delay_ms"] = response.body_delay_ms;
    }
    if (response.never_answer) {
        spec["never_answer"] = true;
    }
    if (response.close_early) {
        spec["close_early"] = *response.close_early;
    }
    if (response.body_size > 0) {
        spec["body_size"] = response.body_size;
    }
    if (response.chunked) {
        spec["chunked"] = true;
    }
    if (response.close_after_ms > 0) {
        spec["close_after_ms"] = response.close_after_ms;
    }
    control(HttpMethod::post, "/__control/next-response", spec);
}

int StandinBackend::push_stream_frame(const std::string& path, const std::string& kind,
                                      const std::string& data) {
    // Encoding the data lets binary frames travel inside JSON. An empty path leaves the key out,
    // which addresses every stream client.
    nlohmann::json spec{{"kind", kind}, {"data_base64", base64_encode(data)}};
    if (!path.empty()) {
        spec["path"] = path;
    }
    return control(HttpMethod::post, "/__control/push", spec).at("delivered").get<int>();
}

int StandinBackend::drop_connections(bool graceful) {
    return control(HttpMethod::post, "/__control/drop-connections", {{"graceful", graceful}})
        .at("dropped")
        .get<int>();
}

nlohmann::json StandinBackend::streams() {
    return control(HttpMethod::get, "/__control/streams", nullptr);
}

bool StandinBackend::wait_for(const std::string& what, int count, const std::string& path,
                              std::chrono::milliseconds timeout) {
    // The waiting happens in the server, and this call blocks until it replies.
    nlohmann::json spec{{"what", what}, {"count", count}, {"timeout_ms", timeout.count()}};
    if (!path.empty()) {
        spec["path"] = path;
    }
    int status = 0;
    // Passing `status` keeps an unreached count from throwing; any status other than 200 reads as
    // false.
    control(HttpMethod::post, "/__control/wait", spec, &status);
    return status == 200;
}

} // namespace zelk::test
