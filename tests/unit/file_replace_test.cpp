// The configuration file's atomic replace, failed at each of its system calls in turn: whichever step
// fails, the old file stays whole, no temporary file is left and the error is that call's own text.

#include "config/file_replace.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <shell/os.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Counts the seam's calls and fails the one numbered `fail_at` (from 1) with its step's error number;
// every other call is the system's own.
struct FailAt {
    static inline int fail_at = 0;
    static inline int calls = 0;
    static inline std::string failed_step;

    static bool fails(const char* step) {
        if (++calls != fail_at) {
            return false;
        }
        failed_step = step;
        errno = step_errors().at(step);
        return true;
    }

    static const std::map<std::string, int>& step_errors() {
        static const std::map<std::string, int> errors = {
            {"open", EACCES}, {"fchmod", EPERM}, {"write", ENOSPC},
            {"fsync", EIO},   {"close", EDQUOT}, {"rename", EXDEV},
        };
        return errors;
    }

    static int open(const char* path, int flags, mode_t mode) {
        return fails("open") ? -1 : ::open(path, flags, mode);
    }
    static int fchmod(int fd, mode_t mode) { return fails("fchmod") ? -1 : ::fchmod(fd, mode); }
    static ssize_t write(int fd, const void* data, size_t size) {
        return fails("write") ? -1 : ::write(fd, data, size);
    }
    static int fsync(int fd) { return fails("fsync") ? -1 : ::fsync(fd); }
    // A failing close still gives the descriptor up, as close does.
    static int close(int fd) {
        const int result = ::close(fd);
        return fails("close") ? -1 : result;
    }
    static int rename(const char* from, const char* to) { return fails("rename") ? -1 : ::rename(from, to); }
};

const FileReplaceCalls failing_calls{FailAt::open,  FailAt::fchmod, FailAt::write,
                                     FailAt::fsync, FailAt::close,  FailAt::rename};

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(FileReplace, EachFailingStepLeavesTheOldFileAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path target = dir / "config.toml";
    const std::string old_text = "[zelk_api]\naccess_token = \"kept\"\n";
    const std::string new_text = "[zelk_api]\naccess_token = \"new\"\n";

    std::vector<std::string> failed_steps;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        ASSERT_LT(n, 20) << "the replace never succeeded";
        test::write_file(target, old_text);
        FailAt::fail_at = n;
        FailAt::calls = 0;
        FailAt::failed_step.clear();

        auto replaced = replace_file(target, new_text, failing_calls);
        if (FailAt::failed_step.empty()) {
            // Every call went through: the failing call was past the last one.
            ASSERT_TRUE(replaced.ok()) << replaced.error();
            EXPECT_EQ(test::read_file(target), new_text);
            struct stat info {};
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            break;
        }
        SCOPED_TRACE("failed step " + FailAt::failed_step);
        failed_steps.push_back(FailAt::failed_step);
        ASSERT_FALSE(replaced.ok());
        EXPECT_EQ(replaced.error(),
                  shell::os_error_description(FailAt::step_errors().at(FailAt::failed_step)));
        EXPECT_EQ(test::read_file(target), old_text);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.toml"});
    }
    EXPECT_EQ(failed_steps,
              (std::vector<std::string>{"open", "fchmod", "write", "fsync", "close", "rename"}));
}

} // namespace
} // namespace zelk
