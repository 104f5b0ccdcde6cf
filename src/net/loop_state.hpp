// What one I/O loop keeps for the requests it serves: the text of the "Date" header, the last
// formatted file date, the small files kept in memory and the buffer small files are read
// into. The start sequence makes one per loop and hands it to the listeners, which give it to
// every connection they start on that loop (Request::loop()). A loop's connections run on its
// thread alone, so none of this takes a lock.
#pragma once

#include "host/platform.hpp"

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

namespace net {

// Small files asked for again and again (the app's scripts, styles and images), kept in
// memory so that a repeat costs one stat(2) instead of open, fstat, read and close. An entry
// is used only while the file's stamp (on POSIX its device, inode, size, mode, modification
// and change times) is as it was when it was read: a file rewritten, replaced, truncated or
// re-permissioned is read afresh. A file changed within the last second or two is not kept at
// all, because a second change in the same tick of the file system's clock could leave every
// one of those unchanged.
class SmallFileCache {
 public:
  static constexpr std::size_t kFileMax = 64 * 1024;
  static constexpr std::size_t kBytesMax = 2 * 1024 * 1024;
  static constexpr std::size_t kEntriesMax = 256;

  bool known(const std::string& path) const { return entries_.count(path) != 0; }
  // The kept body when `st` still describes the file it was read from; the entry goes
  // otherwise.
  std::shared_ptr<const std::string> find(const std::string& path, const platform::FileInfo& st);
  void keep(const std::string& path, const platform::FileInfo& st, std::shared_ptr<const std::string> body);

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::shared_ptr<const std::string> body;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

class LoopState {
 public:
  // The "Date" value of replies made now: formatted at most once a second.
  const std::string& dateNow();
  // An HTTP date ("Last-Modified" of a file). The same few files are asked for again and
  // again, so the last answer is kept and handed out by reference, with no copy per request.
  const std::string& httpDate(std::time_t t);
  SmallFileCache& files() { return files_; }
  // The body of a small file is read here and copied into the reply at once (no request keeps
  // it across a suspension). It keeps the largest body it held, up to kKeepRead; above that
  // it is let go after each use (`doneReading`).
  std::string& readBuffer() { return readBuf_; }
  void doneReading();

 private:
  static constexpr std::size_t kKeepRead = 64 * 1024;
  std::time_t nowAt_ = 0;
  std::string now_;
  std::time_t dateAt_ = 0;
  std::string date_;
  SmallFileCache files_;
  std::string readBuf_;
};

}  // namespace net
