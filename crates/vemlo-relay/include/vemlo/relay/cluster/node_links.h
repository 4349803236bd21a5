// One node's links to the other nodes of its cluster, and the sessions that
// cross them (the protocol: link_protocol.h; the proofs: link_proof.h).
//
// A link is dialled on demand, when a client here asks for a host that the
// directory places on another node, to the address that node advertises,
// from the relay's own port; or accepted there, as any connection is, and
// told apart by its ALPN. Before anything else both sides prove that they
// hold the identity's key; a peer that does not is refused and the link
// closed. A link is kept alive (a heartbeat each way every second; a link
// that heard nothing for 5 s is closed, so a dead peer or path is noticed
// within that) and used in both directions by both nodes; once it fails, or
// while its peer is quiet, the next request dials anew.
//
// A session across nodes is recorded in both registries under the id the
// host's node issued, with the link's connection as the member on the far
// side (registry.h, SessionRecord::link): the forwarding path finds it as it
// finds any session. A datagram goes over the link whole, its session prefix
// included; from the link, its payload goes to the member here as any
// forwarded one does, through the transport's hand-off when that member
// lives on another endpoint than the link. When a member goes, its node
// tells the other (SessionEnded); when the link goes, each node ends every
// session through it.
//
// Ownership: shared by the cluster node, the runner and every handler. The
// registry's records of sessions across nodes hold their links, and a link
// holds the registry weakly. Threads: everything of a link runs on its
// connection's executor, apart from status() and session_ended (any
// thread). The per-datagram path from a link looks its session up in a
// cache of that link (no lock, no allocation once the session is known).
// Errors: none reach the relay; a link that fails or is refused is
// counted (status) and logged, and a request that gets no answer in time
// answers nothing.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/net/identity.h"
#include "vemlo/quic/config.h"
#include "vemlo/relay/cluster/link_proof.h"
#include "vemlo/relay/cluster_links.h"
#include "vemlo/relay/metrics.h"

namespace vemlo::relay::cluster {

class NodeLinks final : public ClusterLinks, public std::enable_shared_from_this<NodeLinks> {
 public:
  struct Options {
    std::string node;  // this node's name, told to the other side of each link
    // A node's advertise address (HOST:PORT) from the directory; nothing when unknown.
    std::function<std::optional<std::string>(const std::string& node)> address_of;
    // What a request over a link may take in all, dialling included: a
    // Connect is answered within 2 s.
    std::chrono::milliseconds answer_within{1800};
    std::chrono::milliseconds handshake_timeout{1500};
    std::chrono::milliseconds idle_timeout{5000};
    std::chrono::milliseconds keep_alive{1000};
    // How long a new link's two proofs may take before it is closed.
    std::chrono::milliseconds introduction_timeout{3000};
    // Tests only: a link carries no datagram above this, whatever its path allows.
    std::optional<std::size_t> datagram_limit;
  };

  struct Status {
    std::size_t links = 0;  // open, proven links
    std::uint64_t dials_ok = 0;
    std::uint64_t dials_refused = 0;  // the other side failed its proof, or refused ours
    std::uint64_t dials_failed = 0;   // no address, no answer, or the link broke while introducing
  };

  // Error "cluster identity" when the identity's key cannot be used.
  static Result<std::shared_ptr<NodeLinks>> create(Options options, const net::RelayIdentity& identity,
                                                   std::shared_ptr<RelayMetrics> metrics);
  ~NodeLinks() override;

  Status status() const;
  // Replaces Options::address_of (the directory starts after the links).
  void set_address_book(std::function<std::optional<std::string>(const std::string& node)> address_of);

  // ClusterLinks
  void attach(std::vector<quic::Endpoint> endpoints, std::shared_ptr<RelayRegistry> registry) override;
  asio::awaitable<void> serve_link(quic::Connection connection) override;
  asio::awaitable<std::optional<std::uint64_t>> open_session(std::string node, std::uint64_t host_id,
                                                             quic::Connection client) override;

  class Link;

 private:
  struct Dial;
  enum class DialResult { Ok, Refused, Failed };

  NodeLinks(Options options, std::unique_ptr<LinkProver> prover, std::shared_ptr<RelayMetrics> metrics);

  // An open link to `node`, dialling one if needed; null when none is had
  // by `deadline`.
  asio::awaitable<std::shared_ptr<Link>> link_to(const std::string& node, std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> dial(std::string node, quic::Endpoint endpoint);
  void dial_ended(const std::string& node, std::shared_ptr<Link> link, DialResult result);
  // Serves a proven link until it closes, then ends its sessions here.
  // `dialled`: by this node, whose waiters it then serves.
  asio::awaitable<void> run(std::shared_ptr<Link> link, bool dialled);

  std::function<std::optional<std::string>(const std::string&)> address_book() const;

  Options options_;
  std::unique_ptr<LinkProver> prover_;
  std::shared_ptr<RelayMetrics> metrics_;
  std::shared_ptr<const quic::TransportConfig> dial_transport_;

  mutable std::mutex mutex_;  // guards everything below
  std::vector<quic::Endpoint> endpoints_;
  std::shared_ptr<RelayRegistry> registry_;
  std::multimap<std::string, std::shared_ptr<Link>> links_;  // open, proven links by the other node's name
  std::map<std::string, std::shared_ptr<Dial>> dials_;       // dials under way
  std::uint64_t dials_ok_ = 0;
  std::uint64_t dials_refused_ = 0;
  std::uint64_t dials_failed_ = 0;
};

}  // namespace vemlo::relay::cluster
