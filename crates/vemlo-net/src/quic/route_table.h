// Connection ids to connections: the lookup every received packet makes.
//
// Open addressing with linear probing over one array whose entries hold the
// id itself, so that a lookup reads one or two neighbouring entries where a
// node-based map chased a bucket, a node and the next node's key (three cache
// misses with 50,000 ids of 10,000 connections). A removal shifts the entries
// after it back, so no tombstones build up.
//
// The hash is keyed with random bytes of each table's own: the original ids
// of new connections are chosen by the clients, and ids aimed at one run of
// the table would make every lookup walk it.
//
// Not thread-safe (the endpoint's strand owns it). Values are not owned.
// Inserting may allocate (the array doubles past half full); looking up and
// removing never do.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace vemlo::quic::detail {

// A connection id, zero-padded to its largest size so that two compare as
// fixed-size blocks.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;
  CidKey() = default;
  CidKey(const std::uint8_t* data, std::size_t n) {
    len = static_cast<std::uint8_t>(std::min(n, bytes.size()));
    std::memcpy(bytes.data(), data, len);
  }
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  friend bool operator==(const CidKey&, const CidKey&) = default;
};

template <class V>
class RouteTable {
 public:
  // `seed`: random bytes, so that nobody outside can predict where an id goes.
  explicit RouteTable(const std::array<std::uint64_t, 4>& seed) : seed_(seed) {}

  // Routes `key` to `value`, in place of any route it had.
  void assign(const CidKey& key, V* value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& s = slots_[slot_of(key)];
    if (s.value == nullptr) ++size_;
    s = {key, value};
  }

  V* find(const CidKey& key) const { return slots_.empty() ? nullptr : slots_[slot_of(key)].value; }

  // Removes the route of `key` if it leads to `value`: an id that a later
  // connection took over stays with that connection.
  void erase(const CidKey& key, const V* value) {
    if (slots_.empty()) return;
    std::size_t i = slot_of(key);
    if (slots_[i].value == nullptr || slots_[i].value != value) return;
    --size_;
    // Moves back each later entry of the run that may sit no earlier than
    // the gap, so that every entry stays reachable from its home slot.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      if (slots_[j].value == nullptr) break;
      const std::size_t home = index_of(slots_[j].key);
      const bool home_in_gap_to_j = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (home_in_gap_to_j) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = {};
  }

  std::size_t size() const { return size_; }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    CidKey key;
    V* value = nullptr;  // null: the slot is free
  };

  // Two rounds of a 64x64->128-bit multiply-and-fold over the three words of
  // the padded id: quick, and with the seed unknown, ids cannot be chosen to
  // land together.
  // GCC's 128-bit integer; __extension__ keeps -Wpedantic quiet about it.
  __extension__ using Wide = unsigned __int128;
  static std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    const Wide m = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  }

  // The slot that holds `key`, or the free slot that ends its run; there is
  // always one, as the array is never more than half full.
  std::size_t slot_of(const CidKey& key) const {
    std::size_t i = index_of(key);
    while (slots_[i].value != nullptr && !(slots_[i].key == key)) i = (i + 1) & mask_;
    return i;
  }

  std::size_t index_of(const CidKey& key) const {
    std::array<std::uint64_t, 3> w{};
    std::memcpy(w.data(), key.bytes.data(), key.bytes.size());
    const std::uint64_t h = fold(w[0] ^ seed_[0], w[1] ^ seed_[1] ^ key.len);
    return static_cast<std::size_t>(fold(h ^ w[2] ^ seed_[2], seed_[3] | 1)) & mask_;
  }

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.value != nullptr) assign(s.key, s.value);
    }
  }

  std::array<std::uint64_t, 4> seed_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vemlo::quic::detail
