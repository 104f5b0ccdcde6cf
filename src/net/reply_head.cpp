/*
 * Turns a reply's status, fields and count of pending bytes into the text that frames it on the
 * wire; no state is kept between calls. The framing has to be settled first: frameReply() chooses
 * between no body, a length, chunks and closing, and buildHead() prints that choice without
 * checking it again. Both ask bodyless(), so the decision and the printed fields agree. When
 * chunks were chosen, chunkHead() makes the size line that goes ahead of the data.
 */
#include "net/reply_head.hpp"

#include "base/text.hpp"
#include "net/http.hpp"

#include <cstdio>

namespace net {

namespace {

// Header values never carry line breaks onto the wire.
void appendHeaderValue(std::string& out, std::string_view v) {
  // Each break becomes one space, so "a\r\nb" goes out as "a", two spaces, "b" and cannot begin a
  // new field.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

std::string_view statusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

ReplyFraming frameReply(int status, const Headers& h, bool final, bool headRequest, bool http10, std::size_t pending) {
  ReplyFraming f;
  const bool declared = h.has("Content-Length");
  // Tested first, so a 304 with a declared length is neither compared with `pending` nor closed
  // for it.
  if (bodyless(status)) {
    f.body = false;
  } else if (final || declared) {
    // A length the handler declared itself must match what follows, or the connection
    // cannot carry another request after this one.
    if (declared && final && !headRequest) {
      // With 7 bytes pending, a declared "7" keeps the connection, while "5", "-1" or "abc" closes
      // it.
      auto n = text::parseInt(text::trimSpace(h.get("Content-Length")));
      if (!n || *n < 0 || static_cast<std::uint64_t>(*n) != pending) f.close = true;
    }
    // When not `final`, this is only what has been gathered so far; buildHead() ignores it then,
    // because the handler's own Content-Length is present.
    f.length = pending;
  } else if (http10) {
    // No chunked encoding for HTTP/1.0: the body ends when the connection does.
    f.close = true;
  } else {
    f.chunked = true;
  }
  return f;
}

std::string buildHead(int status, const Headers& h, const ReplyFraming& f, ConnectionField conn, std::string_view date) {
  std::string out;
  out.reserve(256);
  auto st = statusText(status);
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  // An unlisted status still gets a reason: 299 gives "HTTP/1.1 299 status code 299".
  out.append(st.empty() ? "status code " + std::to_string(status) : std::string(st));
  out.append("\r\n");
  const bool noBody = bodyless(status);
  for (const auto& [k, v] : h.all()) {
    if (noBody && (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding"))) continue;
    // Both are written below from `conn` and `date`; copying them here would send them twice.
    if (iequals(k, "Connection") || iequals(k, "Date")) continue;
    out.append(k).append(": ");
    appendHeaderValue(out, v);
    out.append("\r\n");
  }
  if (!noBody) {
    // Neither branch applies to an HTTP/1.0 reply of unknown length, which ends with the
    // connection.
    if (f.chunked)
      out.append("Transfer-Encoding: chunked\r\n");
    else if (f.length && !h.has("Content-Length"))
      out.append("Content-Length: ").append(std::to_string(*f.length)).append("\r\n");
  }
  if (conn == ConnectionField::close)
    out.append("Connection: close\r\n");
  else if (conn == ConnectionField::keepAlive)
    out.append("Connection: keep-alive\r\n");
  out.append("Date: ").append(date).append("\r\n\r\n");
  return out;
}

std::size_t chunkHead(char (&to)[kChunkHeadMax], std::size_t n) {
  // A 64-bit size needs at most 16 digits, CRLF and the terminator, 19 bytes, so nothing is cut
  // off and the result excludes the terminator. Zero would give "0\r\n", which a client reads as
  // the last chunk.
  return static_cast<std::size_t>(std::snprintf(to, sizeof to, "%zx\r\n", n));
}

}  // namespace net
