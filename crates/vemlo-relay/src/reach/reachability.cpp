/*
 * Works out how the relay's UDP port can be reached from outside and publishes a report when the
 * picture changes. One detached thread does the blocking work: it maps the port on the gateway,
 * asks STUN servers for the outside address, then sleeps until either is due again. STUN answers
 * arrive through the endpoint's raw sink, which queues them in an inbox that this thread drains.
 * Inbox, callback and stop flags share one mutex and one condition variable. The destructor
 * requests the stop and waits a limited time, so the thread may outlive the object.
 */
#include "vemlo/relay/reach/reachability.h"

#include <gnutls/crypto.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "vemlo/relay/reach/port_mapper.h"
#include "vemlo/relay/reach/stun.h"

namespace vemlo::relay::reach {

namespace {

using Clock = std::chrono::steady_clock;

// A STUN request is sent again after these waits (RFC 8489's doubling, cut
// short: the relay asks again later anyway).
constexpr std::chrono::milliseconds STUN_RETRANSMITS[] = {std::chrono::milliseconds(250),
                                                          std::chrono::milliseconds(500),
                                                          std::chrono::milliseconds(750)};
// How often STUN asks again when nothing else prompted it.
constexpr std::chrono::seconds STUN_INTERVAL{300};
// The longest wait before a mapping that failed is tried again; a router
// that refused is asked less often (some work hard on every refusal).
constexpr std::chrono::seconds RETRY_AT_MOST{60};
constexpr std::chrono::seconds RETRY_REFUSED_AT_MOST{600};
// Answers kept for the reach thread; anything beyond is someone's flood.
constexpr std::size_t INBOX_LIMIT = 64;

struct Received {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint from;
};

}  // namespace

// Held through shared_ptr by the object, the worker and the raw sink, so it lives as long as the
// last of them. The mutex guards the flags, the inbox and the callback.
struct Reachability::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool finished = false;
  std::deque<Received> inbox;
  // Called with the mutex held, so it must not destroy the Reachability, whose destructor takes
  // the same mutex.
  std::function<void(const ReachReport&)> on_change;
};

// Splits at the last colon: "[::1]:80" gives "::1" and 80, while "::1:80" is refused. `host` and
// `port` are written only on success.
bool split_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  const std::string digits = text.substr(colon + 1);
  // At most five digits, so strtoul cannot overflow; 70000 gets past this and fails the range
  // check below.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return false;
  host = h;
  port = static_cast<std::uint16_t>(value);
  return true;
}

namespace {

// The reach thread's work: everything blocking happens here.
class Worker {
 public:
  Worker(std::shared_ptr<Reachability::Shared> shared, std::shared_ptr<ReachBoard> board, quic::Endpoint endpoint,
         ReachOptions options)
      : shared_(std::move(shared)),
        board_(std::move(board)),
        endpoint_(std::move(endpoint)),
        options_(std::move(options)) {}

  void run() {
    const std::uint16_t port = endpoint_.local_endpoint().port();
    mapping_.internal_port = port;
    if (options_.map_port) mapping_.state = MapState::Searching;
    if (!options_.stun_servers.empty()) stun_.state = StunState::Asking;
    publish();
    std::optional<PortMapper> mapper;
    if (options_.map_port) mapper.emplace(port, options_.lease);
    // A lease of 3600 s is renewed every 1800 s, a failed mapping retried after 60 s and a refused
    // one after 600 s; with a lease of 100 s all three are 50 s. The one-second floor keeps a tiny
    // lease from spinning the loop.
    const auto renew_every = std::max<Clock::duration>(options_.lease / 2, std::chrono::seconds(1));
    const auto retry_every = std::min<Clock::duration>(renew_every, RETRY_AT_MOST);
    const auto retry_refused_every = std::min<Clock::duration>(renew_every, RETRY_REFUSED_AT_MOST);
    Clock::time_point next_map = Clock::now();
    Clock::time_point next_stun = Clock::now();

    while (!stopping()) {
      const auto now = Clock::now();
      if (mapper && now >= next_map) {
        const bool was_mapped = mapping_.state == MapState::Mapped;
        MappingFacts facts = mapper->map();
        facts.renewals = mapping_.renewals;
        if (was_mapped && facts.state == MapState::Mapped && facts.protocol == mapping_.protocol &&
            facts.external_port == mapping_.external_port) {
          ++facts.renewals;
        } else if (facts.external_port != mapping_.external_port || facts.state != mapping_.state ||
                   facts.router_external != mapping_.router_external) {
          next_stun = now;  // the outside view may have changed with it
        }
        mapping_ = facts;
        publish();
        next_map = Clock::now() + (mapping_.state == MapState::Mapped    ? renew_every
                                   : mapping_.state == MapState::Refused ? retry_refused_every
                                                                         : retry_every);
      }
      // map() can block for seconds, so a stop is honoured before a probe begins.
      if (stopping()) break;
      if (!options_.stun_servers.empty() && Clock::now() >= next_stun) {
        stun_ = probe();
        publish();
        next_stun = Clock::now() + STUN_INTERVAL;
      }
      std::unique_lock lock(shared_->mutex);
      Clock::time_point until = next_stun;
      if (mapper) until = std::min(until, next_map);
      // Without servers next_stun is never set ahead, and waiting for it would make the loop spin.
      if (options_.stun_servers.empty()) until = next_map;
      // Datagrams also signal `wake`, but only a stop ends this wait early; late answers stay in
      // the inbox until the next ask() discards them.
      shared_->wake.wait_until(lock, until, [&] { return shared_->stopping; });
    }
    // The mapping and the endpoint handle are dealt with before `finished` is set, as the
    // destructor waits for that flag. No lock is held here, since remove() may wait for the
    // gateway.
    if (mapper) mapper->remove();
    endpoint_ = {};
    std::lock_guard lock(shared_->mutex);
    shared_->finished = true;
    shared_->wake.notify_all();
  }

 private:
  bool stopping() {
    std::lock_guard lock(shared_->mutex);
    return shared_->stopping;
  }

  // Passes a report on only if it differs from the last; published_ lets the first one through
  // even when it equals a default report.
  void publish() {
    const ReachReport report = make_report(mapping_, stun_);
    if (published_ && report == last_) return;
    published_ = true;
    last_ = report;
    board_->publish(report);
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopping && shared_->on_change) shared_->on_change(report);
  }

  std::vector<asio::ip::udp::endpoint> resolve(const std::string& text) {
    std::string host;
    std::uint16_t port = 0;
    std::vector<asio::ip::udp::endpoint> out;
    if (!split_host_port(text, host, port)) return out;
    // A v6 socket reaches v4 servers through v4-mapped addresses; a v4 socket skips v6 results.
    const bool v6_socket = endpoint_.local_endpoint().address().is_v6();
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    std::error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return out;
    for (const auto& r : results) {
      asio::ip::udp::endpoint e = r.endpoint();
      if (v6_socket && e.address().is_v4()) {
        e = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port());
      }
      if (e.address().is_v6() != v6_socket) continue;
      out.push_back(e);
    }
    return out;
  }

  // Sends `request` to `to` and waits for its answer, sending it again a
  // few times; the answer and who sent it, or nothing.
  std::optional<std::pair<stun::BindingAnswer, asio::ip::udp::endpoint>> ask(stun::BindingRequest request,
                                                                            const asio::ip::udp::endpoint& to) {
    (void)gnutls_rnd(GNUTLS_RND_NONCE, request.id.data(), request.id.size());
    // Encoded once, so all sends carry the same id and a late answer to the first still matches.
    const stun::EncodedRequest bytes = stun::encode(request);
    // Sends at 0, 250 and 750 ms and gives up at 1500 ms.
    for (const auto wait : STUN_RETRANSMITS) {
      endpoint_.send_raw(to, bytes.view());
      const auto deadline = Clock::now() + wait;
      std::unique_lock lock(shared_->mutex);
      for (;;) {
        // Drained before waiting, as the answer may have come in between the send and the lock.
        while (!shared_->inbox.empty()) {
          Received r = std::move(shared_->inbox.front());
          shared_->inbox.pop_front();
          const stun::Decoded d = stun::decode(r.bytes);
          // Matched by id and not by sender, because the answer to a change request comes from
          // another address. Anything else is dropped.
          if (d.answer && d.answer->id == request.id) return std::make_pair(*d.answer, r.from);
        }
        if (shared_->stopping) return std::nullopt;
        if (shared_->wake.wait_until(lock, deadline) == std::cv_status::timeout && shared_->inbox.empty()) break;
      }
    }
    return std::nullopt;
  }

  // Tries the servers, and each address of a server, in order and stops at the first success that
  // carries a mapped address. An address that stays silent costs 1.5 s.
  StunFacts probe() {
    StunFacts facts;
    facts.state = StunState::NoAnswer;
    for (const std::string& server : options_.stun_servers) {
      for (const asio::ip::udp::endpoint& to : resolve(server)) {
        auto answer = ask({}, to);
        if (!answer || !answer->first.success || !answer->first.mapped) continue;
        facts.state = StunState::Answered;
        facts.server = to;
        facts.mapped = answer->first.mapped;
        const auto& other = answer->first.other;
        // RFC 5780: only a server with a second address and port can tell
        // whether strangers get through.
        if (other && other->address() != to.address() && other->port() != to.port()) {
          stun::BindingRequest change;
          change.change_ip = true;
          change.change_port = true;
          auto changed = ask(change, to);
          // Closed also covers silence and an error answer; if the server named no second address,
          // `filtering` keeps its default.
          facts.filtering = changed && changed->first.success ? Filtering::Open : Filtering::Closed;
        }
        return facts;
      }
    }
    return facts;
  }

  std::shared_ptr<Reachability::Shared> shared_;
  std::shared_ptr<ReachBoard> board_;
  quic::Endpoint endpoint_;
  ReachOptions options_;
  MappingFacts mapping_;
  StunFacts stun_;
  ReachReport last_;
  bool published_ = false;
};

}  // namespace

Reachability::Reachability(quic::Endpoint endpoint, ReachOptions options)
    : shared_(std::make_shared<Shared>()), board_(std::make_shared<ReachBoard>()) {
  if (!options.wanted()) {
    // No thread will run, so the destructor must find nothing to wait for.
    shared_->finished = true;
    return;
  }
  shared_->on_change = std::move(options.on_change);
  options.on_change = nullptr;
  if (!options.stun_servers.empty()) {
    // Set before the endpoint is moved into the worker. It captures only the shared state, so it
    // stays valid after this object is gone.
    endpoint.set_raw_sink([shared = shared_](std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) {
      std::lock_guard lock(shared->mutex);
      if (shared->inbox.size() >= INBOX_LIMIT) return;
      shared->inbox.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), from});
      shared->wake.notify_all();
    });
  }
  auto worker = std::make_shared<Worker>(shared_, board_, std::move(endpoint), std::move(options));
  // The thread holds the worker, and through it the board and the shared state, so it can end on
  // its own after the destructor stops waiting.
  std::thread([worker] { worker->run(); }).detach();
}

// Once `on_change` is cleared under the lock no callback can start, and none is running, since
// publish() calls it under the same lock. The wait releases the mutex, which the worker needs to
// finish.
Reachability::~Reachability() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->on_change = nullptr;
  shared_->wake.notify_all();
  shared_->wake.wait_for(lock, STOP_GRACE, [&] { return shared_->finished; });
}

}  // namespace vemlo::relay::reach
