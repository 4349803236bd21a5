// Checks and set-ups for files that must be their owner's alone, in each
// system's own terms: mode 0600 on POSIX systems, an access list naming only
// the current user on Windows. Header-only: it needs vemlo-net, which the
// suites that use it link anyway.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "vemlo/net/file.h"
#include "vemlo/test/wine.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace vemlo::test {

// Fails the test unless only the owner may read or write `path`; on POSIX
// systems the owner's own read and write bits must be there too.
inline void expect_owner_only(const std::filesystem::path& path) {
  std::error_code ec;
  EXPECT_TRUE(vemlo::net::file::is_owner_only(path, ec)) << path.string() << " " << ec.message();
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u) << path.string();
#endif
}

// Opens `path` to everyone for reading, as a file made by hand often is.
inline void make_readable_by_everyone(const std::filesystem::path& path) {
#ifdef _WIN32
  // Not protected, so the folder's entries apply too, plus read for Everyone.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1,
                                                                    &descriptor, nullptr));
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  std::wstring name = path.wstring();
  EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
#else
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
#endif
  std::error_code ec;
  EXPECT_FALSE(vemlo::net::file::is_owner_only(path, ec)) << path.string() << " " << ec.message();
}

}  // namespace vemlo::test
