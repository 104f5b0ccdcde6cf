/*
 * Builds JSON text for the board and ends it with a line feed. Stream lines become shared,
 * immutable strings, so one line can sit in many screens' queues without copies, while replies are
 * plain strings for a single response. Each builder fills a local writer and hands it to a
 * finishing helper as its last step.
 */
#include "board/board_records.hpp"

namespace board {
namespace {

Line finishLine(json::Writer& j) {
  std::string s = j.take();
  s.push_back('\n');
  return std::make_shared<const std::string>(std::move(s));
}

std::string finishReply(json::Writer& j) {
  std::string s = j.take();
  s.push_back('\n');
  return s;
}

}  // namespace

Line openLine(int mat) {
  json::Writer j(json::Html::kKeep);
  j.beginObject().key("event").str("open").key("mat").num(mat).endObject();
  return finishLine(j);
}

Line stateLine(int mat, std::int64_t ageMs, std::string_view doc) {
  json::Writer j(json::Html::kKeep);
  // The 64 spare bytes cover everything around `doc`: 38 of fixed text, 2 for a mat up to 30, at
  // most 20 for the age and 1 for the line feed, 61 in all.
  j.reserve(doc.size() + 64);
  j.beginObject().key("ageMs").num(ageMs).key("d").raw(doc).key("event").str("state").key("mat").num(mat).endObject();
  return finishLine(j);
}

Line keepaliveLine() {
  // Built once, on the first call, and then shared by all streams. It bypasses finishLine, so the
  // literal must carry its own line feed.
  static const Line line = std::make_shared<const std::string>("{\"event\":\"keepalive\"}\n");
  return line;
}

Line adTestLine(std::int64_t unixMs) {
  json::Writer j(json::Html::kKeep);
  j.beginObject().key("at").num(unixMs).key("event").str("adtest").endObject();
  return finishLine(j);
}

// Writes only the array, so the caller must have written its key first; no rows give [].
void writeRows(json::Writer& j, const std::vector<mi>& rows) {
  j.beginArray();
  for (const mi& r : rows)
    j.beginObject().key("n").num(r.n).key("subs").num(r.subs).key("age").num(r.age).key("state").boolean(r.state).endObject();
  j.endArray();
}

void writeDeny(json::Writer& j, const DenyInfo& d) {
  j.beginObject().key("ago").num(d.ago).key("mat").num(d.mat).key("n").num(static_cast<std::int64_t>(d.n)).endObject();
}

std::string summaryReply(const Summary& s) {
  json::Writer j;
  j.beginObject().key("ads").boolean(s.ads).key("count").num(s.count).key("mats");
  writeRows(j, s.mats);
  j.endObject();
  return finishReply(j);
}

std::string adsReply(const std::string* cfg, const std::vector<std::string>& files) {
  json::Writer j;
  // A null `cfg` becomes a JSON null. The reserve leaves out the file ids, so a long list can
  // still make the buffer grow.
  j.reserve(cfg ? cfg->size() + 64 : 64);
  j.beginObject().key("cfg");
  if (cfg)
    j.raw(*cfg);
  else
    j.null();
  j.key("files").beginArray();
  for (const auto& f : files) j.str(f);
  j.endArray().endObject();
  return finishReply(j);
}

std::string haveReply(const std::vector<std::string>& ids) {
  json::Writer j;
  j.beginObject().key("have").beginArray();
  for (const auto& id : ids) j.str(id);
  j.endArray().endObject();
  return finishReply(j);
}

std::string screensReply(std::size_t n) {
  json::Writer j;
  j.beginObject().key("screens").num(static_cast<std::int64_t>(n)).endObject();
  return finishReply(j);
}

std::string keysReply(int mats) {
  json::Writer j;
  j.beginObject().key("mats").num(mats).key("ok").num(1).endObject();
  return finishReply(j);
}

}  // namespace board
