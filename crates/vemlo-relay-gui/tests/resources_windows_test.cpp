// The Windows program's resources as the shell reads them: the icon group
// with the flame in seven sizes, each a 32-bit PNG image, and the version
// block. The program is opened as a data file, next to this test in the
// build tree.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// A null module handle asks for the running test's own path, so the lookup does not depend on the
// working directory.
std::filesystem::path program_path() {
  std::wstring self(MAX_PATH, L'\0');
  // The call returns the length without the terminator, and the resize trims the buffer to it. A
  // failure returns 0, which leaves just the bare program name.
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path() / L"vemlo-relay-gui.exe";
}

// The resource's bytes, or nothing.
std::vector<std::uint8_t> resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = ::FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(module, found);
  const auto* bytes = static_cast<const std::uint8_t*>(::LockResource(loaded));
  if (bytes == nullptr) return {};
  // The locked pointer aims into the mapped module, so the bytes are copied out and stay valid
  // after FreeLibrary.
  return std::vector<std::uint8_t>(bytes, bytes + ::SizeofResource(module, found));
}

// Little-endian: bytes 0x20 0x00 give 32. There is no bounds check, so callers assert the size
// before reading.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // As a data file the program is mapped for its resources and none of its code runs.
    module_ = ::LoadLibraryExW(program_path().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open " << program_path().string();
  }
  void TearDown() override {
    // TearDown also runs after the assertion in SetUp has failed, when the handle is still null.
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, TheIconHasSevenSizesOfThirtyTwoBitPngImages) {
  // The group (GRPICONDIR): reserved, type 1, count, then 14-byte entries
  // whose last two bytes name the RT_ICON resource of that size.
  const auto group = resource(module_, RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  EXPECT_EQ(u16(group, 2), 1u);
  const std::size_t count = u16(group, 4);
  ASSERT_EQ(count, 7u);
  // Seven entries make 6 + 14 * 7 = 104 bytes; the exact match keeps the reads in the loop within
  // the group.
  ASSERT_EQ(group.size(), 6 + 14 * count);
  std::set<int> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 14 * i;
    // A single byte cannot hold 256, so the icon format stores that size as 0.
    const int width = group[entry] == 0 ? 256 : group[entry];
    const int height = group[entry + 1] == 0 ? 256 : group[entry + 1];
    EXPECT_EQ(width, height);
    EXPECT_EQ(u16(group, entry + 6), 32u) << width << " px";
    sizes.insert(width);
    const auto image = resource(module_, RT_ICON, MAKEINTRESOURCEW(u16(group, entry + 12)));
    static const std::uint8_t PNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 8 signature bytes, 4 of chunk length, 4 of chunk type, then width and height at 4 each: 24
    // bytes cover what is read below.
    ASSERT_GE(image.size(), 24u) << width << " px";
    EXPECT_EQ(std::memcmp(image.data(), PNG, sizeof PNG), 0) << width << " px is not PNG-compressed";
    // The PNG header's own width and height (big-endian, bytes 16..23).
    const auto be32 = [&](std::size_t at) {
      // Bytes 00 00 01 00 give 256.
      return (image[at] << 24) | (image[at + 1] << 16) | (image[at + 2] << 8) | image[at + 3];
    };
    EXPECT_EQ(be32(16), width);
    EXPECT_EQ(be32(20), height);
  }
  // With the count fixed at 7, equality with seven distinct sizes also rules out duplicates.
  EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST_F(ProgramResources, TheVersionIsZeroOneZeroUnderTheProgramsName) {
  const std::wstring path = program_path().native();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word is the major number and the low word the minor one.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // A missing string comes back empty and fails its comparison. The value points into `block`, so
  // it is copied before returning.
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars)) return std::wstring();
    return std::wstring(value);
  };
  EXPECT_EQ(text(L"FileDescription"), L"vemlo-relay-gui");
  EXPECT_EQ(text(L"ProductName"), L"vemlo-relay-gui");
  EXPECT_EQ(text(L"FileVersion"), L"0.1.0");
  EXPECT_EQ(text(L"ProductVersion"), L"0.1.0");
}

}  // namespace
