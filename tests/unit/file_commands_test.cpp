/*
 * Runs the file commands against a real file system and compares the exact answer or error text,
 * then what is left on disk. The table tests hand a small adapter and a list of cases to
 * run_cases, which gives each case its own Workspace, prepares it, runs the command, compares
 * through expect_answer and looks at the result. The tests of reading under limits drive the read
 * coroutines themselves, with FIFOs whose writers decide when data comes and when it ends. Working
 * directory, umask and read limits belong to the whole process, so guard objects set them and put
 * them back, and two of these tests cannot run at once in one process.
 */
#include "commands/file_commands.hpp"
#include "log_capture.hpp"
#include "resident_memory.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every case runs in a fresh folder that is also the working directory, so relative paths (the way the
// pages usually pass them) land inside it. The umask is fixed so that created modes can be checked.
class Workspace {
  public:
    // Members are initialised in the order they are declared, so the old folder and umask are
    // recorded before the body changes folder. Calling umask both sets the new mask and returns
    // the old one, which is the only way to learn it here.
    Workspace() : m_old_cwd(fs::current_path()), m_old_umask(::umask(022)) { fs::current_path(m_dir.path()); }
    // The body runs before the members are destroyed, so the process has left the temporary folder
    // by the time m_dir goes.
    ~Workspace() {
        fs::current_path(m_old_cwd);
        ::umask(m_old_umask);
    }
    // Needed only where a test wants an absolute path; everything else relies on the working
    // directory.
    const fs::path& path() const { return m_dir.path(); }

  private:
    zelk::test::TempDir m_dir;
    fs::path m_old_cwd;
    mode_t m_old_umask;
};

// One type for both outcomes, so that a table row can state success or failure in a single field.
// Build it with ok() or err(), which keep the flag and the text in step.
struct Expected {
    bool ok;
    std::string text; // the answered string, or the error string
};

Expected ok(std::string text) {
    return {true, std::move(text)};
}
Expected err(std::string text) {
    return {false, std::move(text)};
}

// An ASSERT in a helper returns from the helper alone, so after a wrong outcome the caller still
// goes on to its verify step and to the next case. The assertion also keeps value() and error()
// from being asked for on the wrong kind of result.
void expect_answer(const shell::Result<json>& result, const Expected& expected) {
    if (expected.ok) {
        ASSERT_TRUE(result.ok()) << result.error();
        // The answer is compared as a JSON string, so a result of another JSON type fails even if
        // it would print alike.
        EXPECT_EQ(result.value(), json(expected.text));
    } else {
        ASSERT_FALSE(result.ok()) << result.value().dump();
        EXPECT_EQ(result.error(), expected.text);
    }
}

// One row of a table test. `arrange` and `verify` run inside the case's workspace, before and
// after the command, and either may be null when there is nothing to prepare or to look at.
// Commands without content get an empty string that their adapter ignores.
struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::string content;
    Expected expected;
    std::function<void()> verify;
};

using Command = std::function<shell::Result<json>(const std::string&, const std::string&)>;

// The workspace is built anew in each turn of the loop and lives until after verify, so files made
// by one case are still there to be checked but cannot leak into the next.
void run_cases(const Command& command, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace workspace;
        if (c.arrange) {
            c.arrange();
        }
        expect_answer(command(c.path, c.content), c.expected);
        if (c.verify) {
            c.verify();
        }
    }
}

void put(const fs::path& path, const std::string& content) {
    zelk::test::write_file(path, content);
}
std::string get(const fs::path& path) {
    return zelk::test::read_file(path);
}
// Uses lstat so that a link is judged by itself, not by its target. The mask 07777 drops the file
// type and keeps the permission bits with setuid, setgid and sticky. After a failed call the
// zeroed struct gives mode 0, so a comparison with a real mode fails too.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The length is given because a plain literal would end at the NUL and leave just "a". Several
// cases create a file or folder called "a", so a command that cut the path short would hit it and
// be noticed.
const std::string nul_path("a\0b", 3);
const std::string nul_error = "file name contained an unexpected NUL byte";
// These texts carry Linux error numbers and are compared whole, so a change of wording or number
// fails the tests.
const std::string enoent = "No such file or directory (os error 2)";
const std::string eexist = "File exists (os error 17)";
const std::string enotdir = "Not a directory (os error 20)";
const std::string eisdir = "Is a directory (os error 21)";

// The invalid rows each break a different rule. C0 80 spells U+0000 in two bytes where one is
// enough, ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000, one past the
// highest code point, which is the valid row F4 8F BF BF. In E2 28 A1 the second byte is an
// ordinary "(" where a continuation byte must stand.
TEST(FileHelpers, Utf8Validation) {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii with NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"byte-order mark", "\xEF\xBB\xBF", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"latin-1", "caf\xE9", false},
        {"lone continuation", "\x80", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated", "\xE2\x82", false},
        {"bad continuation", "\xE2\x28\xA1", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelk::is_valid_utf8(c.bytes), c.valid);
    }
}

// The expected form is the system's message followed by the number in brackets, which the command
// tests then find after their own prefix.
TEST(FileHelpers, OsErrorText) {
    EXPECT_EQ(zelk::os_error_text(ENOENT), enoent);
    EXPECT_EQ(zelk::os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(zelk::os_error_text(ENOSPC), "No space left on device (os error 28)");
}

TEST(FileCommands, ReadFile) {
    const std::string bom_text = "\xEF\xBB\xBFhello\r\n";
    // Eight bytes counting both NULs; the second one shows that a NUL at the very end is kept as
    // well.
    const std::string with_nul("one\0two\0", 8);
    // Each line holds a three-byte character and is 10 bytes long plus the digits of its number,
    // so the characters fall at shifting offsets. A reader that checked UTF-8 buffer by buffer
    // could cut one in two and wrongly refuse the file.
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) {
        large += "line " + std::to_string(i) + " \xE2\x82\xAC\n";
    }
    // Reading is a coroutine, so the adapter runs it to its end to give run_cases a plain result
    // like the other commands.
    const auto read = [](const std::string& path, const std::string&) {
        return zelk::test::run_awaitable(zelk::read_file(path));
    };
    // The refused contents are all readable files whose bytes are not UTF-8, so they must give the
    // UTF-8 error and not an operating system one. An empty path is passed on and answers like a
    // missing file.
    run_cases(read, {
                        {"empty file", [] { put("e", ""); }, "e", "", ok(""), nullptr},
                        {"byte-order mark kept", [&] { put("b", bom_text); }, "b", "", ok(bom_text), nullptr},
                        {"NUL bytes kept", [&] { put("n", with_nul); }, "n", "", ok(with_nul), nullptr},
                        {"large file whole", [&] { put("l", large); }, "l", "", ok(large), nullptr},
                        {"latin-1", [] { put("x", "caf\xE9"); }, "x", "",
                         err("Failed to read file: stream did not contain valid UTF-8"), nullptr},
                        {"utf-16", [] { put("x", std::string("\xFF\xFEh\0i\0", 6)); }, "x", "",
                         err("Failed to read file: stream did not contain valid UTF-8"), nullptr},
                        {"png", [] { put("x", "\x89PNG\r\n\x1A\n"); }, "x", "",
                         err("Failed to read file: stream did not contain valid UTF-8"), nullptr},
                        {"folder", [] { fs::create_directory("d"); }, "d", "",
                         err("Failed to read file: " + eisdir), nullptr},
                        {"missing", nullptr, "nothing", "", err("Failed to read file: " + enoent), nullptr},
                        {"empty path", nullptr, "", "", err("Failed to read file: " + enoent), nullptr},
                        {"link to a file",
                         [] {
                             // The link's target is relative and is resolved from the folder that
                             // holds the link, here the workspace.
                             put("target", "linked");
                             fs::create_symlink("target", "link");
                         },
                         "link", "", ok("linked"), nullptr},
                        {"tilde taken literally",
                         [] {
                             // Makes a folder whose name really is "~". If the command expanded
                             // the tilde to a home folder, it would not find this file.
                             fs::create_directory("~");
                             put("~/t", "tilde");
                         },
                         "~/t", "", ok("tilde"), nullptr},
                        {"NUL in path", [] { put("a", "x"); }, nul_path, "",
                         err("Failed to read file: " + nul_error), nullptr},
                    });
}

TEST(FileCommands, ReadFileLongerThanItsReportedSize) {
    // /proc files report size 0: reading must go on to the real end.
    auto result = zelk::test::run_awaitable(zelk::read_file("/proc/self/status"));
    ASSERT_TRUE(result.ok()) << result.error();
    // Reading the value is valid only after the check above, which leaves the test on failure.
    const std::string text = result.value().get<std::string>();
    // With start position 0, rfind can match only at the very beginning, so this is a prefix test
    // that does not search the whole text.
    EXPECT_EQ(text.rfind("Name:", 0), 0u);
    // This line comes later in the file, so finding it shows that reading did not stop after the
    // first bytes. The leading line break keeps "PPid:" and "TracerPid:" from matching.
    EXPECT_NE(text.find("\nPid:"), std::string::npos);
}

TEST(FileCommands, WriteFile) {
    // Nine bytes: h, two for the accented letter, l, l, o, NUL, CR and LF. Cutting at the NUL or
    // converting line ends would change what is read back.
    const std::string content("h\xC3\xA9llo\0\r\n", 9);
    const auto write = [](const std::string& path, const std::string& c) {
        return zelk::write_file(path, c);
    };
    // The shorter-content case writes 5 bytes over 1000, so without truncation 995 old bytes would
    // stay behind. Writing to /dev/full opens well and fails only at the write with ENOSPC, which
    // shows that errors after opening are reported too. Paths appear in the answer exactly as
    // passed, quotes and line breaks included.
    run_cases(write,
              {
                  {"new file gets the bytes and 0666 less umask", nullptr, "f", content,
                   ok("File updated successfully: f"),
                   [&] {
                       EXPECT_EQ(get("f"), content);
                       // 0666 with the workspace's umask 022 taken away is 0644.
                       EXPECT_EQ(mode_of("f"), 0644u);
                   }},
                  {"longer file is cut to the content", [] { put("f", std::string(1000, 'x')); }, "f",
                   "short", ok("File updated successfully: f"), [] { EXPECT_EQ(get("f"), "short"); }},
                  {"empty content empties the file", [] { put("f", "data"); }, "f", "",
                   ok("File updated successfully: f"), [] { EXPECT_EQ(fs::file_size("f"), 0u); }},
                  {"empty content creates an empty file", nullptr, "new", "",
                   ok("File updated successfully: new"), [] { EXPECT_EQ(fs::file_size("new"), 0u); }},
                  {"replaced file keeps its mode",
                   [] {
                       // The mode 0600 differs from the 0644 that a new file would get, so a
                       // command that replaced the file and did not write into it would be caught.
                       put("f", "old");
                       ::chmod("f", 0600);
                   },
                   "f", "new", ok("File updated successfully: f"),
                   [] {
                       EXPECT_EQ(get("f"), "new");
                       EXPECT_EQ(mode_of("f"), 0600u);
                   }},
                  {"link to a file writes the file",
                   [] {
                       put("target", "old");
                       fs::create_symlink("target", "link");
                   },
                   "link", "new", ok("File updated successfully: link"),
                   [] {
                       // Both checks are needed: writing a new file over the link would give the
                       // right content under that name but lose the link and leave the target old.
                       EXPECT_TRUE(fs::is_symlink("link"));
                       EXPECT_EQ(get("target"), "new");
                   }},
                  {"folder", [] { fs::create_directory("d"); }, "d", "x",
                   err("Failed to write file: " + eisdir), [] { EXPECT_TRUE(fs::is_empty("d")); }},
                  {"missing parent", nullptr, "no/f", "x", err("Failed to write file: " + enoent),
                   [] { EXPECT_FALSE(fs::exists("no")); }},
                  {"empty path", nullptr, "", "x", err("Failed to write file: " + enoent), nullptr},
                  {"device without space", nullptr, "/dev/full", "x",
                   err("Failed to write file: No space left on device (os error 28)"), nullptr},
                  {"NUL in path", nullptr, nul_path, "x", err("Failed to write file: " + nul_error),
                   [] { EXPECT_TRUE(fs::is_empty(".")); }},
                  {"quotes and line breaks in the name", nullptr, "q\"u\\o\nte", "x",
                   ok("File updated successfully: q\"u\\o\nte"), [] { EXPECT_EQ(get("q\"u\\o\nte"), "x"); }},
              });
}

// Unlike write_file, create_file first makes the folders above the last name, and a failure there
// has its own prefix, "Failed to create directories". The prefix in each row therefore tells which
// of the two steps must fail.
TEST(FileCommands, CreateFile) {
    const auto create = [](const std::string& path, const std::string& c) {
        return zelk::create_file(path, c);
    };
    run_cases(create,
              {
                  {"three names, no folder yet", nullptr, "a/b/c.txt", "abc",
                   ok("File created successfully: a/b/c.txt"),
                   [] {
                       EXPECT_EQ(get("a/b/c.txt"), "abc");
                       // New folders get 0777 less the umask 022, which is 0755, at each level and
                       // not just the last.
                       EXPECT_EQ(mode_of("a"), 0755u);
                       EXPECT_EQ(mode_of("a/b"), 0755u);
                   }},
                  {"single name", nullptr, "one", "1", ok("File created successfully: one"),
                   [] { EXPECT_EQ(get("one"), "1"); }},
                  {"existing file is overwritten", [] { put("f", "a long old text"); }, "f", "new",
                   ok("File created successfully: f"), [] { EXPECT_EQ(get("f"), "new"); }},
                  {"doubled slashes", nullptr, "x//y//z", "z", ok("File created successfully: x//y//z"),
                   [] { EXPECT_EQ(get("x/y/z"), "z"); }},
                  {"trailing slash makes the folders, then fails", nullptr, "d/e/", "x",
                   err("Failed to create file: " + eisdir),
                   [] {
                       // For "d/e/" the folder part is "d", which is made; opening "d/e/" as a
                       // file then fails because of the slash. The folder made on the way is not
                       // taken back. The next two rows differ in where the file stands: for "f/g"
                       // the folder to make is the file itself, so it exists already, while for
                       // "f/h/g" the walk has to pass through the file.
                       EXPECT_TRUE(fs::is_directory("d"));
                       EXPECT_FALSE(fs::exists("d/e"));
                   }},
                  {"folder part is a file", [] { put("f", "keep"); }, "f/g", "x",
                   err("Failed to create directories: " + eexist), [] { EXPECT_EQ(get("f"), "keep"); }},
                  {"file higher up", [] { put("f", "keep"); }, "f/h/g", "x",
                   err("Failed to create directories: " + enotdir), [] { EXPECT_EQ(get("f"), "keep"); }},
                  {"existing folder", [] { fs::create_directory("d"); }, "d", "x",
                   err("Failed to create file: " + eisdir), nullptr},
                  {"the root", nullptr, "/", "x", err("Failed to create file: " + eisdir), nullptr},
                  {"empty path", nullptr, "", "x", err("Failed to create file: " + enoent),
                   [] { EXPECT_TRUE(fs::is_empty(".")); }},
                  {"NUL in the folder part", nullptr, std::string("m\0/n/f", 6), "x",
                   err("Failed to create directories: " + nul_error), [] { EXPECT_TRUE(fs::is_empty(".")); }},
                  {"NUL in the last name only", nullptr, std::string("m/n/f\0", 6), "x",
                   err("Failed to create file: " + nul_error),
                   [] {
                       // The NUL check applies to each step's own path. Here the folder part "m/n"
                       // is clean of NULs and gets made, and only the full path is refused; in the
                       // row before, the NUL sits in the folder part and nothing is made.
                       EXPECT_TRUE(fs::is_directory("m/n"));
                       EXPECT_TRUE(fs::is_empty("m/n"));
                   }},
              });
}

// Stands apart from the table because the absolute path is known only once the workspace exists,
// while a table row fixes its path beforehand.
TEST(FileCommands, CreateFileWithAbsolutePath) {
    Workspace workspace;
    const std::string path = (workspace.path() / "p" / "q" / "r.txt").string();
    expect_answer(zelk::create_file(path, "abs"), ok("File created successfully: " + path));
    EXPECT_EQ(get(path), "abs");
}

// Only names that are not folders may go. Removing a folder fails with "Is a directory", the
// answer Linux gives when unlink meets one, whether the folder is empty or not.
TEST(FileCommands, DeleteFile) {
    const auto remove = [](const std::string& path, const std::string&) { return zelk::delete_file(path); };
    run_cases(remove,
              {
                  {"regular file", [] { put("f", "x"); }, "f", "", ok("File deleted successfully: f"),
                   [] {
                       EXPECT_FALSE(fs::exists("f"));
                       // A second deletion of the same path must report a missing file, so success
                       // is not answered when there was nothing to do.
                       expect_answer(zelk::delete_file("f"), err("Failed to delete file: " + enoent));
                   }},
                  {"empty folder stays", [] { fs::create_directory("d"); }, "d", "",
                   err("Failed to delete file: " + eisdir), [] { EXPECT_TRUE(fs::is_directory("d")); }},
                  {"full folder stays",
                   [] {
                       fs::create_directory("d");
                       put("d/f", "x");
                   },
                   "d", "", err("Failed to delete file: " + eisdir), [] { EXPECT_EQ(get("d/f"), "x"); }},
                  {"link to a file goes, the file stays",
                   [] {
                       put("target", "x");
                       fs::create_symlink("target", "link");
                   },
                   "link", "", ok("File deleted successfully: link"),
                   [] {
                       // symlink_status looks at the link itself. A plain exists("link") follows
                       // it, and would be false for a dangling link even if the link were still
                       // there.
                       EXPECT_FALSE(fs::exists(fs::symlink_status("link")));
                       EXPECT_EQ(get("target"), "x");
                   }},
                  {"dangling link", [] { fs::create_symlink("gone", "link"); }, "link", "",
                   ok("File deleted successfully: link"),
                   [] { EXPECT_FALSE(fs::exists(fs::symlink_status("link"))); }},
                  {"link to a folder goes, the folder stays",
                   [] {
                       // The file inside the folder shows that deletion neither follows the link
                       // nor empties what it points to.
                       fs::create_directory("d");
                       put("d/f", "x");
                       fs::create_directory_symlink("d", "link");
                   },
                   "link", "", ok("File deleted successfully: link"),
                   [] {
                       EXPECT_FALSE(fs::exists(fs::symlink_status("link")));
                       EXPECT_EQ(get("d/f"), "x");
                   }},
                  {"missing", nullptr, "f", "", err("Failed to delete file: " + enoent), nullptr},
                  {"NUL in path", [] { put("a", "x"); }, nul_path, "",
                   err("Failed to delete file: " + nul_error), [] { EXPECT_TRUE(fs::exists("a")); }},
              });
}

// An existing folder counts as success, also when reached through a link, and so does the empty
// path, which makes nothing. Anything else in the way is an error: "File exists" when it is at the
// path itself, "Not a directory" when it is higher up.
TEST(FileCommands, CreateDirectory) {
    const auto make = [](const std::string& path, const std::string&) {
        return zelk::create_directory(path);
    };
    run_cases(
        make,
        {
            {"empty path", nullptr, "", "", ok("Directory created successfully: "),
             [] { EXPECT_TRUE(fs::is_empty(".")); }},
            {"the root", nullptr, "/", "", ok("Directory created successfully: /"), nullptr},
            {"parents made, 0777 less umask", nullptr, "x/y/z", "",
             ok("Directory created successfully: x/y/z"),
             [] {
                 for (const char* p : {"x", "x/y", "x/y/z"}) {
                     EXPECT_TRUE(fs::is_directory(p)) << p;
                     EXPECT_EQ(mode_of(p), 0755u) << p;
                 }
             }},
            {"existing folder keeps mode and contents",
             [] {
                 // 0700 is not what creation would give under this umask (0755), so the check
                 // shows that the mode of an existing folder is left alone.
                 fs::create_directory("d");
                 ::chmod("d", 0700);
                 put("d/f", "x");
             },
             "d", "", ok("Directory created successfully: d"),
             [] {
                 EXPECT_EQ(mode_of("d"), 0700u);
                 EXPECT_EQ(get("d/f"), "x");
             }},
            {"trailing slash", nullptr, "p/q/", "", ok("Directory created successfully: p/q/"),
             [] { EXPECT_TRUE(fs::is_directory("p/q")); }},
            {"dot segments", nullptr, "s/./t/../u", "", ok("Directory created successfully: s/./t/../u"),
             [] {
                 // The path is walked as written, not shortened to "s/u" first: "t" has to exist
                 // before ".." can step back out of it, so it is made and stays.
                 EXPECT_TRUE(fs::is_directory("s/t"));
                 EXPECT_TRUE(fs::is_directory("s/u"));
             }},
            {"a file at the path", [] { put("f", "keep"); }, "f", "",
             err("Failed to create directory: " + eexist), [] { EXPECT_EQ(get("f"), "keep"); }},
            {"a file above the path", [] { put("f", "keep"); }, "f/sub/leaf", "",
             err("Failed to create directory: " + enotdir), [] { EXPECT_EQ(get("f"), "keep"); }},
            {"link to a folder",
             [] {
                 fs::create_directory("d");
                 fs::create_directory_symlink("d", "link");
             },
             "link", "", ok("Directory created successfully: link"),
             [] { EXPECT_TRUE(fs::is_symlink("link")); }},
            {"through a link to a folder",
             [] {
                 // The new folders must appear under the link's target, so the check looks at
                 // "d/e/f" and not at the path that was passed. A dangling link, in the row after,
                 // is not followed to create its target.
                 fs::create_directory("d");
                 fs::create_directory_symlink("d", "link");
             },
             "link/e/f", "", ok("Directory created successfully: link/e/f"),
             [] { EXPECT_TRUE(fs::is_directory("d/e/f")); }},
            {"dangling link", [] { fs::create_symlink("gone", "link"); }, "link", "",
             err("Failed to create directory: " + eexist), [] { EXPECT_FALSE(fs::exists("gone")); }},
            {"NUL in path", nullptr, nul_path + "/c", "", err("Failed to create directory: " + nul_error),
             [] { EXPECT_TRUE(fs::is_empty(".")); }},
            {"long path", nullptr, std::string(200, 'l') + "/" + std::string(200, 'm'), "",
             ok("Directory created successfully: " + std::string(200, 'l') + "/" + std::string(200, 'm')),
             [] { EXPECT_TRUE(fs::is_directory(std::string(200, 'l') + "/" + std::string(200, 'm'))); }},
        });
}

TEST(FileCommands, CreateDirectoryRacingItself) {
    // Two creations of the same folders at once must both succeed: each one's walk down meets folders
    // that the other has just made.
    Workspace workspace;
    // Each round uses a new top folder, so all eight levels are missing at the start and the two
    // walks can meet at any of them. Many rounds make an overlap likely, though none is certain.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string path = "r" + std::to_string(round) + "/a/b/c/d/e/f/g";
        // Both start as errors, so a call that never stored its result would fail the checks
        // below.
        shell::Result<json> first = shell::Error{"not run"};
        shell::Result<json> second = shell::Error{"not run"};
        std::thread other([&] { first = zelk::create_directory(path); });
        second = zelk::create_directory(path);
        // The other thread writes `first`, so it may be read only after the join.
        other.join();
        EXPECT_TRUE(first.ok()) << first.error();
        EXPECT_TRUE(second.ok()) << second.error();
        EXPECT_TRUE(fs::is_directory(path));
    }
}

TEST(FileCommands, ListDirectory) {
    // Has its own case type because the answer is an array of names, not a text. An empty `error`
    // means that success is expected, which keeps an empty list of names usable as a real
    // expectation.
    struct ListCase {
        const char* name;
        std::function<void()> arrange;
        std::string path;
        std::vector<std::string> names; // compared as sets: the order is the file system's
        std::string error;              // set when a failure is expected
    };
    // One entry of each kind: file, folder, link and hidden file. All must be listed by bare name,
    // and "." and ".." must not.
    const auto sample = [] {
        fs::create_directory("s");
        put("s/a.txt", "");
        fs::create_directory("s/docs");
        fs::create_symlink("a.txt", "s/l");
        put("s/.hidden", "");
    };
    const std::vector<std::string> sample_names = {".hidden", "a.txt", "docs", "l"};
    const std::vector<ListCase> cases = {
        {"empty folder", [] { fs::create_directory("e"); }, "e", {}, ""},
        {"sample folder", sample, "s", sample_names, ""},
        {"trailing slash", sample, "s/", sample_names, ""},
        {"link to a folder",
         [&] {
             sample();
             fs::create_directory_symlink("s", "link");
         },
         "link", sample_names, ""},
        {"working directory", [] { put("only", ""); }, ".", {"only"}, ""},
        {"name that is not UTF-8 left out",
         [] {
             fs::create_directory("u");
             put("u/good", "");
             // Linux takes file names as bytes, so this name can exist, but it cannot stand in
             // JSON text. It is left out without failing the listing of its neighbours.
             put("u/bad\xFF", "");
         },
         "u",
         {"good"},
         ""},
        {"quotes, backslashes and line breaks",
         [] {
             fs::create_directory("q");
             put("q/say \"hi\"", "");
             put("q/back\\slash", "");
             put("q/two\nlines", "");
         },
         "q",
         {"say \"hi\"", "back\\slash", "two\nlines"},
         ""},
        {"a file", [] { put("f", ""); }, "f", {}, "Failed to read directory: " + enotdir},
        {"missing", nullptr, "none", {}, "Failed to read directory: " + enoent},
        {"empty path", nullptr, "", {}, "Failed to read directory: " + enoent},
        {"NUL in path",
         [] { fs::create_directory("a"); },
         nul_path,
         {},
         "Failed to read directory: " + nul_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace workspace;
        if (c.arrange) {
            c.arrange();
        }
        auto result = zelk::list_directory(c.path);
        if (!c.error.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
            // A failed result has no array to look at.
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(result.value().is_array());
        // The answer must survive the trip to the page as JSON text.
        auto names = json::parse(result.value().dump()).get<std::vector<std::string>>();
        // Both sides are sorted as vectors, so order is ignored but a name listed twice would
        // still fail.
        std::sort(names.begin(), names.end());
        auto expected = c.names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// Sets the read limits for the life of one test.
class ReadLimits {
  public:
    // The two numbers are the limit for one file and the limit for all reads in flight together.
    // Passing nullopt sets no special limits, so the defaults apply.
    explicit ReadLimits(std::optional<zelk::FileReadLimits> limits) {
        zelk::set_file_read_limits_for_tests(limits);
    }
    // Runs also when an ASSERT leaves the test early, so small limits never reach the next test.
    ~ReadLimits() { zelk::set_file_read_limits_for_tests(std::nullopt); }
    // A copy would drop the limits at its own end, while the test still relied on them.
    ReadLimits(const ReadLimits&) = delete;
    ReadLimits& operator=(const ReadLimits&) = delete;
};

// The same text answers both limits, so a test has to choose its sizes to know which one refused
// the read.
const std::string too_large = "Failed to read file: file too large to read into memory";

// Writes all of `text` to a FIFO's writing end, however little the reader takes at a time.
void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        // A write to a pipe may take only part of the data, so the loop goes on from the first
        // byte not yet taken.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// A file is read whole up to the per-file limit and refused past it, whether its size is told at once (a
// regular file) or learnt only by reading (a FIFO, a device that never ends).
TEST(FileCommands, ReadFileStopsAtThePerFileLimit) {
    Workspace workspace;
    // The shared limit is four times the file limit and the reads go one after another, so only
    // the limit for one file can refuse here.
    const ReadLimits limits(zelk::FileReadLimits{mib, 4 * mib});
    const std::string whole(mib, 'a');
    put("at-limit", whole);
    // One byte over, 1048577 against 1048576, so the pair of files pins the exact edge: the limit
    // itself is still allowed.
    put("past-limit", whole + "b");
    ASSERT_EQ(::mkfifo("fifo-at-limit", 0600), 0);
    ASSERT_EQ(::mkfifo("fifo-past-limit", 0600), 0);
    // A writer whose reader has gone gets an error, not the signal that would end the test.
    std::signal(SIGPIPE, SIG_IGN);
    const struct {
        const char* path;
        std::string fed; // written into the FIFO
        Expected expected;
    } cases[] = {
        {"at-limit", "", ok(whole)},         {"past-limit", "", err(too_large)},
        {"fifo-at-limit", whole, ok(whole)}, {"fifo-past-limit", whole + "b", err(too_large)},
        {"/dev/zero", "", err(too_large)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::thread writer;
        if (!c.fed.empty()) {
            // Opening a FIFO for writing waits until a reader opens it, and a full pipe blocks the
            // writer, so writing must happen beside the read and not before it.
            writer = std::thread([&c] {
                const int fd = ::open(c.path, O_WRONLY);
                ASSERT_GE(fd, 0);
                // The reader stops at the limit and goes, so the last bytes may find no reader.
                for (std::size_t done = 0; done < c.fed.size();) {
                    const ssize_t n = ::write(fd, c.fed.data() + done, c.fed.size() - done);
                    if (n <= 0) {
                        break;
                    }
                    done += static_cast<std::size_t>(n);
                }
                ::close(fd);
            });
        }
        expect_answer(zelk::test::run_awaitable(zelk::read_file(c.path)), c.expected);
        if (writer.joinable()) {
            // The thread refers to this turn's case, so it must end before the loop goes on. Rows
            // without FIFO content never started one.
            writer.join();
        }
        // Checked after refusals as well as successes: a share kept by a refused read would slowly
        // lock out later ones.
        EXPECT_EQ(zelk::file_read_budget_in_use(), 0U) << "every read gives its share back";
    }
}

// A read that would take the reads in flight past their shared budget is refused at once, while one that
// fits goes ahead; once the budget is given back the refused read succeeds.
TEST(FileCommands, ReadsInFlightShareOneBudget) {
    Workspace workspace;
    // At most 4 MiB for a file and 6 MiB together. With 3 MiB held, reading "four" would need 7
    // and is refused although the file alone is allowed, while "one" brings the sum to 4 and fits.
    const ReadLimits limits(zelk::FileReadLimits{4 * mib, 6 * mib});
    put("four", std::string(4 * mib, 'f'));
    put("one", std::string(mib, 'o'));
    ASSERT_EQ(::mkfifo("held", 0600), 0);
    std::signal(SIGPIPE, SIG_IGN);

    // A read of a FIFO holds what its writer wrote (3 MiB) while it waits for more.
    boost::asio::io_context context;
    // Stays empty until the coroutine has ended, which is how the test tells a waiting read from a
    // finished one.
    std::optional<shell::Result<json>> held;
    boost::asio::co_spawn(context, zelk::test::store_result(zelk::read_file("held"), held),
                          boost::asio::detached);
    const std::string fed(3 * mib, 'h');
    // Set once all 3 MiB have been written. The writer then keeps its end open until `finish` is
    // set, because closing it would be the end of the file for the reader.
    std::atomic<bool> written{false};
    std::promise<void> finish;
    std::thread writer([&] {
        const int fd = ::open("held", O_WRONLY);
        ASSERT_GE(fd, 0);
        write_all(fd, fed);
        written = true;
        finish.get_future().wait();
        ::close(fd);
    });
    while (!written) {
        // The read makes progress only while this thread runs the context, and the writer is stuck
        // on a full pipe until it does. The 10 ms limit lets the loop look at the flag again even
        // when no handler is ready.
        context.run_one_for(std::chrono::milliseconds(10));
    }
    // All but what the pipe itself buffers has been taken by the read.
    EXPECT_GE(zelk::file_read_budget_in_use(), 3 * mib - 64 * 1024);

    expect_answer(zelk::test::run_awaitable(zelk::read_file("four")), err(too_large));
    expect_answer(zelk::test::run_awaitable(zelk::read_file("one")), ok(std::string(mib, 'o')));
    // The held read must still be waiting here; had it ended, the refusal above would not have
    // been caused by its share.
    EXPECT_FALSE(held.has_value());

    // The order matters: the writer is let go, the join makes sure its end is closed, and only
    // then can run() take the rest, see the end of the file and return.
    finish.set_value();
    writer.join();
    context.run();
    ASSERT_TRUE(held.has_value());
    expect_answer(*held, ok(fed));
    EXPECT_EQ(zelk::file_read_budget_in_use(), 0U);
    // The same file that was refused now fits, 4 of 6 MiB, so the refusal left nothing behind.
    expect_answer(zelk::test::run_awaitable(zelk::read_file("four")), ok(std::string(4 * mib, 'f')));
}

// Several endless reads at once, with the limits the agent runs with: each stops at its limit or at the
// shared budget, so the process's resident size grows by the budget at most, not by the reads' number.
// The FIFOs' writers make the reads overlap for sure: each writes 48 MiB, then waits until every writer
// has (or has lost its reader), then writes on until its reader goes. Without the budget all of them would
// hold their 48 MiB at that moment, far past the bound.
TEST(FileCommands, EndlessReadsAtOnceStayWithinTheSharedBudget) {
    Workspace workspace;
    const ReadLimits limits(std::nullopt);
    const zelk::FileReadLimits defaults = zelk::default_file_read_limits;
    constexpr int fifos = 8;
    constexpr std::uint64_t before_meeting = 48 * mib;
    const std::uint64_t bound = defaults.all_reads + 64 * mib;
    // Eight writers at 48 MiB make 384 MiB. If the default budget grew so far that this no longer
    // passed the bound, the test would prove nothing, so it stops here.
    ASSERT_GT(fifos * before_meeting, bound) << "without the budget the reads must pass the bound";
    std::signal(SIGPIPE, SIG_IGN);
    // The device is listed twice to add reads that never wait for a writer, ten reads in all with
    // the FIFOs.
    std::vector<std::string> paths{"/dev/zero", "/dev/zero"};
    for (int i = 0; i < fifos; ++i) {
        paths.push_back("f" + std::to_string(i));
        ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
    }

    // The peak is reset first, so that memory used by earlier tests does not count. The outcome is
    // only kept here and asserted at the end, after the answers have been checked.
    const bool measured = zelk::test::reset_resident_peak();
    const std::size_t before = zelk::test::resident_bytes("VmRSS");
    // One thread for each read, so that the reads can truly run side by side.
    boost::asio::thread_pool pool(paths.size());
    // Sized once and never grown: the coroutines store into these elements from other threads, and
    // growing the vector would move them.
    std::vector<std::optional<shell::Result<json>>> answers(paths.size());
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        done.push_back(boost::asio::co_spawn(
            pool, zelk::test::store_result(zelk::read_file(paths[i]), answers[i]), boost::asio::use_future));
    }
    // Shared by all writers and only read, so the writing side adds about 1 MiB to the measured
    // memory and not that much for each thread.
    const std::string chunk(mib, 'x');
    // Counts every writer, also one whose open failed or whose reader left early. Each must
    // arrive, or the others would wait forever.
    std::latch met(fifos);
    std::vector<std::thread> writers;
    for (int i = 0; i < fifos; ++i) {
        // The index is copied because the loop changes it while the threads run.
        writers.emplace_back([&, i] {
            const int fd = ::open(("f" + std::to_string(i)).c_str(), O_WRONLY);
            // Whole chunks until `bytes` are written or the reader has gone.
            const auto write_chunks = [&](std::uint64_t bytes) {
                for (std::uint64_t written = 0; written < bytes;) {
                    // Starts from the beginning of the chunk even after a partial write, which is
                    // fine because all bytes are alike. The total may pass `bytes` by less than
                    // one chunk.
                    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
                    if (n <= 0) {
                        return false;
                    }
                    written += static_cast<std::uint64_t>(n);
                }
                return true;
            };
            const bool reader_stays = fd >= 0 && write_chunks(before_meeting);
            met.arrive_and_wait();
            if (reader_stays) {
                // Ends when a write fails because the reader has closed its end, so the writer
                // never ends the file itself and only a limit can stop the read.
                while (write_chunks(mib)) {
                }
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    // Each writer ends once its reader has gone, so after these joins the FIFO reads have already
    // been stopped by a limit.
    for (auto& writer : writers) {
        writer.join();
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // Waits for the coroutine and rethrows what it threw; only afterwards may its answer be
        // read.
        done[i].get();
        ASSERT_TRUE(answers[i].has_value());
        expect_answer(*answers[i], err(too_large));
    }
    pool.join();
    EXPECT_EQ(zelk::file_read_budget_in_use(), 0U);

    ASSERT_TRUE(measured) << "the peak resident size could not be reset";
    if (zelk::test::resident_peak_is_meaningful) {
        // The budget, and room for the threads' stacks, the writers' chunk and the allocator's own.
        const std::size_t growth = zelk::test::resident_bytes("VmHWM") - before;
        // The peak is compared, not the size at the end, because the memory is given back by then.
        // The shift by 20 turns bytes into MiB for the message.
        EXPECT_LT(growth, bound) << "peak resident growth " << (growth >> 20) << " MiB";
    }
}

TEST(FileCommands, ReadFileWaitsForFifoWritersWithoutHoldingTheThread) {
    Workspace workspace;
    // More FIFOs than the runtime has threads, read on one thread: none of them may hold it.
    constexpr int fifos = 64;
    for (int i = 0; i < fifos; ++i) {
        ASSERT_EQ(::mkfifo(("f" + std::to_string(i)).c_str(), 0600), 0);
    }
    put("plain", "plain text");

    boost::asio::io_context context;
    // One place for each FIFO and a last one, at index 64, for the plain file.
    std::vector<std::optional<shell::Result<json>>> answers(fifos + 1);
    for (int i = 0; i <= fifos; ++i) {
        const std::string path = i < fifos ? "f" + std::to_string(i) : "plain";
        // The plain read is started last, so it is queued behind all the FIFO reads and gets its
        // turn only if they let go of the thread.
        boost::asio::co_spawn(context, zelk::test::store_result(zelk::read_file(path), answers[i]),
                              boost::asio::detached);
    }
    // The plain file is answered while every FIFO still waits for a writer.
    while (!answers[fifos] && context.run_one() > 0) {
    }
    // The loop above also ends when the context runs out of work, so the answer has to be checked
    // before it is used.
    ASSERT_TRUE(answers[fifos].has_value());
    expect_answer(*answers[fifos], ok("plain text"));
    EXPECT_TRUE(
        std::none_of(answers.begin(), answers.end() - 1, [](const auto& a) { return a.has_value(); }));

    // Writers come, write and go: each FIFO answers what its writer wrote, and an empty one the empty text.
    for (int i = 0; i < fifos; ++i) {
        // Opening for writing returns at once only if a reader has the FIFO open. This thread is
        // the one that runs the context, so the waiting reads must already have done so.
        const int fd = ::open(("f" + std::to_string(i)).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Even numbers write a short text, odd ones nothing. The texts fit in the pipe's buffer,
        // so the write returns although no read is running at that moment.
        const std::string text = i % 2 == 0 ? "writer " + std::to_string(i) : std::string();
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    context.run();
    for (int i = 0; i < fifos; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers[i].has_value());
        // A writer that came and left without a byte is an end of file like any other, so FIFO 1
        // answers the empty text while FIFO 0 answers "writer 0".
        expect_answer(*answers[i], ok(i % 2 == 0 ? "writer " + std::to_string(i) : ""));
    }
}

TEST(FileCommands, EachCommandLogsItsOneRecord) {
    // Some of these calls fail in an empty workspace, such as reading "p q" or deleting "~/x", and
    // must be logged all the same. The records name the path as it was passed and never the
    // content.
    const struct {
        const char* name;
        std::function<shell::Result<json>()> call;
        std::string record;
    } cases[] = {
        {"read", [] { return zelk::test::run_awaitable(zelk::read_file("p q")); }, "Reading file: p q"},
        {"write", [] { return zelk::write_file("w", "secret content"); }, "Writing to file: w"},
        {"write failing", [] { return zelk::write_file("no/w", "x"); }, "Writing to file: no/w"},
        {"create", [] { return zelk::create_file("c/d", "x"); }, "Creating file: c/d"},
        {"delete", [] { return zelk::delete_file("~/x"); }, "Deleting file: ~/x"},
        {"create directory", [] { return zelk::create_directory("m/"); }, "Creating directory: m/"},
        {"list", [] { return zelk::list_directory("."); }, "Listing directory: ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace workspace;
        // Started after the workspace is ready, so only output from the call itself is captured.
        zelk::test::start_stdout_capture();
        (void)c.call();
        const std::string out = zelk::test::captured_stdout();
        const std::string suffix = "[zelk_desktop_agent_lib][INFO] " + c.record + "\n";
        // Without this check the subtraction below would wrap around for short output and substr
        // would throw.
        ASSERT_GE(out.size(), suffix.size()) << out;
        // Only the end is compared, so whatever the logger puts before the tag is left free. The
        // line break in the suffix shows that nothing follows the path.
        EXPECT_EQ(out.substr(out.size() - suffix.size()), suffix);
        // One line break in all means one record, so a failing command does not add a second line
        // for its error.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

} // namespace
