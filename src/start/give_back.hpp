// Memory freed after a burst (stalled streams' records, thousands of connections) goes back
// to the system instead of staying with the allocator for the rest of the hub's life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>

namespace start {

// How often the resident size is looked at, and how far above its lowest it must have risen
// before the allocator is asked what it holds free.
inline constexpr auto kGiveBackEvery = std::chrono::seconds(2);
inline constexpr std::size_t kGiveBackFrom = std::size_t{16} << 20;

// Runs on the loop it is spawned on for as long as that loop runs: every kGiveBackEvery it
// reads the resident size (one small read); only while that lies kGiveBackFrom or more above
// the lowest seen does it ask the allocator, on `pool`, how much of it is free, and give that
// back when it is kGiveBackFrom or more. A hub at rest does nothing but the read; one whose
// working set has grown (a large programme, many connections) is asked again every tenth
// second or so, since what it holds may be freed without the resident size moving.
boost::asio::awaitable<void> giveBackFreedMemory(boost::asio::thread_pool& pool);

}  // namespace start
