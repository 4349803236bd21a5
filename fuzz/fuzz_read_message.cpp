// Fuzz target: the framing of read_message, the coroutine that reads one
// length-prefixed control frame from a QUIC stream.
//
// A QUIC stream hands over bytes in whatever pieces the network produced, so
// the stream here delivers the fuzz input in pieces whose sizes also come from
// the input, and suspends between pieces so that the coroutine really resumes
// from the io_context as it does on a live connection.
//
// Input layout:
//   byte 0            k = number of piece-size bytes that follow (k % 16)
//   bytes 1..k        piece sizes, used in turn (0 means 256)
//   the rest          the stream's contents; it ends after the last byte
// With k = 0 every read is served in one piece.
//
// read_message is called again and again on the same stream until it fails,
// as a peer that sends several frames would be read. Each result is checked
// against a plain reading of the same bytes with parse_frame_length and
// decode_message, and the stream position must be exactly past the frame:
// an oversized header consumes no payload byte, a short stream fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fuzz_check.h"
#include "vemlo/error.h"
#include "vemlo/relay/protocol.h"

namespace {

namespace relay = vemlo::relay;

// The read side of a stream held in memory, with the interface read_message
// needs.
class ChunkedStream {
 public:
  ChunkedStream(std::span<const std::uint8_t> contents, std::span<const std::uint8_t> pieces)
      : contents_(contents), pieces_(pieces) {}

  asio::awaitable<vemlo::Result<void>> read_exact(std::span<std::uint8_t> out) {
    ++reads_;
    std::size_t filled = 0;
    while (filled < out.size()) {
      if (pos_ == contents_.size()) co_return vemlo::Error("stream ended early");
      const std::size_t piece = next_piece();
      const std::size_t n = std::min({piece, out.size() - filled, contents_.size() - pos_});
      std::memcpy(out.data() + filled, contents_.data() + pos_, n);
      filled += n;
      pos_ += n;
      // Let the io_context resume us later, as a network read would.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return vemlo::Result<void>{};
  }

  std::size_t position() const { return pos_; }
  std::size_t reads() const { return reads_; }

 private:
  std::size_t next_piece() {
    if (pieces_.empty()) return SIZE_MAX;
    const std::uint8_t p = pieces_[next_++ % pieces_.size()];
    return p == 0 ? 256 : p;
  }

  std::span<const std::uint8_t> contents_;
  std::span<const std::uint8_t> pieces_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  std::size_t reads_ = 0;
};

// What reading a frame at `at` must give, worked out without coroutines.
struct Expected {
  bool ok = false;
  bool too_large = false;
  std::size_t end = 0;  // stream position after the read, when it succeeds
  vemlo::Result<relay::RelayMessage> message;
};

Expected expect_frame(std::span<const std::uint8_t> s, std::size_t at) {
  Expected e;
  if (s.size() - at < relay::FRAME_HEADER_LEN) return e;
  const auto header = s.subspan(at).first<relay::FRAME_HEADER_LEN>();
  auto length = relay::parse_frame_length(header);
  if (!length) {
    e.too_large = true;
    return e;
  }
  const std::size_t body = at + relay::FRAME_HEADER_LEN;
  if (s.size() - body < *length) return e;
  e.message = relay::decode_message(s.subspan(body, *length));
  e.ok = static_cast<bool>(e.message);
  e.end = body + *length;
  return e;
}

asio::awaitable<void> read_all(ChunkedStream& stream, std::span<const std::uint8_t> contents, bool& finished) {
  for (;;) {
    const std::size_t at = stream.position();
    Expected expected = expect_frame(contents, at);
    vemlo::Result<relay::RelayMessage> got = co_await relay::read_message(stream);
    if (!got) {
      FUZZ_CHECK(!expected.ok);
      const std::string& text = got.error().message;
      const bool says_too_large = text.rfind(relay::MSG_TOO_LARGE, 0) == 0;
      FUZZ_CHECK(says_too_large == expected.too_large);
      if (expected.too_large) {
        // Only the header was taken from the stream.
        FUZZ_CHECK(stream.position() == at + relay::FRAME_HEADER_LEN);
        const auto h = contents.subspan(at, relay::FRAME_HEADER_LEN);
        const std::uint32_t n =
            (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
        FUZZ_CHECK(text == std::string(relay::MSG_TOO_LARGE) + std::to_string(n));
      }
      break;
    }
    FUZZ_CHECK(expected.ok);
    FUZZ_CHECK(*got == *expected.message);
    FUZZ_CHECK(stream.position() == expected.end);
  }
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t k = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::span<const std::uint8_t> pieces(data + 1, k);
  const std::span<const std::uint8_t> contents(data + 1 + k, size - 1 - k);

  ChunkedStream stream(contents, pieces);
  bool finished = false;
  asio::io_context io;
  asio::co_spawn(io, read_all(stream, contents, finished), asio::detached);
  io.run();
  FUZZ_CHECK(finished);
  return 0;
}
