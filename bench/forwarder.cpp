// vemlo_bench_forwarder: the baseline the relay is measured against. A plain
// UDP forwarder with the relay's packet flow and none of its work: no
// encryption, no QUIC, no coroutines. It receives in batches with recvmmsg,
// looks the session up in a hash map, strips the 8-byte session prefix and
// sends the rest to the other member with sendmmsg, the same batching the
// relay's transport uses. That is the physical limit of this machine for the
// relay's job.
//
// Members join a session with a 12-byte datagram: the session id (8 bytes,
// big-endian), "REG" and a role byte (0 host, 1 client). Every other datagram
// of at least 8 bytes is session traffic.
//
// Standard input takes one command per line: "stats" prints one STATS line;
// "quit" or the end of input stops the program, which also stops by itself
// after --max-seconds (default 900).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common.h"

namespace {

using namespace vemlo::bench;

constexpr std::size_t BATCH = 64;
constexpr std::size_t SLOT = 2048;
constexpr int ROUNDS = 16;  // batches per wake-up, as the transport does

struct Members {
  sockaddr_in host{};
  sockaddr_in client{};
  bool has_host = false;
  bool has_client = false;
};

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 900;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--max-seconds") max_seconds = std::strtod(argv[++i], nullptr);
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("vemlo_bench_forwarder: bind");
    return 1;
  }
  // The same kernel buffers as the relay's endpoint.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::printf("READY port=%u\n", ntohs(local.sin_port));
  std::fflush(stdout);

  static std::array<std::array<std::uint8_t, SLOT>, BATCH> buffers;
  std::array<iovec, BATCH> riov{}, siov{};
  std::array<sockaddr_in, BATCH> from{};
  std::array<mmsghdr, BATCH> rmsg{}, smsg{};
  std::array<sockaddr_in, BATCH> to{};
  std::unordered_map<std::uint64_t, Members> sessions;
  std::uint64_t forwarded = 0, dropped = 0, send_failures = 0;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  bool input_closed = false;
  while (!input_closed && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    int r = ::poll(fds, 2, 500);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      while (auto cmd = read_command_line(std::chrono::milliseconds(0), input_closed)) {
        if (*cmd == "stats") {
          char extra[128];
          std::snprintf(extra, sizeof extra, "forwarded=%llu dropped=%llu send_failures=%llu",
                        static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(dropped),
                        static_cast<unsigned long long>(send_failures));
          std::printf("%s\n", stats_line(self_cpu(), self_rss_kib(), extra).c_str());
          std::fflush(stdout);
        } else if (*cmd == "quit") {
          input_closed = true;
        }
      }
    }
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;

    for (int round = 0; round < ROUNDS; ++round) {
      for (std::size_t i = 0; i < BATCH; ++i) {
        riov[i] = {buffers[i].data(), SLOT};
        rmsg[i].msg_hdr = {};
        rmsg[i].msg_hdr.msg_name = &from[i];
        rmsg[i].msg_hdr.msg_namelen = sizeof from[i];
        rmsg[i].msg_hdr.msg_iov = &riov[i];
        rmsg[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, rmsg.data(), BATCH, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      std::size_t out = 0;
      for (int i = 0; i < n; ++i) {
        const std::uint8_t* p = buffers[i].data();
        const std::size_t got = rmsg[i].msg_len;
        if (got < 8) {
          ++dropped;
          continue;
        }
        const std::uint64_t id = read_be64(p);
        if (got == 12 && std::memcmp(p + 8, "REG", 3) == 0) {
          Members& m = sessions[id];
          if (p[11] == 0) {
            m.host = from[i];
            m.has_host = true;
          } else {
            m.client = from[i];
            m.has_client = true;
          }
          continue;
        }
        auto it = sessions.find(id);
        if (it == sessions.end()) {
          ++dropped;
          continue;
        }
        const Members& m = it->second;
        const sockaddr_in* dest = nullptr;
        if (m.has_host && m.has_client) {
          if (same(from[i], m.host)) dest = &m.client;
          else if (same(from[i], m.client)) dest = &m.host;
        }
        if (!dest) {
          ++dropped;
          continue;
        }
        to[out] = *dest;
        siov[out] = {const_cast<std::uint8_t*>(p + 8), got - 8};
        smsg[out].msg_hdr = {};
        smsg[out].msg_hdr.msg_name = &to[out];
        smsg[out].msg_hdr.msg_namelen = sizeof to[out];
        smsg[out].msg_hdr.msg_iov = &siov[out];
        smsg[out].msg_hdr.msg_iovlen = 1;
        ++out;
      }
      std::size_t sent = 0;
      while (sent < out) {
        int m = ::sendmmsg(fd, smsg.data() + sent, static_cast<unsigned>(out - sent), 0);
        if (m < 0) {
          if (errno == EINTR) continue;
          ++send_failures;  // like the relay: skip the packet that failed
          ++sent;
          continue;
        }
        sent += static_cast<std::size_t>(m);
        forwarded += static_cast<std::size_t>(m);
      }
      if (static_cast<std::size_t>(n) < BATCH) break;
    }
  }
  ::close(fd);
  return 0;
}
