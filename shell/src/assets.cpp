/*
 * Turns the request path of a page into a decompressed asset and fits a page policy to the scripts
 * of that asset. The table is sorted once when it is built, and every lookup relies on that order.
 * Serving tries a few spellings of the path against the table, falls back to the index page, then
 * unpacks the entry found and picks a content type from its key. The policy step is separate: it
 * takes the script hashes that came back with the served asset.
 */
#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <cstdint>
#include <shell/assets.hpp>
#include <shell/log.hpp>
#include <utility>

namespace shell {

namespace {

constexpr std::string_view log_target = "shell::assets";

// Orders by key alone, in the same order that the lower_bound in find() assumes; changing one
// without the other breaks lookups.
bool key_less(const AssetEntry& a, const AssetEntry& b) {
    return a.key < b.key;
}

// Looks only at the last path segment, so a dot in a folder name does not count: "/v1.2/readme"
// has no extension. A leading dot does not start one either, so "/.env" gives an empty result,
// while "/a.min.js" gives "js".
std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

// Folds only A to Z, independent of the locale. The four-iterator form of std::equal also compares
// lengths, so a prefix does not match.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

} // namespace

AssetTable::AssetTable(std::vector<AssetEntry> entries) : m_entries(std::move(entries)) {
    // A stable sort keeps the first of equal keys in front, and unique() keeps the front one.
    std::stable_sort(m_entries.begin(), m_entries.end(), key_less);
    // unique() drops only neighbouring duplicates, so it has to run after the sort.
    auto dup = std::unique(m_entries.begin(), m_entries.end(),
                           [](const AssetEntry& a, const AssetEntry& b) { return a.key == b.key; });
    m_entries.erase(dup, m_entries.end());
}

// Binary search that returns the exact match or null. The pointer leads into m_entries, so it must
// not outlive the table.
const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                               [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
    // lower_bound gives the first key not less than the wanted one, which may be a different key
    // or the end.
    if (it == m_entries.end() || it->key != key) {
        return nullptr;
    }
    return &*it;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain"},
    }};
    std::string_view ext = extension_of(path);
    for (const auto& [e, type] : types) {
        if (iequals(e, ext)) {
            return type;
        }
    }
    // Reached for unknown extensions and for paths without one, since an empty extension equals no
    // entry.
    return "application/octet-stream";
}

// Streams the input through a fixed 16384-byte chunk because the unpacked size is not known
// beforehand; 40000 bytes of output need at least three rounds. Empty input ends as a truncated
// stream.
Result<std::string> brotli_decompress(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return make_error("out of memory");
    }
    std::string out;
    std::array<std::uint8_t, 16384> chunk{};
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    for (;;) {
        // The output window starts afresh each round, while next_in and avail_in carry the
        // decoder's position from one round to the next.
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what the decoder left unused, so the difference is the number of bytes
        // written this round.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (avail_in != 0) {
                return make_error("data after the end of the stream");
            }
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // All input was handed over at once, so asking for more means the stream was cut short.
            return make_error("truncated stream");
        case BROTLI_DECODER_RESULT_ERROR:
            return make_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
    }
}

Result<ServedAsset> serve(const AssetTable& table, std::string_view path) {
    const std::string_view requested = path;
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        path = "index.html";
    }

    // Table keys start with a slash. For "/docs/" the candidates are "/docs", "/docs.html" and
    // "/docs/index.html", in that order, and the first hit wins.
    const std::string key = "/" + std::string(path);
    const AssetEntry* entry = nullptr;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
        if ((entry = table.find(candidate)) != nullptr) {
            break;
        }
    }
    if (entry == nullptr) {
        entry = table.find("/index.html");
        if (entry == nullptr) {
            return make_error("Asset not found: " + std::string(requested));
        }
        log::debug(log_target, "Asset " + key + " not found; serving /index.html");
    }

    auto body = brotli_decompress(entry->compressed);
    if (!body) {
        return make_error("Failed to decompress asset " + std::string(entry->key) + ": " + body.error());
    }
    // The type comes from the key that was found, not from the requested path: "/docs" served from
    // "/docs/index.html" is text/html.
    return ServedAsset{std::string(entry->key), std::move(body).value(),
                       std::string(content_type_for(entry->key)), std::string(entry->script_hashes)};
}

// Copies the policy one directive at a time and adds the hashes to the first script-src. With the
// hash 'sha256-x', "img-src a; script-src b" becomes "img-src a; script-src b 'sha256-x'".
std::string page_policy(std::string_view policy, std::string_view script_hashes) {
    if (policy.empty() || script_hashes.empty()) {
        return std::string(policy);
    }
    std::string out;
    bool added = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        const std::string_view directive = policy.substr(start, end - start);
        out.append(directive);
        const std::size_t name_at = directive.find_first_not_of(" \t");
        if (!added && name_at != std::string_view::npos) {
            const std::string_view rest = directive.substr(name_at);
            // Compares the whole name up to the first blank, so script-src-elem is not taken for
            // script-src.
            if (iequals(rest.substr(0, rest.find_first_of(" \t")), "script-src")) {
                while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
                    out.pop_back();
                }
                out += ' ';
                out.append(script_hashes);
                added = true;
            }
        }
        if (end == policy.size()) {
            break;
        }
        out += ';';
        start = end + 1;
    }
    if (!added) {
        out += "; script-src ";
        out.append(script_hashes);
    }
    return out;
}

} // namespace shell
