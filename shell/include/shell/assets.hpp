#pragma once

// The embedded pages. The build compresses every page with Brotli and compiles the bytes into the program
// (tools/embed, cmake/Embed.cmake); the shell decompresses a page each time its URL scheme serves it.
// Text files that must reach the program unchanged (the page scripts, the manifest, the capability) are
// embedded by the same tool without compression, as EmbeddedText.

#include <cstdint>
#include <shell/result.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One embedded page: its key is the page's path with a leading slash ("/login.html"), its bytes are the
// Brotli stream (RFC 7932) of the page. Both views point at data compiled into the program.
struct AssetEntry {
    std::string_view key;
    std::string_view compressed;
};

// The key -> compressed bytes table of the embedded pages. Immutable once built.
//
// Thread safety: const member functions may be called from any thread at the same time.
class AssetTable {
  public:
    AssetTable() = default;
    // Later entries with a key that is already present are ignored.
    explicit AssetTable(std::vector<AssetEntry> entries);

    // The entry stored under the exact key, or nullptr.
    const AssetEntry* find(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return m_entries; }

  private:
    std::vector<AssetEntry> m_entries; // sorted by key
};

// A text file compiled into the program unchanged, named by its file name ("core.js", "manifest.json").
struct EmbeddedText {
    std::string_view name;
    std::string_view text;
};

// An image compiled into the program as decoded RGBA pixels (4 bytes a pixel, rows top to bottom), named by
// its path relative to the manifest ("icons/32x32.png"), with its shape as a symbolic SVG for status-bar
// items that show it as a template image. The build decodes the PNG and draws the shape, so nothing is
// decoded or drawn at run time.
struct EmbeddedImage {
    std::string_view path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string_view rgba;
    std::string_view symbolic_svg; // the image's shape (make_symbolic_svg), made by the build
};

// A page ready to be answered on the URL scheme.
struct ServedAsset {
    std::string key;          // the table key that was served, e.g. "/chat.html"
    std::string body;         // the decompressed bytes
    std::string content_type; // from the key's extension, e.g. "text/html"
};

// Serves the page for an address path (with or without its leading '/', without query or fragment):
// an empty path means "index.html" and one trailing '/' is dropped; then the first key found among
// "/<path>", "/<path>.html", "/<path>/index.html" and finally "/index.html" (noted in a debug record) is
// decompressed and returned. Errors: "Asset not found: <path>" when not even "/index.html" is present,
// "Failed to decompress asset <key>: <reason>" for a damaged stream.
//
// Thread safety: any thread; every call decompresses with its own decoder.
Result<ServedAsset> serve(const AssetTable& table, std::string_view path);

// Decompresses one Brotli stream. The error text is the decoder's reason.
//
// Thread safety: any thread.
Result<std::string> brotli_decompress(std::string_view compressed);

// The content type that follows from the extension of a path ("text/html" for ".html"); unknown or missing
// extensions give "application/octet-stream".
//
// Thread safety: any thread.
std::string_view content_type_for(std::string_view path);

} // namespace shell
