// vemlo-relayd's command line, parsed in-process: what each accepted form
// means, and that each wrong one is refused with a hint.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemlo::relayd {
namespace {

// Takes the vector by value so that a test can pass a braced list straight in. The elements are
// views that own no text; the string literals used in these tests outlive the call.
Result<Command> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(RelaydCommandLine, ServeOptions) {
  struct Case {
    std::vector<std::string_view> args;
    std::string listen;
    std::uint16_t port;
    std::string token_db;
  };
  const Case cases[] = {
      {{}, "0.0.0.0", 7879, ""},
      {{"--port", "9000"}, "0.0.0.0", 9000, ""},
      {{"--port=1"}, "0.0.0.0", 1, ""},
      {{"--listen", "[::]"}, "::", 7879, ""},
      {{"--listen", "::"}, "::", 7879, ""},
      {{"--listen", "::1", "--port", "65535"}, "::1", 65535, ""},
      {{"--listen=127.0.0.1", "--token-db", "/tmp/k.db"}, "127.0.0.1", 7879, "/tmp/k.db"},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // command after a refusal. A failure here leaves the whole test, so the later rows do not run.
    ASSERT_TRUE(command.ok()) << command.error().message;
    // get_if gives null when the variant holds another kind of command, so the check below must
    // come before any use of serve.
    const auto* serve = std::get_if<ServeArgs>(&*command);
    ASSERT_NE(serve, nullptr);
    EXPECT_EQ(serve->listen.to_string(), c.listen);
    EXPECT_EQ(serve->port, c.port);
    // A token_db that was not given compares as empty text, which is what the empty last column in
    // the rows means.
    EXPECT_EQ(serve->token_db ? serve->token_db->string() : "", c.token_db);
  }
}

// Port mapping and STUN: off unless given; --stun repeatable, in order.
TEST(RelaydCommandLine, ReachOptions) {
  struct Case {
    std::vector<std::string_view> args;
    bool map_port;
    std::int64_t lease;  // 0: not given
    std::vector<std::string> stun;
  };
  // The row with --map-lease ahead of --map-port shows that the dependency between them holds in
  // either order, so it can only be judged once all arguments are read. Its value 2 is the
  // smallest lease accepted; 1 is among the refused forms further down.
  const Case cases[] = {
      {{}, false, 0, {}},
      {{"--map-port"}, true, 0, {}},
      {{"--map-port", "--map-lease", "600"}, true, 600, {}},
      {{"--map-lease=2", "--map-port"}, true, 2, {}},
      {{"--stun", "198.18.0.3:3478"}, false, 0, {"198.18.0.3:3478"}},
      {{"--stun", "stun.example.net:3478", "--stun=[2001:db8::1]:3479", "--map-port"},
       true,
       0,
       {"stun.example.net:3478", "[2001:db8::1]:3479"}},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_TRUE(command.ok()) << command.error().message;
    const auto* serve = std::get_if<ServeArgs>(&*command);
    ASSERT_NE(serve, nullptr);
    EXPECT_EQ(serve->map_port, c.map_port);
    // Zero can stand for an absent lease because it lies outside the accepted range of 2 to
    // 604800, so no valid option could produce it.
    EXPECT_EQ(serve->map_lease ? serve->map_lease->count() : 0, c.lease);
    // Vector equality compares length and order, so a lost, doubled or swapped --stun entry fails
    // here.
    EXPECT_EQ(serve->stun, c.stun);
  }
}

TEST(RelaydCommandLine, KeysActions) {
  struct Case {
    std::vector<std::string_view> args;
    KeysAction action;
    std::int64_t lifetime;
    std::string note;
    relay::KeyKind kind;
    std::int64_t id;
  };
  using relay::KeyKind;
  // A lifetime ends up in seconds: "30d" becomes 30 * 86400 = 2592000, while "90" without a unit
  // is already 90 seconds. The first two rows put --token-db before and after the action, and both
  // must work. The note with a non-ASCII letter must come through byte for byte.
  const Case cases[] = {
      {{"keys", "--token-db", "k.db", "list"}, KeysAction::List, 0, "", KeyKind::RelayKey, 0},
      {{"keys", "list", "--token-db=k.db"}, KeysAction::List, 0, "", KeyKind::RelayKey, 0},
      {{"keys", "--token-db", "k.db", "add-relay-key", "--lifetime", "30d"}, KeysAction::AddRelayKey, 30 * 86400, "",
       KeyKind::RelayKey, 0},
      {{"keys", "--token-db", "k.db", "add-relay-key", "--lifetime", "90"}, KeysAction::AddRelayKey, 90, "",
       KeyKind::RelayKey, 0},
      {{"keys", "--token-db", "k.db", "add-device-token"}, KeysAction::AddDeviceToken, 0, "", KeyKind::RelayKey, 0},
      {{"keys", "--token-db", "k.db", "add-device-token", "--note", "Ayşe"}, KeysAction::AddDeviceToken, 0, "Ayşe",
       KeyKind::RelayKey, 0},
      {{"keys", "--token-db", "k.db", "revoke", "relay-key", "3"}, KeysAction::Revoke, 0, "", KeyKind::RelayKey, 3},
      {{"keys", "--token-db", "k.db", "revoke", "device-token", "12"}, KeysAction::Revoke, 0, "",
       KeyKind::DeviceToken, 12},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_TRUE(command.ok()) << command.error().message;
    const auto* keys = std::get_if<KeysArgs>(&*command);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->token_db, "k.db");
    EXPECT_EQ(keys->action, c.action);
    EXPECT_EQ(keys->lifetime_seconds, c.lifetime);
    EXPECT_EQ(keys->note, c.note);
    // Only revoke takes a kind and an ID. In the other rows those two columns are mere fillers, so
    // they are not compared.
    if (c.action == KeysAction::Revoke) {
      EXPECT_EQ(keys->kind, c.kind);
      EXPECT_EQ(keys->id, c.id);
    }
  }
}

TEST(RelaydCommandLine, HelpAndVersionWinOverEverythingElse) {
  struct Case {
    std::vector<std::string_view> args;
    bool help;
    bool keys_help;
  };
  // Help has to win even where the rest would be refused: "--port bogus" is an error by itself,
  // and "keys revoke" lacks its kind and ID, yet both rows expect help. The last column tells the
  // help of the keys command from the general one.
  const Case cases[] = {
      {{"--help"}, true, false},
      {{"-h"}, true, false},
      {{"--port", "bogus", "--help"}, true, false},
      {{"keys", "--help"}, true, true},
      {{"keys", "revoke", "-h"}, true, true},
      {{"--version"}, false, false},
      {{"keys", "--version"}, false, false},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_TRUE(command.ok()) << command.error().message;
    if (c.help) {
      ASSERT_TRUE(std::holds_alternative<ShowHelp>(*command));
      EXPECT_EQ(std::get<ShowHelp>(*command).keys, c.keys_help);
    } else {
      // Rows with help set to false expect the version instead; their keys_help column is not
      // read, as the version request has no such distinction here.
      EXPECT_TRUE(std::holds_alternative<ShowVersion>(*command));
    }
  }
}

TEST(RelaydCommandLine, RefusesWrongFormsAndSaysWhatToGive) {
  struct Case {
    std::vector<std::string_view> args;
    std::string hint;  // part of the message
  };
  // Several rows sit just outside a limit: port 0, lease 1, and a zero lifetime. "99999999w" is a
  // well-formed number with a known unit, about 1.9 million years, so it must reach the 100-year
  // limit rather than the "positive number" hint. "2001:db8::1:3478" is itself a valid IPv6
  // address, so the port cannot be told apart without brackets, and the hint shows the bracketed
  // form.
  const Case cases[] = {
      {{"--port", "0"}, "1 to 65535"},
      {{"--port", "70000"}, "1 to 65535"},
      {{"--port", "abc"}, "1 to 65535"},
      {{"--port"}, "needs a value"},
      {{"--bogus"}, "unknown option"},
      {{"serve"}, "unknown argument"},
      {{"--listen", "localhost"}, "IPv4 or IPv6 address"},
      {{"--listen", "[127.0.0.1]"}, "IPv4 or IPv6 address"},
      {{"--listen", "127.0.0.1:7879"}, "use --port"},
      {{"--lifetime", "1d"}, "keys command"},
      {{"keys"}, "needs an action"},
      {{"keys", "list"}, "--token-db PATH"},
      {{"keys", "--token-db", "k.db", "rotate"}, "unknown keys action"},
      {{"keys", "--token-db", "k.db", "add-relay-key"}, "--lifetime"},
      {{"keys", "--token-db", "k.db", "add-relay-key", "--lifetime", "0"}, "positive number"},
      {{"keys", "--token-db", "k.db", "add-relay-key", "--lifetime", "5y"}, "positive number"},
      {{"keys", "--token-db", "k.db", "add-relay-key", "--lifetime", "99999999w"}, "100 years"},
      {{"keys", "--token-db", "k.db", "add-device-token", "--lifetime", "1h"}, "do not expire"},
      {{"keys", "--token-db", "k.db", "revoke", "relay-key"}, "kind and an ID"},
      {{"keys", "--token-db", "k.db", "revoke", "user", "1"}, "relay-key or device-token"},
      {{"keys", "--token-db", "k.db", "revoke", "relay-key", "x1"}, "'list' shows"},
      {{"keys", "--token-db", "k.db", "--port", "1", "list"}, "not to the keys command"},
      {{"--map-port=yes"}, "takes no value"},
      {{"--map-lease", "60"}, "needs --map-port"},
      {{"--map-port", "--map-lease", "1"}, "2 to 604800"},
      {{"--map-port", "--map-lease", "1h"}, "2 to 604800"},
      {{"--stun", "stun.example.net"}, "HOST:PORT"},
      {{"--stun", "198.18.0.3:0"}, "HOST:PORT"},
      {{"--stun", "2001:db8::1:3478"}, "[2001:db8::1]:3478"},
      {{"--stun", ":3478"}, "HOST:PORT"},
      {{"--stun"}, "needs a value"},
      {{"keys", "--token-db", "k.db", "--map-port", "list"}, "not to the keys command"},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    // The failure text checks for an empty list first, since args[0] on an empty vector is
    // undefined behaviour.
    ASSERT_FALSE(command.ok()) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_NE(command.error().message.find(c.hint), std::string::npos) << command.error().message;
    // Whatever the specific hint, the message must also point to --help, so a new error path needs
    // both parts.
    EXPECT_NE(command.error().message.find("--help"), std::string::npos) << command.error().message;
  }
}

TEST(RelaydCommandLine, MetricsAddress) {
  struct Case {
    std::string text;
    std::string parsed;  // empty: refused
  };
  // Port 0 is accepted here, unlike for --port and --stun. The host must be a numeric address:
  // "localhost:9464" is refused, as is a missing host or port. 65536 is one past the largest port.
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9464", "[::1]:9464"},
      {"::1:9464", ""},  // IPv6 needs brackets
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"localhost:9464", ""},
      {":9464", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_metrics_address(c.text);
    // A refusal is turned into an empty string so that one comparison serves both outcomes; no
    // accepted row expects empty text, so the two cannot be confused.
    EXPECT_EQ(parsed.ok() ? *parsed : std::string(), c.parsed) << c.text;
  }
  // The rows above call the address parser directly. These lines check that the option reaches it
  // and is stored, that metrics stay unset by default, and that a keys command which is otherwise
  // complete is refused once --metrics is added.
  auto command = parse({"--metrics", "127.0.0.1:9464"});
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(std::get<ServeArgs>(*command).metrics, "127.0.0.1:9464");
  EXPECT_FALSE(std::get<ServeArgs>(*parse({})).metrics.has_value());
  EXPECT_FALSE(parse({"keys", "--token-db", "k.db", "list", "--metrics", "127.0.0.1:1"}).ok());
}

TEST(RelaydCommandLine, ClusterOptions) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> urls;
    std::string node;
    std::string advertise;
    std::int64_t ttl;
  };
  // One --cluster value may hold several URLs, split at the commas and kept in order. The last row
  // gives the options in another order and uses 2, the lowest lease time accepted; rows without
  // --cluster-lease-ttl expect the default.
  const Case cases[] = {
      {{"--cluster", "http://127.0.0.1:2379", "--node", "a", "--advertise", "127.0.0.1:7879"},
       {"http://127.0.0.1:2379"}, "a", "127.0.0.1:7879", DEFAULT_LEASE_TTL_SECONDS},
      {{"--cluster=http://10.0.0.5:2379,https://etcd-2.example.net:2379", "--node=relay-1.eu_w", "--advertise",
        "relay-1.example.net:7879"},
       {"http://10.0.0.5:2379", "https://etcd-2.example.net:2379"}, "relay-1.eu_w", "relay-1.example.net:7879",
       DEFAULT_LEASE_TTL_SECONDS},
      {{"--advertise", "[2001:db8::11]:7879", "--node", "b", "--cluster", "http://[::1]:2379", "--cluster-lease-ttl",
        "2"},
       {"http://[::1]:2379"}, "b", "[2001:db8::11]:7879", 2},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    ASSERT_TRUE(command.ok()) << command.error().message;
    // This reference points into the local command, so it is valid only within the same pass of
    // the loop.
    const auto& cluster = std::get<ServeArgs>(*command).cluster;
    ASSERT_TRUE(cluster.has_value());
    EXPECT_EQ(cluster->urls, c.urls);
    EXPECT_EQ(cluster->node, c.node);
    EXPECT_EQ(cluster->advertise, c.advertise);
    EXPECT_EQ(cluster->lease_ttl_seconds, c.ttl);
    EXPECT_FALSE(cluster->link_datagram_limit.has_value());  // the path's own unless a test narrows it
  }
  // Without --cluster nothing of a cluster exists.
  EXPECT_FALSE(std::get<ServeArgs>(*parse({"--port", "9000"})).cluster.has_value());
}

TEST(RelaydCommandLine, RefusesWrongClusterFormsAndSaysWhatToGive) {
  struct Case {
    std::vector<std::string_view> args;
    std::string hint;
  };
  // Valid values shared by the rows below. A row that includes both can fail only for the part it
  // spells out, and a row that leaves one out tests that omission.
  const std::string_view node = "--node=a";
  const std::string_view advertise = "--advertise=127.0.0.1:7879";
  // A trailing or doubled comma leaves an empty URL, which is refused rather than skipped. An
  // underscore is refused in an advertised host such as "bad_name", although a node name may
  // contain one. The rows near the end give a cluster option without --cluster, which is an error
  // and not silently ignored.
  const Case cases[] = {
      {{"--cluster", "127.0.0.1:2379", node, advertise}, "http://HOST:PORT"},
      {{"--cluster", "http://127.0.0.1", node, advertise}, "http://HOST:PORT"},
      {{"--cluster", "http://127.0.0.1:2379/v3", node, advertise}, "http://HOST:PORT"},
      {{"--cluster", "http://127.0.0.1:2379,", node, advertise}, "http://HOST:PORT"},
      {{"--cluster", "http://a:2379,,http://b:2379", node, advertise}, "http://HOST:PORT"},
      {{"--cluster", "ftp://a:2379", node, advertise}, "http://HOST:PORT"},
      {{"--cluster", "http://::1:2379", node, advertise}, "http://HOST:PORT"},
      {{"--cluster", "http://a:2379", advertise}, "needs --node"},
      {{"--cluster", "http://a:2379", node}, "needs --advertise"},
      {{"--cluster", "http://a:2379", "--node", "", advertise}, "invalid node name"},
      {{"--cluster", "http://a:2379", "--node", "a/b", advertise}, "invalid node name"},
      {{"--cluster", "http://a:2379", "--node", "ayşe", advertise}, "invalid node name"},
      {{"--cluster", "http://a:2379", node, "--advertise", "127.0.0.1"}, "HOST:PORT"},
      {{"--cluster", "http://a:2379", node, "--advertise", "127.0.0.1:0"}, "HOST:PORT"},
      {{"--cluster", "http://a:2379", node, "--advertise", "::1:7879"}, "HOST:PORT"},
      {{"--cluster", "http://a:2379", node, "--advertise", "bad_name:7879"}, "HOST:PORT"},
      {{"--cluster", "http://a:2379", node, advertise, "--cluster-lease-ttl", "1"}, "2 to 60"},
      {{"--cluster", "http://a:2379", node, advertise, "--cluster-link-datagram-limit", "7"}, "8 to 65535"},
      {{"--cluster", "http://a:2379", node, advertise, "--cluster-link-datagram-limit", "1k"}, "8 to 65535"},
      {{node}, "belong with --cluster"},
      {{advertise}, "belong with --cluster"},
      {{"--cluster-lease-ttl", "3"}, "belong with --cluster"},
      {{"--cluster-link-datagram-limit", "600"}, "belong with --cluster"},
      {{"keys", "--token-db", "k.db", "list", "--cluster", "http://a:2379"}, "not to the keys command"},
  };
  for (const Case& c : cases) {
    auto command = parse(c.args);
    // Every row has at least one argument, so args[0] exists, but some have only one, hence the
    // size check before args[1].
    ASSERT_FALSE(command.ok()) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_NE(command.error().message.find(c.hint), std::string::npos) << command.error().message;
    EXPECT_NE(command.error().message.find("--help"), std::string::npos) << command.error().message;
  }
}

TEST(RelaydCommandLine, ThreadsTakeACountFromOneTo255) {
  const struct {
    std::vector<std::string_view> args;
    bool ok;
    unsigned threads;
  } cases[] = {
      {{}, true, 0},  // one per logical processor
      {{"--threads", "1"}, true, 1},
      {{"--threads", "8"}, true, 8},
      {{"--threads", "255"}, true, 255},
      {{"--threads", "0"}, false, 0},
      {{"--threads", "256"}, false, 0},
      {{"--threads", "-2"}, false, 0},
      {{"--threads", "2x"}, false, 0},
      {{"--threads"}, false, 0},
  };
  for (const auto& c : cases) {
    auto command = parse_command_line(c.args);
    // Zero has two roles: it is the parsed value when --threads is absent, yet "--threads 0" is
    // refused. "2x" shows that the whole text must be a number, not just its beginning.
    ASSERT_EQ(command.ok(), c.ok) << (c.args.empty() ? "" : c.args.back());
    // A refused row has no command to look into, so its threads column is a filler and must not be
    // compared.
    if (c.ok) {
      EXPECT_EQ(std::get<ServeArgs>(*command).threads, c.threads);
    }
  }
}

TEST(RelaydCommandLine, DescribesTheListeningAddress) {
  struct Case {
    std::string listen;
    std::string text;
  };
  const Case cases[] = {
      {"0.0.0.0", "UDP port 7879 on every IPv4 interface"},
      {"[::]", "UDP port 7879 on every IPv4 and IPv6 interface"},
      {"127.0.0.1", "UDP port 7879 on 127.0.0.1"},
      {"::1", "UDP port 7879 on [::1]"},
  };
  for (const Case& c : cases) {
    // The text goes through the parser first, so the description is tested on an address as the
    // command line would produce it; the port is passed separately.
    auto address = parse_listen_address(c.listen);
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(describe_listen(*address, 7879), c.text);
  }
}

}  // namespace
}  // namespace vemlo::relayd
