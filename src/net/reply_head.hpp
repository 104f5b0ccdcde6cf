// How a reply goes onto the wire, as plain functions of the reply with no I/O: the framing of
// its body (a length, chunks, or the end of the connection), its head (status line, fields,
// Connection, Date) and the framing of each chunk. The reply writer (reply_writer.cpp) puts
// what they make onto the transport.
#pragma once

#include "net/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Statuses whose replies carry no body (nor Content-Length or Transfer-Encoding fields).
bool bodyless(int status);

// How a reply's body is framed, decided when its head goes out.
struct ReplyFraming {
  bool body = true;                     // false: the status allows no body
  bool chunked = false;                 // Transfer-Encoding: chunked
  std::optional<std::uint64_t> length;  // the Content-Length to send, unless the handler set one
  bool close = false;                   // the connection cannot carry a request after this reply
};

// `final`: the whole reply is at hand (the end of its handler), `pending` bytes of body;
// otherwise more follows its head (a flush, a file). A length the handler set must match a
// final body, or the connection closes after it; a reply that goes on and has no length is
// chunked, or in HTTP/1.0 (which has no chunks) ends with the connection.
ReplyFraming frameReply(int status, const Headers& h, bool final, bool headRequest, bool http10, std::size_t pending);

// What the head says of the connection: nothing (HTTP/1.1 keeps it), "close", or, for an
// HTTP/1.0 client, "keep-alive".
enum class ConnectionField { none, close, keepAlive };

// The head of a reply: the status line, the handler's fields (with line breaks in values
// made spaces; its own Connection and Date left out, and for a body-less status its length
// fields), the framing fields, Connection and `date`, then the empty line.
std::string buildHead(int status, const Headers& h, const ReplyFraming& f, ConnectionField conn, std::string_view date);

// The size line of a chunk of `n` bytes ("1a\r\n"), written into `to`; answers its length.
inline constexpr std::size_t kChunkHeadMax = 24;
std::size_t chunkHead(char (&to)[kChunkHeadMax], std::size_t n);
// What ends a chunk's data, and the last chunk with an empty trailer.
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace net
