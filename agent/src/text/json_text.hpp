#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelk {

// The one JSON encoding the agent writes (request bodies, answers, log records): compact, without spaces
// or line breaks, the keys of every object at every depth in ascending byte order, UTF-8 written as is
// ("/" and non-ASCII characters unescaped, control characters as \uXXXX or their short escapes), a
// floating-point number always with a fraction or exponent (1.0, never 1). Never throws: bytes that are
// not valid UTF-8 inside a string come out as U+FFFD.
std::string to_json_text(const nlohmann::json& value);

} // namespace zelk
