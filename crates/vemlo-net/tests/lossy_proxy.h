// A UDP proxy on loopback that drops a share of the packets in each
// direction, deterministically, for testing delivery under loss. Runs on a
// thread of its own; Asio keeps it the same on Linux and Windows.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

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
  LossyProxy(std::uint16_t server_port, double loss, std::uint32_t seed = 1)
      : loss_(loss), rng_(seed), server_(asio::ip::address_v4::loopback(), server_port) {
    const asio::ip::udp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    front_.open(any_port.protocol());
    front_.bind(any_port);
    back_.open(any_port.protocol());
    back_.bind(any_port);
    receive_front();
    receive_back();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LossyProxy() {
    io_.stop();
    thread_.join();
  }
  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;

  std::uint16_t port() const { return front_.local_endpoint().port(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forwarded() const { return forwarded_; }

 private:
  bool drop() { return std::uniform_real_distribution<double>(0, 1)(rng_) < loss_; }

  // A receive error (on Windows, an ICMP report for an earlier send) is
  // per packet: read on.
  void receive_front() {
    front_.async_receive_from(asio::buffer(front_buf_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        client_ = from_;
        have_client_ = true;
        forward(back_, front_buf_.data(), n, server_);
      }
      receive_front();
    });
  }

  void receive_back() {
    back_.async_receive(asio::buffer(back_buf_), [this](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec && have_client_) forward(front_, back_buf_.data(), n, client_);
      receive_back();
    });
  }

  void forward(asio::ip::udp::socket& socket, const std::uint8_t* data, std::size_t n,
               const asio::ip::udp::endpoint& to) {
    if (drop()) {
      ++dropped_;
      return;
    }
    ++forwarded_;
    std::error_code ignored;  // a lost packet is what this proxy is for
    socket.send_to(asio::buffer(data, n), to, 0, ignored);
  }

  double loss_;
  std::mt19937 rng_;
  asio::io_context io_;
  asio::ip::udp::socket front_{io_};
  asio::ip::udp::socket back_{io_};
  asio::ip::udp::endpoint server_;
  asio::ip::udp::endpoint from_;
  asio::ip::udp::endpoint client_;
  bool have_client_ = false;
  std::array<std::uint8_t, 65536> front_buf_;
  std::array<std::uint8_t, 65536> back_buf_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace vemlo::test
