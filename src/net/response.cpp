// What a handler does with its response: a status, body bytes gathered until a flush or the
// end of the handler, and through the connection the writes, files and the take-over.
#include "net/conn.hpp"

namespace net {

void httpError(Response& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

void Response::writeHeader(int status) {
  if (headerSent_ || status_ != 0) return;
  status_ = status;
}

void Response::write(std::string_view bytes) {
  if (bytes.empty() || hijacked_) return;
  if (!pieces_.empty() && !pieces_.back().ref && pieces_.back().off + pieces_.back().len == scratch_.size()) {
    pieces_.back().len += bytes.size();
  } else {
    pieces_.push_back(Piece{nullptr, scratch_.size(), bytes.size()});
  }
  scratch_.append(bytes);
  pending_ += bytes.size();
}

void Response::write(std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty() || hijacked_) return;
  pending_ += bytes->size();
  pieces_.push_back(Piece{std::move(bytes), 0, 0});
}

asio::awaitable<bool> Response::flush(bool more) {
  // send() answers false at once for a failed or hijacked response.
  return conn_->send(*this, false, more);
}

asio::awaitable<bool> Response::sendBytes(std::shared_ptr<const std::string> bytes) {
  return conn_->sendBytes(*this, std::move(bytes));
}

asio::awaitable<bool> Response::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  return conn_->sendFile(*this, fd, offset, length);
}

std::optional<RawConn> Response::hijack() {
  if (hijacked_ || headerSent_) return std::nullopt;
  auto raw = conn_->hijack();
  // A connection that cannot be handed over (one served from memory) keeps its response.
  hijacked_ = raw.has_value();
  return raw;
}

void Response::setReadDeadline(Clock::time_point deadline) { conn_->setReadDeadline(deadline); }

void Response::setWriteTimeout(Clock::duration timeout) { conn_->setWriteTimeout(timeout); }

}  // namespace net
