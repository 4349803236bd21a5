#include "x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vemlo::gui::e2e {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the display number Xvfb writes to its -displayfd descriptor once it
// accepts connections.
std::optional<std::string> read_display_number(int fd, SteadyClock::time_point deadline) {
  std::string text;
  // The number may arrive in pieces, so bytes are gathered until the newline: "1" followed by
  // "02\n" must give 102, not 1.
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timed-out poll goes back to the top, where the deadline check ends the loop.
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;  // the server ended before it was ready
    text.append(buffer, static_cast<std::size_t>(n));
  }
  text = trimmed(text.substr(0, text.find('\n')));
  // The caller puts ":" before this text to form the display name, so anything but digits is
  // refused.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

std::unique_ptr<XSession> XSession::start(const std::filesystem::path& log_dir, int screen_height) {
  std::unique_ptr<XSession> session(new XSession());

  // The pipe's write end is handed to Xvfb as descriptor 3; both ends are
  // kept above it so that dup2 always makes a fresh, inheritable copy.
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int read_end = ::fcntl(raw[0], F_DUPFD_CLOEXEC, 10);
  const int write_end = ::fcntl(raw[1], F_DUPFD_CLOEXEC, 10);
  ::close(raw[0]);
  ::close(raw[1]);

  const std::string geometry = std::to_string(SCREEN_WIDTH) + "x" + std::to_string(screen_height) + "x24";
  SpawnOptions xvfb;
  xvfb.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"};
  xvfb.env = environment_with({{"DISPLAY", std::nullopt}});
  xvfb.output = log_dir / "xvfb.log";
  xvfb.descriptors = {{write_end, 3}};
  try {
    session->xvfb_ = std::make_unique<Child>(xvfb);
  } catch (...) {
    ::close(read_end);
    ::close(write_end);
    throw;
  }
  ::close(write_end);
  const auto number = read_display_number(read_end, SteadyClock::now() + 30s);
  ::close(read_end);
  if (!number) {
    throw std::runtime_error("Xvfb did not report a display: " + file_text(log_dir / "xvfb.log"));
  }
  session->display_ = ":" + *number;

  // openbox keeps its settings and cache away from the user's.
  SpawnOptions openbox;
  openbox.argv = {"openbox", "--sm-disable"};
  openbox.env = session->environment({{"XDG_CONFIG_HOME", (log_dir / "openbox-config").string()},
                                      {"XDG_CACHE_HOME", (log_dir / "openbox-cache").string()}});
  openbox.output = log_dir / "openbox.log";
  session->openbox_ = std::make_unique<Child>(openbox);

  // A window manager announces itself on the root window.
  const auto deadline = SteadyClock::now() + 30s;
  while (true) {
    const RunResult check = session->tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    if (check.ok() && check.out.find("window id #") != std::string::npos) break;
    if (!session->openbox_->running() || SteadyClock::now() >= deadline) {
      throw std::runtime_error("openbox did not start: " + file_text(log_dir / "openbox.log"));
    }
    std::this_thread::sleep_for(50ms);
  }
  return session;
}

XSession::~XSession() {
  // Either pointer is null when start() threw before creating that child.
  if (openbox_) openbox_->stop();
  if (xvfb_) xvfb_->stop();
}

std::vector<std::string> XSession::environment(
    std::map<std::string, std::optional<std::string>> changes) const {
  // Set after the caller's changes, so a DISPLAY or WAYLAND_DISPLAY passed in `changes` is
  // overridden.
  changes["DISPLAY"] = display_;
  changes["WAYLAND_DISPLAY"] = std::nullopt;
  return environment_with(changes);
}

RunResult XSession::tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  return run(argv, environment(), timeout);
}

std::optional<std::string> XSession::wait_for_window(const std::string& window_class, int pid,
                                                     std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    // xdotool takes the class as a regular expression; the anchors stop "foo" from also matching
    // "foobar". An empty result simply leads to another round.
    const RunResult found =
        tool({"xdotool", "search", "--onlyvisible", "--class", "^" + window_class + "$"});
    std::istringstream ids(found.out);
    std::string id;
    while (ids >> id) {
      // Another process may show a window of the same class, so the owner's pid decides.
      const RunResult owner = tool({"xdotool", "getwindowpid", id});
      if (owner.ok() && trimmed(owner.out) == std::to_string(pid)) return id;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::optional<WindowGeometry> XSession::geometry(const std::string& window) const {
  const RunResult shell = tool({"xdotool", "getwindowgeometry", "--shell", window});
  if (!shell.ok()) return std::nullopt;
  std::map<std::string, int> values;
  std::istringstream lines(shell.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // std::stoi throws on text that is not a number or does not fit an int; such a line is
    // skipped, and the check below decides whether it mattered.
    try {
      values[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    } catch (const std::exception&) {
    }
  }
  // Without this check, values[] would quietly supply 0 for a missing key.
  for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"}) {
    if (values.count(key) == 0) return std::nullopt;
  }
  return WindowGeometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

std::optional<std::string> XSession::window_name(const std::string& window) const {
  const RunResult name = tool({"xdotool", "getwindowname", window});
  if (!name.ok()) return std::nullopt;
  std::string text = name.out;
  // Only the newline ending the output is dropped; trimmed() would also eat spaces that belong to
  // the title.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool XSession::is_active(const std::string& window) const {
  const RunResult active = tool({"xdotool", "getactivewindow"});
  // The ids are compared as text, so `window` must be in the decimal form xdotool prints, as
  // wait_for_window() returns it.
  return active.ok() && trimmed(active.out) == window;
}

bool XSession::activate(const std::string& window, std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    // The result is ignored because is_active() decides. After 20 checks with 50 ms pauses, about
    // a second plus the tools' own run time, the request is sent again.
    tool({"xdotool", "windowactivate", window}, 5s);
    for (int i = 0; i < 20 && SteadyClock::now() < deadline; ++i) {
      if (is_active(window)) return true;
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

std::optional<std::pair<int, int>> XSession::pointer() const {
  const RunResult shell = tool({"xdotool", "getmouselocation", "--shell"});
  if (!shell.ok()) return std::nullopt;
  // Optionals tell a missing coordinate from a real 0 at the screen's edge.
  std::optional<int> x;
  std::optional<int> y;
  std::istringstream lines(shell.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
    if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
  }
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

RunResult XSession::click(int x, int y) const {
  // xdotool's --sync waits for the pointer to move, which never happens
  // when it is already there (a second click on the same place).
  if (pointer() != std::pair{x, y}) {
    // An unknown position also compares unequal, so the move is still made. If it fails, no click
    // is sent to the wrong place.
    RunResult moved = tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    if (!moved.ok()) return moved;
  }
  return tool({"xdotool", "click", "1"});
}

RunResult XSession::tap(const std::string& keys) const { return tool({"xdotool", "key", keys}); }

RunResult XSession::type(const std::string& text) const {
  // The delay is in milliseconds per keystroke, so tool()'s default 10-second limit leaves room
  // for roughly 125 characters at most.
  return tool({"xdotool", "type", "--delay", "80", text});
}

std::optional<std::string> XSession::clipboard() const {
  const RunResult paste = tool({"xclip", "-o", "-selection", "clipboard"}, 5s);
  if (!paste.ok()) return std::nullopt;
  // Returned untrimmed, so a trailing newline in the copied text can be checked too.
  return paste.out;
}

std::optional<ScreenImage> XSession::screenshot(std::string* error) const {
  const RunResult shot = tool({"import", "-window", "root", "-depth", "8", "ppm:-"}, 30s);
  if (!shot.ok()) {
    if (error != nullptr) *error = "import failed: " + shot.describe();
    return std::nullopt;
  }
  // `error` is written only on failure, so the returned optional, not the string, tells whether
  // the capture worked.
  auto image = ScreenImage::from_ppm(shot.out);
  if (!image && error != nullptr) *error = "import wrote no readable pixmap";
  return image;
}

}  // namespace vemlo::gui::e2e
