// The current identity of this computer: held in memory, kept in "who.json" in the data
// folder across restarts, set by the app and told to the hall on /hub/ping.
#pragma once

#include "identity/who_record.hpp"
#include "net/http.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace identity {

class Who {
 public:
  whoT get() const;

  // Makes `w` the current record. When it differs from the one before, answers the number
  // of this change (rising), which orders the file writes.
  std::optional<std::uint64_t> set(const whoT& w);

  // Writes `w`, the record of change `seq`, to the file at `path` (creating its folder),
  // unless a later change has reached the file already: two posts that overlap leave the
  // file with the record that memory holds. Failures are not reported.
  void save(const std::string& path, const whoT& w, std::uint64_t seq);

 private:
  mutable std::mutex mu_;  // guards cur_ and seq_
  whoT cur_;
  std::uint64_t seq_ = 0;
  // Guards the identity file and written_. Taken only after mu_ is released, so a slow disk
  // never holds up readers of the record.
  std::mutex fileMu_;
  std::uint64_t written_ = 0;
};

// The identity file: the data folder joined with "who.json".
std::string whoFile(const std::string& dataDir);

// Start-up: the file's record, cleaned, becomes the current identity; a missing, unreadable
// or undecodable file leaves it empty. The file is not rewritten.
void whoLoad(Who& who, const std::string& dataDir);

// A copy of the current identity.
whoT whoGet(const Who& who);

// The ping reply's body for the current identity.
std::string whoPing(const Who& who);

// POST /hub/who: decodes, cleans and stores the record, writes the file in `dataDir` when it
// changed (on `pool`, when given), and answers the cleaned record; 400 {"err":"bad json"} for
// a body that is not one.
net::asio::awaitable<void> whoPut(Who& who, const std::string& dataDir, boost::asio::thread_pool* pool,
                                  net::Response& w, net::Request& r);

}  // namespace identity
