// The process-wide log: one line per event, each prefixed with the local date and time
// "YYYY/MM/DD HH:MM:SS ". Lines go to standard error until a file is attached.
#pragma once

#include <cstdio>
#include <string_view>

namespace hublog {

// Sends all later lines to `f` (taking ownership); nullptr goes back to standard error.
void attach(std::FILE* f);

// Writes one whole line; a line feed is added. Safe from any thread.
void line(std::string_view msg);

}  // namespace hublog
