// The requests the relay refused for their key, kept for a watcher (the
// control panel) that shows each one: whether a host tried to register or a
// client tried to connect, and the host id it named. Never the key.
//
// A count alone cannot say which host was refused, so the refusals
// themselves are queued, a bounded number of them: a stranger hammering the
// relay with wrong keys costs a fixed amount of memory, and the count still
// says how many there were. Nothing here is on the datagram path; a refusal
// is noted once per refused control exchange.
//
// Ownership: a member of the registry (registry.h), shared like it.
// Threads: every member is safe from any thread at once; note() and take()
// each hold one mutex around a small copy, count() is an atomic load.
// Errors: none; only allocation failure can throw.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace vemlo::relay {

enum class RefusedRequest {
  Register,  // a host asking to register under host_id
  Connect,   // a client asking for host_id
};

struct Refusal {
  RefusedRequest request = RefusedRequest::Register;
  std::uint64_t host_id = 0;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

class RefusalLog {
 public:
  // Refusals kept until taken; older ones beyond this are only counted.
  static constexpr std::size_t KEPT = 64;

  // Queued before counted: a watcher that reads count() and then take() may
  // find a refusal the count does not show yet, never the other way round.
  void note(Refusal refusal) {
    {
      std::lock_guard lock(mutex_);
      if (pending_.size() == KEPT) pending_.pop_front();
      pending_.push_back(refusal);
    }
    count_.fetch_add(1, std::memory_order_release);
  }

  // Every refusal so far, taken or not.
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

  // The refusals not yet taken, oldest first (at most KEPT of them).
  std::vector<Refusal> take() {
    std::lock_guard lock(mutex_);
    std::vector<Refusal> out(pending_.begin(), pending_.end());
    pending_.clear();
    return out;
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  std::deque<Refusal> pending_;  // guarded by mutex_
};

}  // namespace vemlo::relay
