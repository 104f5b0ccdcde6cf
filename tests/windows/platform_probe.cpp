// Linked against the Windows platform layer by scripts/test.sh with mingw-w64: every
// operation of platform.hpp must have its Windows definition, with the system libraries the
// hub links on Windows; building it is that check. Run under wine as
//   platform_probe <out>
// (tests/windows/run_e2e.sh builds it, test_awake_and_stop.py runs it) it also checks what only
// a thread of the process can see: the execution state that keeps the system awake, and the
// system's words for a socket error. One line per check goes to the file <out> ("ok ..." or
// "FAIL ..."), written before the probe ends (wine passes a console program's standard output
// on after it may have ended); exit status 0 when every check held.
#include "host/platform.hpp"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace {

std::FILE* out = nullptr;
int failed = 0;

void check(bool ok, const std::string& what) {
  std::fprintf(out, "%s %s\n", ok ? "ok" : "FAIL", what.c_str());
  failed += !ok;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(v));
  return buf;
}

void keepAwake() {
  constexpr std::uint32_t held = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
  for (int round = 1; round <= 2; ++round) {  // a second hold after the first has gone
    const std::string r = " (hold " + std::to_string(round) + ")";
    platform::KeepAwake hold("probe");
    check(!hold.failure(), "the hold is taken" + r + (hold.failure() ? ": " + *hold.failure() : ""));
    const std::uint32_t s1 = hold.executionState();
    check(s1 == held, "held: the holding thread's state is ES_CONTINUOUS | ES_SYSTEM_REQUIRED" + r + ": " + hex(s1));
    hold.release();
    const std::uint32_t s2 = hold.executionState();
    check(s2 == ES_CONTINUOUS, "released: the state is ES_CONTINUOUS alone" + r + ": " + hex(s2));
    hold.release();  // a second release changes nothing
    check(hold.executionState() == ES_CONTINUOUS, "a second release keeps it so" + r);
  }
}

bool oneLine(const std::string& t) {
  return !t.empty() && t.find_first_of("\r\n") == std::string::npos && t.back() != '.' && t.back() != ' ';
}

void socketErrorText() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  // A port taken exclusively, as the hub's listeners take theirs, refuses a second bind.
  SOCKET a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET b = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  const bool first = platform::prepareListener(a) && bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     listen(a, 1) == 0 && getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  check(first, "a loopback port is taken");
  const int second = bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int code = second == 0 ? 0 : WSAGetLastError();
  check(code == WSAEADDRINUSE, "a second bind is refused with WSAEADDRINUSE: " + std::to_string(code));
  const std::string t = platform::errorText(std::error_code(code, std::system_category()));
  check(oneLine(t) && t.find("Unknown error") == std::string::npos && t != std::error_code(code, std::system_category()).message(),
        "its text names the error, on one line: " + t);
  closesocket(a);
  closesocket(b);
  // A code with a system message in every Windows, and one that is no error the system knows.
  const std::string denied = platform::errorText(std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
  check(oneLine(denied), "ERROR_ACCESS_DENIED has the system's text: " + denied);
  const std::string unknown = platform::errorText(std::error_code(0x2ffff, std::system_category()));
  check(oneLine(unknown) && unknown.find("196607") != std::string::npos, "an unknown code keeps its number: " + unknown);
  const std::string generic = platform::errorText(std::make_error_code(std::errc::invalid_argument));
  check(generic == std::make_error_code(std::errc::invalid_argument).message(), "other categories keep their words: " + generic);
}

}  // namespace

int main(int argc, char** argv) {
  const void* ops[] = {
      reinterpret_cast<const void*>(&platform::exePath),
      reinterpret_cast<const void*>(&platform::env),
      reinterpret_cast<const void*>(&platform::tempDir),
      reinterpret_cast<const void*>(&platform::messageBox),
      reinterpret_cast<const void*>(&platform::browserCandidates),
      reinterpret_cast<const void*>(&platform::fileExists),
      reinterpret_cast<const void*>(&platform::startDetached),
      reinterpret_cast<const void*>(&platform::openDefault),
      reinterpret_cast<const void*>(&platform::joinPath),
      reinterpret_cast<const void*>(&platform::readFile),
      reinterpret_cast<const void*>(&platform::makeDirs),
      reinterpret_cast<const void*>(&platform::writeFileAtomic),
      reinterpret_cast<const void*>(&platform::interfaces),
      reinterpret_cast<const void*>(&platform::autostartEntryExists),
      reinterpret_cast<const void*>(&platform::autostartEntryAdd),
      reinterpret_cast<const void*>(&platform::autostartEntryRemove),
      reinterpret_cast<const void*>(&platform::openRead),
      reinterpret_cast<const void*>(&platform::closeFile),
      reinterpret_cast<const void*>(&platform::readAt),
      reinterpret_cast<const void*>(&platform::fileInfo),
      reinterpret_cast<const void*>(&platform::pathInfo),
      reinterpret_cast<const void*>(&platform::isDirectory),
      reinterpret_cast<const void*>(&platform::openAppend),
      reinterpret_cast<const void*>(&platform::utcTime),
      reinterpret_cast<const void*>(&platform::localTime),
      reinterpret_cast<const void*>(&platform::randomBytes),
      reinterpret_cast<const void*>(&platform::prepareListener),
      reinterpret_cast<const void*>(&platform::canSendFile),
      reinterpret_cast<const void*>(&platform::sendFileSome),
      reinterpret_cast<const void*>(&platform::commandLine),
      reinterpret_cast<const void*>(&platform::watchStopRequests),
      reinterpret_cast<const void*>(&platform::exitNow),
      reinterpret_cast<const void*>(&platform::acceptLostOneClient),
      reinterpret_cast<const void*>(&platform::adviseLargeBuffer),
      reinterpret_cast<const void*>(&platform::bytesTaken),
      reinterpret_cast<const void*>(&platform::canMoveSockets),
      reinterpret_cast<const void*>(&platform::closeSocket),
      reinterpret_cast<const void*>(&platform::giveBackMemory),
      reinterpret_cast<const void*>(&platform::idleHeapBytes),
      reinterpret_cast<const void*>(&platform::prepareConnection),
      reinterpret_cast<const void*>(&platform::raiseDescriptorLimit),
      reinterpret_cast<const void*>(&platform::residentBytes),
      reinterpret_cast<const void*>(&platform::sendMoreFlags),
      reinterpret_cast<const void*>(&platform::tuneAllocator),
      reinterpret_cast<const void*>(&platform::errorText),
  };
  int n = 0;
  for (const void* p : ops) n += p != nullptr;
  if (n != static_cast<int>(sizeof ops / sizeof ops[0])) return 1;
  if (argc < 2) return 0;
  out = std::fopen(argv[1], "w");
  if (!out) return 1;
  keepAwake();
  socketErrorText();
  check(failed == 0, "every check");
  return std::fclose(out) == 0 && failed == 0 ? 0 : 1;
}
