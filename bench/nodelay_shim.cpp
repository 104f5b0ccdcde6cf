// A preload library for the peer's "no delay" reference run: every socket nginx accepts gets
// TCP_NODELAY, as the hub gives every connection it accepts.
//
// nginx sets TCP_NODELAY only when a connection goes into keep-alive (and for TLS and proxied
// WebSocket connections), so its long-running subscriber streams are written under Nagle's
// algorithm: while a record is unacknowledged, the kernel holds the next ones and merges them
// into one segment. Under a flood that sends fewer, larger segments; for a single record it
// can mean waiting for the client's delayed acknowledgement. Running the peer once more with
// this library loaded (LD_PRELOAD) shows how much of a fan-out figure comes from that.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

void noDelay(int fd) {
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a non-TCP socket
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const auto next = real<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  const int s = next(fd, addr, len, flags);
  noDelay(s);
  return s;
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  static const auto next = real<int (*)(int, sockaddr*, socklen_t*)>("accept");
  const int s = next(fd, addr, len);
  noDelay(s);
  return s;
}
