// Writing a reply: its head and body framed by the plain functions of reply_head.cpp, put
// onto the transport as one gathered write. What fits into the send buffer goes at once
// without suspending; only a rest waits, under the response's write deadline if it has one.
// The connection's own canned replies (400, 431, 501) go out through writeRaw().
#include "net/conn.hpp"

#include "net/loop_state.hpp"
#include "net/reply_head.hpp"

#include <boost/asio/write.hpp>

namespace net::detail {

template <class T>
asio::awaitable<void> ConnImpl<T>::writeRaw(std::string_view s) {
  co_await asio::async_write(stream_, asio::buffer(s.data(), s.size()), kTok);
}

template <class T>
asio::awaitable<bool> ConnImpl<T>::send(Response& w, bool final, bool more) {
  if (w.failed_ || w.hijacked_) co_return false;
  std::string head;
  char chunkHeadBuf[kChunkHeadMax];
  WriteBufs bufs;
  bufs.reserve(w.pieces_.size() + 4);
  bool writeBody = !w.head_;

  if (!w.headerSent_) {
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
    head = buildHead(w.status_, w.headers_, f, conn, loop_->dateNow());
    bufs.emplace_back(head.data(), head.size());
    w.headerSent_ = true;
    // A reply that goes on after its header (a stream, a file) has no more use for the fields
    // it sent; an idle stream would keep them for its whole life.
    if (!final) w.headers_.release();
  }

  if (writeBody && w.pending_ > 0) {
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
  if (final && w.chunked_ && writeBody) bufs.emplace_back(kLastChunk.data(), kLastChunk.size());

  bool ok = true;
  if (!bufs.empty()) {
    error_code ec;
    dropFront(bufs, stream_.writeNow(bufs, ec, more && !final));
    if (ec) {
      ok = false;
      bufs.clear();
    }
  }
  if (!bufs.empty()) {
    // Only a rest that did not fit at once waits, under the write deadline if there is one.
    writing_ = true;
    if (writeTimeout_) armWriteCut();
    auto [ec, n] = co_await asio::async_write(stream_, bufs, kTok);
    writing_ = false;
    disarmWriteCut();
    ok = !ec;
  }
  w.pieces_.clear();
  w.scratch_.clear();
  w.pending_ = 0;
  if (!ok) w.failed_ = true;
  co_return ok;
}

// The write cut's timer: see WriteCut.
template <class T>
void ConnImpl<T>::armWriteCut() {
  if (!cut_) cut_ = std::make_shared<WriteCut>(this);
  const std::uint64_t gen = ++cut_->armed;
  cut_->timer.expires_after(*writeTimeout_);
  cut_->timer.async_wait([c = cut_, gen](const error_code& ec) {
    if (ec || !c->conn || c->armed != gen) return;
    // The blocked write is cancelled before the connection closes: with a completion port a
    // send still pending at the close might never be reported as ended.
    c->conn->stream_.cancel();
    c->conn->stream_.close();
  });
}

template <class T>
void ConnImpl<T>::disarmWriteCut() {
  if (!cut_) return;
  ++cut_->armed;
  cut_->timer.cancel();
}

#define X(T)                                                              \
  template asio::awaitable<void> ConnImpl<T>::writeRaw(std::string_view); \
  template asio::awaitable<bool> ConnImpl<T>::send(Response&, bool, bool); \
  template void ConnImpl<T>::armWriteCut();                               \
  template void ConnImpl<T>::disarmWriteCut();
HUB_CONN_INSTANTIATE(X)
#undef X

}  // namespace net::detail
