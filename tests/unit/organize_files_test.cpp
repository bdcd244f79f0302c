/*
 * Runs zelk::organize_files on temporary folders and checks both what it answers and the exact
 * tree it leaves behind. A test fills a folder through put, makes the call and compares tree()
 * with a full set of expected names, so a stray, lost or needlessly created entry fails as surely
 * as a wrong message. The tests that sort files take a new TempDir for each case, so no case sees
 * the files of another. Where the call fails, the expected tree equals the arranged one.
 */
#include "commands/organize_files.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void put(const fs::path& path, const std::string& content) {
    zelk::test::write_file(path, content);
}
std::string get(const fs::path& path) {
    return zelk::test::read_file(path);
}

// Every entry below the folder, with "/" after folders and "@" after symbolic links, so one comparison
// shows what moved, what stayed and what was created.
std::set<std::string> tree(const fs::path& root) {
    // A sorted set makes the comparison independent of the order in which the file system lists
    // entries.
    std::set<std::string> entries;
    // By default this iterator does not enter a symbolic link to a folder, so files behind such a
    // link are listed once, under the real folder.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be marked "/" and look like a real folder.
        if (it->is_symlink()) {
            name += "@";
        } else if (it->is_directory()) {
            name += "/";
        }
        entries.insert(name);
    }
    return entries;
}

// Five of the seven files count as having an extension: a.txt, B.TXT, c.tar.gz, .config.json and
// "notes.", whose extension is empty. README has no dot and .profile only a leading one, so both
// stay, as does the docs folder. A name added here changes sorted_sample and the expected count of
// 5.
void make_sample(const fs::path& dir) {
    for (const char* name : {"a.txt", "B.TXT", "c.tar.gz", ".config.json", "notes.", "README", ".profile"}) {
        put(dir / name, std::string("content of ") + name);
    }
    fs::create_directory(dir / "docs");
}

const std::set<std::string> sorted_sample = {
    "txt_files/", "txt_files/a.txt",   "TXT_files/",  "TXT_files/B.TXT",
    "gz_files/",  "gz_files/c.tar.gz", "json_files/", "json_files/.config.json",
    "_files/",    "_files/notes.",     "README",      ".profile",
    "docs/",
};

TEST(OrganizeFiles, SortsTheSampleFolder) {
    // The pattern selects nothing; the folder may be named with or without a trailing slash, relative or
    // absolute.
    const struct {
        const char* name;
        // Turns the temporary path into the text handed to the call, so the same folder is reached
        // through three spellings.
        std::function<std::string(const fs::path&)> spell;
        std::string pattern;
    } cases[] = {
        {"absolute", [](const fs::path& p) { return p.string(); }, "*.txt"},
        {"trailing slash", [](const fs::path& p) { return p.string() + "/"; }, "*.pdf"},
        {"relative", [](const fs::path& p) { return fs::relative(p).string(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::test::TempDir dir;
        make_sample(dir.path());
        const std::string directory = c.spell(dir.path());

        // The capture starts after the sample is made, right before the call whose output is
        // judged.
        zelk::test::start_stdout_capture();
        auto result = zelk::organize_files(directory, c.pattern);
        const std::string out = zelk::test::captured_stdout();

        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), json("Organized 5 files by extension"));
        EXPECT_EQ(tree(dir.path()), sorted_sample);
        EXPECT_EQ(get(dir / "gz_files" / "c.tar.gz"), "content of c.tar.gz");
        EXPECT_EQ(get(dir / "_files" / "notes."), "content of notes.");
        // The output must equal its own first line. Without a newline, find gives npos, adding 1
        // wraps to 0 and the comparison is with an empty string, so an unfinished line fails too.
        EXPECT_EQ(out, out.substr(0, out.find('\n') + 1)) << "more than one record: " << out;
        // The record repeats the directory as the caller spelled it, with any trailing slash or
        // relative form kept.
        EXPECT_NE(out.find("[zelk_desktop_agent_lib][INFO] Organizing files in: " + directory +
                           " with pattern: " + c.pattern + "\n"),
                  std::string::npos)
            << out;

        // A second call finds nothing new to sort and leaves the _files folders alone.
        auto again = zelk::organize_files(directory, c.pattern);
        ASSERT_TRUE(again.ok()) << again.error();
        // The sorted files now lie one level down and files in subfolders are not picked up, so
        // the count drops from 5 to 0.
        EXPECT_EQ(again.value(), json("Organized 0 files by extension"));
        EXPECT_EQ(tree(dir.path()), sorted_sample);
    }
}

// One folder layout and its outcome. The field ok decides whether answer is compared with the
// returned value or with the error, and after must name the whole tree, not just the changes.
struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool ok;
    std::string answer; // the answered text or the error string
    std::set<std::string> after;
    // Null by default, so a case names it only when the tree cannot show enough, such as which
    // content sits under a name.
    std::function<void(const fs::path&)> verify = nullptr;
};

TEST(OrganizeFiles, Cases) {
    // The count covers files really moved. For "\xFF.txt" the folder txt_files is created but the
    // file stays, and the call still succeeds with 0.
    const Case cases[] = {
        {"empty folder", nullptr, true, "Organized 0 files by extension", {}},
        {"nothing with an extension",
         [](const fs::path& d) {
             // A folder with a dot in its name shows that folders are left alone whatever their
             // name.
             fs::create_directory(d / "sub.d");
             put(d / "README", "");
             put(d / ".profile", "");
         },
         true,
         "Organized 0 files by extension",
         {"sub.d/", "README", ".profile"}},
        {"one file",
         [](const fs::path& d) { put(d / "x.md", "x"); },
         true,
         "Organized 1 files by extension",
         {"md_files/", "md_files/x.md"}},
        {"links: to a file moves, dangling and to a folder stay",
         [](const fs::path& d) {
             fs::create_directory(d / "elsewhere");
             put(d / "elsewhere" / "real", "real");
             // The link itself is moved, not its target: it is expected as txt_files/l.txt@ while
             // elsewhere/real stays.
             fs::create_symlink(d / "elsewhere" / "real", d / "l.txt");
             fs::create_symlink(d / "gone", d / "dangling.txt");
             fs::create_directory_symlink(d / "elsewhere", d / "folder.lnk");
         },
         true,
         "Organized 1 files by extension",
         {"elsewhere/", "elsewhere/real", "txt_files/", "txt_files/l.txt@", "dangling.txt@", "folder.lnk@"}},
        {"existing txt_files folder is used",
         [](const fs::path& d) {
             fs::create_directory(d / "txt_files");
             put(d / "txt_files" / "old.txt", "old");
             put(d / "new.txt", "new");
         },
         true,
         "Organized 1 files by extension",
         {"txt_files/", "txt_files/old.txt", "txt_files/new.txt"}},
        {"a link to a folder as the target folder",
         [](const fs::path& d) {
             fs::create_directory(d / "store");
             // The relative target is resolved from the link's own folder, so txt_files leads to
             // store and the moved file shows up as store/a.txt.
             fs::create_directory_symlink("store", d / "txt_files");
             put(d / "a.txt", "a");
         },
         true,
         "Organized 1 files by extension",
         {"store/", "store/a.txt", "txt_files@"}},
        {"name not UTF-8, extension UTF-8: folder made, file stays",
         [](const fs::path& d) { put(d / "\xFF.txt", "x"); },
         true,
         "Organized 0 files by extension",
         {"\xFF.txt", "txt_files/"}},
        {"extension not UTF-8: nothing made",
         [](const fs::path& d) { put(d / "a.\xFF", "x"); },
         true,
         "Organized 0 files by extension",
         {"a.\xFF"}},
        {"a regular file named txt_files",
         [](const fs::path& d) {
             // The name needed for the target folder belongs to a file, so creating the folder
             // fails and a.txt must stay where it was.
             put(d / "txt_files", "keep");
             put(d / "a.txt", "a");
         },
         false,
         "Failed to create target directory: File exists (os error 17)",
         {"txt_files", "a.txt"}},
        // A rename would replace the file already there and lose it.
        {"destination name taken by a file",
         [](const fs::path& d) {
             fs::create_directory(d / "txt_files");
             put(d / "txt_files" / "a.txt", "older");
             put(d / "a.txt", "newer");
         },
         false,
         "Failed to move file: File exists (os error 17)",
         {"txt_files/", "txt_files/a.txt", "a.txt"},
         [](const fs::path& d) {
             // The names alone would not reveal swapped or overwritten contents, so both files are
             // read back.
             EXPECT_EQ(get(d / "txt_files" / "a.txt"), "older");
             EXPECT_EQ(get(d / "a.txt"), "newer");
         }},
        {"destination name taken by a folder",
         [](const fs::path& d) {
             // Creates txt_files and, inside it, a folder called a.txt that occupies the
             // destination name.
             fs::create_directories(d / "txt_files" / "a.txt");
             put(d / "a.txt", "newer");
         },
         false,
         "Failed to move file: File exists (os error 17)",
         {"txt_files/", "txt_files/a.txt/", "a.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::test::TempDir dir;
        // Calling an empty std::function throws, so a case with a null arrange simply keeps its
        // folder empty.
        if (c.arrange) {
            c.arrange(dir.path());
        }
        auto result = zelk::organize_files(dir.path().string(), "*");
        if (c.ok) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), json(c.answer));
        } else {
            ASSERT_FALSE(result.ok()) << result.value().dump();
            EXPECT_EQ(result.error(), c.answer);
        }
        EXPECT_EQ(tree(dir.path()), c.after);
        if (c.verify) {
            c.verify(dir.path());
        }
    }
}

// The cases share one folder because each call must fail without touching it; the tree check after
// the loop covers them together.
TEST(OrganizeFiles, FolderThatCannotBeListed) {
    zelk::test::TempDir dir;
    put(dir / "file", "");
    const std::string enoent = "Failed to read directory: No such file or directory (os error 2)";
    const struct {
        const char* name;
        // Holds the raw argument. The NUL case builds its suffix with an explicit length of 2,
        // since a plain literal would end at the NUL and name the existing folder.
        std::string directory;
        std::string error;
    } cases[] = {
        {"missing", (dir / "none").string(), enoent},
        {"empty", "", enoent},
        {"tilde taken literally", "~/zelk-no-such-folder", enoent},
        {"a file", (dir / "file").string(), "Failed to read directory: Not a directory (os error 20)"},
        {"NUL", dir.path().string() + std::string("\0x", 2),
         "Failed to read directory: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = zelk::organize_files(c.directory, "*.txt");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"file"});
}

} // namespace
