// A UDP proxy on loopback between QUIC peers and a server, for what a
// network between them does: lose a share of the packets each way
// (deterministically), insist on the server's address as a connected socket
// or a strict NAT does (a packet from any other source is dropped by the
// system), move to a new source port mid-session as a NAT that rebinds does,
// and, on Linux, read the ECN codepoint of what the server sends. Runs on a
// thread of its own; Asio keeps it the same on Linux and Windows.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <random>
#include <thread>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#endif

namespace vemlo::test {

class UdpProxy {
 public:
  struct Options {
    double loss = 0;  // 0..1 of the packets each way
    std::uint32_t seed = 1;
    // Connect the server-side socket to the server: replies from any other
    // address or port never arrive.
    bool connected = false;
  };

  // Forwards between clients (who send to port(), on loopback) and `server`.
  UdpProxy(asio::ip::udp::endpoint server, Options options)
      : options_(options), rng_(options.seed), server_(std::move(server)) {
    const asio::ip::udp::endpoint front(asio::ip::address_v4::loopback(), 0);
    front_.open(front.protocol());
    front_.bind(front);
    open_back();
    receive_front();
    receive_back();
    thread_ = std::thread([this] { io_.run(); });
  }
  UdpProxy(std::uint16_t server_port, double loss, std::uint32_t seed = 1)
      : UdpProxy(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), server_port), {loss, seed, false}) {}
  ~UdpProxy() {
    io_.stop();
    thread_.join();
  }
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  std::uint16_t port() const { return front_.local_endpoint().port(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forwarded() const { return forwarded_; }
  // Packets from the server that carried an ECN codepoint (Linux only).
  std::uint64_t ecn_marked() const { return ecn_marked_; }

  // While cut, nothing passes either way, as when the network between them fails.
  void cut(bool on) { cut_ = on; }

  // The server now sees the client's packets come from a new source port,
  // as after a NAT's rebinding; the old port is gone.
  void rebind() {
    std::promise<void> done;
    asio::post(io_, [&] {
      back_.close();
      open_back();
      receive_back();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  bool drop() { return cut_ || (options_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < options_.loss); }

  void open_back() {
    back_ = asio::ip::udp::socket(io_);
    back_.open(server_.protocol());
    back_.bind(asio::ip::udp::endpoint(server_.protocol(), 0));
    if (options_.connected) back_.connect(server_);
    back_.non_blocking(true);
#ifndef _WIN32
    int on = 1;
    if (server_.address().is_v4()) {
      ::setsockopt(back_.native_handle(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    } else {
      ::setsockopt(back_.native_handle(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    }
#endif
  }

  // A receive error (on Windows, an ICMP report for an earlier send) is
  // per packet: read on.
  void receive_front() {
    front_.async_receive_from(asio::buffer(front_buf_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        client_ = from_;
        have_client_ = true;
        std::error_code ignored;
        if (!drop_counted()) back_.send_to(asio::buffer(front_buf_.data(), n), server_, 0, ignored);
      }
      receive_front();
    });
  }

  // Drains what waits, then waits again: with the proxy's one thread, a
  // datagram that arrives meanwhile still wakes the next wait.
  void receive_back() {
    back_.async_wait(asio::socket_base::wait_read, [this](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      for (;;) {
        const std::size_t n = read_back(ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (!ec && have_client_ && !drop_counted()) {
          std::error_code ignored;
          front_.send_to(asio::buffer(back_buf_.data(), n), client_, 0, ignored);
        }
      }
      receive_back();
    });
  }

  // One datagram from the server, noting its ECN codepoint where the
  // system reports it.
  std::size_t read_back(std::error_code& ec) {
    ec.clear();
#ifdef _WIN32
    asio::ip::udp::endpoint from;
    return back_.receive_from(asio::buffer(back_buf_), from, 0, ec);
#else
    iovec iov{back_buf_.data(), back_buf_.size()};
    alignas(cmsghdr) std::array<std::uint8_t, 64> control;
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(back_.native_handle(), &h, MSG_DONTWAIT);
    if (n < 0) {
      ec = std::error_code(errno, asio::error::get_system_category());
      return 0;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      const bool tos = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS;
      const bool tclass = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS;
      if ((tos || tclass) && (*CMSG_DATA(c) & IPTOS_ECN_MASK) != 0) ++ecn_marked_;
    }
    return static_cast<std::size_t>(n);
#endif
  }

  bool drop_counted() {
    if (drop()) {
      ++dropped_;
      return true;
    }
    ++forwarded_;
    return false;
  }

  Options options_;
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
  std::atomic<bool> cut_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> ecn_marked_{0};
  std::thread thread_;
};

}  // namespace vemlo::test
