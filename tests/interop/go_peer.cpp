/*
 * Starts the peer with one end of a socketpair as its stdin and stdout, then exchanges
 * newline-terminated text over the other end. A command writes its line and reads one line back
 * under a single deadline; bytes received past that line wait in buffer_ for the next read. The
 * first error is stored in failure_, and from then on reads and commands return it without
 * touching the socket. pid_ and fd_ go back to -1 once the child is reaped or the socket closed,
 * so teardown does not act on them twice.
 */
#include "go_peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef VEMLO_QUICGO_PEER_PATH
#error "VEMLO_QUICGO_PEER_PATH must be defined by the build (tests/interop/CMakeLists.txt)"
#endif

extern char** environ;

namespace vemlo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so 0 means less than a millisecond is left, and caps one wait at a minute;
// read_line polls again if its deadline is further away.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

}  // namespace

std::string GoPeer::binary_path() {
  if (const char* env = std::getenv("VEMLO_QUICGO_PEER"); env != nullptr && *env != '\0') return env;
  return VEMLO_QUICGO_PEER_PATH;
}

std::vector<std::string> GoPeer::client_args(const std::string& addr, const std::string& pin,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-mode", "client", "-addr", addr, "-pin", pin};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> GoPeer::server_args(const std::string& cert_pem_file, const std::string& key_pem_file,
                                             const std::vector<std::string>& extra) {
  // Port 0 lets the kernel choose a free port, so the caller must take the real address from the
  // listening line.
  std::vector<std::string> args{"-mode", "server", "-addr", "127.0.0.1:0"};
  if (!cert_pem_file.empty()) {
    args.insert(args.end(), {"-cert", cert_pem_file, "-key", key_pem_file});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

GoPeer::GoPeer(const std::vector<std::string>& args) {
  // A socketpair rather than two pipes: sending with MSG_NOSIGNAL means a
  // peer that died cannot kill the test process with SIGPIPE, and one
  // descriptor serves as both the child's stdin and stdout.
  int fds[2];
  // Close-on-exec keeps our end out of this child and of peers spawned later; a stray copy would
  // stop the child from seeing end of input when fd_ is closed.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fail(std::string("socketpair: ") + std::strerror(errno));
    return;
  }
  const std::string path = binary_path();
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(path);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_storage is complete, because changing it afterwards
  // could leave them dangling.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies; stderr stays the test's, so
  // the peer's diagnostics end up in the test log.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  // Once this process closes its copy of fds[1], the child holds that end, so its exit shows up as
  // end of file in read_line.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    fail("cannot start " + path + ": " + std::strerror(rc));
    return;
  }
  pid_ = pid;
  fd_ = fds[0];
}

GoPeer::~GoPeer() {
  if (pid_ > 0 && !broken()) {
    // A failed write is ignored here, because reap closes the socket anyway and kills a child that
    // outlasts the grace period.
    write_all("quit\n", Clock::now() + std::chrono::milliseconds(200));
  }
  // A broken peer may be stuck in a long command and would not notice the
  // end of its input soon: no point waiting for it.
  reap(std::chrono::milliseconds(broken() ? 100 : 2000));
}

void GoPeer::reap(std::chrono::milliseconds grace) {
  if (fd_ >= 0) {
    // End of input alone makes the peer close its connection and exit.
    ::close(fd_);
    fd_ = -1;
  }
  if (pid_ <= 0) return;
  const auto deadline = Clock::now() + grace;
  int status = 0;
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR means there is no child left to wait for; clearing pid_ avoids
    // signalling a process id that may have been reused.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void GoPeer::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  fail("killed by the test");
}

std::string GoPeer::fail(std::string why) {
  // The first cause wins: if a peer timed out and is then killed, kill_now's text is dropped and
  // answers still report the timeout.
  if (failure_.empty()) failure_ = std::move(why);
  return "peer-failure: " + failure_;
}

bool GoPeer::write_all(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // POLLOUT promises only some room, so a long line goes out in pieces; without MSG_DONTWAIT,
    // send could block past the deadline waiting for the rest.
    ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string GoPeer::read_line(std::chrono::milliseconds timeout) {
  if (broken()) return "peer-failure: " + failure_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the deadline is checked, so a complete line already received
    // is returned even when no time is left.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    int left = remaining_ms(deadline);
    if (left == 0) {
      return fail("no answer within " + std::to_string(timeout.count()) + " ms");
    }
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    char chunk[65536];
    ssize_t r = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (r > 0) {
      buffer_.append(chunk, static_cast<size_t>(r));
    } else if (r == 0) {
      // The child closed its output: it is exiting. Report how, briefly
      // waiting so that the status is known.
      std::string how = "peer closed its output";
      int status = 0;
      // Makes up to 50 tries 10 ms apart, about half a second. If the status is still unknown,
      // pid_ stays set and the destructor reaps the child.
      for (int i = 0; i < 50 && pid_ > 0; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          how += ", " + describe_status(status);
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!buffer_.empty()) how += "; unterminated output: " + buffer_;
      return fail(how);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(std::string("recv: ") + std::strerror(errno));
    }
  }
}

std::string GoPeer::command(std::string_view line, std::chrono::milliseconds timeout) {
  if (broken()) return "peer-failure: " + failure_;
  const auto deadline = Clock::now() + timeout;
  std::string msg(line);
  msg.push_back('\n');
  if (!write_all(msg, deadline)) {
    return fail("cannot send command '" + std::string(line.substr(0, 80)) + "'");
  }
  std::string answer = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  // Adds the command to a timeout message, cut to 80 characters since a hex payload can be very
  // long. The time reported is what the write left over, so a 300 ms command may say 299 ms.
  if (broken() && failure_.rfind("no answer", 0) == 0) {
    failure_ += " to '" + std::string(line.substr(0, 80)) + "'";
    return "peer-failure: " + failure_;
  }
  return answer;
}

std::string GoPeer::hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string GoPeer::hex(std::string_view bytes) {
  // The cast matters: where char is signed, a byte such as 0x80 would be negative and index
  // outside kDigits.
  return hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> GoPeer::unhex(std::string_view text) {
  // Tested before the length, as a single dash would fail the even-length check.
  if (text == "-") return std::vector<uint8_t>{};
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::vector<std::string> GoPeer::words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace vemlo::test
