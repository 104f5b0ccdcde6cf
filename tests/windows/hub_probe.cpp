// What the black-box tests ask of Windows itself about a running hub, under wine:
//   hub_probe <out> handles <port>  the number of handles held by the hub started with that
//                                   app port
//   hub_probe <out> end-session     a sign-out as Windows delivers it: WM_QUERYENDSESSION to the
//                                   hub's window (its answer written), then WM_ENDSESSION
// The answer goes to the file <out>, written and closed before the probe ends (wine passes a
// console program's standard output on through its console host, after the program may have
// ended). Exit status 0 when the answer was written, 1 otherwise (the reason on stderr).
//
// Wine 8 answers 0 to GetProcessHandleCount, rounds the counts of the process list and gives
// no owner of a listening socket: the handles are counted in the system's handle table, and
// the hub is found by its command line, read from its process parameters.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t* outPath = nullptr;

bool answer(unsigned long n) {
  HANDLE f = CreateFileW(outPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  const std::string text = std::to_string(n) + "\n";
  DWORD wrote = 0;
  const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  return CloseHandle(f) && ok && wrote == text.size();
}

using QueryProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using QuerySystem = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

template <class F>
F ntdll(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

std::wstring commandLine(HANDLE p) {
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG got = 0;
  if (ntdll<QueryProcess>("NtQueryInformationProcess")(p, 0 /* ProcessBasicInformation */, &pbi, sizeof pbi, &got) < 0) {
    return {};
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  SIZE_T n = 0;
  if (!ReadProcessMemory(p, pbi.PebBaseAddress, &peb, sizeof peb, &n) ||
      !ReadProcessMemory(p, peb.ProcessParameters, &params, sizeof params, &n)) {
    return {};
  }
  std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(p, params.CommandLine.Buffer, line.data(), params.CommandLine.Length, &n)) return {};
  return line;
}

// The tests give every hub an app port of its own. A process that is busy or starting may not
// let its parameters be read at one try: the search is made a few times.
DWORD hubPid(unsigned port) {
  const std::wstring want = L"--app-port " + std::to_wstring(port);
  std::wstring seen;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt) Sleep(200);
    seen.clear();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) continue;
    DWORD found = 0;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e)) {
      HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID);
      const std::wstring line = p ? commandLine(p) : std::wstring();
      if (p) CloseHandle(p);
      const size_t at = line.find(want);
      if (at != std::wstring::npos && (at + want.size() == line.size() || line[at + want.size()] == L' ')) {
        found = e.th32ProcessID;
      }
      seen += L"\n  " + std::to_wstring(e.th32ProcessID) + L" " + e.szExeFile + (p ? L"" : L" (not opened)") +
              (p && line.empty() ? L" (parameters not read)" : L"");
    }
    CloseHandle(snap);
    if (found) return found;
  }
  std::fprintf(stderr, "no process started with %ls among:%ls\n", want.c_str(), seen.c_str());
  return 0;
}

// SystemExtendedHandleInformation: one entry per open handle of every process.
struct HandleEntry {
  PVOID object;
  ULONG_PTR pid;
  ULONG_PTR handle;
  ULONG access;
  USHORT creatorBackTrace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

int handles(unsigned port) {
  const DWORD pid = hubPid(port);
  if (!pid) return 1;
  std::vector<unsigned char> buf(1 << 20);
  for (int tries = 0; tries < 6; ++tries) {
    ULONG got = 0;
    const LONG st = ntdll<QuerySystem>("NtQuerySystemInformation")(64 /* SystemExtendedHandleInformation */, buf.data(),
                                                                   static_cast<ULONG>(buf.size()), &got);
    if (st == static_cast<LONG>(0xC0000004) /* STATUS_INFO_LENGTH_MISMATCH */) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (st < 0) {
      std::fprintf(stderr, "NtQuerySystemInformation failed: %lx\n", static_cast<unsigned long>(st));
      return 1;
    }
    const auto* t = reinterpret_cast<const HandleTable*>(buf.data());
    unsigned long n = 0;
    for (ULONG_PTR i = 0; i < t->count; ++i) n += t->entries[i].pid == pid;
    return answer(n) ? 0 : 1;
  }
  std::fprintf(stderr, "the handle table keeps growing\n");
  return 1;
}

int endSession() {
  HWND w = FindWindowW(L"BrimvaleHubStop", nullptr);
  if (!w) {
    std::fprintf(stderr, "no hub window\n");
    return 1;
  }
  DWORD_PTR may = 0;
  if (!SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &may)) {
    std::fprintf(stderr, "WM_QUERYENDSESSION got no answer: %lu\n", GetLastError());
    return 1;
  }
  if (!answer(static_cast<unsigned long>(may))) return 1;
  // As at a real sign-out: sent, and the process may end while its handler runs (the hub
  // stops from it), which ends the wait too.
  SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 15000, nullptr);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2) outPath = argv[1];
  if (argc == 4 && std::wcscmp(argv[2], L"handles") == 0) {
    return handles(static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)));
  }
  if (argc == 3 && std::wcscmp(argv[2], L"end-session") == 0) return endSession();
  std::fprintf(stderr, "usage: hub_probe <out> handles <port> | hub_probe <out> end-session\n");
  return 2;
}
