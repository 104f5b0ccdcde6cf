// The process-wide log: one line per event, each prefixed with the local date and time
// "YYYY/MM/DD HH:MM:SS ". Lines go to standard error until a file is attached.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace hublog {

// Sends all later lines to `f` (taking ownership); nullptr goes back to standard error.
void attach(std::FILE* f);

// Writes one whole line; a line feed is added, and each line break inside the message (CR,
// LF or CR LF) becomes one space. Safe from any thread.
void line(std::string_view msg);

// Appends `msg` to `dst` with each of its line breaks (CR, LF or CR LF) made one space.
void appendOneLine(std::string& dst, std::string_view msg);

}  // namespace hublog
