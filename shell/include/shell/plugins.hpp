#pragma once

// The shell's plug-ins. An application adds them to its App (App::add_plugin) in this order: logging,
// global shortcuts, scoped file access, child processes and the system opener, start at login. Each is an
// object of its own type, kept by the App for its whole life.

#include <filesystem>
#include <memory>
#include <shell/log.hpp>
#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace shell {

class Platform;

// Logging: starts the facility of shell/log.hpp with its defaults for this application (every level, to
// standard output and to "<product name>.log" in log::default_folder(identifier), 40,000 bytes at most).
// Fails with the facility's error when the log file cannot be set up.
//
// Thread safety: any thread.
class LogPlugin {
  public:
    static Result<std::shared_ptr<LogPlugin>> init(std::string_view product_name,
                                                   std::string_view identifier);
    const log::Settings& settings() const { return m_settings; }

  private:
    explicit LogPlugin(log::Settings settings) : m_settings(std::move(settings)) {}
    log::Settings m_settings;
};

// Global shortcuts: present so that its page API exists, with no shortcut and no handler. Nothing registers
// a shortcut while the application runs.
class GlobalShortcutPlugin {
  public:
    static std::shared_ptr<GlobalShortcutPlugin> init() { return std::make_shared<GlobalShortcutPlugin>(); }
};

// Scoped file access: every file operation of a page is checked against the plug-in's scope before it
// runs. The scope allows no path, so every operation is refused.
//
// Thread safety: any thread.
class FsScopePlugin {
  public:
    static std::shared_ptr<FsScopePlugin> init() { return std::make_shared<FsScopePlugin>(); }

    // Refuses with "Access to {path} is not allowed: the file-access scope allows no path" (the path as
    // given, the empty path included).
    Result<void> check(std::string_view path) const;
};

// Child processes and the system opener. Only the opener is reachable from pages; running, spawning and
// killing processes is not offered.
//
// Thread safety: any thread.
class OpenerPlugin {
  public:
    static std::shared_ptr<OpenerPlugin> init() { return std::make_shared<OpenerPlugin>(); }

    // Hands an address to the desktop's default handler for its scheme, through the platform. Only web,
    // mail and telephone addresses are handed on (http, https, mailto, tel, with something after the
    // scheme): a page must not be able to have the desktop open a local file, which may be a program or a
    // launcher. A mail address carries only subject, body, cc and bcc parameters and no recipient that
    // begins with "-"; a telephone number only digits, spaces ("%20") and "+-().".
    Result<void> open(Platform& platform, std::string_view target) const;

    // The check that open() makes first. On refusal the text is "Refusing to open {target}: only http,
    // https, mailto and tel addresses are opened".
    static Result<void> check_target(std::string_view target);
};

// Start at login through an XDG autostart entry, "<product name>.desktop" in $XDG_CONFIG_HOME/autostart
// (an absolute XDG_CONFIG_HOME; else ~/.config/autostart, the home folder being $HOME when set and not
// empty, else the user database's entry). The entry starts the program with no arguments.
//
// Thread safety: any thread. The entry is written whole or not at all (temporary file, then rename).
class AutostartPlugin {
  public:
    // The program is the running executable (/proc/self/exe). Fails when that cannot be read or the product
    // name cannot be a file name.
    static Result<std::shared_ptr<AutostartPlugin>> init(std::string product_name);
    // The same with a given program path.
    static Result<std::shared_ptr<AutostartPlugin>> init(std::string product_name,
                                                         std::filesystem::path program);

    // Where the entry lies, from the environment at the time of the call.
    Result<std::filesystem::path> entry_path() const;
    // On when the entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
    Result<bool> is_enabled() const;
    // Writes the entry (creating its folder), replacing one that is there.
    Result<void> enable() const;
    // Removes the entry; no entry is not an error.
    Result<void> disable() const;

    const std::filesystem::path& program() const { return m_program; }

  private:
    AutostartPlugin(std::string product_name, std::filesystem::path program)
        : m_product_name(std::move(product_name)), m_program(std::move(program)) {}
    std::string m_product_name;
    std::filesystem::path m_program;
};

// One argument as it must be written in a desktop entry's Exec value: always in double quotes, with '"',
// '`', '$' and '\' escaped by a backslash inside them, '%' doubled, and then the string-value escapes
// applied ('\' as "\\", newline, tab and carriage return as "\n", "\t", "\r").
//
// Thread safety: any thread.
std::string desktop_exec_argument(std::string_view argument);

// The whole autostart entry for a program.
//
// Thread safety: any thread.
std::string autostart_entry_text(std::string_view product_name, const std::filesystem::path& program);

} // namespace shell
