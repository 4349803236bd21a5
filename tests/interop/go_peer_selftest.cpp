// Checks the quic-go peer and the GoPeer driver against each other: a Go
// server with a certificate made by certtool, a Go client pinning it. If
// these fail, interop failures elsewhere say nothing about our own code.
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "go_peer.h"

extern char** environ;

namespace vemlo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a program without a shell, its output discarded (certtool is chatty),
// and returns its exit status, or -1 if it could not run.
int run(const std::vector<std::string>& args) {
  // posix_spawnp wants pointers to mutable characters, so they point into this copy, which
  // outlives the call.
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a program that prompts reads end of file instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Unlike GoPeer, which spawns an exact path, this variant searches PATH, so a bare "certtool" is
  // enough.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Death by a signal also gives -1, so callers that expect 0 treat it like a program that never
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sized read rather than istreambuf_iterator, which trips GCC 12's
// -Wnull-dereference in release builds.
std::string read_file(const fs::path& path) {
  // Every failure ends in an empty string, which SetUp rejects before it computes a fingerprint.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken makes the read come up short and sets the stream's
  // fail bit, so no partly filled buffer is returned.
  return in ? bytes : std::string{};
}

std::string sha256_hex(const std::string& bytes) {
  uint8_t digest[32];
  // The error text cannot be mistaken for a fingerprint, which is 64 hex digits for 32 bytes.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest) != 0) return "hash-failed";
  return GoPeer::hex(std::span<const uint8_t>(digest, sizeof digest));
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Gives each test its own directory, key and certificate. Clients are locals of the test body, so
// they are gone before server_, which lives until the fixture itself is destroyed.
class GoPeerSelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vemlo-gopeer-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    key_ = (dir_ / "key.pem").string();
    cert_ = (dir_ / "cert.pem").string();
    const std::string der = (dir_ / "cert.der").string();
    const std::string templ = (dir_ / "cert.tmpl").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // template before certtool reads it.
    std::ofstream(templ) << "cn = localhost\ndns_name = localhost\nexpiration_days = 2\n"
                            "tls_www_server\nsigning_key\n";
    ASSERT_EQ(run({"certtool", "--generate-privkey", "--key-type=ecdsa", "--no-text", "--outfile", key_}), 0)
        << "certtool (gnutls-bin) is needed";
    ASSERT_EQ(run({"certtool", "--generate-self-signed", "--load-privkey", key_, "--template", templ,
                   "--outfile", cert_}),
              0);
    // The pin is the SHA-256 of the DER encoding; hashing the PEM text would give another value,
    // so the certificate is converted first.
    ASSERT_EQ(run({"certtool", "--certificate-info", "--infile", cert_, "--outder", "--outfile", der}), 0);
    const std::string der_bytes = read_file(der);
    ASSERT_FALSE(der_bytes.empty());
    fingerprint_ = sha256_hex(der_bytes);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the Go echo server and returns its address.
  std::string start_server(const std::vector<std::string>& extra = {}) {
    server_ = std::make_unique<GoPeer>(GoPeer::server_args(cert_, key_, extra));
    // Expects "listening", the address and the fingerprint. ASSERT macros cannot be used in a
    // function that returns a value, so a failed start yields an empty address, which each caller
    // must check.
    const auto w = GoPeer::words(server_->read_line());
    if (w.size() != 3 || w[0] != "listening") {
      ADD_FAILURE() << "server did not start";
      return {};
    }
    EXPECT_EQ(w[2], fingerprint_) << "server reports another certificate than certtool made";
    return w[1];
  }

  fs::path dir_;
  std::string key_, cert_, fingerprint_;
  std::unique_ptr<GoPeer> server_;
};

TEST_F(GoPeerSelfTest, PinnedClientEchoesStreamsAndDatagrams) {
  const std::string addr = start_server();
  ASSERT_FALSE(addr.empty());
  GoPeer client(GoPeer::client_args(addr, fingerprint_));
  // The unsolicited line has to be read before the first command, or it would be taken for that
  // command's answer.
  ASSERT_EQ(client.read_line(), "connected " + fingerprint_ + " 1");
  EXPECT_TRUE(starts_with(client.command("info"), "ok alpn=vemlo/1 datagrams=1 "));

  EXPECT_EQ(client.command("echo_stream " + GoPeer::hex(std::string_view("hello, quic"))),
            "reply " + GoPeer::hex(std::string_view("hello, quic")));
  EXPECT_EQ(client.command("echo_stream -"), "eof");

  // One stream carrying more than a flow-control window's first credit.
  std::vector<uint8_t> big(300000);
  // Bytes repeat with period 256, so i = 37 gives 259, stored as 3. As hex the payload is 600,000
  // digits, far more than read_line's 65536-byte chunk, so the driver must also join pieces of one
  // line.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(client.command("echo_stream " + GoPeer::hex(big)), "reply " + GoPeer::hex(big));

  EXPECT_EQ(client.command("send 0001020304"), "ok");
  EXPECT_EQ(client.command("recv 5s"), "dgram 0001020304");
  EXPECT_EQ(client.command("send -"), "ok");
  EXPECT_EQ(client.command("recv 5s"), "dgram -");
  // This timeout is the Go peer's own answer, well within the driver's 15 s, so the client is not
  // broken and later commands still work.
  EXPECT_EQ(client.command("recv 100ms"), "timeout");
  // 4000 digits are 2000 bytes, too much for one datagram here; the refusal is an ordinary answer
  // and the conversation goes on.
  EXPECT_EQ(client.command("send " + std::string(4000, 'a')), "error message too large");

  // The echo server answers a control frame with the frame itself, which
  // exercises the framing on both sides: reply is the payload alone.
  EXPECT_EQ(client.command("register 7 6b6579"),
            "reply 00000000"           // variant 0, little-endian
            "0700000000000000"         // host id 7
            "0300000000000000" "6b6579");  // key "key"
  // 0x0102 is 258, which as eight little-endian bytes starts 02 01. The "-" key has length zero,
  // so nothing follows the length field.
  EXPECT_EQ(client.command("connect 0x0102 -"), "reply 02000000" "0201000000000000" "0000000000000000");

  EXPECT_TRUE(starts_with(server_->command("wait_accepted 1s"), "accepted 127.0.0.1:"));
  EXPECT_EQ(server_->command("wait_accepted 100ms"), "timeout") << "one client, one connection";
}

TEST_F(GoPeerSelfTest, UniStreamsAndCloses) {
  const std::string addr = start_server();
  ASSERT_FALSE(addr.empty());
  GoPeer client(GoPeer::client_args(addr, fingerprint_));
  ASSERT_EQ(client.read_line(), "connected " + fingerprint_ + " 1");
  // In TLS 1.3 the client finishes its handshake before the server does, so its connected line
  // does not prove that the server has the connection; waiting here avoids a race with open_uni.
  EXPECT_TRUE(starts_with(server_->command("wait_accepted 5s"), "accepted "));

  EXPECT_EQ(server_->command("open_uni 0a0b0c"), "ok 1");
  EXPECT_EQ(client.command("accept_uni 5s"), "uni 0a0b0c");
  EXPECT_EQ(client.command("accept_uni 100ms"), "timeout");
  // Shows the connection is still open, so the close seen below comes from close_all.
  EXPECT_EQ(client.command("wait_closed 100ms"), "timeout");

  EXPECT_EQ(server_->command("close_all 7 going away"), "ok 1");
  EXPECT_EQ(client.command("wait_closed 5s"), "closed app 7 going away");
  // An "error " answer, rather than "peer-failure:", shows that the Go process outlives its
  // connection.
  EXPECT_TRUE(starts_with(client.command("echo_stream 00"), "error ")) << "no stream after the close";
}

TEST_F(GoPeerSelfTest, LocalCloseIsMarkedLocal) {
  const std::string addr = start_server();
  ASSERT_FALSE(addr.empty());
  GoPeer client(GoPeer::client_args(addr, ""));
  ASSERT_EQ(client.read_line(), "connected " + fingerprint_ + " 1") << "an empty pin accepts and reports";
  EXPECT_EQ(client.command("close 42 bye"), "ok");
  // The word "local" tells this close from one made by the other side, which UniStreamsAndCloses
  // sees as "closed app 7 going away".
  EXPECT_EQ(client.command("wait_closed 1s"), "closed local app 42 bye");
}

TEST_F(GoPeerSelfTest, IdleTimeoutIsReported) {
  const std::string addr = start_server({"-idle", "500ms"});
  ASSERT_FALSE(addr.empty());
  GoPeer client(GoPeer::client_args(addr, fingerprint_, {"-idle", "500ms"}));
  ASSERT_EQ(client.read_line(), "connected " + fingerprint_ + " 1");
  // The 10 s given to the peer stays below the driver's default 15 s, so a missed idle timeout
  // would come back as an answer and not break the driver.
  EXPECT_EQ(client.command("wait_closed 10s"), "closed idle");
}

TEST_F(GoPeerSelfTest, WrongPinIsRefused) {
  const std::string addr = start_server();
  ASSERT_FALSE(addr.empty());
  // The pin has the length of a real fingerprint but another value, and the error must name the
  // certificate actually presented.
  GoPeer client(GoPeer::client_args(addr, std::string(64, '0')));
  const std::string line = client.read_line();
  EXPECT_TRUE(starts_with(line, "error local ")) << line;
  EXPECT_NE(line.find("pin mismatch: server presented " + fingerprint_), std::string::npos) << line;
  EXPECT_EQ(client.command("echo_stream 00"), "error not connected");
}

TEST_F(GoPeerSelfTest, AlpnMismatchAndNoAlpn) {
  const std::string addr = start_server();
  ASSERT_FALSE(addr.empty());
  {
    // The server refuses an unknown protocol.
    GoPeer client(GoPeer::client_args(addr, fingerprint_, {"-alpn", "other/9"}));
    const std::string line = client.read_line();
    EXPECT_TRUE(starts_with(line, "error remote ")) << line;
  }
  {
    // quic-go sends no ALPN extension at all when the list is empty, but
    // then aborts itself if the server accepts without choosing one (as
    // quic-go's own server does): the refusal is local.
    GoPeer client(GoPeer::client_args(addr, fingerprint_, {"-alpn", ""}));
    const std::string line = client.read_line();
    EXPECT_TRUE(starts_with(line, "error local ")) << line;
  }
  {
    GoPeer client(GoPeer::client_args(addr, fingerprint_, {"-alpn", "other/9,vemlo/1"}));
    EXPECT_EQ(client.read_line(), "connected " + fingerprint_ + " 1");
    EXPECT_TRUE(starts_with(client.command("info"), "ok alpn=vemlo/1 "));
  }
}

TEST(GoPeerDriver, NeverHangs) {
  // With an empty certificate path, server_args leaves out both -cert and -key.
  GoPeer server(GoPeer::server_args("", ""));
  const auto w = GoPeer::words(server.read_line());
  ASSERT_EQ(w.size(), 3u);
  GoPeer client(GoPeer::client_args(w[1], ""));
  ASSERT_TRUE(starts_with(client.read_line(), "connected "));

  const auto start = std::chrono::steady_clock::now();
  // Deliberately breaks the rule that the driver's timeout exceeds the peer's: the peer waits 30
  // s, the driver gives up after 300 ms. The 5 s bound below shows that the driver did not wait
  // for the peer.
  const std::string answer = client.command("recv 30s", 300ms);
  EXPECT_TRUE(starts_with(answer, "peer-failure: no answer")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(client.broken());
  // The late answer to recv could otherwise be read as the answer to info, so the command is
  // refused without being sent.
  EXPECT_TRUE(starts_with(client.command("info"), "peer-failure: ")) << "a desynchronised peer stays failed";

  server.kill_now();
  EXPECT_TRUE(starts_with(server.command("stats"), "peer-failure: "));
}

TEST(GoPeerDriver, ReportsAMissingBinaryAndAnExit) {
  // The constructor looks the path up while it runs, so the variable can be cleared as soon as
  // `missing` exists and does not affect `bad`.
  ASSERT_EQ(setenv("VEMLO_QUICGO_PEER", "/nonexistent/quicgo_peer", 1), 0);
  GoPeer missing({"-mode", "server"});
  ASSERT_EQ(unsetenv("VEMLO_QUICGO_PEER"), 0);
  EXPECT_TRUE(starts_with(missing.read_line(1s), "peer-failure: cannot start"));

  GoPeer bad({"-mode", "nonsense"});
  // The socket delivers what the child wrote before it reports end of file, so the error line
  // arrives first and the exit shows in the next read.
  EXPECT_EQ(bad.read_line(), "error unknown -mode \"nonsense\"");
  const std::string next = bad.read_line();
  EXPECT_TRUE(starts_with(next, "peer-failure: peer closed its output")) << next;
}

TEST(GoPeerDriver, HexRoundTrips) {
  const std::vector<uint8_t> bytes{0x00, 0x7f, 0x80, 0xff, 0x1a};
  EXPECT_EQ(GoPeer::hex(bytes), "007f80ff1a");
  EXPECT_EQ(GoPeer::unhex("007F80ff1a"), bytes);
  EXPECT_EQ(GoPeer::unhex("-"), std::vector<uint8_t>{});
  EXPECT_EQ(GoPeer::unhex(""), std::vector<uint8_t>{});
  EXPECT_EQ(GoPeer::unhex("abc"), std::nullopt);
  // The length is even here, so the digit check is what refuses it, whereas "abc" fails on its
  // length.
  EXPECT_EQ(GoPeer::unhex("zz"), std::nullopt);
  EXPECT_EQ(GoPeer::words("  a b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace vemlo::test
