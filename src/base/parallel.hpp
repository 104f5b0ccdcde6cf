// Work over many independent items, shared between the calling thread and helper tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace parallel {

// Starts a task elsewhere (on a thread of a pool).
using Spawn = std::function<void(std::function<void()>)>;

// Runs fn(0), …, fn(n - 1): on the calling thread and, when `spawn` is given, on `helpers`
// more tasks that it starts. The items are handed out one at a time from a shared counter, so
// a helper that starts late (its pool busy) finds less or nothing left and costs nothing; the
// call returns once every item is done, waiting only for items a helper has taken. The first
// exception thrown by fn is thrown again here, after the others have ended.
void forEachIndex(std::size_t n, const std::function<void(std::size_t)>& fn, const Spawn& spawn, int helpers = 1);

// Work that comes one item at a time while its producer goes on (the slides of a body still
// being read), each item started as a task of its own as it comes. The owner ends it with
// finish(): it runs on its own thread every item no task has taken yet and waits only for
// those taken, so a busy pool delays nothing and no thread waits for a task that has not
// started. Tasks that start later find nothing left. Not for several producers at once.
class Backlog {
 public:
  explicit Backlog(Spawn spawn);
  ~Backlog();  // drop()s whatever is left
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  void add(std::function<void()> item);
  // Every item added has run once it returns; the first exception an item threw is thrown
  // again here.
  void finish();
  // Items not taken yet never run; waits for those that have been.
  void drop();

 private:
  struct Shared;
  Spawn spawn_;
  std::shared_ptr<Shared> s_;
};

}  // namespace parallel
