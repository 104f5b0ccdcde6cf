// The board's wire records: the lines of a board stream (compact JSON with "<", ">" and "&"
// left alone, one line feed each) and the JSON replies built from the store's summaries.
#pragma once

#include "base/json.hpp"
#include "board/board_store.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// {"event":"open","mat":N}
Line openLine(int mat);
// {"ageMs":A,"d":<doc compacted token for token>,"event":"state","mat":N}; `doc` is valid JSON.
Line stateLine(int mat, std::int64_t ageMs, std::string_view doc);
// {"event":"keepalive"}, one shared instance.
Line keepaliveLine();
// {"at":<Unix time in ms>,"event":"adtest"}
Line adTestLine(std::int64_t unixMs);

// The summary rows, each {"n","subs","age","state"} in that order.
void writeRows(json::Writer& j, const std::vector<mi>& rows);
// {"ago","mat","n"}
void writeDeny(json::Writer& j, const DenyInfo& d);

// Replies, each followed by a line feed.
std::string summaryReply(const Summary& s);  // {"ads","count","mats"}
std::string adsReply(const std::string* cfg, const std::vector<std::string>& files);  // {"cfg","files"}
std::string haveReply(const std::vector<std::string>& ids);  // {"have":[...]}
std::string screensReply(std::size_t n);  // {"screens":N}
std::string keysReply(int mats);  // {"mats":N,"ok":1}

}  // namespace board
