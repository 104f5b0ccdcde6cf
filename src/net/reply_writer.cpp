// Writing a reply: its head and body framed by the plain functions of reply_head.cpp, put
// onto the transport as one gathered write. What fits into the send buffer goes at once
// without suspending; only a rest waits, and a wait that makes no progress for the write
// time-out closes the connection (WriteCut in conn.hpp). The connection's own canned replies
// (400, 431, 501) go out through writeRaw(), under the same rule.
#include "net/conn.hpp"

#include "net/loop_state.hpp"
#include "net/rare_log.hpp"
#include "net/reply_head.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace net::detail {

namespace {
// A waiting write hands the system at most this much at a time, so that every piece taken
// is seen as progress: a completion port reports a send only once all of its bytes are
// taken, and a phone reading 20 KB/s takes 64 KiB in about three seconds.
constexpr std::size_t kWritePiece = 64 * 1024;

RareLog& cutLog() {
  static RareLog log;
  return log;
}
RareLog& givenUpLog() {
  static RareLog log;
  return log;
}
}  // namespace

template <class T>
asio::awaitable<bool> ConnImpl<T>::writeRaw(std::string_view s) {
  WriteBufs bufs{asio::buffer(s.data(), s.size())};
  error_code ec;
  dropFront(bufs, stream_.writeNow(bufs, ec));
  if (ec) co_return false;
  if (bufs.empty()) co_return true;
  co_return !co_await writeWaiting(bufs);
}

// The rest of a write that did not fit at once, in pieces, each one that the system took
// counted as progress.
template <class T>
asio::awaitable<error_code> ConnImpl<T>::writeWaiting(WriteBufs& bufs) {
  beginWait();
  error_code ec;
  std::array<asio::const_buffer, 16> piece;
  while (!bufs.empty()) {
    std::size_t count = 0, room = kWritePiece;
    for (const auto& b : bufs) {
      if (room == 0 || count == piece.size()) break;
      const std::size_t n = std::min(room, b.size());
      piece[count++] = asio::const_buffer(b.data(), n);
      room -= n;
    }
    auto [wec, n] = co_await stream_.async_write_some(std::span<const asio::const_buffer>(piece.data(), count), kTok);
    if (n > 0) progressAt_ = Clock::now();
    dropFront(bufs, n);
    if (wec) {
      ec = wec;
      break;
    }
  }
  writing_ = false;
  co_return ec;
}

// One write of what the response holds: its header the first time, its pending bytes, and the
// last chunk when `final`. Written at once as far as the system takes it; only a rest that
// does not fit waits.
template <class T>
asio::awaitable<bool> ConnImpl<T>::send(Response& w, bool final, bool more) {
  if (w.failed_ || w.hijacked_) co_return false;
  std::string head;
  char chunkHeadBuf[kChunkHeadMax];
  WriteBufs bufs;
  bufs.reserve(w.pieces_.size() + 4);
  bool writeBody = !w.head_;
  if (!w.headerSent_) {
    head = replyHead(w, final, writeBody);
    bufs.emplace_back(head.data(), head.size());
  }
  if (writeBody) addPending(w, bufs, chunkHeadBuf, final);

  bool ok = true;
  if (!bufs.empty()) {
    error_code ec;
    dropFront(bufs, stream_.writeNow(bufs, ec, more && !final));
    if (ec) {
      ok = false;
      noteGivenUp(ec);
      bufs.clear();
    }
  }
  if (!bufs.empty()) {
    const error_code ec = co_await writeWaiting(bufs);
    noteGivenUp(ec);
    ok = !ec;
  }
  w.pieces_.clear();
  w.scratch_.clear();
  w.pending_ = 0;
  if (!ok) w.failed_ = true;
  co_return ok;
}

// The reply's header, framed by what is known of the body now (all of it when `final`), and
// whether the connection stays; `writeBody` turns false for a reply that has none.
template <class T>
std::string ConnImpl<T>::replyHead(Response& w, bool final, bool& writeBody) {
  if (w.status_ == 0) w.status_ = 200;
  // A request body nobody read: the connection cannot be reused if the rest is large.
  if (final && parser_ && !parser_->is_done()) {
    auto rest = parser_->content_length_remaining();
    if (bodyFailed_ || (expectContinue_ && !continueSent_) || !rest || *rest > kDrainLimit) closeAfter_ = true;
  }
  const ReplyFraming f = frameReply(w.status_, w.headers_, final, w.head_, http10_, w.pending_);
  if (!f.body) writeBody = false;
  if (f.close) closeAfter_ = true;
  w.chunked_ = f.chunked;
  const ConnectionField conn = closeAfter_ || !keepAlive_ ? ConnectionField::close
                               : http10_                  ? ConnectionField::keepAlive
                                                          : ConnectionField::none;
  std::string head = buildHead(w.status_, w.headers_, f, conn, loop_->dateNow());
  w.headerSent_ = true;
  // A reply that goes on after its header (a stream, a file) has no more use for the fields
  // it sent; an idle stream would keep them for its whole life.
  if (!final) w.headers_.release();
  return head;
}

// The pending body bytes as they are (no copy), in a chunk of their own when the reply is
// chunked, and the last chunk when the reply ends. `chunkHeadBuf` holds the chunk's size line.
template <class T>
void ConnImpl<T>::addPending(Response& w, WriteBufs& bufs, char (&chunkHeadBuf)[kChunkHeadMax], bool final) {
  if (w.pending_ > 0) {
    if (w.chunked_) bufs.emplace_back(chunkHeadBuf, chunkHead(chunkHeadBuf, w.pending_));
    for (const auto& p : w.pieces_) {
      if (p.ref)
        bufs.emplace_back(p.ref->data(), p.ref->size());
      else
        bufs.emplace_back(w.scratch_.data() + p.off, p.len);
    }
    if (w.chunked_) bufs.emplace_back(kChunkEnd.data(), kChunkEnd.size());
    w.sentBody_ += w.pending_;
  }
  if (final && w.chunked_) bufs.emplace_back(kLastChunk.data(), kLastChunk.size());
}

// A write starts to wait for the client.
template <class T>
void ConnImpl<T>::beginWait() {
  writing_ = true;
  progressAt_ = Clock::now();
  takenSeen_.reset();
  armWriteCut();
}

template <class T>
void ConnImpl<T>::noteGivenUp(const error_code& ec) {
  if (ec != asio::error::timed_out) return;
  givenUpLog().say("http: " + (remote_.empty() ? std::string("a client") : remote_) + " acknowledged nothing for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg_.writeStall).count()) +
               " s; the system gave its connection up");
}

// The write cut's timer (see WriteCut): armed for the next look, unless a pending wait fires
// in time for it.
template <class T>
void ConnImpl<T>::armWriteCut() {
  if (!cut_) cut_ = std::make_shared<WriteCut>(this);
  const auto due = std::min(progressAt_ + writeTimeout_, Clock::now() + writeTimeout_ / 3);
  if (cut_->waiting && cut_->timer.expiry() <= due) return;
  waitWriteCut(due);
}

template <class T>
void ConnImpl<T>::waitWriteCut(Clock::time_point due) {
  WriteCut& c = *cut_;
  c.waiting = true;
  const std::uint64_t gen = ++c.gen;
  c.timer.expires_at(due);
  c.timer.async_wait([c = cut_, gen](const error_code& ec) {
    if (c->gen != gen) return;
    c->waiting = false;
    if (ec || !c->conn) return;
    c->conn->writeCutDue();
  });
}

template <class T>
void ConnImpl<T>::writeCutDue() {
  if (!writing_) return;  // the writes ended in time; nothing waits any more
  const auto now = Clock::now();
  if (const auto taken = stream_.bytesTaken()) {
    if (takenSeen_ && *taken > *takenSeen_) progressAt_ = now;
    takenSeen_ = taken;
  }
  if (now - progressAt_ < writeTimeout_) {
    waitWriteCut(std::min(progressAt_ + writeTimeout_, now + writeTimeout_ / 3));
    return;
  }
  cutLog().say("http: " + (remote_.empty() ? std::string("a client") : remote_) + " took nothing of its reply for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(writeTimeout_).count()) +
               " s; its connection is closed");
  // The blocked write is cancelled before the connection closes: with a completion port a
  // send still pending at the close might never be reported as ended.
  stream_.cancel();
  stream_.close();
}

#define X(T)                                                                     \
  template asio::awaitable<bool> ConnImpl<T>::writeRaw(std::string_view);        \
  template asio::awaitable<error_code> ConnImpl<T>::writeWaiting(WriteBufs&);    \
  template asio::awaitable<bool> ConnImpl<T>::send(Response&, bool, bool);        \
  template void ConnImpl<T>::beginWait();                                        \
  template void ConnImpl<T>::noteGivenUp(const error_code&);                     \
  template void ConnImpl<T>::armWriteCut();                                      \
  template void ConnImpl<T>::waitWriteCut(Clock::time_point);                    \
  template void ConnImpl<T>::writeCutDue();
HUB_CONN_INSTANTIATE(X)
#undef X

}  // namespace net::detail
