/*
 * Makes a program start at login by writing, reading and removing a desktop entry in the user's
 * autostart folder. The init functions settle the program path and refuse a name that cannot serve
 * as a file name. The other operations ask entry_path for the location on every call, so they
 * agree with each other only while the environment stays the same. Whether start at login is on is
 * read from the file itself, so a change made by the desktop counts too.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <shell/os.hpp>
#include <shell/plugins.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace shell {

namespace {

// The string-value escapes of a desktop entry: a backslash, newline, tab and carriage return cannot stand
// in a value as themselves.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    // A leading space would be taken as the space around '='.
    if (!out.empty() && out.front() == ' ') {
        out.replace(0, 1, "\\s");
    }
    return out;
}

// Also drops a carriage return at the end, so "Hidden=true\r" from a file with CRLF line ends
// still gives the value "true".
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::string errno_text(int error) {
    return os_error_description(error);
}

} // namespace

std::string desktop_exec_argument(std::string_view argument) {
    // First the quoting rule of the Exec key, then the escapes of every string value on top of it: a
    // reader undoes them in the opposite order.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            // A single percent sign would begin a field code in Exec, which the launcher replaces
            // or drops.
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    // Both layers add backslashes: a$b is quoted as "a\$b" and leaves here as "a\\$b", and one
    // backslash in a path ends up as four.
    return escape_value(quoted);
}

std::string autostart_entry_text(std::string_view product_name, const std::filesystem::path& program) {
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n";
    // Name is a plain string value and takes only the value escapes; quotes added here would show
    // up in the name.
    text += "Name=" + escape_value(product_name) + "\n";
    text += "Exec=" + desktop_exec_argument(program.string()) + "\n";
    text += "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Result<std::shared_ptr<AutostartPlugin>> AutostartPlugin::init(std::string product_name) {
    std::error_code error;
    // On Linux this link names the executable of the calling process, so the entry gets its full
    // path, however the program was started.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return Error{"Cannot find the running program for start at login: " + error.message()};
    }
    return init(std::move(product_name), std::move(program));
}

Result<std::shared_ptr<AutostartPlugin>> AutostartPlugin::init(std::string product_name,
                                                               std::filesystem::path program) {
    // The name becomes a file name: it must not be able to point anywhere but into the autostart folder.
    if (product_name.empty() || product_name == "." || product_name == ".." ||
        product_name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return Error{"Invalid product name for the autostart entry: \"" + product_name + "\""};
    }
    return std::shared_ptr<AutostartPlugin>(new AutostartPlugin(std::move(product_name), std::move(program)));
}

// A relative XDG_CONFIG_HOME is ignored like an empty one, as its meaning would change with the
// working folder. With a home of /home/me and the name Demo the result is
// /home/me/.config/autostart/Demo.desktop.
Result<std::filesystem::path> AutostartPlugin::entry_path() const {
    std::filesystem::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
        config = xdg;
    } else if (auto home = home_folder()) {
        config = std::filesystem::path(*home) / ".config";
    } else {
        return Error{"Cannot find the home folder for the autostart entry"};
    }
    return config / "autostart" / (m_product_name + ".desktop");
}

Result<bool> AutostartPlugin::is_enabled() const {
    auto path = entry_path();
    if (!path) {
        return std::move(path).take_error();
    }
    std::error_code error;
    const auto status = std::filesystem::status(*path, error);
    // A missing entry or folder is the ordinary "not enabled" case and goes on to the check below;
    // other errors, such as a denied permission, are reported because the answer is unknown.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        return Error{"Failed to read the autostart entry " + path->string() + ": " + error.message()};
    }
    if (!std::filesystem::is_regular_file(status)) {
        return false;
    }
    std::ifstream in(*path);
    if (!in) {
        return Error{"Failed to read the autostart entry " + path->string() + ": " + errno_text(errno)};
    }
    // Desktops switch an entry off without removing it; such an entry does not start the program.
    bool in_main_group = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        if (text.front() == '[') {
            // Keys count only inside the main group, so a Hidden line under another heading has no
            // effect. Each new heading sets this afresh.
            in_main_group = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!in_main_group || equals == std::string::npos) {
            continue;
        }
        const std::string key = trim(std::string_view(text).substr(0, equals));
        const std::string value = trim(std::string_view(text).substr(equals + 1));
        // The values are compared exactly, and either key is enough to switch the entry off at
        // once, whatever the later lines say.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    // With neither switch found the entry counts as enabled; the Exec line is not compared with
    // m_program.
    return true;
}

Result<void> AutostartPlugin::enable() const {
    auto path = entry_path();
    if (!path) {
        return std::move(path).take_error();
    }
    std::error_code error;
    // Folders that already exist are not an error, so enabling again simply replaces the entry.
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) {
        return Error{"Failed to create " + path->parent_path().string() + ": " + error.message()};
    }
    // Written beside the entry and renamed over it, so a reader never sees half an entry.
    std::string temp = (path->parent_path() / ("." + path->filename().string() + ".XXXXXX")).string();
    // mkstemp writes the name it chose over the XXXXXX in temp, which the rename and unlink below
    // rely on. The file lies in the same folder as the entry because rename cannot cross file
    // systems.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return Error{"Failed to write the autostart entry " + path->string() + ": " + errno_text(errno)};
    }
    const std::string text = autostart_entry_text(m_product_name, m_program);
    std::size_t written = 0;
    int failure = 0;
    // One write may take only part of the text, so the loop goes on from what was written; a call
    // interrupted by a signal is repeated.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file readable by its owner only; this gives the entry the usual mode of
    // a shared text file.
    if (failure == 0 && ::fchmod(fd, 0644) != 0) {
        failure = errno;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    // The descriptor is closed even after a failure, but the first error is the one kept for the
    // message.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temp.c_str(), path->c_str()) != 0) {
        failure = errno;
    }
    // On failure an earlier entry stays as it was and only the temporary file is removed. The code
    // was saved in failure because unlink may change errno.
    if (failure != 0) {
        ::unlink(temp.c_str());
        return Error{"Failed to write the autostart entry " + path->string() + ": " + errno_text(failure)};
    }
    return {};
}

Result<void> AutostartPlugin::disable() const {
    auto path = entry_path();
    if (!path) {
        return std::move(path).take_error();
    }
    std::error_code error;
    std::filesystem::remove(*path, error);
    // An entry that is already gone counts as success, so disabling twice is harmless.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        return Error{"Failed to remove the autostart entry " + path->string() + ": " + error.message()};
    }
    return {};
}

} // namespace shell
