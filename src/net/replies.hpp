// The small replies every router and handler writes: the plain-text refusals and the plain
// acknowledgement, each written in one place so that their bytes cannot drift apart.
#pragma once

#include "net/http.hpp"

#include <string_view>

namespace net {

// 404 "404 page not found", the reply to a path no route serves.
void notFound(Response& w);

// A refusal of the /hub/ API and the board routes: status and the object {"err":"<word>"}.
// Sent as plain text (the error reply's type and nosniff), not as application/json: that is
// what these refusals have always carried on the wire, and the app and screens read the word
// whatever the type says. `word` is one of the system's fixed words (nothing to escape).
void jsonError(Response& w, int status, std::string_view word);

// A route whose reply is complete in the response already, for a router that hands over the
// chosen route's coroutine.
asio::awaitable<void> answered();

// The plain acknowledgement: the eight bytes {"ok":1}, without a line feed.
void writeOk(Response& w);

}  // namespace net
