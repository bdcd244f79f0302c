// Feeds arbitrary page payloads to the argument reader: every read must either succeed with a value of the
// requested type or fail with an argument error naming the key and the command; nothing may throw.

#include "app/args.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    zelk::CallPayload payload;
    payload.is_bytes = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    payload.value = nlohmann::json::parse(text, nullptr, false);
    if (payload.value.is_discarded()) {
        payload.value = nullptr;
    }
    const zelk::ArgReader reader("fuzz_command", payload);
    const std::string prefix_a = "invalid args `a` for command `fuzz_command`: ";
    for (const char* key : {"a"}) {
        auto t = reader.text(key);
        auto o = reader.optional_text(key);
        auto f = reader.flag(key);
        for (const std::string* error :
             {t.ok() ? nullptr : &t.error(), o.ok() ? nullptr : &o.error(), f.ok() ? nullptr : &f.error()}) {
            if (error != nullptr && error->rfind(prefix_a, 0) != 0) {
                std::abort();
            }
        }
        // A value the reader accepts is exactly what the object holds.
        if (t.ok() && payload.value.at(key).get<std::string>() != t.value()) {
            std::abort();
        }
        if (f.ok() && payload.value.at(key).get<bool>() != f.value()) {
            std::abort();
        }
    }
    (void)zelk::describe_json_value(payload.value);
    return 0;
}
