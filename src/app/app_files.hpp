// The app folder's files: content types, the path safety test shared by every file route,
// and slash-path cleaning.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Content type by the extension of `path` (from its last dot, if no slash or backslash
// follows it), lower-cased; "application/octet-stream" for anything unknown.
std::string_view contentTypeFor(std::string_view path);

// True when any segment (split at "/" and "\") holds one of : * ? " < > |, a control
// character, or is a reserved device name once trailing spaces and dots are removed.
bool badPath(std::string_view path);

// Whether `s` is, as a whole and in any case, a Windows device name: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, or COM and LPT followed by one digit 0-9 or a superscript ¹, ² or ³ (the
// pattern "(?i)^(con|prn|aux|nul|conin\$|conout\$|com[0-9¹²³]|lpt[0-9¹²³])$" on UTF-8).
bool deviceName(std::string_view s);

// Slash-path cleaning: repeated slashes collapse, "." drops, ".." removes the segment before
// it and never climbs above the root; no trailing slash except for the root itself. The
// input is expected to begin with "/".
std::string cleanPath(std::string_view path);

// Joins `dir` and a cleaned web path ("/a/b") with the platform's separator, and checks that
// the result stays inside `dir`. Empty when it would not.
std::string joinInside(const std::string& dir, std::string_view webPath);

}  // namespace app
