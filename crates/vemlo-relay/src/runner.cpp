/*
 * Runs a relay from start to teardown, blocking the calling thread, and reports how the start
 * went. run_relay() creates the run time and blocks on relay_task(), which loads the identity,
 * binds the endpoints, reports Ready or Failed, and on success serves. The report travels through
 * a slot with a mutex and a condition variable, shared by a sender and a receiver.
 */
#include "vemlo/relay/runner.h"

#include <thread>

namespace vemlo::relay {

// Endpoints are asked one after another, so the total is not a snapshot of one moment.
asio::awaitable<std::size_t> RelayHandle::connection_count() const {
  std::size_t total = 0;
  for (auto endpoint : endpoints) total += co_await endpoint.connection_count();
  co_return total;
}

void ReportSender::send(StartReport report) {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  // A report still waiting to be taken is not overwritten.
  if (!slot_->report) slot_->report = std::move(report);
  slot_->changed.notify_all();
}

void ReportSender::release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->sender_gone = true;
  }
  slot_->changed.notify_all();
  slot_.reset();
}

// Looks at the report before sender_gone, so one sent just before release() is still delivered.
std::pair<ReportReceiver::Status, std::optional<StartReport>> ReportReceiver::try_receive() {
  std::lock_guard lock(slot_->mutex);
  if (slot_->report) {
    auto report = std::move(slot_->report);
    // A moved-from optional still holds a value; without the reset the report would be handed out
    // twice.
    slot_->report.reset();
    return {Status::Ready, std::move(report)};
  }
  return {slot_->sender_gone ? Status::Disconnected : Status::Empty, std::nullopt};
}

// Returns nothing only if the sender left with no report waiting.
std::optional<StartReport> ReportReceiver::receive() {
  std::unique_lock lock(slot_->mutex);
  slot_->changed.wait(lock, [&] { return slot_->report.has_value() || slot_->sender_gone; });
  auto report = std::move(slot_->report);
  slot_->report.reset();
  return report;
}

std::pair<ReportSender, ReportReceiver> make_report_channel() {
  auto slot = std::make_shared<detail::ReportSlot>();
  return {ReportSender(slot), ReportReceiver(slot)};
}

namespace {

// The reference parameters stay valid because run_relay() blocks until this coroutine has ended.
asio::awaitable<void> relay_task(quic::Runtime& runtime, ReportSender& sender, asio::ip::udp::endpoint address,
                                 RunOptions& options, std::unique_ptr<reach::Reachability>& reachability) {
  std::vector<quic::Endpoint> endpoints;
  {
    // The identity is released as soon as the endpoints hold their copies.
    auto identity = net::load_or_create_identity(options.identity_path);
    if (!identity) {
      sender.send(Failed{identity.error().message});
      co_return;
    }
    std::vector<quic::ServedProtocol> also;
    // A link exports keying material after its handshake to prove itself.
    if (options.links) also.push_back({std::string(LINK_ALPN), true});
    auto bound = bind_relay_endpoints(runtime, *identity, address, runtime.io_thread_count(), options.transport,
                                      std::move(also));
    if (!bound) {
      sender.send(Failed{bound.error().message});
      co_return;
    }
    endpoints = std::move(*bound);
  }
  if (options.metrics) options.metrics->set_endpoints(endpoints.size());
  auto registry = std::make_shared<RelayRegistry>();
  if (options.cluster) registry->join_cluster(options.cluster);
  TokenDbPath token_db = std::make_shared<const std::optional<std::filesystem::path>>(options.token_db);
  // The handle gets copies of the endpoints, as the originals are moved into serve_relay() below.
  RelayHandle handle{endpoints, registry, nullptr};
  if (options.reach.wanted()) {
    // Its own thread: nothing of it runs on the packet thread or delays the
    // start. It talks through the first endpoint, where datagrams that are
    // not QUIC arrive.
    reachability = std::make_unique<reach::Reachability>(endpoints.front(), std::move(options.reach));
    handle.reach = reachability->board();
  }
  if (options.links) options.links->attach(endpoints, registry);
  sender.send(Ready{std::move(handle)});
  co_await serve_relay(std::move(endpoints), registry, token_db, options.metrics, options.links);
}

}  // namespace

void run_relay(ReportSender sender, asio::ip::udp::endpoint bind_address, RunOptions options) {
  // hardware_concurrency() may return 0, hence the floor of 1.
  unsigned io_threads = options.io_threads != 0 ? options.io_threads : std::max(1u, std::thread::hardware_concurrency());
  if (!quic::Endpoint::ports_shareable()) io_threads = 1;
  auto runtime = quic::Runtime::create(options.worker_threads, io_threads);
  if (!runtime) {
    sender.send(Failed{"çalışma-zamanı: " + runtime.error().message});
    return;
  }
  // Declared here and not in the task, so that it outlives block_on() and can be ended before the
  // run time.
  std::unique_ptr<reach::Reachability> reachability;
  (*runtime)->block_on(relay_task(**runtime, sender, bind_address, options, reachability));
  // Wakes a receiver that is still waiting; a report already in the slot stays available to it.
  sender.release();
  // The mapping goes before the run time: at most reach::STOP_GRACE.
  reachability.reset();
  // Drops every handler and forwarder still running, releases the socket.
  (*runtime)->shutdown();
}

}  // namespace vemlo::relay
