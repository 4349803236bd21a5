// One relay node's part of the cluster's host directory in etcd: its lease,
// its node entry and the hosts registered on it, published under that
// lease; the local copy of the whole directory, fed by a watch; and the
// session-id blocks it draws. The relay's registry reaches it through
// RegistryCluster and never waits for it.
//
// Threads: two of its own, each with its own etcd client. The publisher
// holds the lease (one keep-alive request every third of its TTL), carries
// out the registrations and removals in the order they came, draws session
// blocks and, after etcd was unreachable, takes a new lease and re-publishes
// what the node holds. The watcher ranges the whole prefix and then watches
// it, and ranges afresh whenever the watch was compacted or broke. The
// members the relay calls lock one mutex briefly and queue work; the stale
// callback is called from either thread, with no lock held.
// Failure: while etcd cannot be reached the node goes on answering from the
// last copy it has, logs one WARN line per outage and says so in status();
// the publisher retries every retry interval.
// Ownership: start() returns a shared object (the registry shares it);
// stop() or the destructor revokes the lease (the node's hosts leave the
// directory at once) and joins both threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vemlo/relay/cluster/directory_state.h"
#include "vemlo/relay/cluster/session_blocks.h"
#include "vemlo/relay/registry_cluster.h"

namespace vemlo::relay::cluster {

class HostDirectory final : public RegistryCluster {
 public:
  struct Options {
    std::vector<std::string> urls;  // etcd client URLs
    std::string node;               // this node's name, unique in the cluster
    std::string advertise;          // HOST:PORT where the other nodes reach this node's relay port
    DirectoryKeys keys;
    std::chrono::seconds lease_ttl{5};
    std::uint64_t block_size = 65536;  // session ids per block
    std::chrono::milliseconds request_timeout{1500};
    std::chrono::milliseconds retry_interval{500};
    // Tests only: runs on the watcher between each fresh range and the
    // watch that follows it, to change the store in that gap.
    std::function<void()> before_watch;
  };

  struct Status {
    bool reachable = false;            // the publisher's last request to etcd succeeded
    std::uint64_t outages = 0;         // times etcd became unreachable
    std::size_t directory_hosts = 0;   // hosts in the local copy, on every node
    std::size_t directory_nodes = 0;   // nodes in the local copy
    std::size_t held_hosts = 0;        // hosts registered here
    bool synced = false;               // the copy was loaded at least once
    std::uint64_t loads = 0;           // fresh ranges loaded into the copy
  };

  // A holding the directory found stale: the host registered on `node` since.
  using StaleCallback = std::function<void(const StaleHolding& stale, const std::string& node)>;

  static std::shared_ptr<HostDirectory> start(Options options);
  ~HostDirectory() override;
  HostDirectory(const HostDirectory&) = delete;
  HostDirectory& operator=(const HostDirectory&) = delete;

  // Revokes the lease (bounded by the request timeout) and joins the threads.
  // Idempotent.
  void stop();
  // Stops without revoking: the node's entries stay until its lease runs out,
  // as when the process dies (tests).
  void abandon();

  void on_stale(StaleCallback callback);
  Status status() const;
  const std::string& node() const { return options_.node; }
  // The node a host is registered on, this one included (tests, logs).
  std::optional<std::string> holder_of(std::uint64_t host_id) const;
  // The address a node advertises, from the local copy; nothing when it has no entry.
  std::optional<std::string> address_of(const std::string& node) const;

  // RegistryCluster
  void host_registered(std::uint64_t host_id, std::uint64_t connection_id) override;
  void host_removed(std::uint64_t host_id, std::uint64_t connection_id) override;
  std::optional<std::uint64_t> take_session_id() override;
  std::optional<std::string> node_of(std::uint64_t host_id) const override;

 private:
  struct Op {
    enum class Kind { Publish, Unpublish };
    Kind kind;
    std::uint64_t host_id;
  };

  explicit HostDirectory(Options options);
  void publisher();
  void watcher();
  void halt(bool revoke);
  // Waits up to `period` or until work or a stop arrives; whether to go on.
  // `eager`: also when there is work to do (the publisher while connected).
  bool pause(std::chrono::milliseconds period, bool eager);
  void report_stale(const std::vector<StaleHolding>& stale);
  void went_unreachable(const std::string& detail);
  void became_reachable(std::size_t republished);

  Options options_;
  SessionBlocks blocks_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  DirectoryState state_;
  std::deque<Op> ops_;
  bool stopping_ = false;
  bool revoke_on_stop_ = true;
  bool reachable_ = false;
  bool ever_reachable_ = false;
  bool synced_ = false;
  bool resync_ = false;          // the watcher should range afresh
  bool counter_broken_ = false;  // the session-id counter holds no number: draw no more
  std::uint64_t outages_ = 0;
  std::uint64_t loads_ = 0;
  StaleCallback on_stale_;

  std::thread publisher_;
  std::thread watcher_;
};

}  // namespace vemlo::relay::cluster
