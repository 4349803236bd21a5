// Making a running relay reachable from the Internet and finding out whether
// it is: the port mapping (port_mapper.h) and STUN Binding requests sent from
// the relay's own endpoint (stun.h), on a thread of their own, with the
// verdict of assessment.h published after every change.
//
// Opt-in: with neither a mapping nor a STUN server asked for, nothing is
// started and nothing is sent anywhere.
//
// Ownership: Reachability owns its thread and shares a ReachBoard with
// whoever reads the reports. Threads: construct and destroy on one thread;
// the board is read from any thread; on_change runs on the reach thread and
// never after the destructor has returned. The destructor removes the
// mapping but never waits longer than STOP_GRACE: a gateway that does not
// answer by then is left to expire the lease, and the thread ends alone.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vemlo/quic/endpoint.h"
#include "vemlo/relay/reach/assessment.h"

namespace vemlo::relay::reach {

inline constexpr std::chrono::seconds DEFAULT_LEASE{3600};
inline constexpr std::chrono::milliseconds STOP_GRACE{1500};

struct ReachOptions {
  bool map_port = false;
  // "HOST:PORT" ("[V6]:PORT"); asked in order until one answers.
  std::vector<std::string> stun_servers;
  // What the mapping is asked for; renewed at half of it.
  std::chrono::seconds lease = DEFAULT_LEASE;
  // Called with every new report (a change, or a renewal).
  std::function<void(const ReachReport&)> on_change;

  bool wanted() const { return map_port || !stun_servers.empty(); }
};

// The latest report and how many there have been; for readers on other
// threads (the window polls it each frame).
class ReachBoard {
 public:
  struct Snapshot {
    ReachReport report;
    std::uint64_t version = 0;  // 0: no report yet
  };
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return {report_, version_};
  }
  void publish(const ReachReport& report) {
    std::lock_guard lock(mutex_);
    report_ = report;
    ++version_;
  }

 private:
  mutable std::mutex mutex_;
  ReachReport report_;
  std::uint64_t version_ = 0;
};

// "HOST:PORT" or "[V6]:PORT" split; false when there is no port 1-65535.
bool split_host_port(const std::string& text, std::string& host, std::uint16_t& port);

class Reachability {
 public:
  // `endpoint`: the relay's (first) endpoint; STUN goes out from its socket
  // and its answers come back through its raw sink.
  Reachability(quic::Endpoint endpoint, ReachOptions options);
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  std::shared_ptr<const ReachBoard> board() const { return board_; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ReachBoard> board_;
};

}  // namespace vemlo::relay::reach
