#pragma once

namespace zelk {

// Registered in the application state at start-up and never read; it carries no data.
struct MarkerState {};

} // namespace zelk
