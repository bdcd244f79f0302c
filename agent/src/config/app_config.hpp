#pragma once

// The agent's whole configuration and its one file, config.toml in the folder zelk-desktop-agent of the
// per-user configuration directory. Nothing keeps the record in memory between uses: whoever needs it
// loads a fresh copy, and whoever changes it loads, changes and saves (best through update(), which
// holds one process-wide lock across the three steps so that concurrent changes lose nothing).
//
// Thread safety: every function may be called from any thread. A save replaces the file in one rename,
// so a concurrent load sees either the previous or the new content whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shell/result.hpp>
#include <string>
#include <vector>

namespace zelk {

struct ZelkApiConfig {
    std::string base_url;
    std::optional<std::string> access_token;
    std::optional<std::string> ai_access_key;
    std::optional<std::string> refresh_token;
    std::optional<std::string> tunnel_token;
    std::optional<std::string> device_fingerprint;

    bool operator==(const ZelkApiConfig&) const = default;
};

struct VoiceConfig {
    bool enabled = true;
    std::string language = "en-US";
    std::string voice_id = "en_US-lessac-medium";
    float speed = 1.0F;
    std::string wake_word = "Hey Zelk";

    bool operator==(const VoiceConfig&) const = default;
};

struct ScreenConfig {
    bool capture_enabled = true;
    std::uint64_t capture_interval_ms = 5000;
    bool analysis_enabled = true;

    bool operator==(const ScreenConfig&) const = default;
};

struct NotificationConfig {
    bool auto_reply_enabled = true;
    std::vector<std::string> monitored_apps = {"WhatsApp", "Telegram", "Slack", "Mail"};
    std::uint64_t reply_delay_ms = 2000;

    bool operator==(const NotificationConfig&) const = default;
};

struct SystemConfig {
    bool auto_start = true;
    bool run_in_background = true;
    std::string log_level = "info";

    bool operator==(const SystemConfig&) const = default;
};

struct AppConfig {
    ZelkApiConfig zelk_api;
    VoiceConfig voice;
    ScreenConfig screen;
    NotificationConfig notifications;
    SystemConfig system;

    // The record of defaults: every table at its defaults, base_url "https://<backend host>/api", no tokens.
    static AppConfig make_default();

    // The full path of config.toml: $XDG_CONFIG_HOME (when absolute), else ~/.config, then
    // zelk-desktop-agent/config.toml. Fails with "Could not find config directory" when there is no
    // home folder to fall back on. Creates nothing.
    static shell::Result<std::filesystem::path> config_path();

    // Reads and parses the file afresh; creates it with the defaults when it is missing. Never writes a
    // file that exists, so a file that fails to load stays exactly as it was.
    static shell::Result<AppConfig> load();

    // Writes the whole record: a temporary file (mode 0600) in the same folder, flushed to disk and
    // renamed over config.toml. Creates missing folders.
    shell::Result<void> save() const;

    // Load, change, save under one process-wide lock, so concurrent callers lose no update. Gives the
    // record as saved. `change` must not call update() itself.
    static shell::Result<AppConfig> update(const std::function<void(AppConfig&)>& change);

    bool operator==(const AppConfig&) const = default;
};

} // namespace zelk
