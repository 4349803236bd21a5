#include "conn_allocator.h"

#include <cstdlib>

namespace vemlo::quic::detail {

namespace {

// ngtcp2's first sizes for its decryption buffers (ngtcp2_conn.c,
// conn_ensure_decrypt_buffer and conn_ensure_decrypt_hp_buffer).
constexpr std::size_t PAYLOAD_FIRST_SIZE = 2048;
constexpr std::size_t HEADER_FIRST_SIZE = 256;

ConnAllocator& of(void* self) { return *static_cast<ConnAllocator*>(self); }

}  // namespace

bool ConnAllocator::shares_with_this_ngtcp2() {
  // 1.11.x: the version whose sources were checked for the sizes above and
  // for no other realloc from NULL of those sizes.
  const ngtcp2_info* info = ngtcp2_version(0);
  return info != nullptr && (info->version_num & 0xffff00) == 0x010b00;
}

ConnAllocator::ConnAllocator(bool share)
    : payload_(share ? std::make_unique<std::uint8_t[]>(SCRATCH_BYTES) : nullptr),
      header_(share ? std::make_unique<std::uint8_t[]>(SCRATCH_BYTES) : nullptr),
      mem_{this, on_malloc, on_free, on_calloc, on_realloc} {}

void* ConnAllocator::on_malloc(std::size_t size, void*) { return std::malloc(size); }

void ConnAllocator::on_free(void* ptr, void* self) {
  if (of(self).is_scratch(ptr)) return;
  std::free(ptr);
}

void* ConnAllocator::on_calloc(std::size_t nmemb, std::size_t size, void*) { return std::calloc(nmemb, size); }

void* ConnAllocator::on_realloc(void* ptr, std::size_t size, void* self) {
  ConnAllocator& a = of(self);
  if (a.is_scratch(ptr)) {
    // A decryption buffer asked to grow: the shared one is already as large
    // as any packet can be. Should it ever not be, the connection gets a
    // buffer of its own; its old contents need not move, as ngtcp2 writes a
    // decryption buffer whole before reading it.
    return size <= SCRATCH_BYTES ? ptr : std::malloc(size);
  }
  if (ptr == nullptr && a.payload_) {
    if (size == PAYLOAD_FIRST_SIZE) return a.payload_.get();
    if (size == HEADER_FIRST_SIZE) return a.header_.get();
  }
  return std::realloc(ptr, size);
}

}  // namespace vemlo::quic::detail
