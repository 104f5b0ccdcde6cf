// Windows side of the platform layer: plain Win32 calls, texts converted between UTF-8 (the
// hub's) and UTF-16 (the system's) at this boundary. Windows 7 is the oldest system served.
#include "host/platform.hpp"

#include "host/platform_rules.hpp"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <psapi.h>
#include <malloc.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace platform {

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const wchar_t* w, std::size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

std::string utf8(const std::wstring& w) { return utf8(w.data(), w.size()); }

// The names of the socket errors a listener or a connection meets, with a few words, for a
// system that has no message text for them (wine has none for Winsock's codes).
const char* socketErrorWords(DWORD code) {
  switch (code) {
    case WSAEACCES: return "WSAEACCES: доступ запрещён";
    case WSAEADDRINUSE: return "WSAEADDRINUSE: адрес уже используется";
    case WSAEADDRNOTAVAIL: return "WSAEADDRNOTAVAIL: такого адреса у компьютера нет";
    case WSAEAFNOSUPPORT: return "WSAEAFNOSUPPORT: семейство адресов не поддерживается";
    case WSAECONNABORTED: return "WSAECONNABORTED: соединение прервано";
    case WSAECONNREFUSED: return "WSAECONNREFUSED: в соединении отказано";
    case WSAECONNRESET: return "WSAECONNRESET: соединение сброшено другой стороной";
    case WSAEHOSTUNREACH: return "WSAEHOSTUNREACH: узел недоступен";
    case WSAEINVAL: return "WSAEINVAL: неверный аргумент";
    case WSAEMFILE: return "WSAEMFILE: слишком много открытых сокетов";
    case WSAENETDOWN: return "WSAENETDOWN: сеть не работает";
    case WSAENETUNREACH: return "WSAENETUNREACH: сеть недоступна";
    case WSAENOBUFS: return "WSAENOBUFS: не хватает места в буферах";
    case WSAENOTSOCK: return "WSAENOTSOCK: это не сокет";
    case WSAETIMEDOUT: return "WSAETIMEDOUT: время ожидания истекло";
    case WSAEWOULDBLOCK: return "WSAEWOULDBLOCK: операция не может быть выполнена сразу";
    default: return nullptr;
  }
}

// The system's text for an error code, on one line, without its closing line break and full
// stop; where the system has none, the socket error's name or the bare number.
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  const std::string text = n ? utf8(buf, n) : std::string();
  if (buf) LocalFree(buf);
  // Long messages come wrapped over several lines: each break becomes one space.
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) {
    const char* words = socketErrorWords(code);
    out = words ? std::string(words) : "ошибка Windows";
    out += " (" + std::to_string(code) + ")";
  }
  return out;
}

std::string errText(const char* op, const std::string& path, DWORD code) {
  return std::string(op) + " " + path + ": " + systemText(code);
}

bool isDir(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A program by its name on the search path (PATH, then the system folder), as a command
// prompt would find it; empty when it is nowhere.
std::wstring lookPath(const std::string& name) {
  const std::wstring file = wide(name) + L".exe";
  std::wstring path = wide(env("PATH"));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring full = dir;
      if (full.back() != L'\\' && full.back() != L'/') full.push_back(L'\\');
      full += file;
      DWORD a = GetFileAttributesW(full.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return full;
    }
    start = end + 1;
  }
  wchar_t sys[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) {
    std::wstring full = std::wstring(sys, n) + L"\\" + file;
    if (GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES) return full;
  }
  return {};
}

// Starts a program found on the search path with a hidden window and no console window,
// its standard handles on NUL so that its output goes nowhere. With `wait`, waits for it
// and counts an exit status other than 0 as a failure. nullopt on success.
std::optional<std::string> runHidden(const std::string& name, const std::vector<std::string>& args, bool wait) {
  const std::wstring app = lookPath(name);
  if (app.empty()) return "exec: \"" + name + "\": executable file not found in %PATH%";
  std::vector<std::string> argv{utf8(app)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = wide(windowsCommandLine(argv));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return "open NUL: " + systemText(GetLastError());

  // Only the NUL handle may pass to the child: sockets and files of the hub stay ours.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint64_t> attrBuf((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    DWORD err = GetLastError();
    CloseHandle(nul);
    return "exec " + name + ": " + systemText(err);
  }
  HANDLE inherit[1] = {nul};
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = nul;
  si.StartupInfo.hStdError = nul;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                           nullptr, &si.StartupInfo, &pi);
  DWORD startErr = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(nul);
  if (!ok) return "exec " + name + ": " + systemText(startErr);

  std::optional<std::string> result;
  if (wait) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code)) {
      result = "wait " + name + ": " + systemText(GetLastError());
    } else if (code != 0) {
      result = "exit status " + std::to_string(code);
    }
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result;
}

}  // namespace

std::string exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return utf8(buf.data(), n);
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string env(const char* name) {
  const std::wstring wname = wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  return utf8(v.data(), n);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  // Without the closing separator, except for a drive's root such as C:\.
  if (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
  return utf8(buf, n);
}

void messageBox(const std::string& text, int style) {
  MessageBoxW(nullptr, wide(text).c_str(), L"Brimvale", static_cast<UINT>(style));
}

std::vector<std::string> browserCandidates() { return browserSearch([](const char* v) { return env(v); }, '\\'); }

bool fileExists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

File openRead(const std::string& path) {
  // Shared for deletion too, so that the file can be renamed or deleted while a reply is
  // still reading it. Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  if (fd < 0) CloseHandle(h);
  return fd < 0 ? kNoFile : fd;
}

void closeFile(File f) {
  if (f >= 0) _close(f);  // closes the handle under it too
}

bool readAt(File f, char* dst, std::size_t n, std::uint64_t off) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(f));
  if (h == INVALID_HANDLE_VALUE) return false;
  while (n > 0) {
    // A synchronous handle reads at the offset given in the OVERLAPPED record.
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(off);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(h, dst, want, &got, &ov)) return false;
    if (got == 0) {
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    dst += got;
    n -= got;
    off += got;
  }
  return true;
}

std::string readError() { return systemText(GetLastError()); }

namespace {

std::uint64_t ticks(const FILETIME& ft) { return std::uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime; }

// FILETIME counts 100 ns from 1601; whole seconds of the Unix clock, rounded down.
std::time_t unixSeconds(const FILETIME& ft) {
  constexpr std::int64_t kEpochDiff = 116444736000000000;  // 1601 to 1970 in 100 ns
  const std::int64_t t = static_cast<std::int64_t>(ticks(ft)) - kEpochDiff;
  return static_cast<std::time_t>(t >= 0 ? t / 10000000 : -((-t + 9999999) / 10000000));
}

std::optional<FileInfo> infoOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return std::nullopt;
  FileInfo i;
  i.directory = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  i.regular = !i.directory && GetFileType(h) == FILE_TYPE_DISK;
  i.size = std::uint64_t{bi.nFileSizeHigh} << 32 | bi.nFileSizeLow;
  i.mtime = unixSeconds(bi.ftLastWriteTime);
  i.changed = i.mtime;
  // The change time moves with every write and cannot be set back by a program, as the
  // last write time can: a file rewritten with its old size and time is still told apart.
  FILE_BASIC_INFO basic{};
  std::uint64_t change = 0;
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    change = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
    const std::time_t c = unixSeconds(FILETIME{static_cast<DWORD>(change), static_cast<DWORD>(change >> 32)});
    if (c > i.changed) i.changed = c;
  }
  i.stamp = FileStamp{{bi.dwVolumeSerialNumber, std::uint64_t{bi.nFileIndexHigh} << 32 | bi.nFileIndexLow, i.size,
                       bi.dwFileAttributes, ticks(bi.ftLastWriteTime), change}};
  return i;
}

}  // namespace

std::optional<FileInfo> fileInfo(File f) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(f));
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return infoOf(h);
}

std::optional<FileInfo> pathInfo(const std::string& path) {
  // Only the attributes are asked for, so the open works on folders and on files that are
  // open elsewhere; links are followed as stat(2) follows them.
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto info = infoOf(h);
  CloseHandle(h);
  return info;
}

bool isDirectory(const std::string& path) {
  const auto info = pathInfo(path);
  return info && info->directory;
}

// Binary mode: the log's lines end in a line feed on every platform.
std::FILE* openAppend(const std::string& path) { return _wfopen(wide(path).c_str(), L"ab"); }

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::wstring app = wide(program);
  std::wstring cmd = wide(windowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

void openDefault(const std::string& address) { runHidden("rundll32", {"url.dll,FileProtocolHandler", address}, false); }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (dir.back() == '\\' || dir.back() == '/') ? dir + name : dir + "\\" + name;
}

std::optional<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

bool makeDirs(const std::string& path, int /*mode: folders carry no permission bits here*/) {
  if (path.empty()) return false;
  const std::wstring w = wide(path);
  if (isDir(w)) return true;
  std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) {
    std::string parent = path.substr(0, cut);
    // A drive ("C:") or a share's root is there or not; it cannot be made.
    if (!(parent.size() == 2 && parent[1] == ':')) makeDirs(parent, 0);
  }
  if (CreateDirectoryW(w.c_str(), nullptr)) return true;
  return isDir(w);
}

std::optional<std::string> writeFileAtomic(const std::string& path, const std::string& data, int /*mode*/) {
  // A name of our own beside the target, so the move stays within one volume.
  static LONG counter = 0;
  const std::string tmp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(InterlockedIncrement(&counter));
  const std::wstring wtmp = wide(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errText("open", tmp, GetLastError());
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
    DWORD put = 0;
    if (!WriteFile(h, data.data() + off, chunk, &put, nullptr) || put == 0) {
      DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return errText("write", tmp, err);
    }
    off += put;
  }
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return errText("sync", tmp, err);
  }
  CloseHandle(h);
  if (!MoveFileExW(wtmp.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return errText("rename", path, err);
  }
  return std::nullopt;
}

std::optional<std::vector<NetIface>> interfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buf;  // 8-byte aligned, as the records inside need
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.assign(size / sizeof(std::uint64_t) + 1, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<NetIface> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetIface i;
    if (a->FriendlyName) i.name = utf8(a->FriendlyName, wcslen(a->FriendlyName));
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      NetAddr ad;
      if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        ad.ip.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ad.ip.assign(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      } else {
        continue;
      }
      ad.hasPrefix = true;  // every unicast address of an adapter comes with its on-link prefix
      i.addrs.push_back(std::move(ad));
    }
    out.push_back(std::move(i));
  }
  return out;
}

bool autostartEntryExists() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(kRunKeyPath).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  // Only whether the value is there; its data is not read back.
  bool there = RegQueryValueExW(key, wide(kRunValue).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return there;
}

std::optional<std::string> autostartEntryAdd(const std::string& exe) { return runHidden("reg", regArgs(true, exe), true); }

std::optional<std::string> autostartEntryRemove() { return runHidden("reg", regArgs(false, {}), true); }

bool randomBytes(void* dst, std::size_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  // BCryptGenRandom takes a ULONG count: larger requests go in pieces.
  while (n > 0) {
    const ULONG k = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, k, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += k;
    n -= k;
  }
  return true;
}

bool prepareListener(Socket s) {
  BOOL on = TRUE;
  return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                    sizeof on) == 0;
}

bool acceptLostOneClient(int code) {
  switch (code) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case ERROR_NETNAME_DELETED:    // the peer reset the connection before it was taken
    case ERROR_UNEXP_NET_ERR:      // (the same, as wine reports it)
    case ERROR_CONNECTION_ABORTED:
    case ERROR_SEM_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// Winsock has no hint that more bytes follow; every send goes out as it comes.
int sendMoreFlags() { return 0; }

// A socket is tied to the completion port of the loop that accepted it; replacing that port
// takes FileReplaceCompletionInformation, which older systems (and wine) may lack.
bool canMoveSockets() { return false; }
void closeSocket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

// Blocks this large go straight to VirtualAlloc and back with HeapFree already.
void tuneAllocator() {}

std::size_t residentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return pmc.WorkingSetSize;
}

// The process heap decommits the free pages of large free ranges by itself (blocks of half a
// megabyte and more are given back at once) and tells nothing of what it keeps; compacting it
// coalesces the free blocks and decommits what is left.
std::optional<std::size_t> idleHeapBytes() { return std::nullopt; }

void giveBackMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

// Large pages on Windows need a privilege an ordinary user lacks; the buffer keeps small ones.
void adviseLargeBuffer(void*, std::size_t) {}

// TransmitFile would need overlapped I/O of its own beside Asio's: the replies go through a
// buffer here.
bool canSendFile() { return false; }

std::int64_t sendFileSome(Socket, File, std::uint64_t, std::uint64_t, bool& wouldBlock) {
  wouldBlock = false;
  return -1;
}

// Windows 10 (1703) and later tell the bytes sent and those still in flight (SIO_TCP_INFO,
// version 0); older systems, and wine, refuse the call. The program is built for Windows 7,
// whose headers leave the call and its record out: both are spelled here as the system has them.
std::optional<std::uint64_t> bytesTaken(Socket s) {
  struct TcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
  };
  constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(s), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0 ||
      got < sizeof info)
    return std::nullopt;
  return info.BytesOut - std::min<std::uint64_t>(info.BytesOut, info.BytesInFlight);
}

void prepareConnection(Socket s, std::chrono::milliseconds unacked) {
  const int size = 256 * 1024;
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  // TCP_MAXRT (Windows Vista and later; not in mingw-w64's headers): how long, in seconds,
  // the system retransmits before it gives the connection up. Refused under wine, which
  // leaves the system's own default.
  constexpr int kTcpMaxRt = 5;
  const DWORD seconds = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(1, unacked.count() / 1000));
  setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&seconds), sizeof seconds);
}

// Sockets take no descriptor of the C runtime; an open file does, from msvcrt's table of 2048
// (64 arrays of 32), which nothing here raises.
DescriptorLimit raiseDescriptorLimit() { return DescriptorLimit{2048, 2048, 2048}; }

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(utf8(w[i], wcslen(w[i])));
  LocalFree(w);
  return out;
}

namespace {

// What the hidden window calls when the session ends or "taskkill" asks the hub to close.
std::function<void(StopRequest)>* stopRequested = nullptr;

LRESULT CALLBACK stopWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;  // nothing to save first: the session may end
    case WM_ENDSESSION:
      if (wp) {
        (*stopRequested)((static_cast<DWORD>(lp) & ENDSESSION_LOGOFF) ? StopRequest::signOut : StopRequest::shutdown);
        // Windows may end the process as soon as this returns: give the hub its moment to
        // close its ports and its log (the process ends from the main thread before that).
        Sleep(5000);
      }
      return 0;
    case WM_CLOSE:
      (*stopRequested)(StopRequest::windowClose);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

void watchStopRequests(std::function<void(StopRequest)> stop) {
  if (stopRequested) return;
  stopRequested = new std::function<void(StopRequest)>(std::move(stop));  // lives as long as the process
  std::thread([] {
    const HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = stopWindowProc;
    wc.hInstance = self;
    wc.lpszClassName = L"BrimvaleHubStop";
    RegisterClassW(&wc);
    // A top-level window (never shown): only those get the session messages and the close
    // request of taskkill; a message-only window gets neither.
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Brimvale", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, self,
                                nullptr);
    if (!hwnd) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }).detach();
}

std::string errorText(const std::error_code& ec) {
  // Asio's errors come in Boost's system category, which reaches here as a category of its
  // own under MinGW (whose std::system_category() speaks POSIX), also named "system"; both
  // carry the system's own codes.
  if (ec && (ec.category() == std::system_category() || std::strcmp(ec.category().name(), "system") == 0))
    return systemText(static_cast<DWORD>(ec.value()));
  return ec.message();
}

// ---- keeping the system awake ----

// The execution state belongs to the thread that set it, and Windows drops it when that
// thread ends: a loop or pool thread could end, or be the wrong one to clear it, before the
// hold does. So the hold has a thread of its own that lives exactly as long as the hold, sets
// the state, clears it, and answers what it has, each on request.
struct KeepAwake::Impl {
  std::mutex callMu;  // one request at a time
  std::mutex mu;      // guards the fields below
  std::condition_variable cv;
  std::function<void()> task;  // the next thing the holding thread is to do
  bool done = false;           // the task has been done
  bool quit = false;
  EXECUTION_STATE want = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
  std::optional<std::string> failure;
  std::thread thread;

  // Runs `f` on the holding thread and waits for it.
  void onHoldingThread(std::function<void()> f) {
    std::lock_guard one(callMu);
    std::unique_lock lock(mu);
    task = std::move(f);
    done = false;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return task || quit; });
      if (task) {
        auto f = std::move(task);
        task = nullptr;
        f();
        done = true;
        cv.notify_all();
        continue;
      }
      return;
    }
  }
};

KeepAwake::KeepAwake(const std::string& /*why: Windows keeps no reason*/) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.thread = std::thread([&i] { i.run(); });
  i.onHoldingThread([&i] {
    if (SetThreadExecutionState(i.want) == 0) {
      i.failure = "SetThreadExecutionState: " + systemText(GetLastError());
      i.want = ES_CONTINUOUS;
    }
  });
}

KeepAwake::~KeepAwake() {
  release();
  {
    std::lock_guard lock(impl_->mu);
    impl_->quit = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

const std::optional<std::string>& KeepAwake::failure() const { return impl_->failure; }

void KeepAwake::release() {
  Impl& i = *impl_;
  i.onHoldingThread([&i] {
    if (i.want == ES_CONTINUOUS) return;
    i.want = ES_CONTINUOUS;
    SetThreadExecutionState(ES_CONTINUOUS);
  });
}

std::uint32_t KeepAwake::executionState() {
  Impl& i = *impl_;
  std::uint32_t seen = 0;
  i.onHoldingThread([&i, &seen] { seen = SetThreadExecutionState(i.want); });
  return seen;
}

std::chrono::microseconds loopAwakeAfterWork() { return std::chrono::microseconds(0); }

void exitNow(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace platform
