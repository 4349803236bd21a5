// set_autostart on Windows: the "VemloRelay" value of the current user's Run
// key (run_key.h).
#include <windows.h>

#include <string>

#include "platform/autostart.h"
#include "platform/executable_path.h"
#include "platform/run_key.h"
#include "platform/system_error.h"

namespace vemlo::gui::platform {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// An open registry key, closed when the owner goes away.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

Error registry_error(LSTATUS status) { return Error(system_error_text(static_cast<int>(status))); }

}  // namespace

Result<void> set_autostart(bool enabled, const AutostartPlace& place, const std::filesystem::path& /*working_dir*/) {
  RegistryKey key;
  const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, place.run_key.c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (opened != ERROR_SUCCESS) return registry_error(opened);

  const std::wstring name(RUN_VALUE_NAME.begin(), RUN_VALUE_NAME.end());
  if (!enabled) {
    // A value that is not there is what was asked for.
    static_cast<void>(::RegDeleteValueW(key.get(), name.c_str()));
    return {};
  }

  auto executable = current_executable_path();
  if (!executable) return std::move(executable).error();
  const std::wstring& native = executable->native();
  const std::u16string command = run_command(std::u16string(native.begin(), native.end()));
  const LSTATUS written = ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                                           reinterpret_cast<const BYTE*>(command.c_str()),
                                           static_cast<DWORD>(reg_sz_size(command)));
  if (written != ERROR_SUCCESS) return registry_error(written);
  return {};
}

}  // namespace vemlo::gui::platform
