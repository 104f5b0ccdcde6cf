// The hall screen's programme as the app posts it, the slide hash, and the stream records a
// screen receives. Pure functions: no store, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace screen {

// One ready-made stream line (ending in a line feed), shared by every screen that receives it.
using Line = std::shared_ptr<const std::string>;

inline constexpr std::size_t kBodyMax = 25165824;  // 24 MiB: the largest programme taken
inline constexpr std::size_t kMaxSlides = 300;     // slides of one programme
inline constexpr std::size_t kChunkMax = 30000;    // bytes of SVG text in one svg record
inline constexpr std::int64_t kIntervalMin = 5;
inline constexpr std::int64_t kIntervalMax = 60;
inline constexpr std::int64_t kIntervalDefault = 12;

// The SVG texts of one posted programme, which its slides view. The texts are written one
// after another into one block as large as the body: no text is longer than its escaped
// form, so the block takes them all, and a 24 MiB programme's texts fill memory that was
// advised onto large pages rather than thousands of pages touched one at a time. A text
// that does not fit, or that grows when its invalid UTF-8 is replaced, is kept on its own.
class SvgTexts {
 public:
  SvgTexts() = default;
  explicit SvgTexts(std::size_t block);

  // Writing one text: begin(), its pieces in order, end() for the finished text with each
  // byte that is not part of valid UTF-8 replaced by U+FFFD.
  void begin();
  void append(std::string_view piece);
  std::string_view end();

  // Keeps a text made elsewhere.
  std::string_view keep(std::string text);

 private:
  std::unique_ptr<char[]> block_;
  std::size_t size_ = 0;  // the block's size
  std::size_t used_ = 0;  // bytes of it written
  std::size_t from_ = 0;  // where the text being written began
  bool spilt_ = false;    // the text being written is in over_, not in the block
  std::string over_;
  std::deque<std::string> own_;  // texts kept on their own (their places never move)
};

// One slide as posted. `h` is never read from JSON; the hub sets it.
struct scrItem {
  std::string k;      // names the same slide across posts
  std::string label;  // part of the hash
  std::int64_t mat = 0;
  std::string at;     // when the app last changed the slide; a new value sends the slide again
  std::string_view svg;  // in the SvgTexts of its programme, or wherever its maker keeps it
  std::string h;      // slideHash(label, svg)
};

// The posted programme.
struct scrIn {
  bool on = false;
  std::string title;
  std::string sub;
  std::int64_t interval = 0;
  std::vector<scrItem> items;
  SvgTexts texts;  // the slides' SVG texts
};

// Decodes a posted body the way the app's clients expect of the hub: an object (or null, an
// empty programme), members matched without regard to case, missing or null members left
// empty, unknown members ignored, a member of the wrong JSON type failing the whole body.
// nullopt: "bad json".
std::optional<scrIn> decodeProgramme(std::string_view body);
// Its second try, after a first reading of `body` failed: the body with its lone surrogate
// escapes ("\ud800" without its pair) replaced, which the parser refuses; nullopt when it
// has none or still is no programme.
std::optional<scrIn> decodeRepaired(std::string_view body);

// The same reading piece by piece, while the body is still arriving. Where finish() answers
// nullopt, the whole body may still be a programme with lone surrogates: decodeRepaired()
// tells.
class ProgrammeFeed {
 public:
  // Told of a slide as soon as it has been read, on the thread that writes the piece, when
  // the walk would keep it should its list count: its key is not empty and the first of its
  // list, among the list's first 300 such. The slide's svg stays where it is viewed until the
  // programme that finish() gives is gone.
  using Hook = std::function<void(const scrItem&)>;

  // `body`: the size of the whole body.
  explicit ProgrammeFeed(std::size_t body, Hook onSlide = {});
  ~ProgrammeFeed();
  ProgrammeFeed(const ProgrammeFeed&) = delete;
  ProgrammeFeed& operator=(const ProgrammeFeed&) = delete;

  // The next bytes of the body, in order. Once they cannot be a programme, the rest is ignored.
  void write(std::string_view piece);
  // After the last piece: the programme, or nullopt.
  std::optional<scrIn> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 12 lower-case hex digits: the first 6 bytes of SHA-1 over label, one zero byte, svg.
std::string slideHash(std::string_view label, std::string_view svg);

// Seconds per slide: the posted value when it lies from 5 to 60, else 12.
std::int64_t intervalOf(std::int64_t posted);

// The SVG text cut into pieces of at most 30000 bytes, never inside a UTF-8 sequence; an
// empty text gives one empty piece. The pieces view `svg`.
std::vector<std::string_view> svgChunks(std::string_view svg);

// The svg records of one slide (key, hash and SVG taken from `s`), one per chunk, in order.
std::vector<Line> scrItemLines(const scrItem& s);

// One element of a state record's `items`.
struct scrMeta {
  std::string_view k, label;
  std::int64_t mat = 0;
  std::string_view at, h;
};
struct stateFields {
  bool on = false;
  std::string_view title, sub;
  std::int64_t interval = 0;
  std::int64_t ver = 0;
};
Line stateLine(const stateFields& s, const std::vector<scrMeta>& items);
Line readyLine(std::int64_t ver);
Line openLine();
Line keepaliveLine();

// The reply to a post: {"changed":..,"screens":..,"ver":..} and a line feed.
std::string putReply(std::int64_t changed, std::int64_t screens, std::int64_t ver);

}  // namespace screen
