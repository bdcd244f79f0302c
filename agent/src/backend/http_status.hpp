#pragma once

#include <string>

namespace zelk {

// A status as the agent prints it in texts: the code, one space and the standard reason phrase, for
// example "404 Not Found"; a code without a standard phrase gets "<unknown status code>" instead.
std::string status_text(long code);

} // namespace zelk
