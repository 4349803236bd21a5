// A UDP proxy on loopback that drops a share of the packets in each
// direction, deterministically, for testing delivery under loss.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

namespace vemlo::test {

class LossyProxy {
 public:
  // Forwards between clients (who send to port()) and `server_port`,
  // dropping `loss` (0..1) of the packets each way.
  LossyProxy(std::uint16_t server_port, double loss, std::uint32_t seed = 1) : loss_(loss), rng_(seed) {
    front_ = open_socket();
    back_ = open_socket();
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;

  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forwarded() const { return forwarded_; }

 private:
  static int open_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  bool drop() { return std::uniform_real_distribution<double>(0, 1)(rng_) < loss_; }

  void run() {
    std::array<std::uint8_t, 65536> buf;
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client = from;
          have_client = true;
          forward(back_, buf.data(), static_cast<std::size_t>(n), server_);
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0 && have_client) forward(front_, buf.data(), static_cast<std::size_t>(n), client);
      }
    }
  }

  void forward(int fd, const std::uint8_t* data, std::size_t n, const sockaddr_in& to) {
    if (drop()) {
      ++dropped_;
      return;
    }
    ++forwarded_;
    ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  double loss_;
  std::mt19937 rng_;
  int front_ = -1;
  int back_ = -1;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace vemlo::test
