// What each subsystem's handlers are handed from the hub's shared state: the stores and
// settings they use, nothing more. Small structs of references, built per request.
#pragma once

#include "board/board_routes.hpp"
#include "hall/topic_streams.hpp"
#include "hub.hpp"
#include "screen/screen_routes.hpp"

namespace routes {

// With `test-ips` set, clients on loopback stand in for hall devices.
inline bool testMode(const Hub& hub) { return !hub.opts.testIps.empty(); }

inline board::Ctx boardCtx(Hub& hub) { return {hub.board, hub.boardLimit, hub.loops, testMode(hub)}; }

inline screen::Ctx screenCtx(Hub& hub) { return {hub.screen, hub.screenLimit, hub.pool, testMode(hub)}; }

inline hall::TopicCtx topicCtx(Hub& hub) { return {hub.relay, hub.topicLimit, testMode(hub)}; }

}  // namespace routes
