// A client of etcd's v3 API through its JSON gateway (HTTP/1.1 on the client
// URL), for the parts a relay cluster needs: leases and their keep-alive,
// put, range, delete, a compare-and-swap transaction, and a streamed watch.
//
// Transport: libcurl. The gateway is plain HTTP with JSON bodies, so the
// client needs an HTTP/1.1 library with per-request timeouts and streamed
// responses, nothing generated; gRPC would add a code generator and a large
// run time to a build whose Windows half does not even use the cluster.
//
// Ownership: a client owns one curl handle (its connection is reused between
// requests) and is used by one thread at a time; each thread that talks to
// etcd holds its own client. Nothing is shared between clients.
// Threads: every call blocks its caller for at most the request timeout
// (the watch until it ends or is told to stop); never call from a packet
// thread.
// Errors: EtcdError, a kind and a detail for the log. A request that reached
// no server (or a watch that broke) moves the client on to the next URL for
// its next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemlo::relay::cluster {

enum class EtcdFailure {
  Unreachable,  // no connection, or it broke, or no answer in time
  Refused,      // etcd answered with an error (other than a missing lease)
  LeaseGone,    // the lease expired or was revoked
  Malformed,    // an answer that is not what the API returns
};

struct EtcdError {
  EtcdFailure kind = EtcdFailure::Unreachable;
  std::string detail;  // for the log: curl's or etcd's own words
};

// A value or an EtcdError.
template <class T>
class [[nodiscard]] EtcdResult {
 public:
  EtcdResult(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  EtcdResult(EtcdError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const EtcdError& error() const { return error_; }

 private:
  std::optional<T> value_;
  EtcdError error_;
};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t lease = 0;
};

struct RangeReply {
  std::int64_t revision = 0;  // the store's revision the answer reflects
  std::vector<KeyValue> kvs;
};

struct Lease {
  std::int64_t id = 0;
  std::int64_t ttl_seconds = 0;
};

// One comparison of a transaction, always "equal".
struct Compare {
  enum class Target { CreateRevision, ModRevision, Value };
  std::string key;
  Target target = Target::CreateRevision;
  std::int64_t revision = 0;  // CreateRevision, ModRevision (0 with CreateRevision: the key is absent)
  std::string value;          // Value
};

struct TxnOp {
  enum class Kind { Put, Delete, Range };
  Kind kind = Kind::Put;
  std::string key;
  std::string value;       // Put
  std::int64_t lease = 0;  // Put; 0: none
};

struct TxnReply {
  bool succeeded = false;
  std::int64_t revision = 0;
  std::vector<RangeReply> ranges;  // the answers of the Range ops that ran, in order
};

struct WatchEvent {
  enum class Kind { Put, Delete };
  Kind kind = Kind::Put;
  KeyValue kv;  // a Delete carries the key and its mod_revision only
};

struct WatchBatch {
  std::int64_t revision = 0;  // the store's revision after these events
  std::vector<WatchEvent> events;
};

// Why a watch returned.
struct WatchEnd {
  enum class Kind {
    Stopped,    // the caller's stop test said so
    Compacted,  // the start revision is gone: range afresh, then watch again
    Broken,     // the connection failed or etcd ended the stream
  };
  Kind kind = Kind::Broken;
  std::int64_t compact_revision = 0;  // Compacted
  std::string detail;                 // Broken: for the log
};

// The key just past every key that starts with `prefix`, for ranges.
std::string prefix_end(std::string_view prefix);

class EtcdClient {
 public:
  struct Options {
    std::vector<std::string> urls;  // client URLs, "http://127.0.0.1:2379"
    std::chrono::milliseconds request_timeout{2000};
    std::chrono::milliseconds connect_timeout{1000};
  };

  explicit EtcdClient(Options options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  EtcdResult<Lease> grant_lease(std::int64_t ttl_seconds);
  // One refresh, one request (the gateway ignores further refreshes streamed
  // in the same request). The TTL left; LeaseGone once it has expired.
  EtcdResult<std::int64_t> keep_alive(std::int64_t lease_id);
  EtcdResult<std::int64_t> revoke_lease(std::int64_t lease_id);
  // The revision of the put.
  EtcdResult<std::int64_t> put(std::string_view key, std::string_view value, std::int64_t lease = 0);
  // `range_end` empty: the key alone.
  EtcdResult<RangeReply> range(std::string_view key, std::string_view range_end = {});
  EtcdResult<std::int64_t> delete_range(std::string_view key, std::string_view range_end = {});
  EtcdResult<TxnReply> txn(const std::vector<Compare>& compares, const std::vector<TxnOp>& success,
                           const std::vector<TxnOp>& failure = {});
  // Drops the history before `revision` (operators and tests).
  EtcdResult<std::int64_t> compact(std::int64_t revision);

  // Streams the changes of [key, range_end) from `start_revision` to
  // `on_batch` until the watch ends. `stop` is asked about once a second,
  // also while the stream is idle, and after each batch; the watch returns
  // Stopped once it says true. Only the connect is bounded by the timeouts; a connection
  // that dies without a word is found by TCP keep-alive probes.
  WatchEnd watch(std::string_view key, std::string_view range_end, std::int64_t start_revision,
                 const std::function<void(const WatchBatch&)>& on_batch, const std::function<bool()>& stop);

 private:
  struct Curl;
  EtcdResult<std::string> post(std::string_view path, const std::string& body);
  void next_url();

  Options options_;
  std::size_t url_ = 0;
  std::unique_ptr<Curl> curl_;
};

}  // namespace vemlo::relay::cluster
