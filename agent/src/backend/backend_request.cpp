#include "backend/backend_request.hpp"

#include "backend/backend_host.hpp"
#include "backend/reply_head.hpp"
#include "backend/transfer_loop.hpp"
#include "text/json_text.hpp"
#include "text/utf8.hpp"

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <iconv.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char byte) {
    out += '%';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0F];
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

// A header value may hold visible characters, blanks, tabs and bytes of 0x80 and above; CR, LF, NUL and
// the other control characters would end the header early or smuggle another one in.
bool is_sendable_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// --- Text decoding -----------------------------------------------------------------------------------

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = utf8_sequence_length(bytes, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The charset parameter of a Content-Type value, lower-cased, or empty.
std::string declared_charset(std::string_view content_type) {
    const std::string lowered = lower_ascii(content_type);
    const auto at = lowered.find("charset=");
    if (at == std::string::npos) {
        return {};
    }
    std::string value = lowered.substr(at + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.pop_back();
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out;
    std::string input(bytes);
    char* in_ptr = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    bool failed = false;
    while (in_left > 0) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        out.append(buffer, sizeof buffer - out_left);
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            failed = true;
            break;
        }
    }
    iconv_close(cd);
    if (failed) {
        return std::nullopt;
    }
    return out;
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
    const std::string charset = declared_charset(content_type);
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto converted = convert_to_utf8(bytes, charset)) {
            return *converted;
        }
    }
    return utf8_lossy(bytes);
}

// --- The client library --------------------------------------------------------------------------------

void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trusted authorities, parsed from their file once per process into one certificate store that every
// new client's TLS context shares. Reading the file is not enough: the client library parses a file or an
// in-memory copy afresh for each new client, and for a store of the system's size that parse costs far
// more than the handshake itself. A different SSL_CERT_FILE (or a rewritten file) is read anew.
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using SharedStore = std::shared_ptr<X509_STORE>;

struct TrustStore {
    std::string path;
    std::filesystem::file_time_type modified;
    SharedStore store;
    std::uint64_t generation = 0; // counts the stores read; names the connection pool of this one
};

// The shared store for `path`, and the pool its connections belong to: connections verified against one
// store are never taken up under another.
TrustStore trusted_authorities(const std::string& path) {
    static std::mutex mutex;
    static TrustStore cached;
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) {
        return {};
    }
    std::lock_guard lock(mutex);
    if (cached.store && cached.path == path && cached.modified == modified) {
        return cached;
    }
    SharedStore store(X509_STORE_new(), StoreFree{});
    if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
        ERR_clear_error();
        return {};
    }
    // The verification flags the client library would otherwise set on each context's own store: trust
    // an authority in the store before any chain the server sends, and accept a trusted intermediate.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    cached = TrustStore{path, modified, store, cached.generation + 1};
    return cached;
}

// Hands the shared store to the TLS context of one connection; the context holds its own reference.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Our wording for the client library's failures; its own detail follows in parentheses.
std::string transport_error_text(CURLcode code, const char* detail) {
    std::string text;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        text = "could not resolve the backend host";
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        text = "could not resolve the proxy";
        break;
    case CURLE_COULDNT_CONNECT:
        text = "could not connect to the backend";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        text = "the request timed out";
        break;
    case CURLE_SSL_CONNECT_ERROR:
        text = "the TLS handshake failed";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        text = "the backend's certificate is not trusted";
        break;
    case CURLE_SSL_CACERT_BADFILE:
        text = "the trusted certificates could not be read";
        break;
    case CURLE_GOT_NOTHING:
        text = "the connection closed before a reply arrived";
        break;
    case CURLE_PARTIAL_FILE:
        text = "the connection closed before the whole reply arrived";
        break;
    case CURLE_SEND_ERROR:
        text = "the connection failed while sending the request";
        break;
    case CURLE_RECV_ERROR:
        text = "the connection failed while receiving the reply";
        break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        text = "the backend's reply is not valid HTTP";
        break;
    case CURLE_URL_MALFORMAT:
        text = "the request address is not valid";
        break;
    case CURLE_OUT_OF_MEMORY:
        text = "out of memory";
        break;
    default:
        text = std::string("the request failed: ") + curl_easy_strerror(code);
        break;
    }
    if (detail != nullptr && *detail != '\0') {
        std::string d(detail);
        while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) {
            d.pop_back();
        }
        text += " (" + d + ")";
    }
    return text;
}

// What one transfer collects through the callbacks.
struct Transfer : ReplyHead {
    std::string body;
    bool too_large = false;                              // the body was given up at backend_reply_body_limit
    std::chrono::steady_clock::time_point last_received; // for the loop's silence watch
    int attempts = 0;                                    // how often the library set out to send the request
    bool not_taken = false;      // the last attempt cannot have reached the server: see before_sending
    bool resend_stopped = false; // the library set out to send it again, and was stopped
};

// The library's own account of a transfer. "Failed sending" is its word for a request it could not
// write: the connection had been closed or reset by the server before the request was whole on it.
int on_library_text(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Failed sending")) {
        static_cast<Transfer*>(user)->not_taken = true;
    }
    return 0;
}

// The library's sockets, for before_sending to look at the one a request is about to go out on. They
// are opened and closed through the two functions below, always on the network loop's thread.
std::set<curl_socket_t>& library_sockets() {
    static std::set<curl_socket_t> sockets;
    return sockets;
}

curl_socket_t open_library_socket(void*, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
        library_sockets().insert(fd);
    }
    return fd;
}

int close_library_socket(void*, curl_socket_t fd) {
    library_sockets().erase(fd);
    return ::close(fd);
}

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// Whether the server had already closed the connection between these ports that a request is about to
// go out on: it sent its FIN (or a reset) while the connection lay idle. A server reads nothing more on a
// connection it has closed.
bool closed_by_server(int local_port, int server_port) {
    for (const curl_socket_t fd : library_sockets()) {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_length = sizeof local;
        socklen_t peer_length = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
            port_of(local) != local_port || port_of(peer) != server_port) {
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
            return true;
        }
        tcp_info info{};
        length = sizeof info;
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE);
    }
    return false;
}

// Called by the library each time it is about to send the request, on a new connection or one it kept.
// When a kept connection dies under a request, the library sends the request once more on a new one:
// also after it was written, when the server may have received and acted on it, and nothing in its
// interface tells that case from one where the server never saw it. So the request may go again only
// when the last attempt cannot have reached the server: its connection had been closed by the server
// before the request went out on it, or the library could not write the request at all. Otherwise the
// transfer ends as the dropped connection it met, and is never sent twice.
int before_sending(void* user, char*, char*, int server_port, int local_port) {
    auto* transfer = static_cast<Transfer*>(user);
    const bool again = ++transfer->attempts > 1;
    if (again && !transfer->not_taken) {
        transfer->resend_stopped = true;
        return CURL_PREREQFUNC_ABORT;
    }
    transfer->not_taken = closed_by_server(local_port, server_port);
    return CURL_PREREQFUNC_OK;
}

// Past this size a body of unknown length gets room up to the limit at once, so that it is not copied
// again each time it outgrows its buffer; pages not yet written take no memory.
constexpr std::size_t body_room_step = std::size_t{1} << 20;

// Answering fewer bytes than were handed over makes the library end the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->last_received = std::chrono::steady_clock::now();
    const std::size_t n = size * count;
    if (n > backend_reply_body_limit - transfer->body.size()) {
        transfer->too_large = true;
        return 0;
    }
    if (transfer->body.size() + n > transfer->body.capacity() && transfer->body.size() + n > body_room_step) {
        transfer->body.reserve(backend_reply_body_limit);
    }
    transfer->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->last_received = std::chrono::steady_clock::now();
    const std::string_view line(data, size * count);
    read_reply_head_line(*transfer, line);
    if ((line == "\r\n" || line == "\n") && transfer->head_complete && transfer->declared_length) {
        // A body announced beyond the limit is not waited for at all.
        if (*transfer->declared_length > backend_reply_body_limit) {
            transfer->too_large = true;
            return 0;
        }
        transfer->body.reserve(static_cast<std::size_t>(*transfer->declared_length));
    }
    return size * count;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append_header(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    list.release();
    list.reset(grown);
    return true;
}

std::string strip_exception_tag(std::string text) {
    // nlohmann's texts begin with a tag such as "[json.exception.parse_error.101] "; the page needs
    // only the sentence after it.
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    return text;
}

} // namespace

// --- Headers and addresses -----------------------------------------------------------------------------

std::string bearer(std::string_view access_token) {
    return "Bearer " + std::string(access_token);
}

shell::Result<Headers> session_headers(HeaderRule rule, const ZelkApiConfig& stored) {
    Headers headers;
    switch (rule) {
    case HeaderRule::strict_session:
        if (!stored.access_token) {
            return shell::Error{"No JWT token available"};
        }
        if (!stored.tunnel_token) {
            return shell::Error{"No tunnel token available"};
        }
        if (!stored.device_fingerprint) {
            return shell::Error{"No device fingerprint available"};
        }
        break;
    case HeaderRule::bearer_required:
    case HeaderRule::bearer_only:
        if (!stored.access_token) {
            return shell::Error{"No access token"};
        }
        break;
    case HeaderRule::optional_session:
        if (!stored.access_token) {
            return headers;
        }
        break;
    }
    headers.emplace_back("Authorization", bearer(*stored.access_token));
    if (rule == HeaderRule::bearer_only) {
        return headers;
    }
    if (stored.tunnel_token) {
        headers.emplace_back("X-Tunnel-Token", *stored.tunnel_token);
    }
    if (stored.device_fingerprint) {
        headers.emplace_back("X-Device-Fingerprint", *stored.device_fingerprint);
    }
    return headers;
}

shell::Result<Headers> stored_session_headers(HeaderRule rule, std::string_view config_error_prefix) {
    auto config = AppConfig::load();
    if (!config) {
        return shell::Error{std::string(config_error_prefix) + config.error()};
    }
    return session_headers(rule, config->zelk_api);
}

std::string rest_url(std::string_view path) {
    return "https://" + backend_host() + std::string(path);
}

std::string encode_path_segment(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (is_ascii_alnum(c) || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

std::string encode_query(const QueryParams& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) {
            out += '&';
        }
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string json_body_text(const nlohmann::json& body) {
    return to_json_text(body);
}

// --- Requests ------------------------------------------------------------------------------------------

BackendRequest BackendRequest::post_json(std::string path, const nlohmann::json& body, Headers headers) {
    BackendRequest request;
    request.method = HttpMethod::post;
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.body = json_body_text(body);
    request.content_type = "application/json";
    return request;
}

BackendRequest BackendRequest::post_bytes(std::string path, std::string bytes, Headers headers) {
    BackendRequest request;
    request.method = HttpMethod::post;
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.body = std::move(bytes);
    return request;
}

BackendRequest BackendRequest::post_empty(std::string path, Headers headers) {
    return post_bytes(std::move(path), std::string(), std::move(headers));
}

BackendRequest BackendRequest::get(std::string path, QueryParams query, Headers headers) {
    BackendRequest request;
    request.method = HttpMethod::get;
    request.path = std::move(path);
    request.query = std::move(query);
    request.headers = std::move(headers);
    return request;
}

// --- Responses -----------------------------------------------------------------------------------------

shell::Result<std::string> BackendResponse::text() const {
    if (body_error) {
        return shell::Error{*body_error};
    }
    return decode_text(body, content_type);
}

std::string BackendResponse::text_or_empty() const {
    if (body_error) {
        return {};
    }
    return decode_text(body, content_type);
}

shell::Result<nlohmann::json> BackendResponse::json() const {
    if (body_error) {
        return shell::Error{*body_error};
    }
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return shell::Error{strip_exception_tag(e.what())};
    }
}

shell::Result<std::string> BackendResponse::bytes() const {
    if (body_error) {
        return shell::Error{*body_error};
    }
    return body;
}

shell::Result<BackendResponse> accepted_response(shell::Result<BackendResponse> response,
                                                 std::string_view failed_prefix,
                                                 std::string_view refused_prefix) {
    if (!response) {
        return shell::Error{std::string(failed_prefix) + response.error()};
    }
    if (!response->success()) {
        return shell::Error{std::string(refused_prefix) + response->text_or_empty()};
    }
    return response;
}

// --- The client ----------------------------------------------------------------------------------------

namespace {

// Zero stands for "not overridden"; BackendLimits{} then applies.
std::atomic<long long> connect_limit_override_ms{0};
std::atomic<long long> silence_limit_override_ms{0};

} // namespace

BackendLimits backend_limits() {
    BackendLimits limits;
    if (const long long connect = connect_limit_override_ms.load(); connect > 0) {
        limits.connect = std::chrono::milliseconds(connect);
    }
    if (const long long silence = silence_limit_override_ms.load(); silence > 0) {
        limits.silence = std::chrono::milliseconds(silence);
    }
    return limits;
}

void set_backend_limits_for_tests(std::optional<BackendLimits> limits) {
    connect_limit_override_ms.store(limits ? limits->connect.count() : 0);
    silence_limit_override_ms.store(limits ? limits->silence.count() : 0);
}

struct BackendClient::Impl {
    CURL* handle = nullptr;
    std::optional<std::chrono::milliseconds> overall_timeout;
    BackendLimits limits;
    std::shared_ptr<X509_STORE> authorities; // the shared store; kept alive while the handle may use it
    std::uint64_t pool = 0;                  // the connection pool of those authorities
    std::string trust_file;                  // set when the authorities could not be read ahead
    char error_buffer[CURL_ERROR_SIZE] = {};

    ~Impl() {
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
    }
};

BackendClient::BackendClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
BackendClient::BackendClient(BackendClient&&) noexcept = default;
BackendClient& BackendClient::operator=(BackendClient&&) noexcept = default;
BackendClient::~BackendClient() = default;

shell::Result<BackendClient> BackendClient::create(std::optional<std::chrono::milliseconds> overall_timeout,
                                                   BackendLimits limits) {
    ensure_curl_global_init();
    auto impl = std::make_unique<Impl>();
    impl->handle = curl_easy_init();
    if (impl->handle == nullptr) {
        return shell::Error{"the HTTP client library could not make a new client"};
    }
    impl->overall_timeout = overall_timeout;
    impl->limits = limits;

    // SSL_CERT_FILE replaces the system's authorities, as it does for every other TLS client of the
    // agent; without it the library's own default bundle is the system trust store.
    std::string trust_file;
    if (const char* from_env = std::getenv("SSL_CERT_FILE"); from_env != nullptr && *from_env != '\0') {
        trust_file = from_env;
    } else {
        char* builtin = nullptr;
        if (curl_easy_getinfo(impl->handle, CURLINFO_CAINFO, &builtin) == CURLE_OK && builtin != nullptr) {
            trust_file = builtin;
        }
    }
    if (!trust_file.empty()) {
        const TrustStore trusted = trusted_authorities(trust_file);
        impl->authorities = trusted.store;
        impl->pool = trusted.generation;
        if (!impl->authorities) {
            // Let the library try the file itself at the handshake, so its failure is reported there.
            impl->trust_file = trust_file;
        }
    }
    return BackendClient(std::move(impl));
}

boost::asio::awaitable<shell::Result<BackendResponse>> BackendClient::send_once(BackendRequest request) {
    auto client = create();
    if (!client) {
        co_return shell::Error{client.error()};
    }
    co_return co_await client->send(std::move(request));
}

boost::asio::awaitable<shell::Result<BackendResponse>> BackendClient::send(BackendRequest request) {
    // A header value is checked before anything is sent: a line break in a stored token must not add a
    // header or end the head early.
    for (const auto& [name, value] : request.headers) {
        if (!is_sendable_header_value(value)) {
            co_return shell::Error{"the value of the header " + name + " cannot be sent in a header"};
        }
    }

    CURL* handle = m_impl->handle;
    curl_easy_reset(handle);
    m_impl->error_buffer[0] = '\0';

    std::string url = rest_url(request.path);
    if (!request.query.empty()) {
        url += '?' + encode_query(request.query);
    }

    Slist header_list;
    bool headers_ok = true;
    if (request.content_type) {
        headers_ok = headers_ok && append_header(header_list, "Content-Type: " + *request.content_type);
    } else if (request.method == HttpMethod::post) {
        // The library would otherwise label a body as a form.
        headers_ok = headers_ok && append_header(header_list, "Content-Type:");
    }
    // Bodies go out at once; waiting for "100 Continue" would only add a round trip.
    headers_ok = headers_ok && append_header(header_list, "Expect:");
    for (const auto& [name, value] : request.headers) {
        // "Name;" is the library's way of sending a header with an empty value.
        headers_ok =
            headers_ok && append_header(header_list, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!headers_ok) {
        co_return shell::Error{"out of memory"};
    }

    Transfer transfer;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, m_impl->error_buffer);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    // Connections to the backend are kept open after a request and serve the next one (HTTP/1.1 kept
    // alive, one request at a time on each; a request made while all are busy opens another). HTTP/2
    // would serve requests under way at once on one connection, but with this library a refused stream
    // and a stream the server took before the connection died end alike, so neither could be sent again
    // and a server's refusals under load would reach the pages. The library never sends a request twice
    // (before_sending).
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_library_socket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &close_library_socket);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &before_sending);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    // The library's texts reach on_library_text only, never a terminal or the log.
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &on_library_text);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // All requests share one multi handle, which would otherwise keep the first authorities it parsed
    // for a day, under no file name, for every later request; the shared store above follows the file.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    if (m_impl->authorities) {
        // The shared store replaces the files; reading and parsing them at each handshake is what it
        // avoids. Certificates are still verified against it at every handshake.
        curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_shared_store);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, m_impl->authorities.get());
    } else if (!m_impl->trust_file.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_impl->trust_file.c_str());
    }
    if (m_impl->overall_timeout) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(m_impl->overall_timeout->count()));
    }
    // The library's connect time-out covers the TLS handshake too.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_impl->limits.connect.count()));

    if (request.method == HttpMethod::get && !request.body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method == HttpMethod::get) {
            // A GET that carries a body goes out as the library's POST under the GET name.
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "GET");
        }
        // The library reads the body from the request itself, which outlives the transfer.
        const char* data = request.body ? request.body->data() : "";
        const std::size_t size = request.body ? request.body->size() : 0;
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    }

    const SilenceWatch silence{m_impl->limits.silence, &transfer.last_received};
    CURLcode code = co_await async_transfer(handle, silence, m_impl->pool, boost::asio::use_awaitable);
    if (code == CURLE_OPERATION_TIMEDOUT && m_impl->error_buffer[0] == '\0') {
        // The silence watch ended it; the library's own time-outs say which struck in the buffer.
        std::snprintf(m_impl->error_buffer, sizeof m_impl->error_buffer,
                      "nothing arrived for %lld milliseconds",
                      static_cast<long long>(m_impl->limits.silence.count()));
    }
    // The handle must not keep pointers into this call's locals for the next request.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, nullptr);
    if (transfer.resend_stopped) {
        code = CURLE_GOT_NOTHING;
        std::snprintf(m_impl->error_buffer, sizeof m_impl->error_buffer, "it is not sent again");
    } else if (code == CURLE_RECV_ERROR && transfer.head_complete) {
        // A reset in the middle of the body ends the reply as a close does.
        code = CURLE_PARTIAL_FILE;
    }

    if (code != CURLE_OK && !transfer.head_complete) {
        co_return shell::Error{transport_error_text(code, m_impl->error_buffer)};
    }
    BackendResponse response;
    response.status = transfer.status;
    response.content_type = std::move(transfer.content_type);
    if (transfer.too_large) {
        // What had arrived of it is let go at once; no part of an oversized body is passed on.
        std::string().swap(transfer.body);
        response.body_error = backend_reply_too_large_text;
    } else {
        response.body = std::move(transfer.body);
        if (code != CURLE_OK) {
            response.body_error = transport_error_text(code, m_impl->error_buffer);
        }
    }
    co_return response;
}

} // namespace zelk
