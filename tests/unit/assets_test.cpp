/*
 * Checks how pages stored as Brotli streams are found, unpacked and labelled with a content type.
 * compress() produces the streams for small tables made here, and shell::serve() turns a requested
 * path into a key, a body and a type. Further tests feed brotli_decompress() and
 * content_type_for() directly, with damaged streams and odd names among the input. The last test
 * compares the table embedded by the build with the source files on disk.
 */
#include "app/embedded_context.hpp"
#include "log_capture.hpp"

#include <brotli/encode.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <shell/assets.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
std::string compress(const std::string& data) {
    // Goes into the encoder as the capacity of the buffer and comes out as the length written,
    // which the resize below relies on.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened reads
    // as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A table whose bodies name their own key, so a test sees at once which entry was served.
class ServeTest : public ::testing::Test {
  protected:
    ServeTest() {
        for (const char* key : {"/index.html", "/login.html", "/chat.html", "/notification.html",
                                "/docs/index.html", "/app.js"}) {
            m_bodies.push_back(key);
        }
        std::vector<shell::AssetEntry> entries;
        for (const auto& body : m_bodies) {
            m_compressed.push_back(compress("body of " + body));
        }
        // Entries are built once both vectors are complete, and the strings stay members declared
        // before the table. They neither move nor die before it, should an entry refer to them
        // instead of copying.
        for (std::size_t i = 0; i < m_bodies.size(); ++i) {
            entries.push_back({m_bodies[i], m_compressed[i]});
        }
        m_table = shell::AssetTable(std::move(entries));
    }

    // Holds the keys; the served text is "body of " followed by the key.
    std::vector<std::string> m_bodies;
    std::vector<std::string> m_compressed;
    shell::AssetTable m_table;
};

TEST_F(ServeTest, PathFormsFindTheirPageAndOnlyTheLastFallbackIsLogged) {
    struct Case {
        const char* path;
        const char* key;
        bool fallback;
    };
    // A bare name is found with ".html" added, or as a directory with an index page: "chat" gives
    // /chat.html and "docs" gives /docs/index.html. A trailing slash makes no difference. Letter
    // case does, and "../login.html" is not resolved to the login page; both end at the index page
    // as a fallback.
    const Case cases[] = {
        {"", "/index.html", false},           {"/", "/index.html", false},
        {"index.html", "/index.html", false}, {"chat", "/chat.html", false},
        {"chat/", "/chat.html", false},       {"/chat", "/chat.html", false},
        {"login.html", "/login.html", false}, {"/notification.html", "/notification.html", false},
        {"docs", "/docs/index.html", false},  {"docs/", "/docs/index.html", false},
        {"nope", "/index.html", true},        {"nope.html", "/index.html", true},
        {"chat.html/", "/chat.html", false},  {"../login.html", "/index.html", true},
        {"Chat", "/index.html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        // The capture surrounds a single lookup, so the log belongs to this path alone.
        zelk::test::start_stdout_capture();
        auto served = shell::serve(m_table, c.path);
        std::string log = zelk::test::captured_stdout();
        ASSERT_TRUE(served.ok()) << served.error();
        // The key is that of the entry found, not the path asked for, which is how a fallback
        // shows.
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->body, std::string("body of ") + c.key);
        EXPECT_EQ(served->content_type, "text/html");
        if (c.fallback) {
            EXPECT_NE(log.find("[DEBUG]"), std::string::npos) << log;
            EXPECT_NE(log.find("/index.html"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST_F(ServeTest, ContentTypeFollowsTheServedKey) {
    auto served = shell::serve(m_table, "app.js");
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->content_type, "text/javascript");
    EXPECT_EQ(served->body, "body of /app.js");
}

TEST(Serve, WithoutAnIndexPageAnUnknownPathIsNotFound) {
    const std::string chat = compress("chat");
    shell::AssetTable table({{"/chat.html", chat}});
    auto missing = shell::serve(table, "nope");
    ASSERT_FALSE(missing.ok());
    // The message repeats the path as requested, without a leading slash or an extension.
    EXPECT_EQ(missing.error(), "Asset not found: nope");
    EXPECT_TRUE(shell::serve(table, "chat").ok());
}

TEST(Serve, ADamagedPageIsAnErrorNamingItsKey) {
    std::string damaged = compress(std::string(4096, 'x'));
    // Half a stream still starts like a valid one, so the fault appears while decompressing.
    damaged.resize(damaged.size() / 2);
    shell::AssetTable table({{"/index.html", damaged}});
    auto served = shell::serve(table, "");
    ASSERT_FALSE(served.ok());
    // rfind() from position 0 can match only at the start. The decoder's own reason after the
    // prefix is left open.
    EXPECT_EQ(served.error().rfind("Failed to decompress asset /index.html: ", 0), 0u) << served.error();
}

TEST(BrotliDecompress, RoundTripsLargeAndEmptyInputs) {
    // Larger than the decoder's output chunk many times over, and not trivially compressible.
    std::string large;
    std::uint32_t x = 12345;
    while (large.size() < 300000) {
        // Unsigned arithmetic wraps at 32 bits and the seed is fixed, so the text is the same on
        // every run.
        x = x * 1103515245u + 12345u;
        large += "line " + std::to_string(x % 1000) + (x % 7 == 0 ? "\n" : " ");
        large += static_cast<char>(x >> 24);
    }
    // The empty string still compresses to a stream with some bytes in it, unlike the stream of no
    // bytes that the next test expects to be refused.
    for (const std::string& input : {large, std::string()}) {
        SCOPED_TRACE(input.size());
        auto out = shell::brotli_decompress(compress(input));
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(*out, input);
    }
}

TEST(BrotliDecompress, RejectsBrokenStreams) {
    const std::string good = compress(std::string(10000, 'a') + "tail");
    struct Case {
        const char* name;
        std::string stream;
    };
    // One missing byte is enough to fail, and so are extra bytes after a complete stream.
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + "junk"},
        {"not brotli", "\xff\xff\xff\xff garbage"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = shell::brotli_decompress(c.stream);
        EXPECT_FALSE(out.ok());
    }
}

TEST(ContentType, FromTheExtension) {
    // The extension is matched without regard to case. A dot in a directory name or at the start
    // of the file name does not begin an extension, and a name without one gets the generic binary
    // type.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/a/b.HTML", "text/html"},
        {"/x.js", "text/javascript"},
        {"/s.css", "text/css"},
        {"/d.json", "application/json"},
        {"/i.svg", "image/svg+xml"},
        {"/noext", "application/octet-stream"},
        {"/dir.d/noext", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(shell::content_type_for(path), type);
    }
}

// The build's embedding: every page and script of src/ is in the table under "/<name>", with the shared
// sanitiser's library under "/purify.min.js", and each comes back byte for byte with its content type.
TEST(EmbeddedPages, HoldExactlyTheSourcePagesAndScriptsAndDecompressToThem) {
    const std::filesystem::path root(ZELK_SOURCE_DIR);
    std::map<std::string, std::filesystem::path> expected{
        {"/purify.min.js", root / "node_modules/dompurify/dist/purify.min.js"}};
    // Not recursive: files in subdirectories of src/ are not expected in the table.
    for (const auto& entry : std::filesystem::directory_iterator(root / "src")) {
        const auto extension = entry.path().extension();
        if (extension == ".html" || extension == ".js") {
            expected["/" + entry.path().filename().string()] = entry.path();
        }
    }
    std::set<std::string> keys;
    for (const auto& entry : zelk::embedded_pages().entries()) {
        keys.insert(std::string(entry.key));
    }
    std::set<std::string> expected_keys;
    for (const auto& [key, file] : expected) {
        expected_keys.insert(key);
    }
    // Comparing whole sets fails for a page that was not embedded as well as for an entry without
    // a source file.
    EXPECT_EQ(keys, expected_keys);
    // The expected set follows src/, so a page deleted there would vanish from both sides
    // unnoticed; these names are therefore fixed.
    for (const char* page :
         {"/login.html", "/index.html", "/chat.html", "/notification.html", "/sanitize.js"}) {
        SCOPED_TRACE(page);
        EXPECT_TRUE(keys.count(page));
    }

    for (const auto& [key, file] : expected) {
        SCOPED_TRACE(key);
        auto served = shell::serve(zelk::embedded_pages(), key);
        ASSERT_TRUE(served.ok()) << served.error();
        // Rules out the fallback, which would answer successfully with the index page.
        EXPECT_EQ(served->key, key);
        EXPECT_EQ(served->body, read_file(file));
        // Two types are enough, since the expected files end in either .js or .html.
        EXPECT_EQ(served->content_type, file.extension() == ".js" ? "text/javascript" : "text/html");
    }
}

} // namespace
