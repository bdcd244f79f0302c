#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace zelk {

struct ListeningFlag {
    std::mutex mutex;
    bool value = false;
};

// Fixed values, independent of the configuration's voice table.
struct VoiceProcessor {
    std::shared_ptr<ListeningFlag> is_listening;
    std::string wake_word;
    std::string language;

    static VoiceProcessor create() {
        return VoiceProcessor{std::make_shared<ListeningFlag>(), "Hey Zelk", "en-US"};
    }
};

} // namespace zelk
