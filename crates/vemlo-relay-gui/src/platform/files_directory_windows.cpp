// files_directory on Windows: the live folders behind the choice.
#include <windows.h>
#include <shlobj.h>

#include <random>
#include <string>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/files_directory.h"

namespace vemlo::gui::platform {

namespace {

std::filesystem::path system_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  return buffer;
}

std::filesystem::path local_app_data() {
  wchar_t* folder = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) out = folder;
  ::CoTaskMemFree(folder);
  return out;
}

// Whether a file can be created in `folder`: tried with a file of a random
// name that removes itself when closed, so the folder is left as it was.
bool can_create_files_in(const std::filesystem::path& folder) {
  std::random_device device;
  const std::filesystem::path probe = folder / (L".vemlo-write-check-" + std::to_wstring(device()));
  HANDLE handle = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

}  // namespace

std::filesystem::path files_directory() {
  StartFolders folders;
  std::error_code error;
  folders.working = std::filesystem::current_path(error);
  folders.system = system_folder();
  if (auto executable = current_executable_path()) folders.executable = executable->parent_path();
  // The probe file is only made when the answer matters: in one of the two
  // folders Windows starts programs in.
  const bool windows_chose = same_folder(folders.working, folders.system) ||
                             same_folder(folders.working, folders.executable);
  folders.executable_writable = windows_chose && can_create_files_in(folders.executable);
  folders.local_app_data = local_app_data();
  std::filesystem::path chosen = choose_files_directory(folders);
  if (!chosen.empty()) std::filesystem::create_directories(chosen, error);
  return chosen;
}

}  // namespace vemlo::gui::platform
