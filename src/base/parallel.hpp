// Work over many independent items, shared between the calling thread and helper tasks.
#pragma once

#include <cstddef>
#include <functional>

namespace parallel {

// Starts a task elsewhere (on a thread of a pool).
using Spawn = std::function<void(std::function<void()>)>;

// Runs fn(0), …, fn(n - 1): on the calling thread and, when `spawn` is given, on `helpers`
// more tasks that it starts. The items are handed out one at a time from a shared counter, so
// a helper that starts late (its pool busy) finds less or nothing left and costs nothing; the
// call returns once every item is done, waiting only for items a helper has taken. The first
// exception thrown by fn is thrown again here, after the others have ended.
void forEachIndex(std::size_t n, const std::function<void(std::size_t)>& fn, const Spawn& spawn, int helpers = 1);

}  // namespace parallel
