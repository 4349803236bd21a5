#include <gtest/gtest.h>

#include <cstring>

#include "quic/conn_allocator.h"

namespace {

using vemlo::quic::detail::ConnAllocator;

void* grow(const ngtcp2_mem* m, void* ptr, std::size_t size) { return m->realloc(ptr, size, m->user_data); }
void release(const ngtcp2_mem* m, void* ptr) { m->free(ptr, m->user_data); }

// The saving depends on the ngtcp2 this was written against; a new one must
// be read again before the sharing is switched on for it.
TEST(ConnAllocatorTest, SharesWithTheNgtcp2WeBuildAgainst) { EXPECT_TRUE(ConnAllocator::shares_with_this_ngtcp2()); }

TEST(ConnAllocatorTest, DecryptionBuffersAreSharedAndNeverFreed) {
  ConnAllocator allocator(true);
  const ngtcp2_mem* m = allocator.mem();
  // Two connections' first requests.
  void* payload_a = grow(m, nullptr, 2048);
  void* payload_b = grow(m, nullptr, 2048);
  void* header_a = grow(m, nullptr, 256);
  void* header_b = grow(m, nullptr, 256);
  EXPECT_EQ(payload_a, payload_b);
  EXPECT_EQ(header_a, header_b);
  EXPECT_NE(payload_a, header_a);
  // Growing within the shared size keeps it; freeing it leaves it usable for
  // the other connections (a sanitizer run would catch a real free here).
  EXPECT_EQ(grow(m, payload_a, ConnAllocator::SCRATCH_BYTES), payload_a);
  EXPECT_EQ(grow(m, header_a, 512), header_a);
  release(m, payload_a);
  release(m, header_a);
  std::memset(grow(m, nullptr, 2048), 0x5a, ConnAllocator::SCRATCH_BYTES);
  std::memset(grow(m, nullptr, 256), 0xa5, ConnAllocator::SCRATCH_BYTES);
  // Beyond it, the connection gets a buffer of its own, freed like any other.
  void* own = grow(m, payload_a, ConnAllocator::SCRATCH_BYTES + 1);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, payload_a);
  std::memset(own, 1, ConnAllocator::SCRATCH_BYTES + 1);
  release(m, own);
}

TEST(ConnAllocatorTest, EverythingElseIsItsOwnAllocation) {
  struct Case {
    const char* what;
    bool share;
    std::size_t first;
  };
  for (const Case& c : {Case{"a queue's first block", true, 32}, Case{"another size", true, 1024},
                        Case{"sharing off, payload size", false, 2048}, Case{"sharing off, header size", false, 256}}) {
    ConnAllocator allocator(c.share);
    const ngtcp2_mem* m = allocator.mem();
    void* a = grow(m, nullptr, c.first);
    void* b = grow(m, nullptr, c.first);
    ASSERT_NE(a, nullptr) << c.what;
    EXPECT_NE(a, b) << c.what;
    // A block that grows into a shared size from somewhere else stays its own.
    a = grow(m, a, 2048);
    b = grow(m, b, 256);
    std::memset(a, 1, 2048);
    std::memset(b, 2, 256);
    EXPECT_NE(a, b) << c.what;
    release(m, a);
    release(m, b);
    void* plain = m->malloc(100, m->user_data);
    void* zeroed = m->calloc(10, 10, m->user_data);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(zeroed)[99], 0) << c.what;
    release(m, plain);
    release(m, zeroed);
  }
}

}  // namespace
