// A reply body sent from an open file (the conditional and range rules are serve_file.cpp's):
// the header and what the handler wrote before go first, then the span of the file, straight
// from the file system's cache where the transport can (sendfile), through a buffer elsewhere.
// And a body sent from shared bytes in memory that a waiting reply does not hold (sendBytes).
// A file that ends early or cannot be read breaks the promised length: the reply fails and
// the connection is closed rather than left waiting for bytes that never come.
#include "net/conn.hpp"

#include "net/read_at.hpp"

#include <algorithm>

namespace net::detail {

template <class T>
asio::awaitable<bool> ConnImpl<T>::sendFile(Response& w, int fd, std::uint64_t off, std::uint64_t len) {
  // When file bytes follow, the header goes out marked "more follows": the system holds it
  // back and puts it into the same segment as the file's first bytes, whose send pushes it
  // out. (Whether the reply is chunked is settled by this first send.)
  const bool bodyFollows = !w.head_ && len > 0;
  if ((!w.headerSent_ || w.pending_ > 0) && !co_await send(w, false, bodyFollows)) co_return false;
  if (w.failed_ || w.hijacked_) co_return false;
  if (!bodyFollows) co_return true;
  if (!w.chunked_ && stream_.canSendFile()) {
    // Straight from the page cache to the connection: no copy through this process.
    bool ok = true;
    bool waited = false;
    while (ok && len > 0) {
      bool full = false;
      const std::int64_t n = stream_.sendFileSome(fd, off, len, full);
      if (n > 0) {
        off += static_cast<std::uint64_t>(n);
        len -= static_cast<std::uint64_t>(n);
        w.sentBody_ += static_cast<std::uint64_t>(n);
        if (waited) progressAt_ = Clock::now();
        continue;
      }
      if (full) {
        ok = co_await waitForRoom(waited);
        continue;
      }
      ok = false;  // the client went away, or the file ended early (n == 0)
    }
    writing_ = false;
    if (!ok) w.failed_ = true;
    co_return ok;
  }
  // Elsewhere (Windows, a chunked reply) the bytes go through a buffer: read into it and
  // handed to the write as they are, without a copy. Once a piece is sent the write holds it
  // no more, and the next piece is read into the same bytes.
  constexpr std::uint64_t kPiece = 256 * 1024;
  auto buf = std::make_shared<std::string>();
  while (len > 0) {
    const auto n = static_cast<std::size_t>(std::min(len, kPiece));
    if (buf.use_count() != 1) buf = std::make_shared<std::string>();
    buf->resize(n);
    if (!readAt(fd, buf->data(), n, off)) {
      w.failed_ = true;
      co_return false;
    }
    w.write(std::shared_ptr<const std::string>(buf));
    if (!co_await send(w, false)) co_return false;
    off += n;
    len -= n;
  }
  co_return true;
}

// Like the sendfile path: each try writes what the system takes from the bytes, and a wait for
// room holds no part of them, only a weak reference (nothing is copied either way).
template <class T>
asio::awaitable<bool> ConnImpl<T>::sendBytes(Response& w, std::shared_ptr<const std::string> bytes) {
  const bool bodyFollows = !w.head_ && bytes && !bytes->empty();
  if ((!w.headerSent_ || w.pending_ > 0) && !co_await send(w, false, bodyFollows)) co_return false;
  if (w.failed_ || w.hijacked_) co_return false;
  if (!bodyFollows) co_return true;
  if (w.chunked_) {
    // (Not for replies of a declared length: the framing needs the whole of it at once.)
    w.write(std::move(bytes));
    co_return co_await send(w, false);
  }
  const std::weak_ptr<const std::string> src = bytes;
  std::size_t off = 0;
  bool waited = false, ok = true;
  for (;;) {
    if (!bytes) bytes = src.lock();
    if (!bytes) {
      ok = false;  // let go of while the client was not taking them
      break;
    }
    WriteBufs bufs{asio::buffer(bytes->data() + off, bytes->size() - off)};
    error_code ec;
    const std::size_t n = stream_.writeNow(bufs, ec);
    if (ec) {
      ok = false;
      break;
    }
    off += n;
    w.sentBody_ += n;
    if (n > 0 && waited) progressAt_ = Clock::now();
    if (off == bytes->size()) break;
    bytes.reset();
    if (!co_await waitForRoom(waited)) {
      ok = false;
      break;
    }
  }
  writing_ = false;
  if (!ok) w.failed_ = true;
  co_return ok;
}

// The send buffer is full: waits until it has room again. The wait is cut when no byte goes for
// the write time-out; a room made by the client's reading is progress, the wait's own start is
// not. `waited` tells whether this reply has waited before (its cut runs already).
template <class T>
asio::awaitable<bool> ConnImpl<T>::waitForRoom(bool& waited) {
  if (!waited) {
    waited = true;
    beginWait();
  } else {
    armWriteCut();
  }
  auto [ec] = co_await stream_.async_wait(asio::socket_base::wait_write, kTok);
  co_return !ec;
}

#define X(T)                                                                                                  \
  template asio::awaitable<bool> ConnImpl<T>::sendFile(Response&, int, std::uint64_t, std::uint64_t);       \
  template asio::awaitable<bool> ConnImpl<T>::sendBytes(Response&, std::shared_ptr<const std::string>);     \
  template asio::awaitable<bool> ConnImpl<T>::waitForRoom(bool&);
HUB_CONN_INSTANTIATE(X)
#undef X

}  // namespace net::detail
