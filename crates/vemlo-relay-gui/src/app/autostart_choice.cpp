#include "app/autostart_choice.h"

#include <system_error>

#include "platform/autostart.h"
#include "platform/system_error.h"

namespace vemlo::gui {

namespace {

// The directory the launched panel must start in to open the same identity
// and settings files as this one.
Result<std::filesystem::path> files_directory(const AppServices& services) {
  std::error_code error;
  std::filesystem::path dir = services.directory.empty() ? std::filesystem::current_path(error)
                                                         : std::filesystem::absolute(services.directory, error);
  if (error) return Error(platform::system_error_text(error));
  return dir.lexically_normal();
}

}  // namespace

void change_autostart(RelayApp& app, bool enabled) {
  app.autostart = enabled;
  save_config(app);

  Result<void> done;
  if (enabled) {
    auto dir = files_directory(app.services);
    done = dir ? platform::set_autostart(true, app.services.autostart_place, *dir) : Result<void>(dir.error());
  } else {
    done = platform::set_autostart(false, app.services.autostart_place, {});
  }
  if (!done) app.notice = "otomatik başlat ayarlanamadı: " + done.error().text();
}

}  // namespace vemlo::gui
