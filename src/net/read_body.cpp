// Reading a request body for its handler: through the handler's own limit, under the
// request's read deadline, after "100 Continue" when the client waits for it; and skipping
// the rest of a body the handler left unread, so that the connection can serve the next
// request. The parser's verdicts on a chunked body's framing become the connection's refusal.
#include "net/conn.hpp"

#include "base/text.hpp"
#include "host/platform.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <tuple>

namespace net::detail {

using namespace asio::experimental::awaitable_operators;

namespace {

// Makes `data` usable up to `n` bytes (at most `cap`): a declared length reserves all of
// `cap` at once, a chunked body's room doubles.
void growBodyRoom(std::string& data, std::size_t n, std::size_t cap, bool declared) {
  const std::size_t room = declared ? cap : std::min(cap, std::max(n, data.size() * 2));
  if (data.capacity() < room) {
    data.reserve(room);
    platform::adviseLargeBuffer(data.data(), data.capacity());
  }
  data.resize(std::min(room, n));
}

}  // namespace

template <class T>
void ConnImpl<T>::noteFraming(const error_code& ec) {
  // The parser's verdicts on the bytes, not a client that went away or was too slow.
  if (ec.category() != make_error_code(http::error::bad_chunk).category() || ec == http::error::partial_message ||
      ec == http::error::end_of_stream)
    return;
  framing_ = ec == http::error::header_limit ? Refusal::fieldsTooLarge : Refusal::badRequest;
}

template <class T>
asio::awaitable<bool> ConnImpl<T>::sendContinue() {
  if (!expectContinue_ || continueSent_) co_return true;
  continueSent_ = true;
  co_return co_await writeRaw(std::string_view("HTTP/1.1 100 Continue\r\n\r\n", 25));
}

// Hands the buffered bytes to the parser; answers how many it took. The parser waits for a
// whole chunk-size line, and for the whole trailer section after the last chunk, before it
// takes any of it: each must fit into the header's limit, or a client could fill memory with
// one endless chunk extension or trailer. A chunked body is therefore shown to the parser at
// most that many bytes (and one) at a time, which it takes one line or one piece of chunk
// data per call: a line that does not end within them is too long, however the bytes came.
// The parser's own failures (a trailer field too large for its map throws) become errors.
template <class T>
std::size_t ConnImpl<T>::putBody(error_code& ec) {
  std::size_t used = 0;
  auto bytes = buf_.data();
  if (parser_->chunked() && bytes.size() > cfg_.headerLimit + 1) bytes = asio::buffer(bytes, cfg_.headerLimit + 1);
  try {
    used = parser_->put(bytes, ec);
  } catch (const std::exception&) {
    ec = http::error::bad_field;
    return 0;
  }
  buf_.consume(used);
  if (ec == http::error::need_more && buf_.size() > cfg_.headerLimit) {
    // A complete last chunk ("0", extensions, CRLF) in front means the trailer section is
    // what grew: its fields are too large. Anything else is a chunk-size line gone wrong.
    std::string_view rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (text::startsWith(rest, "\r\n")) rest.remove_prefix(2);
    const auto digits = rest.find_first_not_of('0');
    const bool lastChunk = digits > 0 && digits != std::string_view::npos &&
                           (rest[digits] == ';' || rest[digits] == '\r' || rest[digits] == ' ' || rest[digits] == '\t');
    ec = lastChunk && rest.find("\r\n") != std::string_view::npos ? http::error::header_limit : http::error::bad_chunk;
  }
  return used;
}

// Waits until the client's next bytes can be read (or the request's deadline passes, or the
// client goes away), so that room for them is made when they have come: a connection that
// declared a body and sends nothing holds no buffer for it.
// The deadline is a timer whose plain handler cancels the wait, not a race of two awaitables:
// an idle connection holds this wait for as long as its client likes (up to the deadline),
// and a race keeps two tasks and their frames for it, some 2 KB a connection.
template <class T>
asio::awaitable<error_code> ConnImpl<T>::awaitReadable() {
  if (!readDeadline_) {
    auto [ec] = co_await stream_.async_wait(asio::socket_base::wait_read, kTok);
    co_return ec;
  }
  // Shared with the timer's handler, which may run after this frame has gone.
  struct Watch {
    T* stream;
    bool fired = false;
    bool over = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&stream_});
  asio::steady_timer timer(stream_.get_executor(), *readDeadline_);
  timer.async_wait([watch](const error_code& ec) {
    if (ec || watch->over) return;
    watch->fired = true;
    watch->stream->cancel();
  });
  auto [ec] = co_await stream_.async_wait(asio::socket_base::wait_read, kTok);
  watch->over = true;
  if (watch->fired) co_return asio::error::timed_out;
  co_return ec;
}

// Fills `dst` with body bytes as they come; answers how many arrived. Reads go to the
// transport directly, raced with the request's deadline, so that a late body fails the read
// but leaves the connection able to carry the refusal.
template <class T>
asio::awaitable<std::pair<error_code, std::size_t>> ConnImpl<T>::readBodySome(char* dst, std::size_t n) {
  auto& p = *parser_;
  p.get().body().data = dst;
  p.get().body().size = n;
  error_code ec;
  // Bytes of an unfinished chunk-size line or trailer section the parser left in the buffer:
  // the next read takes only what could still complete it within the limit, so that the
  // limit holds exactly however the bytes arrive.
  std::size_t unfinished = 0;
  while (!p.is_done()) {
    if (buf_.size() > 0) {
      std::size_t used = putBody(ec);
      if (ec == http::error::need_buffer) {
        ec = {};
        break;
      }
      unfinished = 0;
      if (ec == http::error::need_more) {
        ec = {};
        unfinished = buf_.size();
      }
      if (ec || p.get().body().size < n) break;
      if (used > 0) continue;
    }
    const std::size_t want =
        unfinished > 0 ? cfg_.headerLimit + 1 - unfinished : std::clamp<std::size_t>(n, 16384, 262144);
    if (buf_.capacity() - buf_.size() < want) {
      // The buffer must grow for this read: only once there is something to read.
      ec = co_await awaitReadable();
      if (ec) break;
    }
    auto space = buf_.prepare(want);
    std::size_t got = 0;
    if (readDeadline_) {
      asio::steady_timer timer(stream_.get_executor(), *readDeadline_);
      auto res = co_await (stream_.async_read_some(space, kTok) || timer.async_wait(kTok));
      if (res.index() == 1) {
        ec = asio::error::timed_out;
        break;
      }
      std::tie(ec, got) = std::get<0>(res);
    } else {
      std::tie(ec, got) = co_await stream_.async_read_some(space, kTok);
    }
    if (ec == asio::error::eof) {
      p.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
    }
    if (ec) break;
    buf_.commit(got);
  }
  std::size_t filled = n - p.get().body().size;
  p.get().body().data = nullptr;
  p.get().body().size = 0;
  co_return std::pair{ec, filled};
}

// Which way the body is read, after what refuses or answers it at once: a failed body before,
// no body left (a stream has started, after the whole request had come), a declared length
// over the limit, room that is not the declared length, a "100 Continue" that cannot go.
template <class T>
asio::awaitable<Request::Body> ConnImpl<T>::readBody(std::size_t limit, std::optional<std::span<char>> into,
                                                     Request::Arrived arrived) {
  Request::Body b;
  if (bodyFailed_) co_return b;
  if (!parser_ || parser_->is_done()) {
    b.ok = !into || into->empty();
    co_return b;
  }
  const auto cl = parser_->content_length_remaining();
  if (cl && *cl > limit) {
    // Refused on its declared length alone; the unread rest makes the connection close.
    b.ok = true;
    b.tooLarge = true;
    closeAfter_ = true;
    co_return b;
  }
  if (into && (!cl || *cl != into->size())) co_return b;  // not the body the caller made room for
  if (!co_await sendContinue()) {
    bodyFailed_ = true;
    closeAfter_ = true;
    co_return b;
  }
  if (into) co_return co_await readBodyInto(*into, std::move(arrived));
  // (A local, not a conditional in the call: inside co_await, GCC 12 was seen to take *cl of
  // an empty cl from the arm not chosen.)
  std::optional<std::uint64_t> declared;
  if (cl) declared = *cl;
  co_return co_await readBodyUpTo(limit, declared);
}

// A body that broke off (the client went, was too slow, or broke the framing) fails every
// later read of it and ends the connection.
template <class T>
void ConnImpl<T>::bodyBroke(const error_code& ec) {
  bodyFailed_ = true;
  closeAfter_ = true;
  noteFraming(ec);
}

// Straight into the caller's room, which is exactly the declared length.
template <class T>
asio::awaitable<Request::Body> ConnImpl<T>::readBodyInto(std::span<char> into, Request::Arrived arrived) {
  std::size_t filled = 0;
  while (!parser_->is_done() && filled < into.size()) {
    auto [ec, got] = co_await readBodySome(into.data() + filled, into.size() - filled);
    filled += got;
    if (ec) {
      bodyBroke(ec);
      co_return Request::Body{};
    }
    if (got > 0 && arrived) arrived(filled);
  }
  Request::Body b;
  b.ok = true;
  co_return b;
}

// Read one byte past the limit, so that "more than allowed" can be told apart. A declared
// length is no promise: the body starts in a small room, made once its first bytes have
// come. Once that has filled, a declared length is reserved whole (address space, which
// the system backs with memory only where it is written) and a chunked body's room doubles;
// either way only one read's worth past the bytes that came is made usable (zero-filled,
// so touched), and the body's memory grows as its bytes arrive.
template <class T>
asio::awaitable<Request::Body> ConnImpl<T>::readBodyUpTo(std::size_t limit, std::optional<std::uint64_t> cl) {
  Request::Body b;
  const std::size_t cap = cl ? static_cast<std::size_t>(*cl) + 1 : limit + 1;
  if (buf_.size() == 0 && !parser_->is_done()) {
    // Nothing of the body has come: the header's buffer is let go while the client waits,
    // and the body's first read makes the room it needs.
    buf_.shrink_to_fit();
    if (const error_code ec = co_await awaitReadable()) {
      bodyBroke(ec);
      co_return Request::Body{};
    }
  }
  b.data.reserve(std::min(cap, kBodyRoom));
  b.data.resize(std::min(cap, kBodyRoom));
  std::size_t filled = 0;
  while (!parser_->is_done() && filled < cap) {
    if (filled == b.data.size()) growBodyRoom(b.data, filled + kBodyReadAhead, cap, cl.has_value());
    auto [ec, got] = co_await readBodySome(b.data.data() + filled, b.data.size() - filled);
    filled += got;
    if (ec) {
      bodyBroke(ec);
      co_return Request::Body{};
    }
  }
  b.data.resize(filled);
  if (b.data.size() > limit) {
    b.tooLarge = true;
    b.data.resize(limit);
    if (!parser_->is_done()) closeAfter_ = true;
  }
  b.ok = true;
  co_return b;
}


// Skips the rest of a body its handler left unread; false when the connection cannot be
// kept (too much of it, too slow, or broken).
template <class T>
asio::awaitable<bool> ConnImpl<T>::drainBody() {
  if (bodyFailed_ || (expectContinue_ && !continueSent_)) co_return false;
  auto& p = *parser_;
  if (auto rest = p.content_length_remaining(); rest && *rest > kDrainLimit) co_return false;
  auto tmp = std::make_unique<std::array<char, 8192>>();
  std::uint64_t seen = 0;
  readDeadline_ = Clock::now() + kDrainTimeout;
  while (!p.is_done()) {
    auto [ec, n] = co_await readBodySome(tmp->data(), tmp->size());
    seen += n;
    if (ec || seen > kDrainLimit) co_return false;
  }
  co_return true;
}

#define X(T)                                                                                            \
  template void ConnImpl<T>::noteFraming(const error_code&);                                            \
  template asio::awaitable<bool> ConnImpl<T>::sendContinue();                                           \
  template asio::awaitable<error_code> ConnImpl<T>::awaitReadable();                                    \
  template std::size_t ConnImpl<T>::putBody(error_code&);                                               \
  template asio::awaitable<std::pair<error_code, std::size_t>> ConnImpl<T>::readBodySome(char*, std::size_t); \
  template asio::awaitable<Request::Body> ConnImpl<T>::readBody(std::size_t, std::optional<std::span<char>>,    \
                                                                Request::Arrived);                         \
  template void ConnImpl<T>::bodyBroke(const error_code&);                                              \
  template asio::awaitable<Request::Body> ConnImpl<T>::readBodyInto(std::span<char>, Request::Arrived);  \
  template asio::awaitable<Request::Body> ConnImpl<T>::readBodyUpTo(std::size_t, std::optional<std::uint64_t>); \
  template asio::awaitable<bool> ConnImpl<T>::drainBody();
HUB_CONN_INSTANTIATE(X)
#undef X

}  // namespace net::detail
