/*
 * Starts processes with posix_spawn and waits for them by polling waitpid against a deadline.
 * Child keeps a process running in the background and remembers its wait status once it is reaped,
 * while run drives a command to its end and gathers both output streams through pipes. Both pass
 * through spawn, which turns a failed start into an exception, and through wait_until. A process
 * can be reaped only once, so after a status has been obtained its id is neither waited for nor
 * signalled again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vemlo::gui::e2e {
namespace {

// posix_spawn wants NULL-terminated arrays of C strings.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // The pointers lead into `strings`, which has to stay alive and unchanged while the result is in
  // use. posix_spawn takes non-const pointers but does not write through them.
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns the list of descriptor changes made in the child before the command starts. The destructor
// frees it also when spawn throws.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions) {
  if (argv.empty()) throw std::runtime_error("spawn: no command");
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno.
  const int error = posix_spawnp(&pid, argv[0].c_str(), actions, nullptr, args.data(), envp.data());
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// waitpid with a deadline: the status, or nothing while the child still runs.
std::optional<int> wait_until(pid_t pid, SteadyClock::time_point deadline) {
  while (true) {
    int status = 0;
    // The child is asked before the clock, so a deadline that has already passed still gets one
    // check. running() relies on this with its timeout of 0 ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;  // not ours any more: treat as ended
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Changed names are left out here and added below if they have a value, so none appears twice
    // and a removed one stays away.
    if (changes.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The child carries out these actions in the order they are added. Standard output has to be open
// before standard error is copied from it, and the directory changes last, so a relative output
// path still starts from this process's directory.
Child::Child(const SpawnOptions& options) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string output = options.output.empty() ? "/dev/null" : options.output.string();
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A copy shares the file position, so the two streams follow each other in the file instead of
  // overwriting one another.
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  for (const auto& [ours, theirs] : options.descriptors) {
    posix_spawn_file_actions_adddup2(actions.get(), ours, theirs);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
  pid_ = spawn(options.argv, options.env, actions.get());
}

Child::~Child() { stop(); }

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  // The status is kept because a second waitpid for a reaped child fails, which wait_until would
  // report as -1.
  if (!status_ && pid_ > 0) status_ = wait_until(pid_, SteadyClock::now() + timeout);
  return status_;
}

bool Child::running() { return !wait_for(0ms).has_value(); }

void Child::stop(std::chrono::milliseconds grace) {
  // Once reaped, the id may belong to another process and must not be signalled.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (wait_for(grace)) return;
  ::kill(pid_, SIGKILL);
  status_ = wait_until(pid_, SteadyClock::now() + 5s);
}

bool RunResult::ok() const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string RunResult::describe() const {
  std::string text = finished ? wait_status_text(status) : "timed out";
  if (!err.empty()) text += ": " + err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout) {
  // One deadline covers both reading the output and waiting for the exit.
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 lose the flag
  // and stay open. A stray write end anywhere would keep the read below from ever reaching end of
  // file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = -1;
  {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], STDERR_FILENO);
    try {
      pid = spawn(argv, env, actions.get());
    } catch (...) {
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
      throw;
    }
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  // Both pipes are watched together. If one were read to its end first, a child filling the other
  // would block and never finish.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool late = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Less than a whole millisecond left is rounded down to 0 and counts as late.
    if (left.count() <= 0) {
      late = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN, because a closed pipe may report only POLLHUP.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  // Closed pipes do not mean that the process has ended, so it gets the time that is left.
  std::optional<int> status = late ? std::nullopt : wait_until(pid, deadline);
  if (!status) {
    ::kill(pid, SIGKILL);
    wait_until(pid, SteadyClock::now() + 5s);
    return result;  // finished stays false
  }
  result.finished = true;
  result.status = *status;
  return result;
}

std::string wait_status_text(int status) {
  // The raw status is not the exit code: on Linux, exit code 1 arrives as 256.
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace vemlo::gui::e2e
