// Telling Wine from Windows, for the few tests whose expectations differ.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace vemlo::test {

// Whether this Windows program runs under Wine, which differs from Windows in
// ways a test must allow for. Its file security derives a file's access list
// from the POSIX mode underneath, and narrowing that list after the file was
// created leaves the mode (and so the list read back) as it was. Its
// WSASendMsg ignores the control messages it is given (source address, ECN
// mark).
inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace vemlo::test
