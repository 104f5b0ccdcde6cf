// One connection to the app port per input: the bytes are one or more pipelined requests
// (with bodies), served by the real connection code and appHandler. Checks that the replies
// are well-formed HTTP and that the connection leaves nothing behind.
#include "hub_harness.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = fuzz::HubHarness::get();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::checkReplies(in, h.serve(fuzz::Port::kApp, in));
  h.checkNothingLeft();
  return 0;
}
