/*
 * Picks the folder for the files purely from the names and the flag in StartFolders, without
 * touching the disk. choose_files_directory tests its cases through same_folder, which brings both
 * names into one form with comparable first.
 */
#include "platform/files_directory.h"

#include <algorithm>
#include <string>

namespace vemlo::gui::platform {

namespace {

using Native = std::filesystem::path::string_type;

// The folder's name as Windows tells folders apart: separators unified, no
// trailing separator, ASCII letters in one case.
Native comparable(const std::filesystem::path& folder) {
  Native text = folder.lexically_normal().native();
  // One separator is enough for the loop below to strip: `C:\Windows\System32\` ends as
  // `c:/windows/system32`. A lone "/" is kept.
  std::replace(text.begin(), text.end(), static_cast<Native::value_type>('\\'), static_cast<Native::value_type>('/'));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<Native::value_type>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return !a.empty() && !b.empty() && comparable(a) == comparable(b);
}

std::filesystem::path choose_files_directory(const StartFolders& folders) {
  const bool started_by_windows = same_folder(folders.working, folders.system);
  const bool started_in_closed_install = same_folder(folders.working, folders.executable) && !folders.executable_writable;
  if (!started_by_windows && !started_in_closed_install) return {};
  if (folders.executable_writable && !folders.executable.empty()) return folders.executable;
  // Appending to an empty path would give a relative "Vemlo Relay" folder, so an unknown location
  // falls back to the working directory.
  if (folders.local_app_data.empty()) return {};
  return folders.local_app_data / "Vemlo Relay";
}

#ifndef _WIN32
std::filesystem::path files_directory() { return {}; }
#endif

}  // namespace vemlo::gui::platform
