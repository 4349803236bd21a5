// QUIC stream handles.
//
// Ownership: a stream handle keeps its connection's state alive. Dropping a
// SendStream that was not finished finishes it (the peer sees the stream end);
// dropping a RecvStream that has not reached its end stops it (STOP_SENDING).
// Threads: one handle is used by one task at a time; the work itself always
// runs on the connection's strand. Errors: stream reset by the peer, stream
// stopped, connection lost, end of stream before enough bytes arrived.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vemlo/error.h"

namespace vemlo::quic {

namespace detail {
class ConnectionImpl;
}

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnectionImpl> conn, std::int64_t id);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  std::int64_t id() const { return id_; }

  // Queues all of `bytes` for sending (the bytes are copied: QUIC must keep
  // them until acknowledged). Waits only while the connection's send window
  // is full.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);
  // Ends the stream after the queued bytes.
  asio::awaitable<Result<void>> finish();
  // Abandons the stream with an application error code (RESET_STREAM).
  void reset(std::uint64_t code);

 private:
  void release() noexcept;
  std::shared_ptr<detail::ConnectionImpl> conn_;
  std::int64_t id_ = -1;
  bool finished_ = false;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnectionImpl> conn, std::int64_t id);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  std::int64_t id() const { return id_; }

  // Fills `out` completely, or fails (end of stream first, reset, lost).
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
  // Reads until the end of the stream; fails when more than `limit` bytes come.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // Abandons the receive side: nothing more is read (STOP_SENDING).
  void stop(std::uint64_t code);

 private:
  void release() noexcept;
  std::shared_ptr<detail::ConnectionImpl> conn_;
  std::int64_t id_ = -1;
  bool done_ = false;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace vemlo::quic
