/*
 * Refusals go through httpError; the acknowledgement is written directly.
 */
#include "net/replies.hpp"

#include <string>

namespace net {

void notFound(Response& w) { httpError(w, 404, "404 page not found"); }

void jsonError(Response& w, int status, std::string_view word) {
  std::string body;
  // Ten is the eight characters before the word plus two after.
  body.reserve(word.size() + 10);
  body.append(R"({"err":")").append(word).append(R"("})");
  httpError(w, status, body);
}

asio::awaitable<void> answered() { co_return; }

void writeOk(Response& w) { w.write(std::string_view(R"({"ok":1})")); }

}  // namespace net
