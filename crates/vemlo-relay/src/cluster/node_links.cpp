#include "vemlo/relay/cluster/node_links.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "vemlo/relay/cluster/link_protocol.h"
#include "vemlo/relay/log.h"
#include "vemlo/relay/protocol.h"

namespace vemlo::relay::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Record = RelayRegistry::SessionRecord;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A one-shot wake-up for a coroutine on another thread: thread-safe to
// signal, and waited for against a deadline.
using Signal = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Whether `signal` came before `deadline`. On the waiting coroutine's executor.
asio::awaitable<bool> wait_for(Signal& signal, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto received = signal.async_receive(as_tuple);
  auto expired = timer.async_wait(as_tuple);
  auto first = std::move(received) || std::move(expired);
  auto result = co_await std::move(first);
  co_return result.index() == 0;
}

asio::awaitable<void> pause(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  (void)co_await timer.async_wait(as_tuple);
}

// Writes one message as a whole stream (its end delimits it).
asio::awaitable<Result<void>> send_message(quic::SendStream& stream, const LinkMessage& message) {
  const std::vector<std::uint8_t> bytes = encode_link_message(message);
  auto written = co_await stream.write_all(bytes);
  if (!written) co_return written;
  co_return co_await stream.finish();
}

asio::awaitable<std::optional<LinkMessage>> receive_message(quic::RecvStream& stream) {
  auto bytes = co_await stream.read_to_end(MAX_LINK_MESSAGE);
  if (!bytes) co_return std::nullopt;
  co_return decode_link_message(*bytes);
}

// HOST:PORT, HOST an IPv4 address, a bracketed IPv6 one or a DNS name.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolve(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  std::uint16_t number = 0;
  // What another node advertised: checked, as anything read from the directory.
  if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
      ec != std::errc() || end != port.data() + port.size() || number == 0) {
    co_return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  const auto numeric = asio::ip::make_address(host, ec);
  if (!ec) co_return asio::ip::udp::endpoint(numeric, number);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(host, port, as_tuple);
  if (error || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint();
}

// Closes `connection` unless `done` is set by the time `period` is over.
asio::awaitable<void> watchdog(quic::Connection connection, std::shared_ptr<bool> done,
                               std::chrono::milliseconds period) {
  co_await pause(period);
  if (!*done) connection.close(LINK_REFUSED_CODE, "link introduction timed out");
}

}  // namespace

// A request for a session, between the client's handler, which may stop
// waiting, and the link's strand, which answers it.
struct SessionRequest {
  explicit SessionRequest(const asio::any_io_executor& executor) : signal(executor, 1) {}
  Signal signal;
  std::mutex mutex;
  bool answered = false;
  bool abandoned = false;  // the client's handler stopped waiting
  std::optional<std::uint64_t> session_id;
};

struct NodeLinks::Dial {
  std::mutex mutex;
  bool ended = false;
  std::shared_ptr<Link> link;
  std::vector<std::shared_ptr<Signal>> waiters;
};

class NodeLinks::Link final : public SessionLink, public std::enable_shared_from_this<Link> {
 public:
  Link(quic::Connection connection, std::string peer, std::shared_ptr<RelayRegistry> registry,
       std::shared_ptr<RelayMetrics> metrics, std::size_t cap)
      : cap_(cap),
        connection_(std::move(connection)),
        peer_(std::move(peer)),
        registry_(std::move(registry)),
        metrics_(std::move(metrics)) {}

  quic::Connection& connection() { return connection_; }
  const std::string& peer() const { return peer_; }
  // Weakly held: the registry's records hold their links.
  std::shared_ptr<RelayRegistry> registry_of() const { return registry_.lock(); }
  bool open() const { return open_.load(std::memory_order_acquire); }
  // Open, and heard from lately: worth asking. A link whose peer went
  // quiet (restarted, or its path failed) is passed over for a fresh one
  // before it is closed for its silence.
  bool usable() const { return open() && !quiet_.load(std::memory_order_acquire); }
  void closed() { open_.store(false, std::memory_order_release); }

  void session_ended(std::uint64_t session_id) override {
    if (!open()) return;
    auto executor = connection_.executor();
    if (!executor) return;
    asio::co_spawn(executor, send_notice(shared_from_this(), session_id), asio::detached);
  }

  // The largest datagram the link carries, afresh; on its strand.
  asio::awaitable<void> refresh_limit() {
    auto size = connection_.max_datagram_size();
    set_max_datagram(std::min(co_await std::move(size), cap_));
  }

  // One datagram from the other node: its payload to the member here.
  // On the link's strand, the bytes a view into the received packet.
  void forward(std::span<const std::uint8_t> datagram) {
    ++heard_;
    if (datagram.empty()) return;  // the other node's heartbeat
    const std::uint64_t shard = connection_.stable_id();
    using Drop = RelayMetrics::Drop;
    auto parts = split_datagram(datagram);
    if (!parts) {
      if (metrics_) metrics_->dropped(shard, Drop::TooShort);
      return;
    }
    if (metrics_) metrics_->linked(shard);
    const Record* record = nullptr;
    if (auto it = cache_.find(parts->session_id); it != cache_.end()) {
      if (it->second->is_open()) {
        record = it->second.get();
      } else {
        cache_.erase(it);
      }
    }
    if (!record) {
      auto registry = registry_.lock();
      auto found = registry ? registry->find_session(parts->session_id) : nullptr;
      if (!found || found->link.get() != this) {
        if (metrics_) metrics_->dropped(shard, found ? Drop::NotMember : Drop::UnknownSession);
        return;
      }
      // Allocates once per session: its first datagram from the link.
      record = cache_.insert_or_assign(parts->session_id, std::move(found)).first->second.get();
    }
    const quic::Connection* member = record->peer_of(connection_);
    if (!member) return;
    const auto sent = member->send_datagram_from(connection_, parts->payload);
    if (!metrics_) return;
    if (sent) {
      metrics_->forwarded(shard, parts->payload.size(), *sent == quic::Connection::Hop::Handed);
    } else {
      metrics_->dropped(shard, Drop::SendFailed);
    }
  }

  // Once per upkeep: a heartbeat to the other node every `beat`, and
  // whether the other node was heard from within `silence`. An accepted
  // link lives under the relay's own transport settings (an idle timeout
  // of 30 s, as every connection on the port), so each side watches its
  // peer itself: an empty datagram, which no session sends, is the
  // heartbeat, and a count of what arrived moves on every datagram. On the
  // strand.
  bool alive(Clock::time_point now, std::chrono::milliseconds beat, std::chrono::milliseconds silence) {
    if (now - last_beat_ >= beat) {
      last_beat_ = now;
      (void)connection_.send_datagram_now({});
    }
    if (heard_ != heard_at_check_) {
      heard_at_check_ = heard_;
      last_heard_ = now;
    }
    quiet_.store(now - last_heard_ > 2 * beat + 250ms, std::memory_order_release);
    return now - last_heard_ < silence;
  }

  // Lets go of the sessions that ended; on the strand.
  void sweep() {
    std::erase_if(cache_, [](const auto& e) { return !e.second->is_open(); });
  }
  void clear() { cache_.clear(); }

 private:
  static asio::awaitable<void> send_notice(std::shared_ptr<Link> self, std::uint64_t session_id) {
    auto opened = co_await self->connection_.open_uni();
    if (!opened) co_return;
    const LinkMessage notice = SessionEnded{session_id};
    (void)co_await send_message(*opened, notice);
  }

  const std::size_t cap_;
  quic::Connection connection_;
  std::string peer_;
  std::weak_ptr<RelayRegistry> registry_;
  std::shared_ptr<RelayMetrics> metrics_;
  std::atomic<bool> open_{true};
  std::atomic<bool> quiet_{false};
  // Datagrams heard from the other node, and when that count last moved; on the strand.
  std::uint64_t heard_ = 0;
  std::uint64_t heard_at_check_ = 0;
  Clock::time_point last_heard_ = Clock::now();
  Clock::time_point last_beat_{};
  // session id -> its record, for the datagrams from the link; on the strand.
  std::unordered_map<std::uint64_t, std::shared_ptr<const Record>> cache_;
};

Result<std::shared_ptr<NodeLinks>> NodeLinks::create(Options options, const net::RelayIdentity& identity,
                                                     std::shared_ptr<RelayMetrics> metrics) {
  auto prover = LinkProver::create(identity);
  if (!prover) return std::move(prover).error();
  return std::shared_ptr<NodeLinks>(new NodeLinks(std::move(options), std::move(*prover), std::move(metrics)));
}

NodeLinks::NodeLinks(Options options, std::unique_ptr<LinkProver> prover, std::shared_ptr<RelayMetrics> metrics)
    : options_(std::move(options)), prover_(std::move(prover)), metrics_(std::move(metrics)) {
  auto transport = std::make_shared<quic::TransportConfig>();
  // A dialled link ends by the transport's idle timeout too; an accepted
  // one has the relay's settings, and both watch the heartbeats (Link::alive).
  transport->max_idle_timeout = options_.idle_timeout;
  transport->keep_alive_interval = options_.keep_alive;
  transport->handshake_timeout = options_.handshake_timeout;
  transport->datagram_receive_buffer = 1048576;
  transport->datagram_send_buffer = 1048576;
  dial_transport_ = std::move(transport);
}

NodeLinks::~NodeLinks() = default;

NodeLinks::Status NodeLinks::status() const {
  std::lock_guard lock(mutex_);
  return Status{links_.size(), dials_ok_, dials_refused_, dials_failed_};
}

void NodeLinks::set_address_book(std::function<std::optional<std::string>(const std::string& node)> address_of) {
  std::lock_guard lock(mutex_);
  options_.address_of = std::move(address_of);
}

std::function<std::optional<std::string>(const std::string&)> NodeLinks::address_book() const {
  std::lock_guard lock(mutex_);
  return options_.address_of;
}

void NodeLinks::attach(std::vector<quic::Endpoint> endpoints, std::shared_ptr<RelayRegistry> registry) {
  std::lock_guard lock(mutex_);
  endpoints_ = std::move(endpoints);
  registry_ = std::move(registry);
}

asio::awaitable<void> NodeLinks::serve_link(quic::Connection connection) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(connection.executor(), watchdog(connection, done, options_.introduction_timeout), asio::detached);
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return;
  auto hello = co_await receive_message(stream->recv);
  auto* introduced = hello ? std::get_if<LinkHello>(&*hello) : nullptr;
  auto exporter = co_await connection.export_keying_material(std::string(LINK_EXPORTER_LABEL), LINK_EXPORTER_LENGTH);
  if (!introduced || !exporter || !prover_->check(LinkRole::Dialler, *exporter, introduced->proof)) {
    *done = true;
    relay_log().warn("küme bağlantısı reddedildi: karşı taraf kimlik anahtarını kanıtlamadı (düğüm={})",
                     introduced ? introduced->node : std::string("?"));
    connection.close(LINK_REFUSED_CODE, "link refused");
    co_return;
  }
  auto proof = prover_->sign(LinkRole::Acceptor, *exporter);
  if (!proof) {
    *done = true;
    connection.close(LINK_REFUSED_CODE, "link refused");
    co_return;
  }
  const LinkMessage welcome = LinkWelcome{options_.node, std::move(*proof)};
  if (auto sent = co_await send_message(stream->send, welcome); !sent) co_return;
  *done = true;
  std::shared_ptr<RelayRegistry> registry;
  {
    std::lock_guard lock(mutex_);
    registry = registry_;
  }
  if (!registry) co_return;
  auto link =
      std::make_shared<Link>(connection, introduced->node, registry, metrics_, options_.datagram_limit.value_or(SIZE_MAX));
  relay_log().info("küme bağlantısı kabul edildi: düğüm={}", link->peer());
  co_await run(std::move(link), false);
}

asio::awaitable<std::optional<std::uint64_t>> NodeLinks::open_session(std::string node, std::uint64_t host_id,
                                                                      quic::Connection client) {
  const auto deadline = Clock::now() + options_.answer_within;
  auto found = link_to(node, deadline);
  std::shared_ptr<Link> link = co_await std::move(found);
  if (!link) co_return std::nullopt;
  auto executor = link->connection().executor();
  if (!executor) co_return std::nullopt;
  auto request = std::make_shared<SessionRequest>(co_await asio::this_coro::executor);

  // The exchange runs where the link does; this side only waits for it.
  auto ask = [](std::shared_ptr<Link> via, std::uint64_t host, quic::Connection asking,
                std::shared_ptr<SessionRequest> pending) -> asio::awaitable<void> {
    std::optional<std::uint64_t> id;
    auto stream = co_await via->connection().open_bi();
    if (stream) {
      const LinkMessage open = OpenSession{host};
      if (co_await send_message(stream->send, open)) {
        auto reply = co_await receive_message(stream->recv);
        if (auto* opened = reply ? std::get_if<SessionOpened>(&*reply) : nullptr) id = opened->session_id;
      }
    }
    bool stored = false;
    std::shared_ptr<RelayRegistry> registry;
    if (id) {
      // Recorded before the client hears the id, so that its first datagrams find it.
      registry = via->registry_of();
      stored = registry && registry->store_linked_session(*id, via->connection(), asking, via);
    }
    bool abandoned = false;
    {
      std::lock_guard lock(pending->mutex);
      abandoned = pending->abandoned;
      pending->answered = true;
      if (stored && !abandoned) pending->session_id = id;
    }
    if (id && (!stored || abandoned)) {
      // Nobody learns this id: the host's node lets the session go.
      if (stored) (void)registry->end_session(*id);
      via->session_ended(*id);
    }
    (void)pending->signal.try_send(std::error_code{}, 0);
  };
  asio::co_spawn(executor, ask(link, host_id, std::move(client), request), asio::detached);
  auto waited = wait_for(request->signal, deadline);
  (void)co_await std::move(waited);
  std::lock_guard lock(request->mutex);
  if (!request->answered) request->abandoned = true;
  co_return request->session_id;
}

asio::awaitable<std::shared_ptr<NodeLinks::Link>> NodeLinks::link_to(const std::string& node,
                                                                     Clock::time_point deadline) {
  std::shared_ptr<Dial> pending;
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  bool start = false;
  quic::Endpoint from;
  {
    std::lock_guard lock(mutex_);
    for (auto [it, end] = links_.equal_range(node); it != end; ++it) {
      if (it->second->usable()) co_return it->second;
    }
    if (endpoints_.empty()) co_return nullptr;
    auto& slot = dials_[node];
    if (!slot) {
      slot = std::make_shared<Dial>();
      start = true;
      from = endpoints_.front();
    }
    pending = slot;
  }
  {
    std::lock_guard lock(pending->mutex);
    if (pending->ended) co_return pending->link;
    pending->waiters.push_back(signal);
  }
  if (start) {
    auto executor = from.executor();
    if (!executor) co_return nullptr;
    asio::co_spawn(executor, dial(node, from), asio::detached);
  }
  auto waited = wait_for(*signal, deadline);
  (void)co_await std::move(waited);
  std::lock_guard lock(pending->mutex);
  co_return pending->ended ? pending->link : nullptr;
}

asio::awaitable<void> NodeLinks::dial(std::string node, quic::Endpoint endpoint) {
  const auto book = address_book();
  auto address = book ? book(node) : std::nullopt;
  std::optional<asio::ip::udp::endpoint> remote;
  if (address) {
    auto resolved = resolve(*address);
    remote = co_await std::move(resolved);
  }
  if (!remote) {
    relay_log().warn("küme bağlantısı kurulamadı: düğüm={} adresi bilinmiyor", node);
    dial_ended(node, nullptr, DialResult::Failed);
    co_return;
  }
  quic::ClientConfig config;
  config.alpn = {std::string(LINK_ALPN)};
  config.transport = dial_transport_;
  auto connecting = endpoint.connect(*remote, config);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    relay_log().warn("küme bağlantısı kurulamadı: düğüm={} adres={}: {}", node, *address, connected.error().message);
    dial_ended(node, nullptr, DialResult::Failed);
    co_return;
  }
  quic::Connection connection = std::move(*connected);
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(connection.executor(), watchdog(connection, done, options_.introduction_timeout), asio::detached);

  auto refuse = [&](const char* why) {
    *done = true;
    relay_log().warn("küme bağlantısı reddedildi: düğüm={} adres={}: {}", node, *address, why);
    connection.close(LINK_REFUSED_CODE, "link refused");
    dial_ended(node, nullptr, DialResult::Refused);
  };
  // The certificate first: the one every node of the cluster presents.
  // TLS has shown that the peer holds the key of the certificate it sent.
  const auto chain = connection.peer_certificates();
  if (chain.empty() || net::sha256(chain.front()) != prover_->fingerprint()) {
    refuse("başka bir kimlik sertifikası");
    co_return;
  }
  // Then our proof, and the other side's in answer.
  auto exporter = co_await connection.export_keying_material(std::string(LINK_EXPORTER_LABEL), LINK_EXPORTER_LENGTH);
  std::optional<LinkMessage> reply;
  if (exporter) {
    auto proof = prover_->sign(LinkRole::Dialler, *exporter);
    auto stream = co_await connection.open_bi();
    if (proof && stream) {
      const LinkMessage hello = LinkHello{options_.node, std::move(*proof)};
      if (co_await send_message(stream->send, hello)) reply = co_await receive_message(stream->recv);
    }
  }
  if (!reply) {
    *done = true;
    auto why_op = connection.closed();
    // A peer that closed with the refusal code did not accept our proof.
    connection.close(LINK_REFUSED_CODE, "link introduction failed");
    const quic::CloseReason why = co_await std::move(why_op);
    const bool refused = why.kind == quic::CloseReason::Kind::ApplicationClosed && why.code == LINK_REFUSED_CODE;
    relay_log().warn("küme bağlantısı kurulamadı: düğüm={} adres={}: {}", node, *address,
                     refused ? "karşı taraf kimlik kanıtımızı reddetti" : "tanışma tamamlanmadı");
    dial_ended(node, nullptr, refused ? DialResult::Refused : DialResult::Failed);
    co_return;
  }
  auto* welcome = std::get_if<LinkWelcome>(&*reply);
  if (!welcome || !prover_->check(LinkRole::Acceptor, *exporter, welcome->proof)) {
    refuse("karşı taraf kimlik anahtarını kanıtlamadı");
    co_return;
  }
  *done = true;
  std::shared_ptr<RelayRegistry> registry;
  {
    std::lock_guard lock(mutex_);
    registry = registry_;
  }
  if (!registry) {
    connection.close(0, "stopping");
    dial_ended(node, nullptr, DialResult::Failed);
    co_return;
  }
  auto link = std::make_shared<Link>(connection, node, registry, metrics_, options_.datagram_limit.value_or(SIZE_MAX));
  relay_log().info("küme bağlantısı kuruldu: düğüm={} adres={}", node, *address);
  co_await run(link, true);
}

void NodeLinks::dial_ended(const std::string& node, std::shared_ptr<Link> link, DialResult result) {
  std::shared_ptr<Dial> dial;
  {
    std::lock_guard lock(mutex_);
    if (auto it = dials_.find(node); it != dials_.end()) {
      dial = std::move(it->second);
      dials_.erase(it);
    }
    switch (result) {
      case DialResult::Ok:
        ++dials_ok_;
        break;
      case DialResult::Refused:
        ++dials_refused_;
        break;
      case DialResult::Failed:
        ++dials_failed_;
        break;
    }
  }
  if (!dial) return;
  std::vector<std::shared_ptr<Signal>> waiters;
  {
    std::lock_guard lock(dial->mutex);
    dial->ended = true;
    dial->link = std::move(link);
    waiters = std::move(dial->waiters);
  }
  for (auto& w : waiters) (void)w->try_send(std::error_code{}, 0);
}

asio::awaitable<void> NodeLinks::run(std::shared_ptr<Link> link, bool dialled) {
  quic::Connection connection = link->connection();
  {
    std::lock_guard lock(mutex_);
    links_.emplace(link->peer(), link);
  }
  co_await link->refresh_limit();
  if (dialled) dial_ended(link->peer(), link, DialResult::Ok);

  connection.on_datagram([link](Result<std::span<const std::uint8_t>> datagram) {
    if (datagram) link->forward(*datagram);
  });

  auto executor = connection.executor();
  // Requests: one bidirectional stream each.
  auto requests = [](std::shared_ptr<Link> self) -> asio::awaitable<void> {
    for (;;) {
      auto stream = co_await self->connection().accept_bi();
      if (!stream) co_return;
      auto serve = [](std::shared_ptr<Link> on, quic::BidiStream exchange) -> asio::awaitable<void> {
        auto request = co_await receive_message(exchange.recv);
        auto* open = request ? std::get_if<OpenSession>(&*request) : nullptr;
        if (!open) co_return;
        auto registry = on->registry_of();
        std::optional<quic::Connection> host = registry ? registry->find_host(open->host_id) : std::nullopt;
        std::optional<std::uint64_t> id;
        if (host) id = registry->try_create_linked_session(*host, on->connection(), on);
        if (!id) {
          const LinkMessage none = NoSuchHost{};
          (void)co_await send_message(exchange.send, none);
          relay_log().info("düğümler arası oturum açılamadı: host={} düğüm={}", open->host_id, on->peer());
          co_return;
        }
        const LinkMessage opened = SessionOpened{*id};
        (void)co_await send_message(exchange.send, opened);
        // Announced to the host exactly as a session of this node is.
        using namespace asio::experimental::awaitable_operators;
        auto open_stream = host->open_uni();
        auto link_gone = on->connection().closed();
        auto first = std::move(open_stream) || std::move(link_gone);
        auto result = co_await std::move(first);
        if (auto* announce = std::get_if<0>(&result); announce && announce->ok()) {
          quic::SendStream& to_host = **announce;
          const RelayMessage session = Session{*id};
          (void)co_await write_message(to_host, session);
          (void)co_await to_host.finish();
        }
        relay_log().info("oturum kuruldu: session={} host={} düğüm={}", *id, open->host_id, on->peer());
      };
      asio::co_spawn(self->connection().executor(), serve(self, std::move(*stream)), asio::detached);
    }
  };
  // Notices: one unidirectional stream each.
  auto notices = [](std::shared_ptr<Link> self) -> asio::awaitable<void> {
    for (;;) {
      auto stream = co_await self->connection().accept_uni();
      if (!stream) co_return;
      auto notice = co_await receive_message(*stream);
      auto* ended = notice ? std::get_if<SessionEnded>(&*notice) : nullptr;
      if (!ended) continue;
      auto registry = self->registry_of();
      if (!registry) continue;
      // Only a session of this link: the other node ends nothing else here.
      auto record = registry->find_session(ended->session_id);
      if (record && record->link.get() == self.get()) (void)registry->end_session(ended->session_id);
    }
  };
  // The datagram limit follows path MTU discovery; ended sessions leave the cache.
  auto upkeep = [](std::shared_ptr<Link> self, std::chrono::milliseconds beat,
                   std::chrono::milliseconds silence) -> asio::awaitable<void> {
    while (self->open()) {
      co_await pause(250ms);
      if (!self->open()) co_return;
      if (!self->alive(Clock::now(), beat, silence)) {
        self->connection().close(LINK_SILENT_CODE, "link silent");
        co_return;
      }
      co_await self->refresh_limit();
      self->sweep();
    }
  };
  if (executor) {
    asio::co_spawn(executor, requests(link), asio::detached);
    asio::co_spawn(executor, notices(link), asio::detached);
    asio::co_spawn(executor, upkeep(link, options_.keep_alive, options_.idle_timeout), asio::detached);
  }

  auto ended = connection.closed();
  const quic::CloseReason why = co_await std::move(ended);
  link->closed();
  {
    std::lock_guard lock(mutex_);
    for (auto [it, end] = links_.equal_range(link->peer()); it != end; ++it) {
      if (it->second == link) {
        links_.erase(it);
        break;
      }
    }
  }
  // Every session through the link ends here; the other node does the same.
  if (auto registry = link->registry_of()) registry->remove_connection(connection);
  link->clear();
  const bool silent = why.kind == quic::CloseReason::Kind::TimedOut ||
                      (why.kind == quic::CloseReason::Kind::LocallyClosed && why.code == LINK_SILENT_CODE);
  relay_log().warn("küme bağlantısı kapandı: düğüm={} ({}), üzerindeki oturumlar sonlandırıldı", link->peer(),
                   silent ? "yanıt yok" : "kapatıldı");
}

}  // namespace vemlo::relay::cluster
