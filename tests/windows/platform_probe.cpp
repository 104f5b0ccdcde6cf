// Linked against the Windows platform layer by scripts/test.sh with mingw-w64: every
// operation of platform.hpp must have its Windows definition, with the system libraries the
// hub links on Windows. Never run; building it is the check.
#include "host/platform.hpp"

int main() {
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
  };
  int n = 0;
  for (const void* p : ops) n += p != nullptr;
  return n == static_cast<int>(sizeof ops / sizeof ops[0]) ? 0 : 1;
}
