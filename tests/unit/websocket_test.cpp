/*
 * Checks WebSocket framing in two layers. The first tests work on byte strings alone: clientFrame
 * builds what a client would send, readAll feeds it to net::wsTake and lists the answers, and
 * handshake replies and server headers are compared byte for byte. The WsConn tests then run
 * coroutines on one io_context over a loopback connection and judge the sender by the raw bytes a
 * plain client socket read. wsTake removes the frames it hands out from the buffer it is given, so
 * the tests pass it strings of their own.
 */
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A client frame: FIN set, optional mask, length in the smallest form unless `form` forces
// 126 or 127.
std::string clientFrame(int opcode, const std::string& payload, bool masked, int form = 0) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  // The mask flag is the top bit of the second byte, above the seven length bits, so each branch
  // below can simply OR it in: a masked 5-byte payload gives 0x85.
  const unsigned char m = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (form == 0 && n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (form == 126 || (form == 0 && n < 65536)) {
    f.push_back(static_cast<char>(m | 126));
    // The length goes most significant byte first: 300 becomes 0x01 0x2c.
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    // The long form has eight length bytes, highest first; 65537 gives 0 0 0 0 0 1 0 1.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) {
    f.append(reinterpret_cast<const char*>(key), 4);
    // The four key bytes repeat over the payload, so byte 4 uses key[0] again. XOR with the same
    // key undoes itself, which is how the receiver gets the text back.
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  } else {
    f.append(payload);
  }
  return f;
}

// One answer of wsTake. When ec is set, frame keeps its default value and means nothing.
struct ReadResult {
  boost::system::error_code ec;
  net::WsFrame frame;
};

// The frames wsTake takes from bytes that all arrived at once, at most `frames` of them. The
// last has `ec` set when a frame is refused, or asio::error::eof when only bytes of an
// unfinished frame are left (the client's connection ending there).
std::vector<ReadResult> readAll(const std::string& bytes, int frames) {
  std::string in = bytes;
  std::vector<ReadResult> out;
  for (int i = 0; i < frames; ++i) {
    ReadResult r;
    // No frame and no error means wsTake wants more bytes. Since none will come here, that case is
    // turned into eof, while an error set by wsTake itself is kept.
    if (auto f = net::wsTake(in, r.ec))
      r.frame = std::move(*f);
    else if (!r.ec)
      r.ec = asio::error::eof;
    out.push_back(std::move(r));
    // Nothing can be read past an error, so the list may be shorter than `frames`.
    if (out.back().ec) break;
  }
  return out;
}

}  // namespace

TEST(WsAccept, SampleKeyOfTheProtocol) {
  EXPECT_EQ(net::wsAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Taken exactly as received: no trimming, no validation.
  EXPECT_NE(net::wsAccept(" dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The reply is the base64 form of a 20-byte SHA-1 digest, which is 28 characters whatever the
  // key's length.
  EXPECT_EQ(net::wsAccept("x").size(), 28u);
}

TEST(WsHandshake, ExactReplyBytes) {
  EXPECT_EQ(net::wsHandshakeReply("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WsHeader, LengthForms) {
  struct Case {
    int opcode;
    std::uint64_t len;
    std::vector<unsigned char> want;
  };
  // The rows sit on both sides of each change of form: 125 to 126 and 65535 to 65536. The last row
  // has eight different length bytes, so a swapped byte order would show.
  const Case cases[] = {
      {1, 0, {0x81, 0}},
      {1, 125, {0x81, 125}},
      {1, 126, {0x81, 126, 0, 126}},
      {10, 65535, {0x8a, 126, 0xff, 0xff}},
      {1, 65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {8, 0, {0x88, 0}},
      {1, 0x0102030405060708ULL, {0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    unsigned char out[net::ws::kMaxHeader];
    std::size_t n = net::wsHeader(out, c.opcode, c.len);
    EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.want) << c.len;
  }
}

TEST(WsTake, MaskedUnmaskedAndEveryLengthForm) {
  // 65536 is the largest payload accepted, and one more than the two-byte length can hold, so its
  // frame uses the 127 form.
  const std::string big(65536, 'z');
  struct Case {
    const char* name;
    std::string bytes;
    int opcode;
    std::string payload;
  };
  // The raw frames pass their size to std::string because a zero byte would otherwise end the
  // literal, and "\x02" stands apart from "ab" because a and b would be read as more hex digits.
  // 0xF1 is FIN, the three reserved bits and opcode 1.
  const Case cases[] = {
      {"masked text", clientFrame(1, "hello", true), 1, "hello"},
      {"unmasked text", clientFrame(1, "hello", false), 1, "hello"},
      {"empty ping", clientFrame(9, "", true), 9, ""},
      {"126 form", clientFrame(2, std::string(300, 'q'), true), 2, std::string(300, 'q')},
      {"127 form, small length", clientFrame(9, "abc", true, 127), 9, "abc"},
      {"126 form, small length", clientFrame(9, "abc", false, 126), 9, "abc"},
      {"largest allowed", clientFrame(1, big, true), 1, big},
      {"reserved bits ignored", std::string("\xF1\x01x", 3), 1, "x"},
      {"fragment read as a frame", std::string("\x00\x02" "ab", 4), 0, "ab"},
  };
  for (const auto& c : cases) {
    auto r = readAll(c.bytes, 1);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_FALSE(r[0].ec) << c.name << ": " << r[0].ec.message();
    EXPECT_EQ(r[0].frame.opcode, c.opcode) << c.name;
    EXPECT_EQ(r[0].frame.payload, c.payload) << c.name;
  }
}

TEST(WsTake, FramesBackToBack) {
  auto r = readAll(clientFrame(9, "a", true) + clientFrame(8, "", false) + clientFrame(1, "b", true), 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].frame.opcode, 9);
  EXPECT_EQ(r[0].frame.payload, "a");
  EXPECT_EQ(r[1].frame.opcode, 8);
  EXPECT_EQ(r[2].frame.payload, "b");
}

TEST(WsTake, OversizeAndShortFramesAreErrors) {
  // Announces 65,537 bytes: refused before the payload (none follows here).
  auto over = readAll(clientFrame(1, std::string(65537, 'x'), true).substr(0, 14), 1);
  // The 14 bytes kept are 2 of header, 8 of length and 4 of mask.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].ec, asio::error::message_size);
  // A 127 form announcing 2^63 bytes.
  auto huge = readAll(std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), 1);
  EXPECT_EQ(huge[0].ec, asio::error::message_size);
  // Cut inside the header, the length, the mask and the payload.
  const std::string whole = clientFrame(1, std::string(200, 'p'), true);
  // With 200 masked bytes the payload starts at offset 8 (2 + 2 + 4), so the cut at 50 leaves 42
  // payload bytes.
  for (std::size_t cut : {1u, 3u, 6u, 50u}) {
    auto r = readAll(whole.substr(0, cut), 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ec) << "cut at " << cut;
  }
}

// wsTake gives the same frames whichever way the bytes are cut into arrivals: nothing until a
// frame is whole, then exactly that frame, the rest left in the buffer.
TEST(WsTake, SameFramesForEveryCut) {
  const std::vector<ReadResult> want{{{}, {9, "ping!"}}, {{}, {1, std::string(300, 'q')}}, {{}, {2, "abc"}}, {{}, {8, ""}}};
  const std::string stream = clientFrame(9, "ping!", true) + clientFrame(1, std::string(300, 'q'), false) +
                             clientFrame(2, "abc", true, 127) + clientFrame(8, "", true);
  // Step 1 stops at each possible boundary, and the full size delivers everything at once. With
  // step 13 the first arrival holds the whole 11-byte ping and two bytes of the next frame.
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, stream.size()}) {
    std::string in;
    std::vector<net::WsFrame> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      // append stops at the end of the stream, so a short last piece needs no special case.
      in.append(stream, at, step);
      // One arrival may complete several frames, hence the loop. It ends both when bytes are
      // lacking and when a frame is refused; only ec tells the two apart.
      boost::system::error_code ec;
      while (auto f = net::wsTake(in, ec)) got.push_back(std::move(*f));
      EXPECT_FALSE(ec) << "step " << step << ": " << ec.message();
    }
    EXPECT_TRUE(in.empty()) << "step " << step;
    ASSERT_EQ(got.size(), want.size()) << "step " << step;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].opcode, want[i].frame.opcode) << "step " << step << " frame " << i;
      EXPECT_EQ(got[i].payload, want[i].frame.payload) << "step " << step << " frame " << i;
    }
  }
}

TEST(WsTake, OversizeIsRefusedFromItsHeaderAlone) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"127 form announcing 65,537", clientFrame(1, std::string(65537, 'x'), true).substr(0, 14)},
      {"127 form announcing 2^63", std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10)},
  };
  for (const auto& c : cases) {
    std::string in = c.bytes;
    boost::system::error_code ec;
    EXPECT_FALSE(net::wsTake(in, ec).has_value()) << c.name;
    EXPECT_EQ(ec, asio::error::message_size) << c.name;
    EXPECT_EQ(in, c.bytes) << c.name;  // nothing taken
  }
  // The largest allowed payload is taken once whole.
  std::string in = clientFrame(1, std::string(65536, 'z'), true);
  boost::system::error_code ec;
  auto f = net::wsTake(in, ec);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload.size(), 65536u);
  EXPECT_TRUE(in.empty());
}

// Two tasks sending large frames at once through one WsConn: each frame must arrive whole,
// never interleaved with the other task's.
TEST(WsConn, FramesFromTwoTasksNeverInterleave) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client then reads from local_endpoint().
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  // The acceptor is already listening, so this blocking connect completes before accept() is
  // called and one thread is enough.
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  // Small socket buffers force partial writes, where interleaving would show.
  client.set_option(asio::socket_base::receive_buffer_size(32768));
  server.set_option(asio::socket_base::send_buffer_size(32768));

  net::WsConn ws(net::RawConn(std::move(server), ""));
  // Above 65535, so each header takes 10 bytes (2 + 8, no mask on server frames). The sizes below
  // depend on that.
  const std::size_t kSize = 300000;
  const int kFrames = 4;
  int sendersDone = 0;
  std::vector<boost::system::error_code> errors;
  // A coroutine lambda reaches its captures through the lambda object, so sender and reader are
  // named locals that outlive io.run(). The payload lives in the coroutine's frame and stays valid
  // while a send is suspended.
  auto sender = [&](char fill) -> asio::awaitable<void> {
    std::string payload(kSize, fill);
    for (int i = 0; i < kFrames; ++i) errors.push_back(co_await ws.send(net::ws::kBinary, payload));
    ++sendersDone;
  };
  std::string got;
  auto reader = [&]() -> asio::awaitable<void> {
    const std::size_t total = 2 * kFrames * (kSize + 10);
    got.resize(total);
    // async_read ends only with the buffer full or an error. Cutting got to n makes a short read
    // fail the size check below instead of passing as zero bytes.
    auto [ec, n] = co_await asio::async_read(client, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    got.resize(n);
  };
  asio::co_spawn(io, sender('a'), asio::detached);
  asio::co_spawn(io, sender('b'), asio::detached);
  asio::co_spawn(io, reader(), asio::detached);
  io.run();

  EXPECT_EQ(sendersDone, 2);
  for (auto ec : errors) EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(got.size(), 2 * kFrames * (kSize + 10));
  int as = 0, bs = 0;
  // The frames are of equal size, so fixed steps of 300010 bytes land on each header. A misplaced
  // byte would show up as a wrong header or a mixed payload.
  for (std::size_t pos = 0; pos < got.size(); pos += kSize + 10) {
    ASSERT_EQ(static_cast<unsigned char>(got[pos]), 0x82);
    ASSERT_EQ(static_cast<unsigned char>(got[pos + 1]), 127);
    const std::string_view payload(got.data() + pos + 10, kSize);
    const char c = payload[0];
    // The first byte names the task that sent the frame; a different byte later on means the other
    // task's data got in.
    EXPECT_EQ(payload.find_first_not_of(c), std::string_view::npos) << "frame at " << pos << " is mixed";
    (c == 'a' ? as : bs)++;
  }
  EXPECT_EQ(as, kFrames);
  EXPECT_EQ(bs, kFrames);
}

// After its close frame the server sends nothing more: every later frame, of any opcode, is
// refused unwritten, and the bytes on the wire end with the close frame.
TEST(WsConn, NoFrameFollowsTheCloseFrame) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  net::WsConn ws(net::RawConn(acc.accept(), ""));

  struct Step {
    int opcode;
    std::string payload;
    bool refused;
  };
  const std::vector<Step> steps = {
      {net::ws::kText, "before", false}, {net::ws::kClose, "", false},  {net::ws::kText, "after", true},
      {net::ws::kPong, "p", true},       {net::ws::kClose, "", true},
  };
  std::vector<boost::system::error_code> errors;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // send reports a refusal as a value and does not throw, so the later steps still run and
        // errors lines up with steps.
        for (const auto& s : steps) errors.push_back(co_await ws.send(s.opcode, s.payload));
        // The client asks for 64 bytes and gets 10, so its read ends only because the connection
        // is closed here.
        ws.close();
      },
      asio::detached);
  // Larger than the expected output, so that a frame written after the close would be seen.
  std::string got(64, '\0');
  std::size_t n = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, k] = co_await asio::async_read(client, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        n = k;  // ends with end of file when the server closes
      },
      asio::detached);
  io.run();

  ASSERT_EQ(errors.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].refused)
      EXPECT_EQ(errors[i], asio::error::shut_down) << "step " << i;
    else
      EXPECT_FALSE(errors[i]) << "step " << i << ": " << errors[i].message();
  }
  got.resize(n);
  // Two header bytes, six of text, then the empty close frame. The size is explicit because of the
  // final zero byte, and the literal is split because b, e and f are hex digits.
  EXPECT_EQ(got, std::string("\x81\x06" "before" "\x88\x00", 10));
}
