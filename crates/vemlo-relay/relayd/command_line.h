// The command line of vemlo-relayd, parsed apart from main so it can be
// tested without starting a process.
//
//   vemlo-relayd [--listen ADDR] [--port N] [--token-db PATH] [--metrics ADDR:PORT] [--threads N]
//                [--cluster URLS --node NAME --advertise HOST:PORT]
//                [--map-port [--map-lease SECONDS]] [--stun HOST:PORT]...
//   vemlo-relayd keys --token-db PATH ACTION ...                  manage keys
//   vemlo-relayd --help | --version
//
// Plain values, no ownership beyond their members, no threads. Errors: a
// vemlo::Error whose message names the wrong argument and says what to give
// instead; the caller prints it and exits with EXIT_USAGE.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/relay/key_store.h"
#include "vemlo/relay/reach/reachability.h"

namespace vemlo::relayd {

// Exit statuses, also listed in --help and the man page.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the relay could not start, or a key operation failed
inline constexpr int EXIT_USAGE = 2;   // the command line was wrong; nothing was done

inline constexpr std::int64_t DEFAULT_LEASE_TTL_SECONDS = 5;

// --cluster: this relay is one node of a cluster whose host directory is in
// etcd. Without it nothing of the cluster exists.
struct ClusterArgs {
  std::vector<std::string> urls;  // etcd client URLs, "http://10.0.0.5:2379"
  std::string node;               // --node: unique in the cluster
  std::string advertise;          // --advertise: HOST:PORT of this node's relay port for the other nodes
  // Seconds a node's lease lasts without a refresh: how long a dead node's
  // hosts stay in the directory. Tests shorten it (--cluster-lease-ttl, not
  // in --help); operators keep the default.
  std::int64_t lease_ttl_seconds = DEFAULT_LEASE_TTL_SECONDS;
  // The largest datagram a link carries, below what its path allows: tests
  // play a narrow link with it (--cluster-link-datagram-limit, not in
  // --help); operators leave it to the path.
  std::optional<std::size_t> link_datagram_limit;
};

struct ServeArgs {
  asio::ip::address listen = asio::ip::address_v4::any();
  std::uint16_t port = 7879;
  std::optional<std::filesystem::path> token_db;
  // --metrics: where to serve /metrics, as "ADDR:PORT" ("[ADDR]:PORT" for
  // IPv6); port 0 picks a free one. Absent: no metrics are kept or served.
  std::optional<std::string> metrics;
  std::optional<ClusterArgs> cluster;
  // --threads: packet threads, each an endpoint on the one port; 0 (not
  // given): one per logical processor.
  unsigned threads = 0;
  // --map-port, --map-lease, --stun: none of them unless given.
  bool map_port = false;
  std::optional<std::chrono::seconds> map_lease;
  std::vector<std::string> stun;
};

// The most packet threads --threads takes: a connection id's first byte
// names its thread.
inline constexpr unsigned MAX_THREADS = 255;

enum class KeysAction { AddRelayKey, AddDeviceToken, List, Revoke };

struct KeysArgs {
  std::filesystem::path token_db;
  KeysAction action = KeysAction::List;
  std::int64_t lifetime_seconds = 0;  // AddRelayKey
  std::string note;                   // AddDeviceToken
  relay::KeyKind kind = relay::KeyKind::RelayKey;  // Revoke
  std::int64_t id = 0;                             // Revoke
};

struct ShowHelp {
  bool keys = false;  // the keys command's help rather than the program's
};
struct ShowVersion {};

using Command = std::variant<ServeArgs, KeysArgs, ShowHelp, ShowVersion>;

// `args` excludes the program name.
Result<Command> parse_command_line(std::span<const std::string_view> args);

// "30d", "12h", "90m", "3600s", "2w" or a bare number of seconds; > 0.
Result<std::int64_t> parse_lifetime(std::string_view text);

// An IPv4 or IPv6 address, the latter with or without brackets ("[::]", "::1").
Result<asio::ip::address> parse_listen_address(std::string_view text);

// "ADDR:PORT" for --metrics: an IPv4 address or a bracketed IPv6 one, and a
// TCP port 0-65535. Returns the form the exporter takes.
Result<std::string> parse_metrics_address(std::string_view text);

// --cluster's value: comma-separated http:// or https:// URLs, each a host
// and a port and nothing after them.
Result<std::vector<std::string>> parse_cluster_urls(std::string_view text);

// --node's value: 1 to 63 letters, digits, '.', '_' or '-'.
Result<std::string> parse_node_name(std::string_view text);

// --advertise's value: HOST:PORT, HOST a DNS name, an IPv4 address or a
// bracketed IPv6 one, PORT 1-65535.
Result<std::string> parse_advertise_address(std::string_view text);

// The line's middle the program prints once bound, e.g. "UDP port 7879 on
// every IPv4 interface" or "UDP port 7879 on [::1]".
std::string describe_listen(const asio::ip::address& listen, std::uint16_t port);

std::string_view usage_text();
std::string_view keys_usage_text();

}  // namespace vemlo::relayd
