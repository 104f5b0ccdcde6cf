// The connection loop: read a request's header, let its handler answer, send the reply, skip
// what is left of its body, and go on with the next request while the connection may be
// kept. A request the rules of HTTP refuse gets the connection's own reply instead.
#include "net/conn.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/failure_log.hpp"
#include "net/spawn_logged.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

namespace net::detail {

using namespace asio::experimental::awaitable_operators;

template <class T>
ConnImpl<T>::ConnImpl(T&& s, std::shared_ptr<const Handler> h, const ServerConfig& cfg, std::shared_ptr<LoopState> loop,
                      std::shared_ptr<LoopSet> loops, std::size_t at)
    : stream_(std::move(s)),
      handler_(std::move(h)),
      cfg_(cfg),
      loop_(std::move(loop)),
      loops_(std::move(loops)),
      at_(at),
      writeTimeout_(cfg_.writeStall) {
  error_code ec;
  auto ep = stream_.remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    remote_ = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                        : a.to_string() + ":" + std::to_string(ep.port());
  }
}

template <class T>
ConnImpl<T>::~ConnImpl() {
  if (cut_) {
    cut_->conn = nullptr;
    cut_->timer.cancel();
  }
  if (idle_) {
    idle_->conn = nullptr;
    idle_->timer.cancel();
  }
}

template <class T>
asio::awaitable<void> ConnImpl<T>::run(std::unique_ptr<Moved> moved) {
  bool first = true;
  for (;; first = false) {
    Request r;
    Response w;
    if (moved) {
      adopt(r, w, *moved);
      moved.reset();
    } else {
      if (!co_await readRequestHeader(first)) break;
      if (const Refusal no = prepare(r, w); no != Refusal::none) {
        co_await writeRaw(no == Refusal::notImplemented ? kNotImplemented : kBadRequest);
        break;
      }
    }

    try {
      co_await (*handler_)(w, r);
    } catch (const std::exception& e) {
      if (!handlerFailed(w, r, e)) break;
    }
    if (hijacked_) co_return;  // the connection belongs to the handler now
    if (moveTo_) {
      // The handler asked for another loop: the connection goes on there with this request.
      if (moveAway(r)) co_return;
      break;  // the socket could not move (the system refused): nothing is left to answer on
    }
    if (framing_ != Refusal::none && !w.headerSent_) {
      // The body broke the rules of HTTP framing: whatever the handler made of the bytes
      // that came, the request is refused as a whole and nothing after it is read.
      co_await writeRaw(framing_ == Refusal::fieldsTooLarge ? kFieldsTooLarge : kBadRequest);
      break;
    }
    if (!w.failed_) co_await send(w, true);
    seat_.release();
    if (w.failed_ || closeAfter_ || !keepAlive_) break;
    if (parser_ && !parser_->is_done() && !co_await drainBody()) break;
    // A body must not leave its read buffer behind on a kept-alive connection.
    if (buf_.capacity() > kKeepIdleRead && buf_.size() < kKeepIdleRead) buf_.shrink_to_fit();
  }
  co_await closeConn();
}

// A handler that threw: the connection ends after this request, which gets a 500 in place of
// whatever the handler had begun, unless its header has gone (then false: nothing can be
// said any more).
template <class T>
bool ConnImpl<T>::handlerFailed(Response& w, const Request& r, const std::exception& e) {
  logHandlerFailure(remote_, r.method(), r.path(), e.what());
  closeAfter_ = true;
  moveTo_ = {};
  if (w.headerSent_ || hijacked_) return false;
  w.headers_.clear();
  w.pieces_.clear();
  w.scratch_.clear();
  w.pending_ = 0;
  w.status_ = 0;
  httpError(w, 500, "internal error");
  return true;
}

// The connection's end: our side's sending first, then, after a refused body, a short linger.
template <class T>
asio::awaitable<void> ConnImpl<T>::closeConn() {
  error_code ec;
  stream_.shutdownSend(ec);
  // A client still sending a body we refused would get a reset instead of our reply if we
  // closed at once; read and drop what it sends for a short while first.
  if (parser_ && parser_->is_header_done() && !parser_->is_done() && !ec) co_await lingerAfterRefusal();
  stream_.close();
}

// Fills the request and response from the parsed header; answers why the connection refuses
// it instead, if it does. A function of its own, not part of run(): its temporaries would
// otherwise sit in the connection's frame for its whole life, streams included.
template <class T>
Refusal ConnImpl<T>::prepare(Request& r, Response& w) {
  auto& msg = parser_->get();
  r.conn_ = this;
  w.conn_ = this;
  r.method_ = std::string(msg.method_string());
  r.target_ = std::string(msg.target());
  r.remoteAddr_ = remote_;
  copyFields(msg, r.headers_);
  if (auto cl = parser_->content_length()) r.contentLength_ = *cl;
  http10_ = msg.version() < 11;
  keepAlive_ = parser_->keep_alive();
  w.head_ = r.method_ == "HEAD";
  expectContinue_ = !http10_ && iequals(r.headers_.get("Expect"), "100-continue") && !parser_->is_done();
  continueSent_ = false;
  framing_ = Refusal::none;
  readDeadline_.reset();
  writeTimeout_ = cfg_.writeStall;  // a response may set its own, like its read deadline

  if (const Refusal no = checkFraming(r); no != Refusal::none) return no;
  return takeTarget(r);
}

// Splits the target into its decoded path and raw query. In the absolute form
// ("http://host:port/path") the target's authority is the request's host, whatever the
// Host field says: every check of the host sees that one.
template <class T>
Refusal ConnImpl<T>::takeTarget(Request& r) {
  std::string_view target = r.target_;
  // (The scheme is compared in place, without lower-cased copies.)
  const auto schemeIs = [&](std::string_view scheme) {
    return target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme);
  };
  std::string_view authority;
  const bool absolute = schemeIs("http://") || schemeIs("https://");
  std::string rooted;
  if (absolute) {
    target.remove_prefix(target.find("//") + 2);
    const auto end = std::min(target.find_first_of("/?#"), target.size());
    authority = target.substr(0, end);
    target.remove_prefix(end);
    if (target.empty() || target.front() != '/') {
      // "http://host?x" asks for the root with a query.
      rooted = "/";
      rooted.append(target);
      target = rooted;
    }
  }
  std::string_view rawPath = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    r.rawQuery_ = std::string(target.substr(q + 1));
  }
  auto decoded = text::unescape(rawPath, false);
  bool badTarget = !decoded || (rawPath != "*" && !text::startsWith(rawPath, "/")) || (absolute && authority.empty());
  bool missingHost = !http10_ && !r.headers_.has("Host");
  if (badTarget || missingHost) return Refusal::badRequest;
  if (absolute) r.headers_.set("Host", std::string(authority));
  r.path_ = std::move(*decoded);
  return Refusal::none;
}

// The header's fields, in one allocation.
template <class T>
void ConnImpl<T>::copyFields(const http::request<http::buffer_body>& msg, Headers& to) {
  std::size_t fields = 0, fieldBytes = 0;
  for (const auto& f : msg) {
    ++fields;
    fieldBytes += f.name_string().size() + f.value().size();
  }
  to.reserve(fields, fieldBytes);
  for (const auto& f : msg) to.add(f.name_string(), f.value());
}

// A request that comes from the loop its connection was accepted on: read and checked there,
// its handler not yet run.
template <class T>
void ConnImpl<T>::adopt(Request& r, Response& w, Moved& m) {
  r = std::move(m.r);
  r.conn_ = this;
  w.conn_ = this;
  w.head_ = r.method_ == "HEAD";
  keepAlive_ = m.keepAlive;
  http10_ = m.http10;
  expectContinue_ = continueSent_ = false;
  framing_ = Refusal::none;
  readDeadline_.reset();
  writeTimeout_ = cfg_.writeStall;
  seat_ = std::move(m.seat);
  slot_ = std::move(m.slot);
  if (!m.rest.empty()) {
    auto room = buf_.prepare(m.rest.size());
    std::memcpy(room.data(), m.rest.data(), m.rest.size());
    buf_.commit(m.rest.size());
  }
}

// The streams of one key are served together on the loop the set chooses for them. A request
// moves only while nothing of it is left to read but what lies in the buffer already (a
// stream's request has no body) and nothing of its reply has gone; else it takes its place
// here, and counts where it is.
template <class T>
bool ConnImpl<T>::settle(std::string_view key) {
  if (seat_ || moveTo_ || !loops_ || loops_->size() < 2) return !moveTo_;
  const bool movable = stream_.canMove() && !hijacked_ && !(parser_ && !parser_->is_done());
  if (!movable) {
    seat_ = loops_->sitAt(key, at_);
    return true;
  }
  LoopSet::Seat seat = loops_->take(key);
  if (seat.loop() == at_) {
    seat_ = std::move(seat);
    return true;
  }
  moveTo_ = std::move(seat);
  return false;
}

// Hands the socket, the request and the bytes read past it to a connection started on the
// chosen loop. False when the socket could not leave this loop (it is closed then).
template <class T>
bool ConnImpl<T>::moveAway(Request& r) {
  LoopSet::Seat seat = std::move(moveTo_);
  const Loop& to = (*loops_)[seat.loop()];
  auto s = stream_.moveTo(to.ex);
  if (!s) {
    hublog::line("http: a stream could not move to its loop; its connection is closed");
    return false;
  }
  auto m = std::make_unique<Moved>();
  m->r = std::move(r);
  m->keepAlive = keepAlive_;
  m->http10 = http10_;
  m->rest.assign(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  const std::size_t at = seat.loop();
  m->seat = std::move(seat);
  m->slot = std::move(slot_);
  spawnLogged(to.ex, "connection", runConn<T>(std::move(*s), handler_, cfg_, to.state, loops_, at, std::move(m)));
  return true;
}

// The rules of message framing that the parser leaves to us. A request with more than one
// Host field has no one host. A Transfer-Encoding whose last coding is not chunked leaves the
// body's end unknown: read as empty, its bytes would be taken for the next request (the same
// when it comes with a Content-Length, or in HTTP/1.0, which has no transfer codings).
// Codings under the chunked one are refused as not implemented: the body would reach the
// handler still encoded.
template <class T>
Refusal ConnImpl<T>::checkFraming(const Request& r) const {
  int hosts = 0;
  bool coded = false;
  std::string_view last;
  bool chunkedBefore = false, otherBefore = false;
  for (const auto& [name, value] : r.headers_.all()) {
    if (iequals(name, "Host")) {
      if (++hosts > 1) return Refusal::badRequest;
      continue;
    }
    if (!iequals(name, "Transfer-Encoding")) continue;
    coded = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view coding = text::trimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (coding.empty()) continue;  // empty list elements count for nothing
      if (!last.empty()) (iequals(last, "chunked") ? chunkedBefore : otherBefore) = true;
      last = coding;
    }
  }
  if (!coded) return Refusal::none;
  if (http10_ || r.headers_.has("Content-Length") || !iequals(last, "chunked") || chunkedBefore)
    return Refusal::badRequest;
  return otherBefore ? Refusal::notImplemented : Refusal::none;
}

// A coroutine of its own: its buffer, timer and results would otherwise sit in the frame of
// run(), which every connection keeps for its whole life, streams included.
template <class T>
asio::awaitable<void> ConnImpl<T>::lingerAfterRefusal() {
  auto sink = std::make_unique<std::array<char, 16384>>();
  std::size_t dropped = 0;
  asio::steady_timer timer(stream_.get_executor(), kLingerTimeout);
  while (dropped < kLingerLimit) {
    auto res = co_await (stream_.async_read_some(asio::buffer(*sink), kTok) || timer.async_wait(kTok));
    if (res.index() == 1) break;
    auto [rec, n] = std::get<0>(res);
    if (rec) break;
    dropped += n;
  }
}

template <class T>
void ConnImpl<T>::endsWithStream() {
  closeAfter_ = true;
  // The connection ends after this request, so an idle stream need not keep its read
  // buffer, nor the parser and its header fields (the request holds its own copy of them).
  if (buf_.size() == 0) buf_.shrink_to_fit();
  if (parser_ && parser_->is_done()) parser_.reset();
}

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (as for net::fetch in
// client.cpp: it pairs the frame's operator delete with the aligned allocation of Asio's
// frame allocator; a false report). Silenced for this one function only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
asio::awaitable<void> runConn(typename T::MadeFrom s, std::shared_ptr<const Handler> h, ServerConfig cfg,
                              std::shared_ptr<LoopState> loop, std::shared_ptr<LoopSet> loops, std::size_t at,
                              std::unique_ptr<Moved> moved, ConnLimit::Slot slot) {
  ConnImpl<T> c(T(std::move(s)), std::move(h), cfg, std::move(loop), std::move(loops), at);
  c.keepSlot(std::move(slot));
  try {
    co_await c.run(std::move(moved));
  } catch (const std::exception& e) {
    hublog::line(std::string("http: connection failed: ") + e.what());
  }
}

#define X(T)                                                              \
  template class ConnImpl<T>;                                             \
  template asio::awaitable<void> runConn<T>(typename T::MadeFrom, std::shared_ptr<const Handler>, ServerConfig, \
                                            std::shared_ptr<LoopState>, std::shared_ptr<LoopSet>, std::size_t, \
                                            std::unique_ptr<Moved>, ConnLimit::Slot);
HUB_CONN_INSTANTIATE(X)
#undef X
#pragma GCC diagnostic pop

}  // namespace net::detail
