// Windows: owner-only is a protected access list (no entries inherited from
// the folder) with one entry, full control for the current user. It is given
// at creation, so the file is never open to anyone else.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vemlo/net/file.h"

namespace vemlo::net::file {
namespace {

std::error_code last_error() noexcept { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Callers branch on these; the rest keep the system's own code and text.
std::error_code portable(std::error_code ec) noexcept {
  switch (ec.value()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    default:
      return ec;
  }
}

struct LocalFreer {
  void operator()(void* p) const noexcept { ::LocalFree(p); }
};

struct HandleCloser {
  void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};

// The current user's SID, in the token's own buffer.
struct CurrentUser {
  std::vector<std::uint8_t> token_user;
  PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid; }
};

std::error_code current_user(CurrentUser& out) noexcept {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return last_error();
  std::unique_ptr<void, HandleCloser> token(raw);
  DWORD needed = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &needed);
  if (needed == 0) return last_error();
  out.token_user.resize(needed);
  if (!::GetTokenInformation(raw, TokenUser, out.token_user.data(), needed, &needed)) return last_error();
  return {};
}

// A self-relative security descriptor granting the current user alone.
std::error_code owner_only_descriptor(std::unique_ptr<void, LocalFreer>& out) noexcept {
  CurrentUser user;
  if (auto ec = current_user(user)) return ec;
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(user.sid(), &sid_text)) return last_error();
  std::unique_ptr<void, LocalFreer> sid_owner(sid_text);
  // D:P = a protected DACL; A;;FA = allow full access; to that SID only.
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return last_error();
  }
  out.reset(descriptor);
  return {};
}

Handle create_with(const std::filesystem::path& path, DWORD access, DWORD disposition, bool owner_only,
                   std::error_code& ec) noexcept {
  std::unique_ptr<void, LocalFreer> descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (owner_only) {
    if ((ec = owner_only_descriptor(descriptor))) return {};
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the name is opened
  // as itself, never followed.
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = portable(last_error());
    return {};
  }
  ec.clear();
  return Handle(h);
}

// Whether the access list lets nobody in but the current user (and the
// operating system itself, LocalSystem, which can read every file anyway).
// What counts is who the entries admit, not how the list came to be: Wine,
// for one, reports a list made from the file's POSIX mode.
bool owner_only_acl(PACL dacl, std::error_code& ec) noexcept {
  ec.clear();
  // No DACL at all means everyone may do anything.
  if (dacl == nullptr || dacl->AceCount == 0) return false;
  CurrentUser user;
  if ((ec = current_user(user))) return false;
  bool user_admitted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (::EqualSid(sid, user.sid())) {
      user_admitted = true;
    } else if (!::IsWellKnownSid(sid, WinLocalSystemSid)) {
      return false;
    }
  }
  return user_admitted;
}

}  // namespace

bool Handle::valid() const noexcept { return native_ != INVALID && native_ != nullptr; }

std::error_code Handle::read(std::span<std::uint8_t> buffer, std::size_t& got) noexcept {
  DWORD n = 0;
  const DWORD want = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
  if (!::ReadFile(native_, buffer.data(), want, &n, nullptr)) return last_error();
  got = n;
  return {};
}

std::error_code Handle::write_all(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(native_, bytes.data(), want, &n, nullptr)) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(n);
  }
  return {};
}

std::error_code Handle::size(std::uint64_t& bytes) const noexcept {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native_, &size)) return last_error();
  bytes = size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  return {};
}

bool Handle::is_regular() const noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(native_) == FILE_TYPE_DISK && ::GetFileInformationByHandle(native_, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::error_code Handle::sync() noexcept { return ::FlushFileBuffers(native_) ? std::error_code{} : last_error(); }

std::error_code Handle::close() noexcept {
  if (!valid()) return {};
  return ::CloseHandle(std::exchange(native_, INVALID)) ? std::error_code{} : last_error();
}

std::error_code Handle::make_owner_only(bool& narrowed) noexcept {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (const DWORD rc = ::GetSecurityInfo(native_, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                         nullptr, &current);
      rc != ERROR_SUCCESS) {
    return {static_cast<int>(rc), std::system_category()};
  }
  std::unique_ptr<void, LocalFreer> current_owner(current);
  std::error_code ec;
  narrowed = !owner_only_acl(dacl, ec);
  if (ec || !narrowed) return ec;

  std::unique_ptr<void, LocalFreer> descriptor;
  if ((ec = owner_only_descriptor(descriptor))) return ec;
  PACL wanted = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &wanted, &defaulted)) return last_error();
  const DWORD rc = ::SetSecurityInfo(native_, SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     wanted, nullptr);
  return rc == ERROR_SUCCESS ? std::error_code{} : std::error_code{static_cast<int>(rc), std::system_category()};
}

std::error_code Handle::take_permissions_of(const std::filesystem::path&) noexcept { return {}; }

Handle open_for_reading(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return create_with(path, GENERIC_READ, OPEN_EXISTING, false, ec);
}

Handle create_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return create_with(path, GENERIC_WRITE, CREATE_NEW, true, ec);
}

Handle open_or_create_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return create_with(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC, OPEN_ALWAYS, true, ec);
}

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  // Write-through: the call returns once the new name is on the disk, which
  // is what a directory sync gives on POSIX systems.
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? std::error_code{}
             : portable(last_error());
}

void remove(const std::filesystem::path& path) noexcept { (void)::DeleteFileW(path.c_str()); }

// Directories cannot be synced on Windows; replace() writes through instead.
std::error_code sync_directory(const std::filesystem::path&) noexcept { return {}; }

bool is_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &descriptor);
      rc != ERROR_SUCCESS) {
    ec = portable({static_cast<int>(rc), std::system_category()});
    return false;
  }
  std::unique_ptr<void, LocalFreer> owner(descriptor);
  return owner_only_acl(dacl, ec);
}

}  // namespace vemlo::net::file
