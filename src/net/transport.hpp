// What an HTTP connection needs from whatever carries its bytes. Two transports have it: an
// accepted TCP socket (net/tcp_transport.hpp) and a connection held in memory
// (tests/support/net/mem_stream.hpp, which drives whole connections from the fuzz targets and
// unit tests, and is no part of the product).
// The connection code is one template over the transport, so both run the same code: the
// transport answers what it can do (send from a file, be taken over) rather than the
// connection asking which one it is.
#pragma once

#include "net/raw_conn.hpp"
#include "net/write_bufs.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace net {

// Besides these members a transport is an Asio stream: get_executor(), async_read_some() and
// async_write_some() (plain, with no deadline), async_wait(wait_type, token) for readiness,
// and timed(), a stream whose reads obey the expires_*() deadline (for the request header).
template <class T>
concept Transport = requires(T& t, const T& ct, const WriteBufs& bufs, boost::system::error_code& ec, bool& flag,
                             std::string buffered) {
  typename T::MadeFrom;  // what a connection over it is built from
  // Where the client is; the error is set when that is unknown.
  { ct.remote_endpoint(ec) } -> std::same_as<boost::asio::ip::tcp::endpoint>;
  t.expires_after(std::chrono::steady_clock::duration());
  t.expires_never();
  // Reads and drops what the client sent; false when it has gone (`ec` then says how). Never
  // waits.
  { t.dropReceived(ec) } -> std::same_as<bool>;
  // A gathered write of what fits now; `ec` set only when the connection failed. With `more`
  // (flag) the caller writes again at once, so the bytes may wait to be merged with that write.
  { t.writeNow(bufs, ec, *&flag) } -> std::same_as<std::size_t>;
  // Sending a span of an open file without a copy through the process, where it can.
  { ct.canSendFile() } -> std::same_as<bool>;
  { t.sendFileSome(0, std::uint64_t(), std::uint64_t(), flag) } -> std::same_as<std::int64_t>;
  // Handing the connection over to a handler (WebSocket), with the bytes read past the request.
  { ct.canTakeOver() } -> std::same_as<bool>;
  { t.takeOver(std::move(buffered)) } -> std::same_as<RawConn>;
  // Moving the connection to another I/O loop (a stream served where its peers are): what a
  // connection on `ex` is made from, or nothing where the transport cannot move (it then
  // stays as it was).
  { ct.canMove() } -> std::same_as<bool>;
  { t.moveTo(boost::asio::any_io_executor()) } -> std::same_as<std::optional<typename T::MadeFrom>>;
  // How many sent bytes the client has acknowledged so far, where the system tells.
  { t.bytesTaken() } -> std::same_as<std::optional<std::uint64_t>>;
  t.cancel();
  t.shutdownSend(ec);
  t.close();
};

}  // namespace net
