#include "vemlo/relay/service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vemlo/net/server_config.h"
#include "vemlo/relay/close_text.h"
#include "vemlo/relay/log.h"
#include "vemlo/relay/protocol.h"
#include "vemlo/relay/token_db.h"

namespace vemlo::relay {

std::shared_ptr<const quic::TransportConfig> build_transport_config() {
  auto config = std::make_shared<quic::TransportConfig>();
  config->max_idle_timeout = std::chrono::seconds(30);
  config->keep_alive_interval = std::chrono::seconds(3);
  config->datagram_receive_buffer = 1048576;
  config->datagram_send_buffer = 1048576;
  return config;
}

namespace {

// Whether `key` may use the relay. The key database is SQLite on disk, which
// may block, so the check runs on `blocking` (the run time's workers) and
// never on the packet thread the exchange runs on. Without a database nothing
// is checked and nothing hops.
asio::awaitable<bool> key_accepted(const TokenDbPath& token_db, std::string_view key, RelayMetrics* metrics,
                                   const asio::any_io_executor& blocking) {
  if (!token_db || !token_db->has_value()) co_return true;
  // A copy of the key: the request it views stays on this side of the hop.
  auto check = [token_db, key = std::string(key), metrics]() -> asio::awaitable<bool> {
    bool open_failed = false;
    const bool accepted = check_key(**token_db, key, &open_failed);
    if (open_failed && metrics) metrics->token_db_open_failed();
    co_return accepted;
  };
  auto op = asio::co_spawn(blocking, check, asio::use_awaitable);
  co_return co_await std::move(op);
}

void count(RelayMetrics* metrics, RelayMetrics::Control result) {
  if (metrics) metrics->control(result);
}

// Writes one reply frame and ends the stream; a failed write or finish is
// dropped, as the exchange goes on regardless. Messages are passed as named
// objects: g++ 12 may destroy a temporary inside a co_await expression twice.
asio::awaitable<void> send_reply(quic::SendStream& stream, const RelayMessage& message) {
  (void)co_await write_message(stream, message);
  (void)co_await stream.finish();
}

// A stream to the host for the announcement, waited for only while the
// client is still connected: a host that never grants stream credit must not
// hold a departed client's cleanup (and its memory) for as long as the host
// stays. Awaited from the exchange, on the client's strand, where the wait
// that loses the race is cancelled; the host may live on another endpoint,
// whose connection takes that cancellation from here.
asio::awaitable<std::optional<quic::SendStream>> open_announcement(quic::Connection host, quic::Connection client) {
  using namespace asio::experimental::awaitable_operators;
  auto open = host.open_uni();
  auto client_gone = client.closed();
  auto first = std::move(open) || std::move(client_gone);
  auto result = co_await std::move(first);
  if (auto* stream = std::get_if<0>(&result); stream && stream->ok()) co_return std::move(**stream);
  co_return std::nullopt;
}

// Serves the one control exchange of a connection. Every failure ends the
// exchange silently; the connection stays until the peer closes it or stops
// answering.
asio::awaitable<void> control_exchange(quic::Connection& conn, RelayRegistry& registry,
                                       const TokenDbPath& token_db, RelayMetrics* metrics,
                                       const asio::any_io_executor& blocking, ClusterLinks* links) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  // The first bidirectional stream is the only one the relay ever reads.
  conn.refuse_streams({.bidirectional = true, .unidirectional = true});
  auto request = co_await read_message(stream->recv);
  // Nothing after the request frame is read: whatever follows is dropped.
  stream->recv.stop(0);
  if (!request) co_return;
  auto& log = relay_log();

  if (auto* reg = std::get_if<Register>(&*request)) {
    const bool accepted = co_await key_accepted(token_db, reg->key, metrics, blocking);
    if (!accepted) {
      const RelayMessage reply = Rejected{std::string(REJECT_REASON)};
      co_await send_reply(stream->send, reply);
      count(metrics, RelayMetrics::Control::KeyRejected);
      registry.refusals().note({RefusedRequest::Register, reg->host_id});
      log.info("kayıt reddedildi (anahtar): host={}", reg->host_id);
    } else {
      // In the registry before the host hears back, so a client can reach it at once.
      registry.register_host(reg->host_id, conn);
      const RelayMessage reply = Registered{};
      co_await send_reply(stream->send, reply);
      count(metrics, RelayMetrics::Control::Registered);
      log.info("host kaydoldu: {}", reg->host_id);
    }
  } else if (auto* req = std::get_if<Connect>(&*request)) {
    const bool accepted = co_await key_accepted(token_db, req->key, metrics, blocking);
    if (!accepted) {
      const RelayMessage reply = Rejected{std::string(REJECT_REASON)};
      co_await send_reply(stream->send, reply);
      count(metrics, RelayMetrics::Control::KeyRejected);
      registry.refusals().note({RefusedRequest::Connect, req->host_id});
      log.info("bağlantı reddedildi (anahtar): host={}", req->host_id);
    } else if (auto host = registry.find_host(req->host_id); !host) {
      // In a cluster the host may live on another node (from memory; no
      // etcd round trip): that node is asked over the link, within 2 s.
      const RegistryCluster* cluster = registry.cluster();
      const auto node = cluster ? cluster->node_of(req->host_id) : std::nullopt;
      std::optional<std::uint64_t> remote;
      if (node && links) {
        auto asked = links->open_session(*node, req->host_id, conn);
        remote = co_await std::move(asked);
      }
      if (remote) {
        const RelayMessage session = Session{*remote};
        co_await send_reply(stream->send, session);
        count(metrics, RelayMetrics::Control::SessionCreated);
        log.info("oturum kuruldu: session={} host={} düğüm={}", *remote, req->host_id, *node);
      } else {
        const RelayMessage reply = HostNotFound{};
        co_await send_reply(stream->send, reply);
        count(metrics, RelayMetrics::Control::HostNotFound);
        if (node) {
          log.info("host başka düğümde: {} düğüm={}", req->host_id, *node);
        } else {
          log.info("host bulunamadı: {}", req->host_id);
        }
      }
    } else if (auto issued = registry.try_create_session(*host, conn); !issued) {
      // A cluster node whose blocks of ids ran out while etcd was away.
      const RelayMessage reply = HostNotFound{};
      co_await send_reply(stream->send, reply);
      count(metrics, RelayMetrics::Control::HostNotFound);
      log.warn("oturum kimliği kalmadı (küme dizinine ulaşılamıyor): host={}", req->host_id);
    } else {
      // The session exists before either side learns its id, so the first
      // datagrams already find it.
      const RelayMessage session = Session{*issued};
      co_await send_reply(stream->send, session);
      count(metrics, RelayMetrics::Control::SessionCreated);
      auto open = open_announcement(*host, conn);
      if (auto announce = co_await std::move(open)) co_await send_reply(*announce, session);
      const std::uint64_t session_id = std::get<Session>(session).session_id;
      log.info("oturum kuruldu: session={} host={}", session_id, req->host_id);
    }
  }
  // Other variants get no reply.
}

// The sessions a connection forwards for, each with its record, so that a
// datagram finds the other member without the registry's lock: only the
// first datagram of a session asks the registry. A client has one session,
// a host one per client it serves; a session that ended is let go as soon
// as a datagram or a new entry finds it so. On the connection's strand only.
class SessionCache {
 public:
  using Record = RelayRegistry::SessionRecord;

  // The record of `session_id` if this connection holds it and it is open.
  const Record* find(std::uint64_t session_id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != session_id) continue;
      if (it->record->is_open()) return it->record.get();
      entries_.erase(it);  // ended: let go of it, and the connections it holds
      return nullptr;
    }
    return nullptr;
  }
  // Allocates only when the connection has more sessions than ever before.
  const Record* keep(std::uint64_t session_id, std::shared_ptr<const Record> record) {
    std::erase_if(entries_, [](const Entry& e) { return !e.record->is_open(); });
    return entries_.emplace_back(Entry{session_id, std::move(record)}).record.get();
  }
  void clear() { entries_ = {}; }

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::shared_ptr<const Record> record;
  };
  std::vector<Entry> entries_;
};

// A connection's two parts, its control exchange and its forwarder, both on
// its strand. Whichever ends last cleans up after the connection: an entry
// the exchange makes is never left behind by a close that came first.
class ConnectionParts {
 public:
  ConnectionParts(quic::Connection conn, std::shared_ptr<RelayRegistry> registry,
                  std::shared_ptr<RelayMetrics> metrics)
      : conn_(std::move(conn)), registry_(std::move(registry)), metrics_(std::move(metrics)) {}

  quic::Connection& connection() { return conn_; }
  RelayRegistry& registry() const { return *registry_; }
  RelayMetrics* metrics() const { return metrics_.get(); }
  SessionCache& sessions() { return sessions_; }

  void part_ended() {
    // The cache holds records, which hold this connection's own handle.
    sessions_.clear();
    if (--running_ > 0) return;
    // Cleaned before the closing event, so the counts already reflect it.
    registry_->remove_connection(conn_);
    if (metrics_) metrics_->connection_closed();
    relay_log().info("bağlantı kapandı, oturumlar temizlendi (stable_id={})", conn_.stable_id());
  }

 private:
  quic::Connection conn_;
  std::shared_ptr<RelayRegistry> registry_;
  std::shared_ptr<RelayMetrics> metrics_;
  SessionCache sessions_;
  int running_ = 2;
};

// Forwards one datagram of the connection to the other member of its
// session. Runs on the connection's strand, where the payload is a view into
// the received packet. When the other member lives on the same endpoint,
// the send encrypts it straight into that member's outgoing packet: no copy,
// no hop, no lock. Across two endpoints the transport copies it once into
// its hand-off to the other thread.
void forward_datagram(ConnectionParts& from, std::span<const std::uint8_t> datagram) {
  quic::Connection& connection = from.connection();
  RelayMetrics* const m = from.metrics();
  const std::uint64_t shard = connection.stable_id();
  using Drop = RelayMetrics::Drop;
  auto parts = split_datagram(datagram);
  if (!parts) {
    if (m) m->dropped(shard, Drop::TooShort);
    return;
  }
  const SessionCache::Record* session = from.sessions().find(parts->session_id);
  if (!session) {
    auto record = from.registry().find_session(parts->session_id);
    if (!record || !record->peer_of(connection)) {
      if (m) m->dropped(shard, record ? Drop::NotMember : Drop::UnknownSession);
      return;
    }
    session = from.sessions().keep(parts->session_id, std::move(record));
  }
  const quic::Connection* peer = session->peer_of(connection);
  if (!peer) {
    if (m) m->dropped(shard, Drop::NotMember);
    return;
  }
  // Towards another node the datagram goes whole: the session prefix tells
  // that node whose it is. One relaxed load says whether it fits.
  const bool linked = session->is_link(peer);
  if (linked && datagram.size() > session->link->max_datagram()) {
    if (m) m->too_big_for_link(shard);
    return;
  }
  const auto sent = peer->send_datagram_from(connection, linked ? datagram : parts->payload);
  if (!m) return;
  if (sent) {
    m->forwarded(shard, parts->payload.size(), *sent == quic::Connection::Hop::Handed);
    if (linked) m->linked(shard);
  } else {
    m->dropped(shard, Drop::SendFailed);
  }
}

asio::awaitable<void> accept_loop(quic::Endpoint endpoint, std::shared_ptr<RelayRegistry> registry,
                                  TokenDbPath token_db, asio::any_io_executor blocking,
                                  std::shared_ptr<RelayMetrics> metrics, std::shared_ptr<ClusterLinks> links) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    asio::co_spawn(endpoint.executor(),
                   handle_connection(std::move(*incoming), registry, token_db, blocking, metrics, links),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<void> handle_connection(quic::Incoming incoming, std::shared_ptr<RelayRegistry> registry,
                                        TokenDbPath token_db, asio::any_io_executor blocking,
                                        std::shared_ptr<RelayMetrics> metrics, std::shared_ptr<ClusterLinks> links) {
  auto established = co_await incoming.handshake();
  if (!established) {
    const quic::CloseReason why = co_await incoming.closed();
    if (metrics) metrics->handshake_failed(RelayMetrics::classify(why));
    relay_log().warn("relay handshake hatası: {}", describe(why));
    co_return;
  }
  quic::Connection conn = std::move(*established);
  if (links && conn.alpn() == LINK_ALPN) {
    // Another node of the cluster (once it has proved so): the links' own.
    if (metrics) metrics->handshake_completed();
    auto link = links->serve_link(std::move(conn));
    co_await std::move(link);
    co_return;
  }
  // A peer's unidirectional streams are never read here; refused from the
  // start, they cost the relay nothing but ngtcp2's record of each.
  conn.refuse_streams({.unidirectional = true});
  if (metrics) {
    metrics->handshake_completed();
    metrics->connection_opened();
  }

  // The forwarder is called for each datagram, and once more, with an
  // error, when the connection has closed.
  auto parts = std::make_shared<ConnectionParts>(conn, registry, metrics);
  conn.on_datagram([parts](Result<std::span<const std::uint8_t>> datagram) {
    if (datagram) {
      forward_datagram(*parts, *datagram);
    } else {
      parts->part_ended();
    }
  });
  co_await control_exchange(conn, *registry, token_db, metrics.get(), blocking, links.get());
  parts->part_ended();
}

Result<std::vector<quic::Endpoint>> bind_relay_endpoints(quic::Runtime& runtime, const net::RelayIdentity& identity,
                                                         const asio::ip::udp::endpoint& address, std::size_t count,
                                                         std::shared_ptr<const quic::TransportConfig> transport,
                                                         std::vector<quic::ServedProtocol> also) {
  auto config = net::build_server_config(identity, std::move(also));
  if (!config) return std::move(config).error();
  config->transport = transport ? std::move(transport) : build_transport_config();
  auto endpoints = quic::Endpoint::bind_shared(runtime, address, std::move(*config), {.endpoints = count});
  if (!endpoints) return Error("relay endpoint", endpoints.error().message);
  return endpoints;
}

asio::awaitable<void> serve_relay(std::vector<quic::Endpoint> endpoints, std::shared_ptr<RelayRegistry> registry,
                                  TokenDbPath token_db, std::shared_ptr<RelayMetrics> metrics,
                                  std::shared_ptr<ClusterLinks> links) {
  // The handlers run where their connections do, so a handshake, an
  // exchange and a close are never handed between threads; only the key
  // check goes to the caller's executor, which may block. One accept loop
  // per endpoint, on its own thread; this task ends when all have.
  auto blocking = co_await asio::this_coro::executor;
  using Ended = asio::experimental::concurrent_channel<void(std::error_code, int)>;
  auto ended = std::make_shared<Ended>(blocking, endpoints.size());
  std::size_t running = 0;
  for (auto& endpoint : endpoints) {
    auto executor = endpoint.executor();
    if (!executor) continue;  // its run time is already gone
    ++running;
    asio::co_spawn(executor, accept_loop(std::move(endpoint), registry, token_db, blocking, metrics, links),
                   [ended](std::exception_ptr) { (void)ended->try_send(std::error_code{}, 0); });
  }
  for (; running > 0; --running) (void)co_await ended->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace vemlo::relay
