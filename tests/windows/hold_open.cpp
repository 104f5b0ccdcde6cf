// Holds a file open the way a running program holds its exe, for the installer tests under
// wine: opened for reading, shared for reading only, so that deleting it fails while this runs.
//   hold_open <file> <ready> <seconds>
// Writes <ready> once the file is held, then keeps it until <ready> is removed or <seconds>
// have passed. Exit status 0 when the file was held, 1 when it could not be opened.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  const long limitMs = std::wcstol(argv[3], nullptr, 10) * 1000;
  for (long waited = 0; waited < limitMs; waited += 100) {
    if (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) break;
    Sleep(100);
  }
  CloseHandle(held);
  return 0;
}
