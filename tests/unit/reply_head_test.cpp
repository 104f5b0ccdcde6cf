/*
 * Checks how a reply is put on the wire in three steps. First frameReply decides from the status,
 * the handler's fields and the bytes at hand whether there is a body, how its end is marked and
 * whether the connection must close. Then buildHead writes that decision and the handler's fields
 * as the head, and chunkHead writes the size line before a chunk. The framing expected from the
 * first step is the same type that the second takes, so the two tables should be changed together.
 */
#include "net/reply_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds the fields in table order, the order in which the expected heads list those that are kept.
net::Headers headers(const Fields& fs) {
  net::Headers h;
  for (const auto& [k, v] : fs) h.add(k, v);
  return h;
}

TEST(FrameReply, TableOfStatusesLengthsAndVersions) {
  struct Case {
    const char* name;
    int status;
    Fields fields;
    bool final, head, http10;
    std::size_t pending;
    net::ReplyFraming want;
  };
  // The expected framing reads body, chunked, length, close. A final reply with 4 bytes against a
  // declared 10 must close, because the client would otherwise wait for 6 that do not come; with
  // final false the rest may still follow, so 3 of 10 keeps the connection. HEAD sends no body and
  // is not short at 0. HTTP/1.0 knows no chunks, so a flushed reply of unknown length ends with
  // the connection.
  const Case cases[] = {
      {"whole reply", 200, {}, true, false, false, 5, {true, false, 5, false}},
      {"whole empty reply", 404, {}, true, false, false, 0, {true, false, 0, false}},
      {"flushed: chunked", 200, {}, false, false, false, 3, {true, true, std::nullopt, false}},
      {"flushed in HTTP/1.0: ends with the connection", 200, {}, false, false, true, 3, {true, false, std::nullopt, true}},
      {"declared and flushed", 200, {{"Content-Length", "10"}}, false, false, false, 3, {true, false, 3, false}},
      {"declared and matching", 200, {{"content-length", " 4 "}}, true, false, false, 4, {true, false, 4, false}},
      {"declared and short", 200, {{"Content-Length", "10"}}, true, false, false, 4, {true, false, 4, true}},
      {"declared and not a number", 200, {{"Content-Length", "x"}}, true, false, false, 0, {true, false, 0, true}},
      {"declared and negative", 200, {{"Content-Length", "-1"}}, true, false, false, 0, {true, false, 0, true}},
      {"HEAD keeps the declared length", 200, {{"Content-Length", "10"}}, true, true, false, 0, {true, false, 0, false}},
      {"304 has no body", 304, {{"Content-Length", "10"}}, false, false, false, 0, {false, false, std::nullopt, false}},
      {"204 has no body", 204, {}, true, false, true, 0, {false, false, std::nullopt, false}},
      {"101 has no body", 101, {}, true, false, false, 0, {false, false, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    const auto f = net::frameReply(c.status, headers(c.fields), c.final, c.head, c.http10, c.pending);
    EXPECT_EQ(f.body, c.want.body) << c.name;
    EXPECT_EQ(f.chunked, c.want.chunked) << c.name;
    EXPECT_EQ(f.length, c.want.length) << c.name;
    EXPECT_EQ(f.close, c.want.close) << c.name;
  }
}

TEST(BuildHead, TableOfHeads) {
  using net::ConnectionField;
  struct Case {
    const char* name;
    int status;
    Fields fields;
    net::ReplyFraming framing;
    ConnectionField conn;
    std::string want;
  };
  // The handler's fields come first, then the length or transfer coding, then Connection and Date.
  // A declared length of 7 wins over the framing's 3, which counts just the bytes at hand.
  // Carriage return and line feed each become one space, so a value cannot start a header line of
  // its own. The status line says HTTP/1.1 even when the connection field is there for an HTTP/1.0
  // client.
  const Case cases[] = {
      {"length added", 200, {{"Content-Type", "text/plain"}}, {true, false, 12, false}, ConnectionField::none,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nDate: D\r\n\r\n"},
      {"the handler's length kept, not doubled", 200, {{"Content-Length", "7"}}, {true, false, 3, false},
       ConnectionField::none, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nDate: D\r\n\r\n"},
      {"chunked", 200, {}, {true, true, std::nullopt, false}, ConnectionField::none,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: D\r\n\r\n"},
      {"until the connection ends", 200, {}, {true, false, std::nullopt, true}, ConnectionField::close,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\n\r\n"},
      {"HTTP/1.0 kept alive", 404, {}, {true, false, 0, false}, ConnectionField::keepAlive,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\nDate: D\r\n\r\n"},
      {"the handler's Connection and Date left out", 200, {{"connection", "upgrade"}, {"DATE", "x"}, {"X-A", "1"}},
       {true, false, 0, false}, ConnectionField::none, "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"no length fields on a body-less status", 304,
       {{"ETag", "\"e\""}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, {false, false, std::nullopt, false},
       ConnectionField::none, "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nDate: D\r\n\r\n"},
      {"line breaks in values become spaces", 302, {{"Location", "/a\r\nSet-Cookie: x\n"}}, {true, false, 0, false},
       ConnectionField::none, "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: x \r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"unknown status", 299, {}, {true, false, 0, false}, ConnectionField::none,
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::buildHead(c.status, headers(c.fields), c.framing, c.conn, "D"), c.want) << c.name;
}

TEST(ChunkFraming, SizeLinesInHex) {
  // Sizes are in lower-case hex without leading zeros: 262144 is 4 times 16 to the fourth, so
  // 40000. Zero is not among the cases, since a chunk of size zero ends a chunked body.
  const std::pair<std::size_t, std::string> cases[] = {{1, "1\r\n"}, {10, "a\r\n"}, {255, "ff\r\n"}, {262144, "40000\r\n"}};
  for (const auto& [n, want] : cases) {
    char buf[net::kChunkHeadMax];
    // The returned length alone marks the end of the text, so the check does not count on a
    // terminating zero in the buffer.
    const std::size_t len = net::chunkHead(buf, n);
    EXPECT_EQ(std::string(buf, len), want) << n;
  }
}

}  // namespace
