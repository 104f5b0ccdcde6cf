/*
 * Builds the status record as one JSON object plus a newline, keys in byte order. Uptime comes
 * from a steady clock, so system time changes don't affect it.
 */
#include "app/status.hpp"

#include "base/json.hpp"

namespace app {

std::string info(Hub& hub) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - hub.startTime);

  json::Writer j(json::Html::kEscape);
  j.beginObject();
  j.key("hub").num(1);
  j.key("lan").boolean(hub.lanUp.load());
  j.key("os").str("windows");
  j.key("port").num(hub.opts.lanPort);
  j.key("up").num(up.count());
  j.key("ver").str(hub.hubVersion);
  j.endObject();
  std::string out = j.take();
  out.push_back('\n');
  return out;
}

}  // namespace app
