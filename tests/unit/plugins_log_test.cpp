// The logging plug-in starts the log facility with its defaults for the application.

#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/log.hpp>
#include <shell/plugins.hpp>

namespace {

TEST(LogPlugin, RecordsGoToTheProductLogInTheApplicationsLogFolder) {
    zelk::test::TempDir dir;
    // The guard points the state folder at the temporary directory, so the plug-in writes its log
    // there. It is declared after dir and so is destroyed before it, which ends the override while
    // the directory still exists.
    zelk::test::EnvGuard state("XDG_STATE_HOME", dir.path().string());
    auto plugin = shell::LogPlugin::init("Zelk Desktop Agent", "com.zelk.desktop-agent");
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    // The expected path is the state folder, then the identifier, then "logs", and the file takes
    // the product name with ".log" added.
    const auto file = dir / "com.zelk.desktop-agent" / "logs" / "Zelk Desktop Agent.log";
    EXPECT_EQ((*plugin)->settings().folder / (*plugin)->settings().file_name, file);
    EXPECT_EQ((*plugin)->settings().max_file_bytes, 40000u);

    shell::log::trace("zelk_desktop_agent_lib", "trace passes too");
    shell::log::info("zelk_desktop_agent_lib", "Starting Zelk Desktop Agent...");
    const std::string text = zelk::test::log_file_text(file);
    // The search starts at the bracket that closes the preceding field, so whatever the record
    // puts before its target is not compared.
    EXPECT_NE(text.find("][zelk_desktop_agent_lib][TRACE] trace passes too\n"), std::string::npos) << text;
    EXPECT_NE(text.find("][zelk_desktop_agent_lib][INFO] Starting Zelk Desktop Agent...\n"),
              std::string::npos)
        << text;
}

TEST(LogPlugin, UnusableFolderFailsTheStart) {
    zelk::test::TempDir dir;
    // A regular file takes the name of the identifier folder, so no "logs" folder can be made
    // beneath it.
    zelk::test::write_file(dir / "com.zelk.desktop-agent", "a file, not a folder");
    zelk::test::EnvGuard state("XDG_STATE_HOME", dir.path().string());
    EXPECT_FALSE(shell::LogPlugin::init("Zelk Desktop Agent", "com.zelk.desktop-agent").ok());
}

} // namespace
