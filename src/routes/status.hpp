// The status record the app polls (GET /hub/info).
#pragma once

#include "hub.hpp"

#include <string>

namespace routes {

// The record encoded as one JSON object with its members in byte order of their names,
// followed by a line feed.
std::string info(Hub& hub);

}  // namespace routes
