#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <regex>
#include <shell/log.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell::log::Level;
using zelk::test::EnvGuard;
using zelk::test::read_file;
using zelk::test::TempDir;

constexpr std::size_t limit = 40000;
const std::string file_name = "Zelk Desktop Agent.log";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path().filename());
    }
    return files;
}

// A record line split into its parts: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message". Parsed by hand:
// the lines run to 40,000 bytes, too long for std::regex's recursive matcher.
struct Record {
    std::time_t stamp = 0;
    std::string target;
    std::string level;
    std::string message;
};

std::optional<Record> parse_record(const std::string& line) {
    constexpr std::string_view shape = "[dddd-dd-dd][dd:dd:dd][";
    if (line.size() < shape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return std::nullopt;
        }
    }
    std::size_t target_end = line.find("][", shape.size());
    if (target_end == std::string::npos) {
        return std::nullopt;
    }
    std::size_t level_end = line.find("] ", target_end + 2);
    if (level_end == std::string::npos) {
        return std::nullopt;
    }
    Record record;
    record.target = line.substr(shape.size(), target_end - shape.size());
    record.level = line.substr(target_end + 2, level_end - target_end - 2);
    record.message = line.substr(level_end + 2);
    const std::string_view levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    if (record.target.find(']') != std::string::npos ||
        std::find(std::begin(levels), std::end(levels), record.level) == std::end(levels)) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = std::stoi(line.substr(1, 4)) - 1900;
    tm.tm_mon = std::stoi(line.substr(6, 2)) - 1;
    tm.tm_mday = std::stoi(line.substr(9, 2));
    tm.tm_hour = std::stoi(line.substr(13, 2));
    tm.tm_min = std::stoi(line.substr(16, 2));
    tm.tm_sec = std::stoi(line.substr(19, 2));
    record.stamp = timegm(&tm);
    return record;
}

shell::log::Settings file_only(const fs::path& folder) {
    shell::log::Settings settings;
    settings.folder = folder;
    settings.file_name = file_name;
    settings.to_stdout = false;
    return settings;
}

TEST(LogLine, FormatsDateTimeTargetLevelAndMessage) {
    struct Case {
        std::int64_t seconds;
        Level level;
        std::string_view target;
        std::string_view message;
        std::string expected;
    };
    const Case cases[] = {
        {0, Level::trace, "t", "m", "[1970-01-01][00:00:00][t][TRACE] m"},
        {951782400, Level::debug, "zelk_desktop_agent_lib::config", "Loaded config from: \"/h/c.toml\"",
         "[2000-02-29][00:00:00][zelk_desktop_agent_lib::config][DEBUG] Loaded config from: \"/h/c.toml\""},
        {1709251199, Level::info, "zelk_desktop_agent_lib", "Autostart enabled — app will launch at login",
         "[2024-02-29][23:59:59][zelk_desktop_agent_lib][INFO] Autostart enabled — app will launch at login"},
        {4102444799, Level::warn, "zelk_desktop_agent_lib::screen_capture", "",
         "[2099-12-31][23:59:59][zelk_desktop_agent_lib::screen_capture][WARN] "},
        {1700000000, Level::error, "x", "a ] [b", "[2023-11-14][22:13:20][x][ERROR] a ] [b"},
        // A message cannot end its record and forge another, nor reach a terminal's control sequences.
        {0, Level::info, "t", "chat\n[1970-01-01][00:00:00][t][ERROR] forged",
         "[1970-01-01][00:00:00][t][INFO] chat\\n[1970-01-01][00:00:00][t][ERROR] forged"},
        {0, Level::info, "t", "a\r\tb\x1b[31mc\x7f\x01",
         "[1970-01-01][00:00:00][t][INFO] a\\r\\tb\\x1b[31mc\\x7f\\x01"},
        {0, Level::info, "t", std::string_view("nul\0end", 7), "[1970-01-01][00:00:00][t][INFO] nul\\x00end"},
        {0, Level::info, "t",
         "c1 \xC2\x9B"
         "2J next\xC2\x85 keep \xC2\xA0\xC3\xA9 \\n",
         "[1970-01-01][00:00:00][t][INFO] c1 \\u009b2J next\\u0085 keep \xC2\xA0\xC3\xA9 \\n"},
        // Nor break its line where a viewer breaks at the Unicode separators, nor reorder what it shows:
        // an override would display "user=admin exe.txt" as "user=admin txt.exe".
        {0, Level::info, "t",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
         "d\xE2\x80\xAE"
         "exe.txt\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9"
         "e",
         "[1970-01-01][00:00:00][t][INFO] a\\u2028b\\u2029c\\u202a\\u202b\\u202c\\u202d"
         "d\\u202eexe.txt\\u2066\\u2067\\u2068\\u2069e"},
        // Their neighbours, the quotation marks and dashes of prose among them, stay as they are.
        {0, Level::info, "t",
         "\xE2\x80\x9CQuote\xE2\x80\x9D \xE2\x80\x94 \xE2\x80\xA6 "
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"
         "\xE2\x82\xAC \xE2\x80",
         "[1970-01-01][00:00:00][t][INFO] "
         "\xE2\x80\x9CQuote\xE2\x80\x9D \xE2\x80\x94 \xE2\x80\xA6 "
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"
         "\xE2\x82\xAC \xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(shell::log::format_line(c.seconds, c.level, c.target, c.message), c.expected);
    }
}

// The escaping written the plain way, a byte at a time, to hold the record writer's word-at-a-time scan to.
std::string escaped_by_bytes(std::string_view message) {
    std::string out;
    char code[8];
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
        const auto last = i + 2 < message.size() ? static_cast<unsigned char>(message[i + 2]) : 0;
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            out += code;
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(code, sizeof code, "\\u00%02x", next);
            out += code;
            ++i;
        } else if (byte == 0xE2 && ((next == 0x80 && last >= 0xA8 && last <= 0xAE) ||
                                    (next == 0x81 && last >= 0xA6 && last <= 0xA9))) {
            std::snprintf(code, sizeof code, "\\u%04x", 0x2000U | ((next & 0x3FU) << 6) | (last & 0x3FU));
            out += code;
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

TEST(LogLine, EscapesAControlCharacterWhereverItStandsInALongMessage) {
    // Each at every offset across the first blocks the scan looks at (sixty-four, sixteen or eight bytes)
    // and in the tail after them, alone and next to another one, among bytes on either side of what is
    // escaped.
    const std::string_view inserts[] = {"\n",
                                        "\x01",
                                        "\x1f",
                                        "\x7f",
                                        "\xC2\x9B",
                                        "\xC2\x80",
                                        "\xC2\x9F",
                                        "\xC2\xA0",
                                        "\xC2",
                                        " ",
                                        "\x80",
                                        "\xFF",
                                        "\xC2\xC2\x85",
                                        "\x1f\x20",
                                        "\xE2\x80\xA8",
                                        "\xE2\x80\xA9",
                                        "\xE2\x80\xAE",
                                        "\xE2\x81\xA6",
                                        "\xE2\x81\xA9",
                                        "\xE2\x80\xA6",
                                        "\xE2\x80\xAF",
                                        "\xE2\x81\xAA",
                                        "\xE2\x80",
                                        "\xE2",
                                        "\xE2\xE2\x80\xA8",
                                        "\xE2\x80\xE2\x80\xAA"};
    const std::string_view parts[] = {
        "abcdefghijklmnopqrstuvwx",
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
        "~~~~~~~~~~~~~~~~~~~~~~~~",
        // Quotation marks, which begin with the same byte as the separators and bidirectional controls.
        "\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x9C\xE2\x80\x9D"};
    const std::string prefix = "[1970-01-01][00:00:00][t][INFO] ";
    for (const std::string_view part : parts) {
        std::string filler;
        for (int i = 0; i < 4; ++i) {
            filler += part;
        }
        for (const std::string_view insert : inserts) {
            for (std::size_t at = 0; at <= filler.size(); ++at) {
                std::string message = filler.substr(0, at);
                message += insert;
                message += filler.substr(at);
                message += insert;
                SCOPED_TRACE(testing::PrintToString(message));
                EXPECT_EQ(shell::log::format_line(0, Level::info, "t", message),
                          prefix + escaped_by_bytes(message));
            }
        }
    }
}

TEST(LogFolder, FollowsTheStateHomeThenTheHomeFolder) {
    std::string user_home;
    if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        user_home = pw->pw_dir;
    }
    ASSERT_FALSE(user_home.empty());
    struct Case {
        const char* name;
        std::optional<std::string> state_home;
        std::optional<std::string> home;
        fs::path expected;
    };
    const Case cases[] = {
        {"state home set", "/s/state", "/h", "/s/state/com.zelk.desktop-agent/logs"},
        {"state home empty", "", "/h", "/h/.local/state/com.zelk.desktop-agent/logs"},
        {"state home unset", std::nullopt, "/h", "/h/.local/state/com.zelk.desktop-agent/logs"},
        {"home empty", std::nullopt, "", fs::path(user_home) / ".local/state/com.zelk.desktop-agent/logs"},
        {"home unset", std::nullopt, std::nullopt,
         fs::path(user_home) / ".local/state/com.zelk.desktop-agent/logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard state_home("XDG_STATE_HOME", c.state_home);
        EnvGuard home("HOME", c.home);
        EXPECT_EQ(shell::log::default_folder("com.zelk.desktop-agent"), c.expected);
    }
}

// One record per level lands, whole and alike, on standard output and in the one file of the log folder,
// stamped in UTC even when the local zone is not UTC.
TEST(LogFile, EveryLevelGoesToStdoutAndTheFileInTheLogFolder) {
    TempDir dir;
    EnvGuard state_home("XDG_STATE_HOME", dir.path().string());
    EnvGuard zone("TZ", "XYZ-5:30");
    tzset();

    shell::log::Settings settings;
    settings.folder = shell::log::default_folder("com.zelk.desktop-agent");
    settings.file_name = file_name;
    ASSERT_TRUE(shell::log::init(settings).ok());
    const fs::path file = dir / "com.zelk.desktop-agent/logs/Zelk Desktop Agent.log";
    ASSERT_TRUE(fs::exists(file));

    const std::pair<Level, std::string> levels[] = {
        {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, "INFO"},
        {Level::warn, "WARN"},   {Level::error, "ERROR"},
    };
    shell::log::flush();
    testing::internal::CaptureStdout();
    // Read the clock the records are stamped from. std::time reads the kernel's coarse clock, which can
    // still show the previous second for a few milliseconds after the precise one moved on.
    auto now_seconds = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = now_seconds();
    for (const auto& [level, name] : levels) {
        shell::log::write(level, "zelk_desktop_agent_lib", "record at " + name);
    }
    const auto after = now_seconds();
    shell::log::flush();
    std::string out = testing::internal::GetCapturedStdout();

    std::string content = read_file(file);
    EXPECT_EQ(out, content);
    // The records hold chat text and addresses: the folder and the file are the user's alone.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file.parent_path().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(files_in(file.parent_path()), std::vector<fs::path>{file_name});
    auto lines = lines_of(content);
    ASSERT_EQ(lines.size(), std::size(levels));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        auto record = parse_record(lines[i]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->target, "zelk_desktop_agent_lib");
        EXPECT_EQ(record->level, levels[i].second);
        EXPECT_EQ(record->message, "record at " + levels[i].second);
        EXPECT_GE(record->stamp, before);
        EXPECT_LE(record->stamp, after);
    }
}

// The file keeps a record that brings it to exactly the limit; a record one byte larger makes it start
// over with that record alone. Content from an earlier run counts the same as this run's records.
TEST(LogFile, StartsOverWhenARecordWouldPassTheLimit) {
    struct Case {
        const char* name;
        std::size_t earlier_bytes;             // already in the file before init
        std::vector<std::size_t> record_bytes; // whole lines, newline included
        bool earlier_kept;
        std::vector<std::size_t> kept; // indices of the records left in the file
    };
    const Case cases[] = {
        {"record fills the file exactly", 39000, {1000}, true, {0}},
        {"record one byte over", 39000, {1001}, false, {0}},
        {"one run fills the file exactly", 0, {39000, 1000}, false, {0, 1}},
        {"one run, one byte over", 0, {39000, 1001}, false, {1}},
        {"a single record of the full size", 0, {limit}, false, {0}},
        {"full file, then the smallest record", limit, {40}, false, {0}},
        {"after starting over the file fills again", 0, {30000, 20000, 20000}, false, {1, 2}},
    };
    const std::size_t frame = shell::log::format_line(0, Level::info, "t", "").size() + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string earlier;
        if (c.earlier_bytes > 0) {
            earlier = std::string(c.earlier_bytes - 1, 'e') + '\n';
            zelk::test::write_file(dir / file_name, earlier);
        }
        ASSERT_TRUE(shell::log::init(file_only(dir.path())).ok());
        for (std::size_t i = 0; i < c.record_bytes.size(); ++i) {
            shell::log::info("t", std::string(c.record_bytes[i] - frame, static_cast<char>('a' + i)));
        }

        shell::log::flush();
        std::string content = read_file(dir / file_name);
        std::size_t expected_size = c.earlier_kept ? earlier.size() : 0;
        for (std::size_t i : c.kept) {
            expected_size += c.record_bytes[i];
        }
        EXPECT_EQ(content.size(), expected_size);
        EXPECT_LE(content.size(), limit);
        if (!earlier.empty()) {
            EXPECT_EQ(content.starts_with(earlier), c.earlier_kept);
        }
        auto lines = lines_of(content.substr(c.earlier_kept ? earlier.size() : 0));
        ASSERT_EQ(lines.size(), c.kept.size());
        for (std::size_t k = 0; k < lines.size(); ++k) {
            auto record = parse_record(lines[k]);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->message[0], static_cast<char>('a' + c.kept[k]));
            EXPECT_EQ(lines[k].size() + 1, c.record_bytes[c.kept[k]]);
        }
        EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{file_name});
    }
}

// A record longer than the whole limit still fits: the file begins anew with the record's beginning,
// cut on a character boundary and ended by a line break.
TEST(LogFile, CutsARecordLargerThanTheLimit) {
    struct Case {
        const char* name;
        std::string message;
        std::size_t expected_size;
    };
    const std::size_t frame = shell::log::format_line(0, Level::info, "t", "").size();
    // "é" is two bytes; starting it one byte before the cut puts the cut in the middle of it.
    std::string misaligned = std::string(limit - 1 - frame - 1, 'a');
    for (int i = 0; i < 100; ++i) {
        misaligned += "é";
    }
    const Case cases[] = {
        {"ASCII", std::string(50000, 'a'), limit},
        {"cut inside a two-byte character", misaligned, limit - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        zelk::test::write_file(dir / file_name, "earlier record\n");
        ASSERT_TRUE(shell::log::init(file_only(dir.path())).ok());
        shell::log::info("t", c.message);

        shell::log::flush();
        std::string content = read_file(dir / file_name);
        ASSERT_EQ(content.size(), c.expected_size);
        EXPECT_EQ(content.back(), '\n');
        auto record = parse_record(content.substr(0, content.size() - 1));
        ASSERT_TRUE(record);
        EXPECT_TRUE(c.message.starts_with(record->message));
    }
}

TEST(LogFile, AnotherInitMovesTheRecordsAndAFailedOneChangesNothing) {
    TempDir first;
    TempDir second;
    ASSERT_TRUE(shell::log::init(file_only(first.path())).ok());
    shell::log::info("t", "one");
    ASSERT_TRUE(shell::log::init(file_only(second / "a/b")).ok());
    shell::log::info("t", "two");
    shell::log::flush();
    EXPECT_EQ(lines_of(read_file(first / file_name)).size(), 1U);
    EXPECT_EQ(lines_of(read_file(second / "a/b" / file_name)).size(), 1U);

    zelk::test::write_file(second / "plain", "");
    fs::create_directory(second / "dir");
    struct Case {
        const char* name;
        fs::path folder;
        std::string file;
    };
    const Case failures[] = {
        {"no folder", fs::path(), file_name},
        {"folder below a file", second / "plain/logs", file_name},
        {"file name names a folder", second.path(), "dir"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto settings = file_only(c.folder);
        settings.file_name = c.file;
        auto result = shell::log::init(settings);
        EXPECT_FALSE(result.ok());
        EXPECT_FALSE(result.error().empty());
    }
    shell::log::info("t", "three");
    shell::log::flush();
    auto lines = lines_of(read_file(second / "a/b" / file_name));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(lines[1].ends_with("] three"));
}

// Many threads logging at once through several restarts: standard output gets every record once, whole,
// and in each thread's order; the file holds whole lines, stays within the limit, and is exactly the
// latest stretch of what standard output got, because both destinations see the records in one order.
TEST(LogFile, ConcurrentWritersProduceWholeLines) {
    TempDir dir;
    auto settings = file_only(dir.path());
    settings.to_stdout = true;
    ASSERT_TRUE(shell::log::init(settings).ok());

    constexpr int threads = 8;
    constexpr int records = 250;
    shell::log::flush();
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < records; ++i) {
                std::string message = "thread " + std::to_string(t) + " record " + std::to_string(i) + " ";
                message.append(static_cast<std::size_t>(20 + (t * 7 + i) % 60), static_cast<char>('a' + t));
                shell::log::warn("zelk_desktop_agent_lib", message);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    shell::log::flush();
    std::string out = testing::internal::GetCapturedStdout();

    const std::regex message_shape(R"(thread (\d+) record (\d+) ([a-z]+))");
    std::map<int, int> next_record;
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * records));
    for (const auto& line : lines) {
        auto record = parse_record(line);
        ASSERT_TRUE(record) << line;
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(record->message, parts, message_shape)) << line;
        int t = std::stoi(parts[1]);
        int i = std::stoi(parts[2]);
        EXPECT_EQ(i, next_record[t]++) << line;
        EXPECT_EQ(parts[3].str(), std::string(parts[3].length(), static_cast<char>('a' + t))) << line;
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(next_record[t], records);
    }

    std::string content = read_file(dir / file_name);
    EXPECT_LE(content.size(), limit);
    ASSERT_FALSE(content.empty());
    EXPECT_TRUE(out.ends_with(content));
    EXPECT_EQ(out[out.size() - content.size() - 1], '\n');
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{file_name});
}

TEST(LogFile, MessageInPartsIsOneRecord) {
    TempDir dir;
    ASSERT_TRUE(shell::log::init(file_only(dir.path())).ok());
    shell::log::write(Level::info, "t", {"[", "ws-email", "] ", "{\"id\":1}"});
    shell::log::write(Level::info, "t", {"second"});
    shell::log::flush();
    auto lines = lines_of(read_file(dir / file_name));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(lines[0].ends_with("[t][INFO] [ws-email] {\"id\":1}")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[t][INFO] second")) << lines[1];
}

// Records below warn wait briefly in memory and are then written without anyone asking; a warning or an
// error is written at once and takes everything before it along, in order.
TEST(LogFile, WaitingRecordsAreWrittenByThemselvesAndWarningsAtOnce) {
    TempDir dir;
    ASSERT_TRUE(shell::log::init(file_only(dir.path())).ok());
    shell::log::info("t", "first");
    shell::log::debug("t", "second");
    shell::log::warn("t", "third");
    auto lines = lines_of(read_file(dir / file_name));
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_TRUE(lines[0].ends_with("[t][INFO] first"));
    EXPECT_TRUE(lines[1].ends_with("[t][DEBUG] second"));
    EXPECT_TRUE(lines[2].ends_with("[t][WARN] third"));

    shell::log::trace("t", "fourth");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines_of(read_file(dir / file_name)).size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lines = lines_of(read_file(dir / file_name));
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_TRUE(lines[3].ends_with("[t][TRACE] fourth"));
}

// A process that ends through its exit handlers leaves no record behind, however briefly the record
// was waiting.
TEST(LogFileDeathTest, RecordsWaitingAtExitAreWritten) {
    // A fresh process, not a fork of this one with its writer thread. It runs this test again from the
    // start, so it takes the folder from the environment the parent leaves it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* folder_variable = "ZELK_TEST_EXIT_LOG_FOLDER";
    const char* inherited = std::getenv(folder_variable);
    std::optional<TempDir> own;
    if (inherited == nullptr) {
        own.emplace();
    }
    const fs::path folder = inherited != nullptr ? fs::path(inherited) : own->path();
    EnvGuard pass(folder_variable, folder.string());
    EXPECT_EXIT(
        {
            if (!shell::log::init(file_only(folder)).ok()) {
                std::_Exit(3);
            }
            for (int i = 0; i < 500; ++i) {
                shell::log::info("t", "record " + std::to_string(i));
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    auto lines = lines_of(read_file(folder / file_name));
    ASSERT_EQ(lines.size(), 500U);
    EXPECT_TRUE(lines.back().ends_with("] record 499"));
}

} // namespace
