// The allocator an endpoint gives ngtcp2 for its connections.
//
// Every ngtcp2 connection keeps two scratch buffers for the whole of its life:
// 2 KiB where a packet's payload is decrypted and 256 bytes for its header.
// They hold nothing between packets, yet at 10,000 idle connections they are
// 22 MiB. All connections of one endpoint read their packets on its strand,
// one packet at a time, so this allocator hands them one pair of buffers
// instead.
//
// ngtcp2 asks for those buffers, and only those, with realloc(NULL, 2048) and
// realloc(NULL, 256) (its priority queues start from realloc(NULL, 32)); that
// is how they are told apart. The sharing is switched on only for the ngtcp2
// versions this was read in; with any other every request goes to malloc.
//
// What a connection receives is never read from these buffers after its
// packet: stream and crypto data are copied out in ngtcp2's callbacks, and the
// datagram views are handed over (EndpointImpl::handle_datagram) before the
// next packet is read.
//
// Owned by the endpoint, which outlives its connections. realloc runs on the
// strand; free may run on any thread (the last handle of a connection can go
// anywhere) and touches no shared state.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vemlo::quic::detail {

class ConnAllocator {
 public:
  // Large enough for any packet a receive slot holds.
  static constexpr std::size_t SCRATCH_BYTES = 2048;

  // `share`: hand out the shared buffers (false: plain malloc throughout).
  explicit ConnAllocator(bool share = shares_with_this_ngtcp2());
  ConnAllocator(const ConnAllocator&) = delete;
  ConnAllocator& operator=(const ConnAllocator&) = delete;

  const ngtcp2_mem* mem() const { return &mem_; }

  // Whether the ngtcp2 linked at run time allocates its scratch buffers the
  // way described above.
  static bool shares_with_this_ngtcp2();

 private:
  static void* on_malloc(std::size_t size, void* self);
  static void on_free(void* ptr, void* self);
  static void* on_calloc(std::size_t nmemb, std::size_t size, void* self);
  static void* on_realloc(void* ptr, std::size_t size, void* self);
  bool is_scratch(const void* ptr) const {
    return ptr != nullptr && (ptr == payload_.get() || ptr == header_.get());
  }

  // Both null when nothing is shared.
  std::unique_ptr<std::uint8_t[]> payload_;
  std::unique_ptr<std::uint8_t[]> header_;
  ngtcp2_mem mem_;
};

}  // namespace vemlo::quic::detail
