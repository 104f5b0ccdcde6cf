/*
 * Builds the status reply by reading the hub's current state piece by piece straight into one JSON
 * writer, so the order of the calls is the order of the members.
 */
#include "routes/status.hpp"

#include "app/lan_ips.hpp"
#include "base/json.hpp"
#include "board/board_records.hpp"
#include "hall/phone_page.hpp"

namespace routes {

std::string info(Hub& hub) {
  const screen::scrCounts screens = hub.screen.scrCount();
  // Steady clock, so resetting the system time leaves the uptime intact; 59.9 s counts as 59.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - hub.startTime);

  json::Writer j(json::Html::kEscape);
  j.beginObject();
  // An empty list gives null, not []; two entries give [{},{}], so only their number is told.
  if (auto list = hall::apks(hub.apkDir); list.empty()) {
    j.key("apk").null();
  } else {
    j.key("apk").beginArray();
    for (std::size_t i = 0; i < list.size(); ++i) j.beginObject().endObject();
    j.endArray();
  }
  j.key("autostart").boolean(autostart::autostartOn(hub.autostart));
  j.key("boards");
  board::writeRows(j, hub.board.boardInfo().mats);
  j.key("brdDeny");
  board::writeDeny(j, hub.board.boardDenyInfo(board::Clock::now()));
  j.key("hub").num(1);
  j.key("ips").beginArray();
  for (const auto& ip : app::lanIPs(hub.opts.testIps)) j.str(ip);
  j.endArray();
  j.key("lan").boolean(hub.lanUp.load());
  j.key("os").str("windows");
  j.key("port").num(hub.opts.lanPort);
  // Before "screens" because 'V' (0x56) sorts below 's' (0x73); a new key must keep this byte
  // order.
  j.key("screenVer").num(screens.ver);
  j.key("screens").num(screens.screens);
  j.key("subs").num(hub.relay.relSubs());
  j.key("up").num(up.count());
  j.key("ver").str(hub.hubVersion);
  j.key("who");
  identity::whoWrite(j, identity::whoGet(hub.who));
  j.endObject();
  std::string out = j.take();
  out.push_back('\n');
  return out;
}

}  // namespace routes
