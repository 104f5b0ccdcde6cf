// Reading a posted programme straight from the parser's events, without building the parsed
// tree first: a programme of 24 MiB would otherwise be copied into the tree and once more
// out of it, each copy into memory the process has never touched.
//
// The reading is the one the app's other requests get from the tree (base/json_decode.hpp):
// a member of exactly the same name as an earlier one of its object takes the earlier one's
// place and drops its value; then, of the members that name a field without regard to case,
// the last non-null one counts, and one of another type fails the whole body. A slide list
// counts whole or not at all, so its slides are read as it goes and held until the body ends.
// The slides' SVG texts, nearly all of a large body, go into one block (SvgTexts).
#include "base/json.hpp"
#include "base/json_decode.hpp"
#include "screen/screen_records.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <unordered_set>

namespace screen {
namespace {

using boost::system::error_code;
using jsv = boost::json::string_view;

enum class Kind : unsigned char { kNull, kBool, kInt, kString, kArray, kOther };
enum class Field : unsigned char { kOn, kTitle, kSub, kInterval, kItems, kK, kLabel, kMat, kAt, kSvg };

// One member of the programme or of a slide that names a field.
struct Member {
  std::string key;  // as sent
  Field field = Field::kOn;
  Kind kind = Kind::kNull;
  bool b = false;
  std::int64_t n = 0;
  std::string s;
  std::string_view svg;       // an svg member's text, in the reader's SvgTexts
  std::vector<scrItem> list;  // the slides of an items member
  bool listBad = false;       // an element is neither an object nor null, or a slide is bad

  void reset() {
    kind = Kind::kNull;
    b = false;
    n = 0;
    s.clear();
    svg = {};
    list.clear();
    listBad = false;
  }
};

struct Name {
  std::string_view name;
  Field field;
};
constexpr Name kProgrammeFields[] = {{"on", Field::kOn},
                                     {"title", Field::kTitle},
                                     {"sub", Field::kSub},
                                     {"interval", Field::kInterval},
                                     {"items", Field::kItems}};
constexpr Name kSlideFields[] = {
    {"k", Field::kK}, {"label", Field::kLabel}, {"mat", Field::kMat}, {"at", Field::kAt}, {"svg", Field::kSvg}};

bool isText(Field f) {
  switch (f) {
    case Field::kTitle:
    case Field::kSub:
    case Field::kK:
    case Field::kLabel:
    case Field::kAt:
    case Field::kSvg:
      return true;
    default:
      return false;
  }
}

// The last non-null member naming `f`, handed to `take`; false when one is of another kind.
template <class Take>
bool pick(std::vector<Member>& ms, Field f, Kind want, Take take) {
  Member* found = nullptr;
  for (Member& m : ms) {
    if (m.field != f || m.kind == Kind::kNull) continue;
    if (m.kind != want) return false;
    found = &m;
  }
  if (found) take(*found);
  return true;
}

class ProgrammeReader {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // `body`: the size of the body, which no svg text of it can exceed. `onSlide`, if set, is
  // told of each slide as soon as it has been read, when the walk would keep it if its list
  // counts (its key not empty and the first in its list, among the first 300 such).
  ProgrammeReader(std::size_t body, const ProgrammeFeed::Hook* onSlide) : onSlide_(onSlide), texts_(body) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) {
    value(Kind::kOther, true, true);
    return ok(ec);
  }
  bool on_object_end(std::size_t, error_code&) { return end(); }
  bool on_array_begin(error_code& ec) {
    value(Kind::kArray, true, false);
    return ok(ec);
  }
  bool on_array_end(std::size_t, error_code&) { return end(); }
  bool on_key_part(jsv s, std::size_t, error_code&) {
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(jsv s, std::size_t, error_code&) {
    if (skip_ == 0) {
      key_.append(s.data(), s.size());
      named();
    }
    key_.clear();
    return true;
  }
  bool on_string_part(jsv s, std::size_t, error_code& ec) {
    if (!startString(ec)) return false;
    if (svg_) texts_.append(std::string_view(s.data(), s.size()));
    if (text_) parts_.append(s.data(), s.size());
    return true;
  }
  bool on_string(jsv s, std::size_t, error_code& ec) {
    if (!startString(ec)) return false;
    if (svg_) {
      texts_.append(std::string_view(s.data(), s.size()));
      svg_->svg = texts_.end();
      svg_ = nullptr;
    }
    if (text_) {
      // Parts are gathered in a buffer that stays warm from string to string, then copied
      // once into memory of the string's own size: growing the string itself would copy it
      // again at every doubling, each time into memory never touched before.
      if (parts_.empty()) {
        text_->assign(s.data(), s.size());
      } else {
        parts_.append(s.data(), s.size());
        text_->assign(parts_);
      }
      json::keepValidUtf8(*text_);
    }
    parts_.clear();
    text_ = nullptr;
    inString_ = false;
    return true;
  }
  bool on_number_part(jsv, error_code&) { return true; }
  bool on_int64(std::int64_t i, jsv, error_code& ec) {
    Member* m = value(Kind::kInt, false, false);
    if (m) m->n = i;
    return ok(ec);
  }
  bool on_uint64(std::uint64_t, jsv, error_code& ec) {
    value(Kind::kOther, false, false);
    return ok(ec);
  }
  bool on_double(double, jsv, error_code& ec) {
    value(Kind::kOther, false, false);
    return ok(ec);
  }
  bool on_bool(bool b, error_code& ec) {
    Member* m = value(Kind::kBool, false, false);
    if (m) m->b = b;
    return ok(ec);
  }
  bool on_null(error_code& ec) {
    value(Kind::kNull, false, false);
    return ok(ec);
  }
  bool on_comment_part(jsv, error_code&) { return true; }
  bool on_comment(jsv, error_code&) { return true; }

  // After the whole body parsed: the programme, or nullopt for "bad json".
  std::optional<scrIn> result() {
    scrIn p;
    if (!pick(prog_, Field::kOn, Kind::kBool, [&](Member& m) { p.on = m.b; }) ||
        !pick(prog_, Field::kTitle, Kind::kString, [&](Member& m) { p.title = std::move(m.s); }) ||
        !pick(prog_, Field::kSub, Kind::kString, [&](Member& m) { p.sub = std::move(m.s); }) ||
        !pick(prog_, Field::kInterval, Kind::kInt, [&](Member& m) { p.interval = m.n; }))
      return std::nullopt;
    // The slide list: the last member naming it counts, except that null empties it (a list,
    // unlike text or a number, has a null value of its own). Every member naming it must
    // still be of a fitting type.
    Member* list = nullptr;
    for (Member& m : prog_) {
      if (m.field != Field::kItems) continue;
      if (m.kind != Kind::kNull && m.kind != Kind::kArray) return std::nullopt;
      list = m.kind == Kind::kArray ? &m : nullptr;
    }
    if (list) {
      if (list->listBad) return std::nullopt;
      p.items = std::move(list->list);
    }
    p.texts = std::move(texts_);
    return p;
  }

 private:
  enum class Where : unsigned char { kTop, kProgramme, kItems, kSlide, kDone };

  // The first part of a string value: where it goes, if anywhere.
  bool startString(error_code& ec) {
    if (inString_) return true;
    inString_ = true;
    Member* m = value(Kind::kString, false, false);
    if (m && m->field == Field::kSvg) {
      svg_ = m;
      texts_.begin();
    } else if (m && isText(m->field)) {
      text_ = &m->s;
    }
    return ok(ec);
  }

  // Whether parsing goes on; when the body cannot be a programme, the parse stops here.
  bool ok(error_code& ec) {
    if (!failed_) return true;
    ec = boost::json::error::syntax;  // the body is not a programme: "bad json" all the same
    return false;
  }

  // A member of `ms` named `key_`: an earlier one of exactly that name made ready for the new
  // value, else a new one; -1 when the name is no field's.
  template <std::size_t N>
  int member(std::vector<Member>& ms, const Name (&fields)[N]) {
    const Name* f = nullptr;
    for (const Name& n : fields)
      if (json::sameName(key_, n.name)) f = &n;
    if (!f) return -1;
    for (std::size_t i = 0; i < ms.size(); ++i)
      if (ms[i].key == key_) {
        ms[i].reset();
        return static_cast<int>(i);
      }
    Member& m = ms.emplace_back();
    m.key = key_;
    m.field = f->field;
    return static_cast<int>(ms.size() - 1);
  }

  void named() {
    if (where_ == Where::kProgramme) slot_ = member(prog_, kProgrammeFields);
    if (where_ == Where::kSlide) slot_ = member(slide_, kSlideFields);
  }

  // A value begins (a container's contents follow when `container`). Answers the member that
  // takes it, if any; sets failed_ when the body cannot be a programme.
  Member* value(Kind kind, bool container, bool object) {
    if (skip_ > 0) {
      skip_ += container;
      return nullptr;
    }
    switch (where_) {
      case Where::kTop:
        if (object) {
          where_ = Where::kProgramme;
        } else {
          where_ = Where::kDone;
          failed_ = kind != Kind::kNull;  // null: an empty programme
        }
        return nullptr;
      case Where::kProgramme: {
        if (slot_ < 0) break;
        Member& m = prog_[static_cast<std::size_t>(slot_)];
        m.kind = kind;
        if (m.field == Field::kItems && kind == Kind::kArray) {
          where_ = Where::kItems;
          itemsSlot_ = slot_;
          listKeys_.clear();
          return &m;
        }
        skip_ += container;
        return &m;
      }
      case Where::kItems: {
        Member& list = prog_[static_cast<std::size_t>(itemsSlot_)];
        if (list.listBad) break;
        if (object) {
          where_ = Where::kSlide;
          slide_.clear();
          slot_ = -1;
        } else if (kind == Kind::kNull) {
          list.list.emplace_back();  // an empty slide, skipped by the walk
        } else {
          list.listBad = true;
          break;
        }
        return nullptr;
      }
      case Where::kSlide: {
        if (slot_ < 0) break;
        Member& m = slide_[static_cast<std::size_t>(slot_)];
        m.kind = kind;
        skip_ += container;
        return &m;
      }
      case Where::kDone:
        break;
    }
    skip_ += container;
    return nullptr;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (where_) {
      case Where::kSlide: {
        where_ = Where::kItems;
        Member& list = prog_[static_cast<std::size_t>(itemsSlot_)];
        scrItem it;
        const bool good =
            pick(slide_, Field::kK, Kind::kString, [&](Member& m) { it.k = std::move(m.s); }) &&
            pick(slide_, Field::kLabel, Kind::kString, [&](Member& m) { it.label = std::move(m.s); }) &&
            pick(slide_, Field::kMat, Kind::kInt, [&](Member& m) { it.mat = m.n; }) &&
            pick(slide_, Field::kAt, Kind::kString, [&](Member& m) { it.at = std::move(m.s); }) &&
            pick(slide_, Field::kSvg, Kind::kString, [&](Member& m) { it.svg = m.svg; });
        if (good && onSlide_ && !list.listBad && !it.k.empty() && listKeys_.size() < kMaxSlides &&
            listKeys_.insert(it.k).second)
          (*onSlide_)(it);
        if (good)
          list.list.push_back(std::move(it));
        else
          list.listBad = true;
        break;
      }
      case Where::kItems:
        where_ = Where::kProgramme;
        break;
      case Where::kProgramme:
        where_ = Where::kDone;
        break;
      default:
        break;
    }
    return true;
  }

  Where where_ = Where::kTop;
  int skip_ = 0;        // depth inside a value nobody reads
  int slot_ = -1;       // the member taking the current value, in prog_ or slide_
  int itemsSlot_ = -1;  // the items member whose list is being read
  bool failed_ = false;
  bool inString_ = false;
  const ProgrammeFeed::Hook* onSlide_;
  std::unordered_set<std::string> listKeys_;  // the keys told of in the list being read
  std::string* text_ = nullptr;  // where the string being read goes
  Member* svg_ = nullptr;        // or the svg member whose text it is
  SvgTexts texts_;
  std::string parts_;            // its parts so far
  std::string key_;
  std::vector<Member> prog_;
  std::vector<Member> slide_;
};

using Parser = boost::json::basic_parser<ProgrammeReader>;

std::optional<scrIn> readOnce(std::string_view body) {
  Parser parser(json::parseOptions(), body.size(), nullptr);
  error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used < body.size()) return std::nullopt;
  return parser.handler().result();
}

}  // namespace

std::optional<scrIn> decodeProgramme(std::string_view body) {
  if (auto p = readOnce(body)) return p;
  return decodeRepaired(body);
}

std::optional<scrIn> decodeRepaired(std::string_view body) {
  std::string fixed;
  if (json::fixLoneSurrogates(body, fixed)) return readOnce(fixed);
  return std::nullopt;
}

struct ProgrammeFeed::Impl {
  Impl(std::size_t body, Hook hook)
      : onSlide(std::move(hook)), parser(json::parseOptions(), body, onSlide ? &onSlide : nullptr) {}
  Hook onSlide;
  Parser parser;
  bool failed = false;
};

ProgrammeFeed::ProgrammeFeed(std::size_t body, Hook onSlide) : impl_(std::make_unique<Impl>(body, std::move(onSlide))) {}
ProgrammeFeed::~ProgrammeFeed() = default;

void ProgrammeFeed::write(std::string_view piece) {
  if (impl_->failed || piece.empty()) return;
  try {
    error_code ec;
    const std::size_t used = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
    // Bytes left over: the document ended before them, and text after it is no programme.
    impl_->failed = ec || used < piece.size();
  } catch (const std::exception&) {
    impl_->failed = true;  // out of memory on a hostile body: refused like a bad one
  }
}

std::optional<scrIn> ProgrammeFeed::finish() {
  if (impl_->failed) return std::nullopt;
  static constexpr char kNothing[1] = {};
  error_code ec;
  impl_->parser.write_some(false, kNothing, 0, ec);
  if (ec) return std::nullopt;
  return impl_->parser.handler().result();
}

}  // namespace screen
