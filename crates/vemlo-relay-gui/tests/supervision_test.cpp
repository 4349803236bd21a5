// Relay supervision against the real relay thread on loopback: creation,
// start, start failures, counts from real QUIC peers, stop; and the status,
// control and repaint rules the window draws from.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/config.h"
#include "app/relay_app.h"
#include "app/supervision.h"
#include "temp_dir.h"
#include "vemlo/net/identity.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/relay/protocol.h"
#include "vemlo/test/timing.h"

namespace vemlo::gui {
namespace {

using namespace std::chrono_literals;
using relay::ReportSender;
using relay::RunOptions;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The stamp is the fixture's fixed clock, 21:30:05 UTC, shown three hours ahead, which is 00:30:05
// on the next day. Expected log lines in these tests carry the same stamp.
const std::string FIRST_LINE = "[00:30:05] hazır — başlatmak için 'Röleyi Başlat'";

// The limit only matters when the condition never holds.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = vemlo::test::patience(1s)) {
  // The qualified name matters: a plain eventually(condition, limit) would find this wrapper again
  // and recurse without end.
  return vemlo::test::eventually(condition, limit);
}

// A UDP socket bound on 0.0.0.0 at a port the system picked.
class HeldPort {
 public:
  HeldPort() : socket_(context_) {
    std::error_code error;
    socket_.open(asio::ip::udp::v4(), error);
    if (!error) socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
    EXPECT_FALSE(error) << error.message();
    if (!error) port_ = socket_.local_endpoint(error).port();
  }
  std::uint16_t port() const { return port_; }
  // Frees the port for the relay while port() keeps returning its number.
  void release() {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Must stay declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context context_;
  asio::ip::udp::socket socket_;
  // A copy, since a closed socket can't report its local endpoint any more; free_port() reads it
  // after release().
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
std::uint16_t free_port() {
  HeldPort held;
  held.release();
  return held.port();
}

bool port_is_free(std::uint16_t port) {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  std::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (!error) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), error);
  return !error;
}

// Counts the relay threads a test starts and lets it wait for their end, so
// no relay outlives its test.
struct RelayThreads {
  // Guards both counters; the relay threads and the test thread take it.
  std::mutex mutex;
  std::condition_variable ended;
  // A running total that doesn't fall when a thread ends. A test that starts several relays in a
  // loop sets it back to 0 itself.
  int spawned = 0;
  int running = 0;

  // True at once when no thread was ever counted, false when some still run at the limit. The
  // predicate is checked under the lock, so an end that came before the call isn't missed.
  bool wait_all_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, limit, [&] { return running == 0; });
  }
};

// QUIC peers on loopback, as the product's hosts and clients reach the relay.
class Peers {
 public:
  Peers(std::uint16_t relay_port, const net::Fingerprint& pin)
      : relay_(asio::ip::make_address("127.0.0.1"), relay_port), pin_(pin) {
    auto runtime = quic::Runtime::create(1);
    EXPECT_TRUE(runtime.ok());
    runtime_ = std::move(*runtime);
    auto endpoint = quic::Endpoint::bind(*runtime_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                         std::nullopt);
    EXPECT_TRUE(endpoint.ok());
    endpoint_ = *endpoint;
  }

  // Blocks the test thread until the handshake is decided. Because the fingerprint is pinned, a
  // success also shows that the relay serves the expected identity. A failure is recorded and
  // gives an empty connection, so the test goes on to its next check.
  quic::Connection connect() {
    quic::ClientConfig config;
    config.pinned_sha256 = pin_;
    auto connection = runtime_->block_on(endpoint_.connect(relay_, config));
    EXPECT_TRUE(connection.ok()) << (connection.ok() ? "" : connection.error().text());
    return connection.ok() ? *connection : quic::Connection();
  }

  // One request on a new bidirectional stream, and its reply.
  Result<relay::RelayMessage> request(quic::Connection& connection, const relay::RelayMessage& message) {
    // The coroutine borrows the connection, the message and the lambda itself. They outlive it
    // because block_on() returns only once it has finished; running it detached would leave those
    // references dangling.
    return runtime_->block_on([&]() -> asio::awaitable<Result<relay::RelayMessage>> {
      auto stream = co_await connection.open_bi();
      if (!stream) co_return stream.error();
      if (auto written = co_await relay::write_message(stream->send, message); !written) co_return written.error();
      // The result is dropped here; the reply read next decides the outcome of the request.
      static_cast<void>(co_await stream->send.finish());
      co_return co_await relay::read_message(stream->recv);
    }());
  }

  // A registered host under `host_id`.
  quic::Connection host(std::uint64_t host_id) {
    // Waits for the relay's Registered reply, not just for the connection. That is why tests can
    // run a frame or read live_counts() straight afterwards without polling.
    quic::Connection connection = connect();
    auto reply = request(connection, relay::Register{host_id, "anahtar"});
    EXPECT_TRUE(reply.ok() && std::holds_alternative<relay::Registered>(*reply));
    return connection;
  }

  // A client in a session with the host `host_id`.
  quic::Connection client(std::uint64_t host_id) {
    // Needs a host registered under the same id first. The Session reply means the relay has
    // opened the session, so the next frame can already log it.
    quic::Connection connection = connect();
    auto reply = request(connection, relay::Connect{host_id, ""});
    EXPECT_TRUE(reply.ok() && std::holds_alternative<relay::Session>(*reply));
    return connection;
  }

  // Has no time limit, so call it only after something has ended the connection, such as
  // stop_relay().
  quic::CloseReason closed(quic::Connection& connection) { return runtime_->block_on(connection.closed()); }

 private:
  asio::ip::udp::endpoint relay_;
  net::Fingerprint pin_;
  // Declared before endpoint_, so the endpoint is destroyed while the runtime it was bound on
  // still exists.
  std::unique_ptr<quic::Runtime> runtime_;
  quic::Endpoint endpoint_;
};

// SetUp() fills `services` but makes no app, so a test can swap a service or write files into
// `dir` before create() reads them. From there start_relay() and supervise_frame() drive the app,
// and TearDown() ends whatever is left.
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    services.directory = dir.path();
    services.clock = [] { return std::chrono::system_clock::time_point(1714599005s); };  // 21:30:05 UTC
    services.local_ip = [] { return std::optional<std::string>("192.0.2.7"); };
#ifndef _WIN32
    // Keeps autostart entries inside the temporary directory, away from the user's own.
    services.autostart_place.dir = dir / "autostart";
#endif
    // Captures a copy of the shared pointer. The thread is detached and still uses the mutex and
    // the condition variable at its very end, so the counters must be able to outlive the fixture.
    services.spawn_relay = [threads = threads](ReportSender sender, asio::ip::udp::endpoint bind, RunOptions options) {
      {
        std::lock_guard lock(threads->mutex);
        ++threads->spawned;
        // Counted on the caller's thread before the new one exists. Counting inside the thread
        // would let wait_all_ended() see 0 and return while a relay was about to run.
        ++threads->running;
      }
      std::thread([threads, sender = std::move(sender), bind, options = std::move(options)]() mutable {
        relay::run_relay(std::move(sender), bind, std::move(options));
        // Reached only after run_relay() has returned, so `running` falls when the relay's run is
        // over, not when it was asked to stop.
        std::lock_guard lock(threads->mutex);
        --threads->running;
        threads->ended.notify_all();
      }).detach();
    };
  }

  // The order matters. A pending start has no handle in app->relay yet, so it must first get its
  // report; only then can the relay be stopped, and only after that can its thread be expected to
  // end. This also cleans up after a test that returned early on a failed assertion.
  void TearDown() override {
    if (app) {
      finish_start();
      if (app->relay) stop_relay(*app);
    }
    EXPECT_TRUE(threads->wait_all_ended(vemlo::test::patience(1500ms))) << "a relay thread did not end after its stop";
  }

  RelayApp& create() {
    // Passes a copy of `services`, so create() can be called again in one test; the new app
    // replaces the old one but finds the same directory with its files.
    app.emplace(create_relay_app(services));
    return *app;
  }

  // Frames until the pending start has its report.
  void finish_start() {
    // The report is only taken inside supervise_frame(), so waiting without frames would never end
    // the start. `starting` falls on failure as well as on success, so callers check
    // relay_status() afterwards.
    EXPECT_TRUE(eventually([&] {
      supervise_frame(*app);
      return !app->starting;
    }));
  }

  // Starts on `port_text` and waits for Running.
  void start_running(const std::string& port_text) {
    app->port_text = port_text;
    start_relay(*app);
    finish_start();
    ASSERT_EQ(relay_status(*app), RelayStatus::Running) << app->notice.value_or("");
  }

  // Log lines added since `before` lines were there.
  std::vector<std::string> lines_since(std::size_t before) const {
    // `before` must be a size read earlier from this same log; a value beyond its present length
    // would put the start past the end.
    return std::vector<std::string>(app->log.begin() + static_cast<std::ptrdiff_t>(before), app->log.end());
  }

  net::Fingerprint pin() const {
    // Loads the key file create() has already made, giving the relay's own fingerprint. Called
    // earlier, it would create the file itself.
    auto identity = net::load_or_create_identity(dir / "vemlo-relay-identity.key");
    EXPECT_TRUE(identity.ok());
    return identity.ok() ? identity->fingerprint : net::Fingerprint{};
  }

  int spawned() {
    std::lock_guard lock(threads->mutex);
    return threads->spawned;
  }

  TempDir dir;
  std::shared_ptr<RelayThreads> threads = std::make_shared<RelayThreads>();
  AppServices services;
  std::optional<RelayApp> app;
};

TEST_F(Supervision, CreatedStateWithoutFilesIsStoppedWithTheFirstLine) {
  RelayApp& a = create();
  // Checked before pin() is called, because pin() would create a missing file and hide the fault.
  ASSERT_TRUE(std::filesystem::exists(dir / "vemlo-relay-identity.key"));
  EXPECT_EQ(a.pin_text, net::fingerprint_hex(pin()));
  // A SHA-256 fingerprint is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(a.pin_text.size(), 64u);
  EXPECT_EQ(a.local_ip, "192.0.2.7");
  EXPECT_EQ(a.port_text, "7879");
  EXPECT_FALSE(a.autostart);
  EXPECT_FALSE(a.starting);
  EXPECT_FALSE(a.relay.has_value());
  EXPECT_FALSE(a.report_rx.has_value());
  EXPECT_FALSE(a.notice.has_value());
  EXPECT_EQ(a.log, EventLog{FIRST_LINE});
  EXPECT_EQ(relay_status(a), RelayStatus::Stopped);
  EXPECT_EQ(repaint_after(a), std::nullopt);
  EXPECT_EQ(relay_address_text(a), "192.0.2.7:7879");
  // Opening the window writes no settings.
  EXPECT_FALSE(std::filesystem::exists(dir / "vemlo-relay-gui.json"));
  EXPECT_EQ(spawned(), 0);
}

TEST_F(Supervision, NoAddressAndABrokenIdentityStillGiveAState) {
  services.local_ip = [] { return std::optional<std::string>(); };
  // A directory in the key file's place makes the load fail whatever rights the user has, which
  // removing read permission would not do for root.
  std::filesystem::create_directory(dir / "vemlo-relay-identity.key");
  RelayApp& a = create();
  // Loads once more to get the error text, which can differ between systems, instead of spelling
  // it out in the test.
  const auto failure = net::load_or_create_identity(dir / "vemlo-relay-identity.key");
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(a.pin_text, "kimlik hatası: " + failure.error().text());
  EXPECT_EQ(a.local_ip, "makinenizin-ip");
  EXPECT_EQ(a.log, EventLog{FIRST_LINE});
}

// The saved 0 is shown as it stands and refused by the same 1–65535 rule as typed text. The start
// ends there: no thread, no log line, and the file keeps its exact bytes.
TEST_F(Supervision, SavedAutostartWithPortZeroStaysStoppedWithTheNotice) {
  const std::string saved = R"({"port": 0, "autostart": true})";
  write_bytes(dir / "vemlo-relay-gui.json", saved);
  RelayApp& a = create();
  EXPECT_EQ(a.port_text, "0");
  EXPECT_EQ(a.notice, "Geçersiz port (1–65535).");
  EXPECT_EQ(relay_status(a), RelayStatus::Stopped);
  EXPECT_EQ(a.log, EventLog{FIRST_LINE});
  EXPECT_EQ(read_bytes(dir / "vemlo-relay-gui.json"), saved);
  EXPECT_EQ(spawned(), 0);
}

TEST_F(Supervision, SavedAutostartStartsWithoutAClickAndRewritesTheSettings) {
  const std::uint16_t port = free_port();
  write_bytes(dir / "vemlo-relay-gui.json", R"({"autostart":true,"port":)" + std::to_string(port) + "}");
  RelayApp& a = create();
  // Holds however quickly the relay comes up, since no frame has run yet to take its report.
  EXPECT_EQ(relay_status(a), RelayStatus::Starting);
  // The saved text has the keys in another order and no spaces, so equality with config_text()
  // shows that the file was written again.
  EXPECT_EQ(read_bytes(dir / "vemlo-relay-gui.json"), config_text(Config{port, true}));
  finish_start();
  EXPECT_EQ(relay_status(a), RelayStatus::Running);
  EXPECT_EQ(a.log, (EventLog{FIRST_LINE, "[00:30:05] röle çalışıyor · 0.0.0.0:" + std::to_string(port)}));
}

TEST_F(Supervision, StartReachesRunningAndLogsThePortAsTyped) {
  struct Typed {
    std::string prefix, suffix, shown_prefix;
  };
  // Blanks around the number are dropped, but a plus sign or leading zeros stay visible. With port
  // 40123, "0040123" is displayed and logged as typed while the settings store 40123; the
  // non-ASCII suffix goes the way of the space and tab.
  const Typed forms[] = {{"", "", ""}, {" \t", "\xE3\x80\x80", ""}, {"+", "", "+"}, {"00", " ", "00"}};
  for (const Typed& form : forms) {
    const std::uint16_t port = free_port();
    const std::string digits = std::to_string(port);
    const std::string shown = form.shown_prefix + digits;
    SCOPED_TRACE("port text '" + form.prefix + digits + form.suffix + "'");
    RelayApp& a = create();
    // Planted so the check after start_relay() can show that an accepted start clears an old
    // notice.
    a.notice = "Başlatılamadı: relay endpoint";
    a.port_text = form.prefix + digits + form.suffix;

    start_relay(a);
    EXPECT_TRUE(a.starting);
    EXPECT_FALSE(a.notice.has_value());
    EXPECT_EQ(relay_status(a), RelayStatus::Starting);
    EXPECT_EQ(repaint_after(a), 600ms);
    EXPECT_EQ(read_bytes(dir / "vemlo-relay-gui.json"), config_text(Config{port, false}));
    // A second press while the first start is pending does nothing.
    start_relay(a);
    // The spawn hook counts on this thread, so a second relay would already show here without any
    // waiting.
    EXPECT_EQ(spawned(), 1);

    finish_start();
    ASSERT_EQ(relay_status(a), RelayStatus::Running) << a.notice.value_or("");
    // The report channel is dropped once it has delivered; it exists only while a start is
    // pending.
    EXPECT_FALSE(a.report_rx.has_value());
    EXPECT_EQ(a.log, (EventLog{FIRST_LINE, "[00:30:05] röle çalışıyor · 0.0.0.0:" + shown}));
    EXPECT_EQ(shown_port_text(a), shown);
    EXPECT_EQ(relay_address_text(a), "192.0.2.7:" + shown);
    EXPECT_EQ(repaint_after(a), 600ms);
    // Pressing start while running does nothing either.
    start_relay(a);
    EXPECT_EQ(spawned(), 1);

    // It is the real relay, serving our identity on that port.
    Peers peers(port, pin());
    quic::Connection host = peers.host(1);
    EXPECT_EQ(live_counts(a).hosts, 1u);

    stop_relay(a);
    // The next form starts another relay and expects a count of exactly 1, so this thread must be
    // gone first. With none left running, resetting `spawned` without the lock races with nobody.
    EXPECT_TRUE(threads->wait_all_ended(vemlo::test::patience(1500ms)));
    threads->spawned = 0;
  }
}

TEST_F(Supervision, TakenPortFailsWithRelayEndpointAndALaterStartWorks) {
  HeldPort taken;
  RelayApp& a = create();
  a.port_text = std::to_string(taken.port());
  // The port text is valid, so the start is accepted and a thread is spawned. The failure arrives
  // later as a report, which is why a frame has to run before the notice appears.
  start_relay(a);
  finish_start();
  EXPECT_EQ(relay_status(a), RelayStatus::Stopped);
  EXPECT_FALSE(a.relay.has_value());
  EXPECT_FALSE(a.report_rx.has_value());
  EXPECT_EQ(a.notice, "Başlatılamadı: relay endpoint");
  EXPECT_EQ(a.log, (EventLog{FIRST_LINE, "[00:30:05] HATA: relay endpoint"}));
  EXPECT_EQ(repaint_after(a), std::nullopt);

  taken.release();
  EXPECT_TRUE(threads->wait_all_ended(vemlo::test::patience(1500ms)));
  // The port text is still in place from the first try. The old notice goes when the start is
  // accepted, before its outcome is known.
  start_relay(a);
  EXPECT_FALSE(a.notice.has_value());
  finish_start();
  EXPECT_EQ(relay_status(a), RelayStatus::Running);
}

TEST_F(Supervision, InvalidPortTextsChangeNothingButTheNotice) {
  RelayApp& a = create();
  // Covers both ends of the range (0 and 65536), a sign without digits, a doubled sign, a blank
  // inside the number and trailing letters. Blanks are only forgiven around a number, so "7 879"
  // is refused.
  for (const char* text : {"abc", "0", "70000", "65536", "", "-1", "+", "++1", "7 879", "80a"}) {
    SCOPED_TRACE(std::string("port text '") + text + "'");
    // Cleared each round, so every text has to raise the notice anew instead of inheriting the
    // previous one.
    a.notice.reset();
    a.port_text = text;
    start_relay(a);
    EXPECT_EQ(a.notice, "Geçersiz port (1–65535).");
    EXPECT_EQ(a.port_text, text);
    EXPECT_FALSE(a.starting);
    EXPECT_FALSE(a.report_rx.has_value());
    EXPECT_EQ(relay_status(a), RelayStatus::Stopped);
    EXPECT_EQ(a.log, EventLog{FIRST_LINE});
  }
  // The port is checked before anything is saved, so a refused text never reaches the settings
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir / "vemlo-relay-gui.json"));
  EXPECT_EQ(spawned(), 0);
}

TEST_F(Supervision, CountsFromRealPeersBecomeLogLines) {
  const std::uint16_t port = free_port();
  create();
  start_running(std::to_string(port));
  Peers peers(port, pin());
  std::size_t before = app->log.size();
  // Runs exactly one frame and returns only the lines it added, so each expectation below covers
  // the changes since the previous frame.
  auto frame = [&] {
    before = app->log.size();
    supervise_frame(*app);
    return lines_since(before);
  };
  using Lines = std::vector<std::string>;

  quic::Connection host = peers.host(42);
  EXPECT_EQ(frame(), Lines{"[00:30:05] host kaydoldu · kayıtlı: 1"});
  // Nothing changed in between: lines come from changed counts, not from the counts themselves.
  EXPECT_EQ(frame(), Lines{});

  quic::Connection client = peers.client(42);
  EXPECT_EQ(frame(), Lines{"[00:30:05] ▲ oturum açıldı · aktif: 1"});

  client.close(0, "bitti");
  // The relay notices a close in its own time. Waiting on the registry instead of running frames
  // leaves the line for the one frame checked next.
  ASSERT_TRUE(eventually([&] { return app->relay->registry->session_count() == 0; }));
  EXPECT_EQ(frame(), Lines{"[00:30:05] ▼ oturum kapandı · aktif: 0"});

  host.close(0, "bitti");
  ASSERT_TRUE(eventually([&] { return app->relay->registry->host_count() == 0; }));
  EXPECT_EQ(frame(), Lines{"[00:30:05] host ayrıldı · kayıtlı: 0"});

  // A host and a session within one frame: the hosts line comes first.
  quic::Connection host7 = peers.host(7);
  quic::Connection client7 = peers.client(7);
  EXPECT_EQ(frame(), (Lines{"[00:30:05] host kaydoldu · kayıtlı: 1", "[00:30:05] ▲ oturum açıldı · aktif: 1"}));

  // Three hosts between two frames: one line with the new count.
  quic::Connection h1 = peers.host(101), h2 = peers.host(102), h3 = peers.host(103);
  // Host 7 is still registered, so 1 + 3 gives 4. The frame compares totals, so three arrivals
  // make one line rather than three.
  EXPECT_EQ(frame(), Lines{"[00:30:05] host kaydoldu · kayıtlı: 4"});
  EXPECT_EQ(live_counts(*app).hosts, 4u);
  EXPECT_EQ(live_counts(*app).sessions, 1u);
}

TEST_F(Supervision, StopWithPeersLogsOnlyStoppedAndClosesThemWithDurduruldu) {
  const std::uint16_t port = free_port();
  create();
  start_running(std::to_string(port));
  Peers peers(port, pin());
  quic::Connection host = peers.host(5);
  quic::Connection client = peers.client(5);
  // Brings last_hosts and last_sessions to 1. Without this frame they would still be 0, and the
  // resets checked after the stop would prove nothing.
  supervise_frame(*app);
  ASSERT_EQ(app->last_hosts, 1u);
  ASSERT_EQ(app->last_sessions, 1u);
  app->notice = "otomatik başlat ayarlanamadı: x";

  const std::size_t before = app->log.size();
  stop_relay(*app);
  // One line only: the host and the session that vanish with the relay get no departure lines of
  // their own.
  EXPECT_EQ(lines_since(before), std::vector<std::string>{"[00:30:05] röle durduruldu"});
  EXPECT_EQ(relay_status(*app), RelayStatus::Stopped);
  // A new relay begins with an empty registry. A leftover 1 here would look like a host leaving
  // it.
  EXPECT_EQ(app->last_hosts, 0u);
  EXPECT_EQ(app->last_sessions, 0u);
  EXPECT_EQ(app->notice, "otomatik başlat ayarlanamadı: x");
  EXPECT_EQ(repaint_after(*app), std::nullopt);
  EXPECT_EQ(live_counts(*app).hosts, 0u);
  // Both peers must see an orderly close with code 0 and the reason text, not a timeout or a
  // reset.
  for (quic::Connection* peer : {&host, &client}) {
    const quic::CloseReason reason = peers.closed(*peer);
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "durduruldu");
  }
  // The relay thread ends by itself; a new start counts from 0 again.
  EXPECT_TRUE(threads->wait_all_ended(vemlo::test::patience(1500ms)));
  // Reuses the same port, which works only because the old relay thread has been waited for and
  // its socket is gone.
  start_running(std::to_string(port));
  const std::size_t running = app->log.size();
  supervise_frame(*app);
  EXPECT_EQ(app->log.size(), running);
}

TEST_F(Supervision, ThreadEndingWithoutAReportIsAFailedStart) {
  services.spawn_relay = [](ReportSender sender, asio::ip::udp::endpoint, RunOptions) {
    // Gives the sender up without reporting. The join means this has happened before start_relay()
    // returns, so a single supervise_frame() is enough to find the failure. This thread isn't
    // counted in `threads`.
    std::thread([sender = std::move(sender)]() mutable { sender.release(); }).join();
  };
  RelayApp& a = create();
  start_relay(a);
  EXPECT_EQ(relay_status(a), RelayStatus::Starting);
  supervise_frame(a);
  EXPECT_EQ(relay_status(a), RelayStatus::Stopped);
  EXPECT_FALSE(a.report_rx.has_value());
  EXPECT_EQ(a.notice, "Başlatılamadı: röle iş parçacığı beklenmedik şekilde kapandı");
  EXPECT_EQ(a.log.back(), "[00:30:05] HATA: röle iş parçacığı beklenmedik şekilde kapandı");
}

TEST_F(Supervision, ProductionSpawnerLeavesTheThreadDetachedAndItEndsAfterStop) {
  // This spawner knows nothing of the fixture's counters, so TearDown() would find 0 running even
  // with the thread alive. The test therefore watches the port to learn when the relay has ended.
  services.spawn_relay = spawn_detached_relay;
  const std::uint16_t port = free_port();
  create();
  start_running(std::to_string(port));
  // Shows that the probe can see the relay's socket; otherwise the final wait for a free port
  // could pass at once.
  EXPECT_FALSE(port_is_free(port));
  Peers peers(port, pin());
  quic::Connection host = peers.host(9);
  stop_relay(*app);
  EXPECT_EQ(peers.closed(host).reason, "durduruldu");
  // Nobody joins the thread; it releases the socket when its run ends.
  EXPECT_TRUE(eventually([&] { return port_is_free(port); }));
}

// One row gives the two inputs, relay and starting, and everything derived from them.
struct StateCase {
  const char* name;
  bool relay;
  // Can be combined with `relay` here to fix which of the two wins, even though a normal start
  // clears it on reaching Running.
  bool starting;
  RelayStatus status;
  const char* text;
  Controls controls;
  // Nothing means no timed repaint is asked for, as in the stopped state.
  std::optional<std::chrono::milliseconds> repaint;
};

class DerivedState : public ::testing::TestWithParam<StateCase> {};

TEST_P(DerivedState, StatusControlsAndRepaint) {
  const StateCase& c = GetParam();
  RelayApp a;
  // A handle made by hand with only a registry in it. No thread or socket is involved, as these
  // rules depend on whether a handle is present.
  if (c.relay) a.relay = relay::RelayHandle{{}, std::make_shared<relay::RelayRegistry>(), nullptr};
  a.starting = c.starting;
  EXPECT_EQ(relay_status(a), c.status);
  EXPECT_EQ(status_text(relay_status(a)), c.text);
  const Controls got = controls(a);
  // Compared field by field so a failure names the flag that is wrong.
  EXPECT_EQ(got.port_field_enabled, c.controls.port_field_enabled);
  EXPECT_EQ(got.start_button_shown, c.controls.start_button_shown);
  EXPECT_EQ(got.start_button_enabled, c.controls.start_button_enabled);
  EXPECT_EQ(got.stop_button_shown, c.controls.stop_button_shown);
  EXPECT_EQ(got.stop_button_enabled, c.controls.stop_button_enabled);
  EXPECT_EQ(repaint_after(a), c.repaint);
}

// The last row sets both inputs and expects the same results as plain Running. Row names become
// part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    States, DerivedState,
    ::testing::Values(
        StateCase{"Stopped", false, false, RelayStatus::Stopped, "Durduruldu", {true, true, true, false, true},
                  std::nullopt},
        StateCase{"Starting", false, true, RelayStatus::Starting, "Başlatılıyor…", {false, true, false, false, true},
                  600ms},
        StateCase{"Running", true, false, RelayStatus::Running, "Çalışıyor", {false, false, false, true, true}, 600ms},
        StateCase{"RunningWinsOverStarting", true, true, RelayStatus::Running, "Çalışıyor",
                  {false, false, false, true, true}, 600ms}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vemlo::gui
