// The WebSocket frame reader (wsTake, as the hub's sessions use it). The input is what a client
// sends after the handshake; frames are taken until the reader stops, from the whole input at
// once and from the input cut into arrivals. Each outcome is compared with a plain reference decoding
// of the same bytes, and each frame read must come back unchanged when written with the
// server's own frame header and read again.
#include "net/websocket.hpp"

#include <boost/asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct Outcome {
  bool ok = false;       // a whole frame
  bool tooLarge = false; // announced more than ws::kMaxPayload
  int opcode = 0;
  std::string payload;
};

// The frame format written out as simply as possible: what the reader must make of `in`
// starting at `pos` (which it advances past a whole frame).
Outcome reference(std::string_view in, std::size_t& pos) {
  Outcome o;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  if (in.size() - pos < 2) return o;
  const unsigned char b0 = byte(pos), b1 = byte(pos + 1);
  std::size_t p = pos + 2;
  std::uint64_t len = b1 & 0x7F;
  if (len == 126 || len == 127) {
    const std::size_t n = len == 126 ? 2 : 8;
    if (in.size() - p < n) return o;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len * 256 + byte(p + i);
    p += n;
  }
  if (len > net::ws::kMaxPayload) {
    o.tooLarge = true;
    return o;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (b1 & 0x80) {
    if (in.size() - p < 4) return o;
    for (int i = 0; i < 4; ++i) mask[i] = byte(p + i);
    p += 4;
  }
  if (in.size() - p < len) return o;
  o.payload.assign(in.substr(p, len));
  for (std::size_t i = 0; i < o.payload.size(); ++i) o.payload[i] = static_cast<char>(o.payload[i] ^ mask[i % 4]);
  o.opcode = b0 & 0x0F;
  o.ok = true;
  pos = p + len;
  return o;
}

// Takes frames from `bytes` arriving `step` bytes at a time until the reader stops: answers
// them and why it stopped (asio::error::message_size for a refused frame, asio::error::eof when
// only bytes of an unfinished frame are left).
std::pair<std::vector<net::WsFrame>, error_code> readAll(std::string_view bytes, std::size_t step) {
  std::vector<net::WsFrame> frames;
  std::string in;
  for (std::size_t at = 0;; at += step) {
    in.append(bytes.substr(at, step));
    error_code ec;
    while (auto f = net::wsTake(in, ec)) frames.push_back(std::move(*f));
    if (ec) return {std::move(frames), ec};
    if (at + step >= bytes.size()) break;
  }
  return {std::move(frames), asio::error::eof};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [frames, err] = readAll(in, in.size() + 1);
  if (!err) __builtin_trap();  // reading only ends with an error
  // The same frames whichever way the bytes are cut into arrivals.
  const std::size_t step = size ? 1 + data[0] % 16 : 1;
  auto [cut, cutErr] = readAll(in, step);
  if (cutErr != err || cut.size() != frames.size()) __builtin_trap();
  for (std::size_t i = 0; i < cut.size(); ++i)
    if (cut[i].opcode != frames[i].opcode || cut[i].payload != frames[i].payload) __builtin_trap();

  std::size_t pos = 0;
  for (const auto& f : frames) {
    Outcome want = reference(in, pos);
    if (!want.ok || want.opcode != f.opcode || want.payload != f.payload) __builtin_trap();
    if (f.payload.size() > net::ws::kMaxPayload || f.opcode < 0 || f.opcode > 15) __builtin_trap();
  }
  // What stopped the reader: a frame announcing too much, or bytes running out.
  std::size_t at = pos;
  Outcome stop = reference(in, at);
  if (stop.ok) __builtin_trap();
  if (stop.tooLarge != (err == asio::error::message_size)) __builtin_trap();

  // The server's frames: header sizes by length, and a written frame reads back as itself.
  std::string rewritten;
  for (const auto& f : frames) {
    unsigned char head[net::ws::kMaxHeader];
    const std::size_t n = net::wsHeader(head, f.opcode, f.payload.size());
    const std::size_t len = f.payload.size();
    if (n != (len < 126 ? 2u : len < 65536 ? 4u : 10u)) __builtin_trap();
    rewritten.append(reinterpret_cast<const char*>(head), n).append(f.payload);
  }
  auto [again, err2] = readAll(rewritten, rewritten.size() + 1);
  if (again.size() != frames.size() || err2 == asio::error::message_size) __builtin_trap();
  for (std::size_t i = 0; i < again.size(); ++i)
    if (again[i].opcode != frames[i].opcode || again[i].payload != frames[i].payload) __builtin_trap();

  // The handshake answer for a key is always 28 characters of padded Base64.
  const std::string accept = net::wsAccept(in.substr(0, 64));
  if (accept.size() != 28 || accept.back() != '=') __builtin_trap();
  return 0;
}
