// What the QUIC transport's endpoint and connections share: the strand they
// run on, their limits, and the time.
//
// Threading: an endpoint and all of its connections run on one strand, on
// the run time's I/O thread. That is the design choice the whole transport
// rests on: a datagram received on one connection is forwarded to another
// connection of the same endpoint by a direct call, as a view into the
// receive buffer, with no copy and no hop between threads, and the packets
// of every connection leave in one batched system call. ngtcp2 objects are
// therefore only touched on that strand. Public handles reach the strand
// through asio::async_initiate.
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "conn_allocator.h"
#include "packet_batch.h"

namespace vemlo::quic::detail {

// A strand over the I/O context's own executor type: it fits inside an
// any_io_executor, so handing it to a coroutine or a work guard copies it in
// place, where a strand over a type-erased executor is put on the heap each
// time it is wrapped.
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr std::size_t SCID_LEN = 16;

// A received packet always fits the connections' shared decryption buffers.
static_assert(ConnAllocator::SCRATCH_BYTES >= RECV_SLOT);
// Received bytes a connection holds for peer-opened streams nobody has
// accepted yet, all such streams together. A stream whose bytes would go
// beyond it is stopped and its bytes dropped: an application that never
// accepts a kind of stream must not make the transport keep what arrives on
// it for the connection's lifetime.
inline constexpr std::size_t UNACCEPTED_STREAM_BYTES = 64 * 1024;
// Application error code of the STOP_SENDING and RESET_STREAM that refuse a
// stream.
inline constexpr std::uint64_t STREAM_REFUSED_CODE = 0;

// Ack-eliciting packets received before an ACK goes out at once; fewer wait
// for the peer's max_ack_delay. ngtcp2's default of 2 makes a forwarding
// connection answer every second datagram with an ACK-only packet when
// nothing flows back; the delay timer still bounds how late an ACK can be,
// and handshake packets are acknowledged at once regardless.
inline constexpr std::size_t ACK_THRESHOLD = 8;

ngtcp2_tstamp now_ns();

// The grid far deadlines (keep-alive, idle timeout) are rounded up to, about
// 33.6 ms: every connection's far deadline is a multiple of it.
inline constexpr ngtcp2_tstamp FAR_GRID = ngtcp2_tstamp{1} << 25;

// A peer's IP address without its port: what a per-source bound counts by.
struct AddressKey {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t family = 0;
  AddressKey() = default;
  explicit AddressKey(const ngtcp2_addr& addr);
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};
struct AddressHash {
  std::size_t operator()(const AddressKey& k) const noexcept;
};

// Handshakes in progress on one server endpoint beyond which an attempt
// that has not proven its address is answered with a Retry instead of a
// connection. A handshake costs about half a millisecond of CPU (signature
// and key exchange) and some tens of KiB until it completes or times out;
// 64 in progress is far above what real peers reach on their own (loopback
// handshakes take 3-7 ms) and bounds what a flood of Initials from forged
// addresses can make the relay spend.
inline constexpr std::size_t RETRY_ABOVE_HANDSHAKES = 64;
// Handshakes in progress from one IP address: beyond the first bound an
// unproven attempt gets a Retry, beyond the second even a proven one is
// dropped (its client sends its Initial again later).
inline constexpr std::uint32_t RETRY_ABOVE_PER_ADDRESS = 16;
inline constexpr std::uint32_t MAX_HANDSHAKES_PER_ADDRESS = 256;
// Stateless resets answer packets for connections we do not know: at most
// this many at once, refilled at this rate, as ngtcp2's reference server
// rations them. A flood of such packets (forged, or from every peer of a
// relay that restarted) draws a bounded answer; a peer whose reset was left
// out learns of the loss at its idle timeout instead.
inline constexpr std::uint32_t STATELESS_RESET_BURST = 100;
inline constexpr std::uint32_t STATELESS_RESETS_PER_SECOND = 10;
// How long a Retry token stays valid.
inline constexpr ngtcp2_duration RETRY_TOKEN_LIFETIME = 15 * NGTCP2_SECONDS;


}  // namespace vemlo::quic::detail
