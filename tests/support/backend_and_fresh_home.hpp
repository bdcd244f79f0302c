#pragma once

// What the tests that run the agent against the stand-in backend set up first: the backend (which points
// ZELK_BACKEND_HOST and SSL_CERT_FILE at itself), then a fresh home folder with no XDG_ variables, so the
// agent's configuration and log land under it. A deriving fixture's own members are built after these, so
// one of them can store a session in the fresh home before another starts the agent:
//
//     class MyTest : public zelk::test::BackendAndFreshHome {
//       protected:
//         bool stored = AppConfig::update([](AppConfig& c) { c.zelk_api.access_token = "t"; }).ok();
//         std::unique_ptr<HeadlessAgent> agent = std::make_unique<HeadlessAgent>();
//     };

#include "standin_backend.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace zelk::test {

class BackendAndFreshHome : public ::testing::Test {
  protected:
    StandinBackend backend;
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};
};

} // namespace zelk::test
