// Stands in for Windows' netsh.exe while the installer tests run under wine: the test copies it
// over the prefix's system32\netsh.exe, where the installer calls netsh.
//
// Each call appends one line to netsh-calls.txt beside the exe: its arguments as the program
// received them (after the C runtime's unquoting, as netsh would see them), separated by tabs.
// It keeps one piece of state as netsh has it: whether a rule exists. "delete rule" ends with
// status 1 when no rule was added since the last delete, as netsh does when no rule matches;
// "add rule" ends with status 1 when netsh-fail-add.txt lies beside the exe (a failed add),
// else 0. Everything else ends with 0.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring besideExe(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Whether the calls so far leave a rule: the last "add rule" came after the last "delete rule".
bool ruleExists(const std::wstring& log) {
  FILE* f = _wfopen(log.c_str(), L"rb");
  if (!f) return false;
  bool exists = false;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    const std::string l(line);
    if (l.find("\tadd\trule\t") != std::string::npos) exists = true;
    if (l.find("\tdelete\trule\t") != std::string::npos) exists = false;
  }
  std::fclose(f);
  return exists;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring joined;
  bool isAdd = false, isDelete = false;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += L'\t';
    joined += argv[i];
    if (i == 3 && std::wcscmp(argv[i], L"add") == 0) isAdd = true;
    if (i == 3 && std::wcscmp(argv[i], L"delete") == 0) isDelete = true;
  }
  const std::wstring log = besideExe(L"netsh-calls.txt");
  const bool existed = ruleExists(log);
  FILE* f = _wfopen(log.c_str(), L"ab");
  if (!f) return 2;
  const std::string line = utf8(joined) + "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  if (isDelete && !existed) return 1;
  if (isAdd && GetFileAttributesW(besideExe(L"netsh-fail-add.txt").c_str()) != INVALID_FILE_ATTRIBUTES) return 1;
  return 0;
}
