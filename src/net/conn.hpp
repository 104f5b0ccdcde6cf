// One HTTP/1.1 connection: the class whose members the files of the connection share out by
// job. Read them in this order:
//   conn.cpp          the connection loop: a request's header, its handler, its reply, the next
//   read_header.cpp   reading a request header, under its deadline and the idle time-out
//   read_body.cpp     reading a request body for its handler, and skipping one left unread
//   reply_writer.cpp  writing a reply: head and body framing (reply_head.cpp) onto the transport
//   send_file.cpp     a reply body sent from an open file
//   client_watch.cpp  noticing that the client of a running stream has gone away
//   hijack.cpp        handing the connection over to a handler (WebSocket)
// The transport (tcp_transport.hpp) carries the bytes; listener.cpp
// accepts connections and starts one coroutine per connection.
#pragma once

#include "net/conn_limit.hpp"
#include "net/http.hpp"
#include "net/loop_set.hpp"
#include "net/loop_state.hpp"
#include "net/reply_head.hpp"
#include "net/server.hpp"
#include "net/tcp_transport.hpp"
#include "net/transport.hpp"
#include "net/write_bufs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace net::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// A body left unread by its handler is skipped up to this many bytes so that the connection
// can serve the next request; a larger rest closes the connection instead.
inline constexpr std::uint64_t kDrainLimit = 256 * 1024;
// The read buffer of a kept-alive connection between requests: made when the next request's
// first bytes come, kept at this size, and a larger one left by a body is let go.
inline constexpr std::size_t kIdleRead = 4096;
inline constexpr std::size_t kKeepIdleRead = 16 * 1024;
// The room a body read starts with once its first bytes have come, whatever length was
// declared: beyond it the body grows as its bytes arrive.
inline constexpr std::size_t kBodyRoom = 16 * 1024;
// How far past the bytes that came a growing body is made usable: the most one read takes.
inline constexpr std::size_t kBodyReadAhead = 256 * 1024;
inline constexpr auto kDrainTimeout = 5s;
// After refusing a body, how long and how much of it we still read before closing.
inline constexpr auto kLingerTimeout = 2s;
inline constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

// The replies of the connection itself, for requests no handler may see.
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
inline constexpr std::string_view kFieldsTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "501 Not Implemented";

// Why the connection refuses a request itself, before or instead of its handler's reply.
enum class Refusal { none, badRequest, fieldsTooLarge, notImplemented };

// What Request and Response need from their connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::awaitable<Request::Body> readBody(std::size_t limit, std::optional<std::span<char>> into,
                                                   Request::Arrived arrived) = 0;
  virtual asio::awaitable<void> gone() = 0;
  virtual asio::awaitable<void> whileConnected(asio::awaitable<void> stream) = 0;
  virtual asio::awaitable<bool> send(Response& w, bool final, bool more) = 0;
  virtual asio::awaitable<bool> sendFile(Response& w, int fd, std::uint64_t off, std::uint64_t len) = 0;
  virtual asio::awaitable<bool> sendBytes(Response& w, std::shared_ptr<const std::string> bytes) = 0;
  virtual std::optional<RawConn> hijack() = 0;
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteTimeout(Clock::duration d) = 0;
  virtual LoopState& loop() = 0;
  virtual bool settle(std::string_view key) = 0;
};

// A request whose connection moves to another loop before its handler answers it: what the
// connection there needs to go on with it.
struct Moved {
  Request r;
  bool keepAlive = true;
  bool http10 = false;
  std::string rest;  // bytes the client sent past the request (pipelined)
  LoopSet::Seat seat;
  ConnLimit::Slot slot;
};

// One HTTP connection over transport T (TcpTransport for accepted sockets; the tests' MemStream
// for connections driven from memory). Each file of the connection instantiates its members
// (HUB_CONN_INSTANTIATE).
template <class T>
class ConnImpl final : public Conn {
  static_assert(Transport<T>);

 public:
  // `loops`, when given, holds the connection's own loop at `at`.
  ConnImpl(T&& s, std::shared_ptr<const Handler> h, const ServerConfig& cfg, std::shared_ptr<LoopState> loop,
           std::shared_ptr<LoopSet> loops = {}, std::size_t at = 0);
  ~ConnImpl() override;
  // The connection's place in its port's count of connections, held for its whole life.
  void keepSlot(ConnLimit::Slot slot) { slot_ = std::move(slot); }

  // conn.cpp. With `moved`, the first request is the one read on the loop the connection
  // came from.
  asio::awaitable<void> run(std::unique_ptr<Moved> moved = nullptr);

  // --- used by Request and Response ---
  // Into *into when given (a declared length of exactly its size), else into the Body's data.
  asio::awaitable<Request::Body> readBody(std::size_t limit, std::optional<std::span<char>> into,
                                          Request::Arrived arrived) override;  // read_body.cpp
  asio::awaitable<void> gone() override;                                 // client_watch.cpp
  asio::awaitable<void> whileConnected(asio::awaitable<void> stream) override;
  asio::awaitable<bool> send(Response& w, bool final, bool more = false) override;  // reply_writer.cpp
  asio::awaitable<bool> sendFile(Response& w, int fd, std::uint64_t off, std::uint64_t len) override;  // send_file.cpp
  asio::awaitable<bool> sendBytes(Response& w, std::shared_ptr<const std::string> bytes) override;    // send_file.cpp
  std::optional<RawConn> hijack() override;  // hijack.cpp
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteTimeout(Clock::duration d) override {
    writeTimeout_ = d;
    if (writing_) {
      progressAt_ = Clock::now();  // a write under way gets that long from now
      armWriteCut();
    }
  }
  LoopState& loop() override { return *loop_; }
  bool settle(std::string_view key) override;  // conn.cpp
  // Says in the log that the system gave the connection up (`ec`, its read's or write's error:
  // bytes unacknowledged for the write time-out); nothing for any other error. reply_writer.cpp
  void noteGivenUp(const error_code& ec);

 private:
  // conn.cpp
  Refusal prepare(Request& r, Response& w);
  static void copyFields(const http::request<http::buffer_body>& msg, Headers& to);
  Refusal takeTarget(Request& r);
  bool handlerFailed(Response& w, const Request& r, const std::exception& e);
  asio::awaitable<void> closeConn();
  void adopt(Request& r, Response& w, Moved& m);
  bool moveAway(Request& r);
  Refusal checkFraming(const Request& r) const;
  asio::awaitable<void> lingerAfterRefusal();
  void endsWithStream();
  // read_header.cpp
  asio::awaitable<bool> readRequestHeader(bool first);
  void armIdleCut();
  // read_body.cpp
  std::size_t putBody(error_code& ec);
  void noteFraming(const error_code& ec);
  asio::awaitable<std::pair<error_code, std::size_t>> readBodySome(char* dst, std::size_t n);
  asio::awaitable<Request::Body> readBodyInto(std::span<char> into, Request::Arrived arrived);
  asio::awaitable<Request::Body> readBodyUpTo(std::size_t limit, std::optional<std::uint64_t> declared);
  void bodyBroke(const error_code& ec);
  asio::awaitable<error_code> awaitReadable();
  asio::awaitable<bool> drainBody();
  asio::awaitable<bool> sendContinue();
  // reply_writer.cpp
  std::string replyHead(Response& w, bool final, bool& writeBody);
  void addPending(Response& w, WriteBufs& bufs, char (&chunkHeadBuf)[kChunkHeadMax], bool final);
  asio::awaitable<bool> writeRaw(std::string_view s);
  asio::awaitable<error_code> writeWaiting(WriteBufs& bufs);
  asio::awaitable<bool> waitForRoom(bool& waited);  // send_file.cpp
  void beginWait();
  void armWriteCut();
  void waitWriteCut(Clock::time_point due);
  void writeCutDue();

  T stream_;
  beast::flat_buffer buf_;
  // On the heap, one per request: a stream lets go of it (its header fields and parser state)
  // once it starts, instead of keeping it in the connection's frame for its whole life.
  std::unique_ptr<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<const Handler> handler_;
  ServerConfig cfg_;
  std::shared_ptr<LoopState> loop_;
  std::shared_ptr<LoopSet> loops_;
  std::size_t at_ = 0;
  // The place of the stream this request runs on its loop, held until the request ends; and
  // the loop it is to move to, when its handler asked for another (settle()).
  LoopSet::Seat seat_;
  LoopSet::Seat moveTo_;
  ConnLimit::Slot slot_;
  std::string remote_;
  std::optional<Clock::time_point> readDeadline_;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool closeAfter_ = false;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool hijacked_ = false;
  // Set when the body's chunked framing was malformed or its lines too long: the request is
  // answered by the connection, not by its handler, and the connection closes.
  Refusal framing_ = Refusal::none;

  // A write that waits (the client's side of the connection is full) and makes no progress,
  // no byte of it taken by the system, for writeTimeout_ closes the connection: the client
  // has stopped reading, and the blocked write would otherwise hold the connection, its
  // descriptors and whatever its handler holds for good. Every write of both ports has it
  // (cfg_.writeStall unless the response set another); a slow reader that takes a little
  // now and then is never cut. Progress is a write that took bytes, or bytes the client
  // acknowledged (the system wakes a waiting writer only once much of its buffer is free,
  // which a slow reader may take longer than the time-out to make). One timer for the
  // connection, not one per write: a write that waits only notes when it last made
  // progress; the timer looks a few times per time-out at what the client took, and cuts
  // when nothing went for the whole of it. Its handler can run after this connection is
  // gone, so it reaches it only through `cut_`, which the destructor clears. Made on first
  // use: most connections never wait for a write.
  struct WriteCut {
    explicit WriteCut(ConnImpl* c) : conn(c), timer(c->stream_.get_executor()) {}
    ConnImpl* conn;
    std::uint64_t gen = 0;  // the pending wait's number: one that another replaced returns
    bool waiting = false;   // a wait is pending
    asio::steady_timer timer;
  };
  Clock::duration writeTimeout_;
  Clock::time_point progressAt_{};  // the waiting write's last progress (or its start)
  std::optional<std::uint64_t> takenSeen_;  // what the client had taken at the timer's last look
  bool writing_ = false;
  std::shared_ptr<WriteCut> cut_;

  // The idle time-out between requests: one timer for the connection, not one per read. A
  // wait for the next request only moves `idleUntil_` on; the timer, when it fires before
  // that, waits again for the rest, and closes the connection only while it is still idle
  // and past its time. Reached through `idle_`, which the destructor clears, like cut_.
  struct IdleCut {
    explicit IdleCut(ConnImpl* c) : conn(c), timer(c->stream_.get_executor()) {}
    ConnImpl* conn;
    bool armed = false;  // a wait is pending
    asio::steady_timer timer;
  };
  std::shared_ptr<IdleCut> idle_;
  Clock::time_point idleUntil_{};
  bool idleWaiting_ = false;
};

// Serves one connection made from `s` until it ends. The transport is built inside from what
// was accepted: one passed in by value would stay in the caller's frame, moved from but still
// holding its heap part, for the connection's life.
template <class T>
asio::awaitable<void> runConn(typename T::MadeFrom s, std::shared_ptr<const Handler> h, ServerConfig cfg,
                              std::shared_ptr<LoopState> loop, std::shared_ptr<LoopSet> loops = {}, std::size_t at = 0,
                              std::unique_ptr<Moved> moved = nullptr, ConnLimit::Slot slot = {});

}  // namespace net::detail

// The transport every member is instantiated for, at the end of each file that defines some:
// the socket's. The tests' library (hub_mem) compiles these files once more for its transport
// in memory, which it names here with its header, so that the product carries no connection
// code of a transport only tests use.
#ifdef HUB_CONN_TRANSPORT_HEADER
#include HUB_CONN_TRANSPORT_HEADER
#define HUB_CONN_INSTANTIATE(X) X(HUB_CONN_TRANSPORT)
#else
#define HUB_CONN_INSTANTIATE(X) X(::net::TcpTransport)
#endif
