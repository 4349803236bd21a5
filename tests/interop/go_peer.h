// GoPeer: runs the quic-go test peer (tests/interop/quicgo_peer) as a child
// process and talks to it one line at a time. The command language is
// described in tests/interop/README.md.
//
// A GoPeer never blocks a test for longer than the deadline passed to each
// call: reads and writes poll with a deadline, and the destructor kills and
// reaps the child. After any failure (no answer in time, child gone) the
// peer is "broken": the answers to that and every later call start with
// "peer-failure:", a prefix no answer of the Go peer uses, so an EXPECT_EQ on
// the answer fails with a readable message instead of hanging or
// desynchronising the conversation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemlo::test {

class GoPeer {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // Spawns the peer binary with `args` (no shell; args are passed as-is).
  explicit GoPeer(const std::vector<std::string>& args);
  ~GoPeer();
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;
  GoPeer(GoPeer&&) = delete;
  GoPeer& operator=(GoPeer&&) = delete;

  // Path of the peer binary: $VEMLO_QUICGO_PEER if set, else the one the
  // build produced.
  static std::string binary_path();

  // Convenience constructors' argument lists. Extra flags (-idle, -keepalive,
  // -timeout, -alpn ...) go in `extra`. An empty `pin` accepts any server.
  static std::vector<std::string> client_args(const std::string& addr, const std::string& pin,
                                              const std::vector<std::string>& extra = {});
  static std::vector<std::string> server_args(const std::string& cert_pem_file,
                                              const std::string& key_pem_file,
                                              const std::vector<std::string>& extra = {});

  // Reads one line (without the newline). Used for the unsolicited first
  // line (`connected ...`, `listening ...`).
  std::string read_line(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends one command line and returns its answer line. The timeout must be
  // longer than any timeout given to the Go peer inside the command.
  std::string command(std::string_view line, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Kills the child at once (SIGKILL) and reaps it: simulates a peer that
  // vanishes without closing its connection.
  void kill_now();

  bool broken() const { return !failure_.empty(); }
  pid_t pid() const { return pid_; }

  // Lower-case hex, and its inverse (nullopt on odd length or a non-hex
  // digit). "-" unhexes to the empty string, matching the peer's notation.
  static std::string hex(std::span<const uint8_t> bytes);
  static std::string hex(std::string_view bytes);
  static std::optional<std::vector<uint8_t>> unhex(std::string_view text);

  // Splits an answer into whitespace-separated words.
  static std::vector<std::string> words(std::string_view line);

 private:
  std::string fail(std::string why);
  bool write_all(std::string_view data, std::chrono::steady_clock::time_point deadline);
  void reap(std::chrono::milliseconds grace);

  pid_t pid_ = -1;
  int fd_ = -1;  // our end of the socketpair that is the child's stdin and stdout
  std::string buffer_;
  std::string failure_;
};

}  // namespace vemlo::test
