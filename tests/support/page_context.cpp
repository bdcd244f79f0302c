/*
 * Builds a shell context by hand for tests: the page texts are compressed into a map, the asset
 * table is made from that map, and the capability is read from the source tree. The context's
 * deleter shares the map, which ties the two lifetimes together.
 */
#include "page_context.hpp"

#include "temp_dir.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <vector>

namespace zelk::test {

namespace {

std::string compress(const std::string& page) {
    std::string out(BrotliEncoderMaxCompressedSize(page.size()), '\0');
    // Goes in as the room in the buffer, comes back as the number of bytes written.
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const uint8_t*>(page.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

} // namespace

std::shared_ptr<shell::Context> context_with_pages(const std::map<std::string, std::string>& pages) {
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    for (const auto& [key, text] : pages) {
        (*stored)[key] = compress(text);
    }
    std::vector<shell::AssetEntry> entries;
    // Walks the stored map, not `pages`, so an entry that refers to its key or bytes refers to
    // strings the deleter below keeps.
    for (const auto& [key, bytes] : *stored) {
        entries.push_back(shell::AssetEntry{key, bytes});
    }
    auto context =
        std::shared_ptr<shell::Context>(new shell::Context(), [stored](shell::Context* c) { delete c; });
    context->package.product_name = "Test";
    context->assets = shell::AssetTable(std::move(entries));
    auto capability = shell::Capability::from_json(
        read_file(std::filesystem::path(ZELK_SOURCE_DIR) / "agent/capabilities/default.json"));
    EXPECT_TRUE(capability.ok());
    if (capability) {
        context->capability = *capability;
    }
    return context;
}

shell::WindowSpec page_window(std::string label, std::string page, std::string title, int width, int height) {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    spec.page = std::move(page);
    spec.title = std::move(title);
    spec.width = width;
    spec.height = height;
    return spec;
}

} // namespace zelk::test
