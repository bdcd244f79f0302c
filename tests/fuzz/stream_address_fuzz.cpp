// The notification streams' address: built from the backend host, a stream path and the access token, then
// split again to connect.
//   - Any text either splits into a host, a port, the authority as written and a target that begins with
//     "/" and holds no blank or control character (nothing that could end the request line early), or
//     fails with one of the parser's fixed texts, which never repeat the address and its token.
//   - For a plain host and path, any token comes back from the built address exactly, as the one query
//     parameter "token", and the authority is the host as given.
// The input is host, path and token separated by NUL bytes; the whole input is also parsed as an address.

#include "backend/notification_streams.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void expect(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool sendable(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

void check_any_address(std::string_view address) {
    const auto endpoint = zelk::parse_stream_address(address);
    if (!endpoint.ok()) {
        const std::string& error = endpoint.error();
        expect(error == "the stream address is not a wss address" ||
               error == "the stream address has an unterminated IPv6 host" ||
               error == "the stream address has a malformed host" ||
               error == "the stream address has no host or port" ||
               error == "the stream address holds a character that cannot be sent in a request");
        return;
    }
    expect(address.starts_with("wss://"));
    const std::string_view rest = address.substr(6);
    expect(endpoint->authority == rest.substr(0, rest.find('/')));
    expect(!endpoint->host.empty() && !endpoint->port.empty());
    expect(endpoint->target.starts_with('/') && sendable(endpoint->target));
    expect(endpoint->authority.find(endpoint->host) != std::string::npos);
    expect(endpoint->port == "443" || endpoint->authority.ends_with(":" + endpoint->port));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes the percent-encoding of a query value; every byte must be unreserved or a %XX escape.
std::string percent_decode(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            expect(encoded.size() >= i + 3);
            const int high = hex_value(encoded[i + 1]);
            const int low = hex_value(encoded[i + 2]);
            expect(high >= 0 && low >= 0);
            out += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        expect(unreserved);
        out += c;
    }
    return out;
}

bool plain_host(std::string_view host) {
    if (host.empty() || host.front() == '[' || host.front() == ':' || host.back() == ':') {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':';
    });
}

bool plain_path(std::string_view path) {
    return path.starts_with('/') && sendable(path) && path.find('?') == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_any_address(input);

    const std::size_t first = input.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
    if (second == std::string_view::npos) {
        return 0;
    }
    const std::string_view host = input.substr(0, first);
    const std::string_view path = input.substr(first + 1, second - first - 1);
    const std::string_view token = input.substr(second + 1);
    const std::string address = zelk::stream_address(host, path, token);
    check_any_address(address);
    if (!plain_host(host) || !plain_path(path)) {
        return 0;
    }
    const auto endpoint = zelk::parse_stream_address(address);
    expect(endpoint.ok());
    expect(endpoint->authority == host);
    const std::string prefix = std::string(path) + "?token=";
    expect(endpoint->target.starts_with(prefix));
    expect(percent_decode(std::string_view(endpoint->target).substr(prefix.size())) == token);
    return 0;
}
