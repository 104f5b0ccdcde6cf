// What only the operating system offers. platform_windows.cpp implements it with Win32,
// platform_posix.cpp for Linux and macOS; the build picks one. Nothing else in the tree
// uses #ifdef _WIN32.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// Full path of the running executable; empty when it cannot be found.
std::string exePath();

// An environment variable's text, empty when unset.
std::string env(const char* name);

// The system's folder for temporary files.
std::string tempDir();

// Shows a modal message with the caption "Brimvale". Styles: 48 warning, 64 information.
// Returns when the user has closed it (at once where no dialog can be shown).
void messageBox(const std::string& text, int style);

// Browser executables that can show the app in application mode, best first (paths that
// may or may not exist; the caller tries them in order).
std::vector<std::string> browserCandidates();

// True when something exists at `path`.
bool fileExists(const std::string& path);

// Starts a program with arguments without waiting for it; false when it could not start.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// Opens an address with the user's default handler for web addresses, not waiting.
void openDefault(const std::string& address);

// `dir` and `name` joined with the system's path separator.
std::string joinPath(const std::string& dir, const std::string& name);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Creates a folder and its missing parents (`mode` where the file system has permission
// bits); true when the folder exists afterwards.
bool makeDirs(const std::string& path, int mode);

// Writes `data` to a temporary file beside `path`, flushes it to the disk and renames it
// over `path`, so that readers and crashes only ever see the old or the new content. The
// file gets exactly the permission bits `mode` where the file system has them. A failure
// leaves `path` as it was and removes the temporary file; the answer is its text.
std::optional<std::string> writeFileAtomic(const std::string& path, const std::string& data, int mode);

// ---- reading files ----

// An open file for reading: a file descriptor on POSIX; on Windows a C runtime descriptor
// over the file's handle. A plain int on both, so that the file replies and the Linux
// sendfile path pass it on as it is.
using File = int;
inline constexpr File kNoFile = -1;

// Opens an existing file for reading; kNoFile when it cannot be opened. The handle is not
// inherited by child programs, opening never waits (a FIFO or a device cannot hang it), and
// on Windows the path goes to the wide calls and the file can still be renamed or deleted
// while it is open.
File openRead(const std::string& path);
void closeFile(File f);

// Reads exactly `n` bytes of the file at `off`; false when it ends early or fails.
bool readAt(File f, char* dst, std::size_t n, std::uint64_t off);
// Why the last readAt of this thread that returned false did, in the system's words (or that
// the file ended early); to be asked right after it, before another system call.
std::string readError();

// What tells a file that has been rewritten, replaced, truncated or re-permissioned from the
// one read before: on POSIX the device, inode, size, mode, modification and status change
// times (to the nanosecond); on Windows the volume, file index, size, attributes, last write
// and change times. Only compared, never looked into.
struct FileStamp {
  std::uint64_t v[8] = {};
  bool operator==(const FileStamp&) const = default;
};

struct FileInfo {
  bool regular = false;    // a plain file: not a folder, device or pipe
  bool directory = false;
  std::uint64_t size = 0;
  std::time_t mtime = 0;    // last modification, whole seconds of the Unix clock
  std::time_t changed = 0;  // the later of the modification and status (Windows: change) times
  FileStamp stamp;
};

// The information of an open file (fstat), or of the file at `path` after links are followed
// (stat); nullopt when it cannot be had.
std::optional<FileInfo> fileInfo(File f);
std::optional<FileInfo> pathInfo(const std::string& path);

// Whether `path` names a folder (after links are followed).
bool isDirectory(const std::string& path);

// Opens a text file for appending, creating it (with the permission bits any new file gets)
// when missing; nullptr when it cannot be opened. The bytes written are kept as they are.
std::FILE* openAppend(const std::string& path);

// ---- time ----

// The calendar fields of `t`: in UTC, and in the computer's time zone.
std::tm utcTime(std::time_t t);
std::tm localTime(std::time_t t);

// One network interface as the system lists it.
struct NetAddr {
  std::string ip;          // 4 bytes (IPv4) or 16 bytes (IPv6), network order
  bool hasPrefix = false;  // listed with a network prefix (an interface address, not a bare one)
};
struct NetIface {
  std::string name;  // on Windows the adapter's friendly name as the user sees it
  bool up = false;
  bool loopback = false;
  std::vector<NetAddr> addrs;  // in the system's order
};

// The interfaces in the system's order; nullopt when the system would not list them.
std::optional<std::vector<NetIface>> interfaces();

// Starting with the user's session: an entry that starts `exe` with --hidden at sign-in
// (the per-user Run key on Windows, an XDG autostart entry elsewhere).
// Whether the entry exists (its content is not looked at).
bool autostartEntryExists();
// Writes or replaces the entry for `exe`; nullopt on success, else the failure's text.
std::optional<std::string> autostartEntryAdd(const std::string& exe);
// Removes the entry; nullopt on success (an entry already gone counts as removed).
std::optional<std::string> autostartEntryRemove();

// Fills `dst` with `n` bytes from the system's cryptographic random source; false when the
// source failed (the bytes are then not to be used).
bool randomBytes(void* dst, std::size_t n);

// ---- sockets ----

// A socket as the system names it: a descriptor on POSIX, a SOCKET handle on Windows.
using Socket = std::uintptr_t;

// Before a listening socket is bound: its address can be bound again at once after the hub
// stops (connections of the last run still in TIME_WAIT), but never by a second program
// while this one listens. (SO_REUSEADDR does both on POSIX; on Windows it would let another
// program take the port over, so there the address is taken exclusively.) False when the
// option could not be set.
bool prepareListener(Socket s);

// Whether a failed accept reports only that the connection being taken was given up by its
// client (reset or aborted before it was taken): the listener itself is sound. The codes
// differ by system (Windows reports such a reset with network errors of its own).
bool acceptLostOneClient(int code);

// Whether sendFileSome() can send straight from the file system's cache here.
bool canSendFile();

// Whether a connected socket can leave one I/O loop's poller for another's. Asio needs a
// system call for it on Windows (8.1 and later) that not every system carries; there a
// connection stays on the loop that accepted it.
bool canMoveSockets();
void closeSocket(Socket s);

// The send flags that say more bytes follow at once: the system may hold a short segment back
// to merge it with the next send, and the next send without them pushes everything out.
// 0 where the system has no such hint.
int sendMoreFlags();

// Advice on a large buffer about to be filled: back it with the system's large pages where it
// can, so that filling it takes one page fault per 2 MiB instead of one per 4 KiB (memory the
// process never touched costs a fault on every page, and on a virtual machine a costly one).
// Only whole large pages inside the range are advised; nothing happens where the system has
// no such advice.
void adviseLargeBuffer(void* p, std::size_t n);

// One call sending up to `len` bytes of `f` from `off` on the non-blocking socket `s`,
// without a copy through the process. Answers the bytes sent; 0 when the file ended early;
// -1 when the socket is full (`wouldBlock` set) or the send failed (a client gone). A peer
// that has gone raises no signal.
std::int64_t sendFileSome(Socket s, File f, std::uint64_t off, std::uint64_t len, bool& wouldBlock);

// How many bytes of what was sent on the connected socket `s` its peer has acknowledged so far:
// a count that grows while the peer takes bytes, also when the system's buffer is too full
// for a writer to be woken (a reader that takes a little at a time). nullopt where the system
// does not tell.
std::optional<std::uint64_t> bytesTaken(Socket s);

// Readies an accepted connection for the hub's writes. Where bytesTaken() may not tell (Windows
// before 10, wine), the send buffer is fixed at 256 KiB: a waiting write is then woken, and
// sees progress, each time a slow client has taken some 128 KiB, instead of only once it has
// emptied half of a buffer grown to megabytes.
// On every system the connection is also given up by the system itself once bytes it sent stay
// unacknowledged for `unacked` (TCP_USER_TIMEOUT; Windows: TCP_MAXRT, whole seconds): a device
// that left without a goodbye (Wi-Fi gone, asleep) is otherwise held for a quarter of an hour
// of retransmissions by a stream that only sends keepalives, which always fit the send buffer
// and so never make a write wait for the write cut to see.
void prepareConnection(Socket s, std::chrono::milliseconds unacked);

// How many descriptors (sockets and open files) the process may hold, after the soft limit
// was raised to the hard one where the system allows it: `was` before, `now` after, `hard`
// the system's most. On Windows sockets have no such limit; what a file reply opens takes a
// descriptor of the C runtime, whose table holds 2048, and that is the number given (never
// raised).
struct DescriptorLimit {
  std::uint64_t was = 0;
  std::uint64_t now = 0;
  std::uint64_t hard = 0;
};
DescriptorLimit raiseDescriptorLimit();

// ---- the process ----

// The command line as UTF-8 texts, the program first: on Windows read from the system in
// UTF-16, so that arguments outside the code page (a Cyrillic folder) arrive intact.
std::vector<std::string> commandLine(int argc, char** argv);

// How the system asked the program to end, other than by a signal.
enum class StopRequest {
  windowClose,  // WM_CLOSE to the hub's window: "taskkill" without /F, or another program
  signOut,      // WM_ENDSESSION at the user's sign-out
  shutdown,     // WM_ENDSESSION when the system shuts down or restarts
};

// Calls `stop` once, from a thread of its own, when the system asks the program to end by a
// means other than a signal: on Windows the messages a hidden window receives at sign-out and
// shutdown and from "taskkill" without /F (the program then has a few seconds to finish);
// nothing elsewhere, where the signals SIGINT and SIGTERM do this.
void watchStopRequests(std::function<void(StopRequest)> stop);

// An error code's text as the system words it, on one line without a closing full stop. On
// Windows the system's own message (FormatMessageW, in the user's language) for its codes,
// socket errors included, whose text the C++ library cannot give ("Unknown error"); where the
// system has no text for a socket error (wine), the error's name and number.
std::string errorText(const std::error_code& ec);

// How long an I/O loop keeps looking for work after its last before it sleeps. On Linux a
// loopback sender pays for waking a sleeping loop, so a loop stays awake a moment (measured:
// a client at its limit gets about a tenth more small replies); on Windows a completion port
// has no such cost measured here, and each look would be a call to the system, so the loop
// sleeps at once.
std::chrono::microseconds loopAwakeAfterWork();

// Keeps the system from going to sleep while the object lives (the display may still turn
// off). On Windows the execution state ES_CONTINUOUS | ES_SYSTEM_REQUIRED of a thread the
// object keeps for it; on Linux a sleep and idle inhibitor of logind, held by a
// "systemd-inhibit" child that ends with the hold and with the process. Where neither is to
// be had, nothing is held and `failure()` says why. Taking the hold may wait for the system
// for up to some seconds (logind over D-Bus): not on an I/O loop.
class KeepAwake {
 public:
  // `why` is told to the system (shown by "systemd-inhibit --list").
  explicit KeepAwake(const std::string& why);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // nullopt while the system is kept awake; otherwise why it is not, one short line.
  const std::optional<std::string>& failure() const;

  // Lets the system sleep again before the object goes (the destructor does it otherwise).
  void release();

  // On Windows: the execution state of the thread that holds, asked on that thread (a call
  // that sets the state it already has and answers the one it had): ES_CONTINUOUS |
  // ES_SYSTEM_REQUIRED while held, ES_CONTINUOUS once released. How the platform tests see
  // the hold, as the system's state belongs to a thread. 0 elsewhere.
  std::uint32_t executionState();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets the memory allocator up for the hub's large passing blocks (a programme's body and
// text, several MiB each, made on whichever loop or pool thread handles the post): blocks of
// 1 MiB and more are given back to the system when freed. glibc otherwise raises that size
// after the first such block is freed and keeps the later ones in the arena of the thread that
// made them, so that every loop came to hold a freed programme of its own (135 MB with 8
// loops, bench/PERF.md). Windows' heap gives blocks of that size back already.
void tuneAllocator();

// The process's resident memory (its working set on Windows) in bytes; 0 when unknown. A
// read of one small file or one call: cheap enough for a timer.
std::size_t residentBytes();
// Memory the allocator holds free while it is still resident: what giveBackMemory() could
// return to the system now, roughly (resident bytes beyond those in use). Nothing where the
// allocator cannot tell. Walks every arena's free lists under its lock: not for a hot path.
std::optional<std::size_t> idleHeapBytes();
// Returns the allocator's free memory to the system (every arena's free pages, not only
// those at the top of a heap). Takes each arena's lock in turn while it walks its free
// blocks, which can take some milliseconds after an attack: run it off the I/O loops.
void giveBackMemory();

// Ends the process at once with `code`, without running destructors of other threads' state.
[[noreturn]] void exitNow(int code);

}  // namespace platform
