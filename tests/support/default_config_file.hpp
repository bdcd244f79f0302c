#pragma once

#include <string_view>

namespace zelk::test {

// The exact file that save writes for the defaults with the backend host "backend.example": the fixed
// shape, byte for byte.
inline constexpr std::string_view default_config_file = "[zelk_api]\n"
                                                        "base_url = \"https://backend.example/api\"\n"
                                                        "\n"
                                                        "[voice]\n"
                                                        "enabled = true\n"
                                                        "language = \"en-US\"\n"
                                                        "voice_id = \"en_US-lessac-medium\"\n"
                                                        "speed = 1.0\n"
                                                        "wake_word = \"Hey Zelk\"\n"
                                                        "\n"
                                                        "[screen]\n"
                                                        "capture_enabled = true\n"
                                                        "capture_interval_ms = 5000\n"
                                                        "analysis_enabled = true\n"
                                                        "\n"
                                                        "[notifications]\n"
                                                        "auto_reply_enabled = true\n"
                                                        "monitored_apps = [\n"
                                                        "    \"WhatsApp\",\n"
                                                        "    \"Telegram\",\n"
                                                        "    \"Slack\",\n"
                                                        "    \"Mail\",\n"
                                                        "]\n"
                                                        "reply_delay_ms = 2000\n"
                                                        "\n"
                                                        "[system]\n"
                                                        "auto_start = true\n"
                                                        "run_in_background = true\n"
                                                        "log_level = \"info\"\n";

} // namespace zelk::test
