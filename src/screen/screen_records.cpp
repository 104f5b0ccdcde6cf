#include "screen/screen_records.hpp"

#include "base/json.hpp"
#include "base/sha1.hpp"
#include "base/text.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace screen {
namespace {

Line finish(json::Writer& j) {
  std::string s = j.take();
  s.push_back('\n');
  return std::make_shared<const std::string>(std::move(s));
}

// Whether `c` continues a UTF-8 sequence (10xxxxxx).
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Not advised onto large pages: those are quick to fill while the system has them at hand,
// and many times slower than small ones when it must make them first (on a virtual machine,
// memory it never used before): the reader, which fills the block, is the post's long part.
SvgTexts::SvgTexts(std::size_t block) : block_(new char[block]), size_(block) {}

void SvgTexts::begin() {
  from_ = used_;
  spilt_ = false;
}

void SvgTexts::append(std::string_view piece) {
  if (!spilt_ && block_ && piece.size() <= size_ - used_) {
    std::memcpy(block_.get() + used_, piece.data(), piece.size());
    used_ += piece.size();
    return;
  }
  if (!spilt_) {  // the block is full: the text so far moves out of it
    over_.assign(block_.get() + from_, used_ - from_);
    used_ = from_;
    spilt_ = true;
  }
  over_.append(piece);
}

std::string_view SvgTexts::end() {
  if (spilt_) {
    spilt_ = false;
    json::keepValidUtf8(over_);
    return keep(std::exchange(over_, std::string()));
  }
  const std::string_view text(block_.get() + from_, used_ - from_);
  if (json::isValidUtf8(text)) return text;
  std::string repaired;
  json::appendValidUtf8(repaired, text);
  used_ = from_;
  return keep(std::move(repaired));
}

std::string_view SvgTexts::keep(std::string text) { return own_.emplace_back(std::move(text)); }

std::string slideHash(std::string_view label, std::string_view svg) {
  // The label and the picture with a zero byte between them, so that moving bytes from one
  // to the other changes the fingerprint.
  sha1::Hasher h;
  h.update(label);
  h.update("\0", 1);
  h.update(svg);
  const sha1::Digest md = h.finish();
  return text::hex(md.data(), 6);
}

std::int64_t intervalOf(std::int64_t posted) {
  return posted >= kIntervalMin && posted <= kIntervalMax ? posted : kIntervalDefault;
}

std::vector<std::string_view> svgChunks(std::string_view svg) {
  std::vector<std::string_view> out;
  out.reserve(svg.size() / kChunkMax + 1);
  while (svg.size() > kChunkMax) {
    std::size_t cut = kChunkMax;
    while (continuation(svg[cut]) && cut > 1) --cut;
    out.push_back(svg.substr(0, cut));
    svg.remove_prefix(cut);
  }
  out.push_back(svg);
  return out;
}

std::vector<Line> scrItemLines(const scrItem& s) {
  const auto chunks = svgChunks(s.svg);
  const auto n = static_cast<std::int64_t>(chunks.size());
  std::vector<Line> out;
  out.reserve(chunks.size());
  // Each record is written into one buffer that stays warm from record to record, then
  // copied once into memory of its own size: how much the escapes add is only known at the
  // end, and a record grown in place would be copied at every doubling into fresh memory.
  json::Writer j(json::Html::kKeep);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string_view d = chunks[static_cast<std::size_t>(i)];
    j.clear();
    j.beginObject().key("d").str(d).key("event").str("svg").key("h").str(s.h).key("i").num(i).key("k").str(s.k);
    j.key("n").num(n).endObject();
    auto line = std::make_shared<std::string>();
    line->reserve(j.out().size() + 1);
    line->append(j.out()).push_back('\n');
    out.push_back(std::move(line));
  }
  return out;
}

Line stateLine(const stateFields& s, const std::vector<scrMeta>& items) {
  json::Writer j(json::Html::kKeep);
  j.reserve(128 + items.size() * 96);
  j.beginObject().key("event").str("state").key("interval").num(s.interval).key("items").beginArray();
  for (const scrMeta& m : items)
    j.beginObject().key("k").str(m.k).key("label").str(m.label).key("mat").num(m.mat).key("at").str(m.at).key("h").str(m.h).endObject();
  j.endArray().key("on").boolean(s.on).key("sub").str(s.sub).key("title").str(s.title).key("ver").num(s.ver);
  j.endObject();
  return finish(j);
}

Line readyLine(std::int64_t ver) {
  json::Writer j(json::Html::kKeep);
  j.beginObject().key("event").str("ready").key("ver").num(ver).endObject();
  return finish(j);
}

Line openLine() {
  static const Line line = std::make_shared<const std::string>("{\"event\":\"open\"}\n");
  return line;
}

Line keepaliveLine() {
  static const Line line = std::make_shared<const std::string>("{\"event\":\"keepalive\"}\n");
  return line;
}

std::string putReply(std::int64_t changed, std::int64_t screens, std::int64_t ver) {
  json::Writer j;
  j.beginObject().key("changed").num(changed).key("screens").num(screens).key("ver").num(ver).endObject();
  std::string s = j.take();
  s.push_back('\n');
  return s;
}

}  // namespace screen
