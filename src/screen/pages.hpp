// The HTML pages compiled into the hub (pages/*.html, embedded by the build).
#pragma once

#include <string_view>

namespace pages {

// The bytes of pages/<name>; empty when the build found no such page.
std::string_view page(std::string_view name);

}  // namespace pages
