// What the server keeps per I/O loop rather than per connection. Each loop runs on a thread
// of its own, so this is thread-local state, all of it here.
#pragma once

#include <string>

namespace net {

// The "Date" value of replies made now on this loop: computed at most once a second.
const std::string& httpDateNow();

}  // namespace net
