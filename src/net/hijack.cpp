// Handing the connection over to its handler (the WebSocket upgrade): the transport leaves
// the connection together with the bytes the client sent past the request, and the
// connection's loop ends without touching it again. A transport that cannot be taken over
// (a connection in memory, unless it allows it) keeps the connection and its response.
#include "net/conn.hpp"

namespace net::detail {

template <class T>
std::optional<RawConn> ConnImpl<T>::hijack() {
  if (hijacked_ || !stream_.canTakeOver()) return std::nullopt;
  hijacked_ = true;
  std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  // The connection's frame lives on under the handler that took it over: let go of what
  // only the HTTP side needed.
  buf_.shrink_to_fit();
  parser_.reset();
  RawConn raw = stream_.takeOver(std::move(rest));
  raw.keepSeat(std::move(seat_));
  raw.keepSlot(std::move(slot_));
  return raw;
}

#define X(T) template std::optional<RawConn> ConnImpl<T>::hijack();
HUB_CONN_INSTANTIATE(X)
#undef X

}  // namespace net::detail
