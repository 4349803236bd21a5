/*
 * Turns the program's arguments into one Command (help, version, serving or a keys action) or an
 * error that points to the right help text. parse_command_line first cuts the arguments into
 * words, knowing only which options take a value, then chooses the command and hands each value to
 * its parser. Numeric values are accepted only when std::from_chars consumes the whole text.
 * Options that depend on each other are compared after the loop over the words, so their order on
 * the line does not matter. A repeated option replaces the earlier value, except --stun, which
 * adds to a list.
 */
#include "command_line.h"

#include <charconv>
#include <limits>
#include <vector>

namespace vemlo::relayd {
namespace {

// Ranges and defaults are written out by hand here, so they must change together with the checks
// below: the port range with parse_port, the thread range with MAX_THREADS, the lease range with
// the --map-lease branch.
constexpr std::string_view USAGE =
    "usage: vemlo-relayd [--listen ADDR] [--port N] [--token-db PATH] [--metrics ADDR:PORT]\n"
    "                    [--threads N] [--cluster URLS --node NAME --advertise HOST:PORT]\n"
    "                    [--map-port [--map-lease SECONDS]] [--stun HOST:PORT]...\n"
    "       vemlo-relayd keys --token-db PATH ACTION   (vemlo-relayd keys --help)\n"
    "       vemlo-relayd --help | --version\n"
    "\n"
    "Serves the relay from the current directory, where it keeps\n"
    "vemlo-relay-identity.key, and prints the address and PIN to give users.\n"
    "\n"
    "  --listen ADDR    address to bind (default 0.0.0.0, every IPv4 interface;\n"
    "                   [::] serves IPv4 and IPv6 together; a specific address\n"
    "                   binds only that one)\n"
    "  --port N         UDP port, 1-65535 (default 7879)\n"
    "  --token-db PATH  SQLite database of access keys and device tokens; without\n"
    "                   it every key is accepted\n"
    "  --metrics ADDR:PORT  serve Prometheus metrics at http://ADDR:PORT/metrics\n"
    "                   (off unless given; a loopback address such as\n"
    "                   127.0.0.1:9464 keeps them on this machine), and\n"
    "                   http://ADDR:PORT/healthz: serving, and the directory's state\n"
    "  --cluster URLS   run as one node of a cluster: the etcd client URLs of its\n"
    "                   host directory, comma-separated (http://10.0.0.5:2379,...);\n"
    "                   every node runs with the same vemlo-relay-identity.key\n"
    "                   (copy it), so users pin one PIN\n"
    "  --node NAME      this node's name, unique in the cluster (with --cluster)\n"
    "  --advertise HOST:PORT  where the other nodes reach this node's UDP port\n"
    "                   (with --cluster)\n"
    "  --threads N      packet threads, 1-255, each serving the one port with\n"
    "                   its own share of the connections (default: one per\n"
    "                   logical processor; one where the system cannot share a\n"
    "                   port, as on Windows); the start says how many run\n"
    "  --map-port       ask the router (UPnP-IGD, then NAT-PMP) to forward the UDP\n"
    "                   port to this machine, renew it, and remove it on stop\n"
    "                   (off unless given)\n"
    "  --map-lease SECONDS  lease asked of the router, 2-604800 (default 3600);\n"
    "                   renewed at half of it\n"
    "  --stun HOST:PORT ask this STUN server, from the relay's own port, which\n"
    "                   address and port the Internet sees, and (RFC 5780)\n"
    "                   whether strangers' packets get in; repeatable, tried in\n"
    "                   order; none by default: no third party is contacted\n"
    "  --help           this text;  --version  the program's version\n"
    "\n"
    "Exit status: 0 stopped cleanly (SIGINT/SIGTERM) or done; 1 the relay could\n"
    "not start or a key operation failed; 2 wrong command line, nothing done.\n";

constexpr std::string_view KEYS_USAGE =
    "usage: vemlo-relayd keys --token-db PATH add-relay-key --lifetime DURATION\n"
    "       vemlo-relayd keys --token-db PATH add-device-token [--note TEXT]\n"
    "       vemlo-relayd keys --token-db PATH list\n"
    "       vemlo-relayd keys --token-db PATH revoke relay-key|device-token ID\n"
    "\n"
    "Issues and revokes the access keys a relay started with the same --token-db\n"
    "accepts; changes apply to the relay's next request. The database and its two\n"
    "tables are created when missing, and the file is kept owner-only (0600): run\n"
    "this as the user the relay runs as.\n"
    "\n"
    "  add-relay-key     a key accepted until its lifetime ends; DURATION is a\n"
    "                    number with s, m, h, d or w (30d, 12h), or bare seconds\n"
    "  add-device-token  a token accepted until revoked; --note says whose it is\n"
    "  list              every key with its ID and only its first characters\n"
    "  revoke            deletes the key with that kind and ID (from list)\n"
    "\n"
    "A new secret is printed once, alone on standard output; nothing shows it\n"
    "again. Exit status: 0 done; 1 the database could not be used or no such key;\n"
    "2 wrong command line.\n";

// Which of the two to use follows from the command an argument belongs to, since they differ only
// in the help they send the user to.
Error usage(std::string what) { return Error(std::move(what) + " (see vemlo-relayd --help)"); }
Error keys_usage(std::string what) { return Error(std::move(what) + " (see vemlo-relayd keys --help)"); }

// One option with its value, or a positional word.
struct Word {
  // Both views point into the caller's arguments, so a Word must not outlive them; whatever a
  // command keeps is copied or converted. --help, -h and --version are stored as options with an
  // empty value.
  std::string_view option;  // "--port"; empty for a positional
  std::string_view value;
};

// Lists the options of both commands, because words are cut before the command is known; one used
// with the wrong command is refused later, in that command's loop. A new option with a value needs
// an entry here and a branch there. Without the entry it is reported as unknown; with the entry
// alone, serving would answer that it belongs to the keys command.
bool takes_value(std::string_view option) {
  return option == "--port" || option == "--listen" || option == "--token-db" || option == "--lifetime" ||
         option == "--note" || option == "--metrics" || option == "--cluster" || option == "--node" ||
         option == "--advertise" || option == "--cluster-lease-ttl" || option == "--cluster-link-datagram-limit" || option == "--threads" || option == "--stun" ||
         option == "--map-lease";
}

// Options that stand alone.
bool is_flag(std::string_view option) { return option == "--map-port"; }

Result<std::uint16_t> parse_port(std::string_view v) {
  unsigned value = 0;
  // For an unsigned target std::from_chars takes no sign, blank or prefix, so "+80", "-1" and "
  // 80" fail. "80x" stops at the x, which the comparison of `end` catches, and a number too large
  // for the type sets `ec` instead of wrapping.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size() || value < 1 || value > 65535) {
    return usage("invalid port: '" + std::string(v) + "'; give a number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// RunOptions::io_threads reads 0 as one per logical processor, but 0 is refused here: leaving the
// option out is how a user asks for that.
Result<unsigned> parse_threads(std::string_view v) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size() || value < 1 || value > MAX_THREADS) {
    return usage("invalid thread count: '" + std::string(v) + "'; give a number from 1 to " +
                 std::to_string(MAX_THREADS));
  }
  return value;
}

Result<std::int64_t> parse_id(std::string_view v) {
  // Signed, so "-3" does parse and it is the lower bound that refuses it; 9223372036854775808, one
  // above the largest value, fails through `ec`.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size() || value < 1) {
    return keys_usage("invalid key ID: '" + std::string(v) + "'; give the number that 'list' shows");
  }
  return value;
}

// Whether `text` is made only of what an address literal may hold: digits and
// dots for IPv4; hex digits, colons, dots and a %scope for IPv6. The system's
// own parser is not enough alone: Windows' accepts "127.0.0.1:7879" and drops
// the port without a word.
bool address_characters(std::string_view text, bool v6) {
  // What follows '%' names a scope and is not examined: of "fe80::1%eth0" only "fe80::1" is
  // checked. For IPv4 the whole text is looped over, so a '%' there is refused like any other
  // stray character.
  const std::size_t scope = v6 ? text.find('%') : std::string_view::npos;
  for (char c : text.substr(0, scope)) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(v6 ? hex || c == ':' || c == '.' : digit || c == '.')) return false;
  }
  return true;
}

// A host name as DNS writes it: labels of letters, digits and '-', split by dots.
bool dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Characters since the last dot. Zero at a dot or at the end means an empty label, so ".a",
  // "a..b" and "a." are all refused. An IPv4 address passes as labels made of digits, which
  // host_and_port counts on.
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

// "HOST:PORT" with HOST a DNS name, an IPv4 address or a bracketed IPv6
// one; the port 1-65535 (0 too when `port_zero`). False when it is not.
bool host_and_port(std::string_view text, bool port_zero) {
  // The last colon is the separator, so "[2001:db8::11]:7879" splits into the bracketed host and
  // 7879. A colon at position 0 means there is no host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      (port == 0 && !port_zero)) {
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view bare = host.substr(1, host.size() - 2);
    std::error_code ec6;
    const auto address = asio::ip::make_address(std::string(bare), ec6);
    return !ec6 && address.is_v6() && address_characters(bare, true);
  }
  // An IPv6 address without brackets ends here: "2001:db8::11:7879" was split at its last colon,
  // and the host part still holds colons.
  return host.find(':') == std::string_view::npos && dns_name(host);
}

}  // namespace

Result<std::vector<std::string>> parse_cluster_urls(std::string_view text) {
  std::vector<std::string> urls;
  std::size_t start = 0;
  for (;;) {
    // Each round takes the piece up to the next comma or the end. An empty piece has no scheme and
    // is refused, so an accepted list holds at least one URL and no gaps.
    const std::size_t comma = text.find(',', start);
    const std::string_view url = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view rest = url;
    const bool scheme = rest.starts_with("http://") ? (rest.remove_prefix(7), true)
                        : rest.starts_with("https://") ? (rest.remove_prefix(8), true)
                                                         : false;
    if (!scheme || !host_and_port(rest, false)) {
      return usage("invalid etcd URL in --cluster: '" + std::string(url) +
                   "'; give the etcd client URLs, comma-separated, as http://HOST:PORT "
                   "(e.g. http://10.0.0.5:2379,http://10.0.0.6:2379)");
    }
    urls.emplace_back(url);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals the text's length, which substr still accepts; the
    // next round then sees an empty piece and refuses it.
    start = comma + 1;
  }
  return urls;
}

// Checks the form only; that the name is unique in the cluster cannot be known here. An accepted
// name is never empty, and parse_command_line relies on that to tell whether --node was given.
Result<std::string> parse_node_name(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 63;
  for (char c : text) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  }
  if (!ok) {
    return usage("invalid node name: '" + std::string(text) +
                 "'; give 1 to 63 letters, digits, '.', '_' or '-', unique in the cluster (e.g. relay-1)");
  }
  return std::string(text);
}

// Port 0 is refused because other nodes have to dial this address. The text is returned as typed,
// and as with the node name, an empty string later means the option was not given.
Result<std::string> parse_advertise_address(std::string_view text) {
  if (!host_and_port(text, false)) {
    return usage("invalid advertise address: '" + std::string(text) +
                 "'; give HOST:PORT where the other nodes reach this relay's UDP port, such as "
                 "10.0.0.11:7879, relay-1.example.net:7879 or [2001:db8::11]:7879");
  }
  return std::string(text);
}

std::string_view usage_text() { return USAGE; }
std::string_view keys_usage_text() { return KEYS_USAGE; }

// Splits off an optional unit letter and multiplies: "30d" gives the count 30 and the unit 86400,
// so 2592000 seconds. A letter without a number, such as "d", leaves no digits and is refused.
Result<std::int64_t> parse_lifetime(std::string_view text) {
  std::string_view digits = text;
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 7 * 86400; break;
      // Zero marks a last character that is no unit; it then stays in `digits` and the unit goes
      // back to 1. So "3600" is read as bare seconds, while "30x" keeps its x and fails the `end`
      // test.
      default: unit = 0; break;
    }
    if (unit != 0) digits.remove_suffix(1);
    else unit = 1;
  }
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // A century is more than any key should live; the bound also keeps
  // now + lifetime far from overflowing.
  constexpr std::int64_t MAX_SECONDS = 100LL * 366 * 86400;
  // Dividing the bound by the unit avoids forming a product that might overflow before it is
  // checked. MAX_SECONDS is 3162240000, so "5228w" is the most weeks accepted and "36600d" the
  // most days.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || count < 1 ||
      count > MAX_SECONDS / unit) {
    return keys_usage("invalid lifetime: '" + std::string(text) +
                      "'; give a positive number with s, m, h, d or w (e.g. 30d), up to 100 years");
  }
  return count * unit;
}

Result<asio::ip::address> parse_listen_address(std::string_view text) {
  std::string_view bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(bare), ec);
  // Brackets belong to IPv6 only.
  if (ec || !address_characters(bare, address.is_v6()) || (bare.size() != text.size() && !address.is_v6())) {
    return usage("invalid listen address: '" + std::string(text) +
                 "'; give an IPv4 or IPv6 address such as 0.0.0.0, 127.0.0.1, [::] or ::1 (no port; use --port)");
  }
  return address;
}

Result<std::string> parse_metrics_address(std::string_view text) {
  const auto bad = [&] {
    return usage("invalid metrics address: '" + std::string(text) +
                 "'; give ADDR:PORT such as 127.0.0.1:9464 or [::1]:9464 (port 0 picks a free one)");
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return bad();
  }
  std::error_code aec;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  // Takes literal addresses only and looks up no name, so "localhost:9464" is refused.
  const asio::ip::address address =
      asio::ip::make_address(std::string(bracketed ? host.substr(1, host.size() - 2) : host), aec);
  // IPv6 needs its brackets here, or the port could not be told apart.
  if (aec || address.is_v6() != bracketed ||
      !address_characters(bracketed ? host.substr(1, host.size() - 2) : host, address.is_v6())) {
    return bad();
  }
  // Rebuilt from the parsed values, so callers get one spelling whatever was typed:
  // "[0:0:0:0:0:0:0:1]:09464" comes back as "[::1]:9464".
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + std::to_string(port);
}

std::string describe_listen(const asio::ip::address& listen, std::uint16_t port) {
  std::string line = "UDP port " + std::to_string(port) + " on ";
  // For [::] the wording counts on the endpoint taking IPv4 traffic too, as the help for --listen
  // says; the two have to stay in agreement.
  if (listen.is_unspecified()) return line + (listen.is_v4() ? "every IPv4 interface" : "every IPv4 and IPv6 interface");
  return line + (listen.is_v6() ? "[" + listen.to_string() + "]" : listen.to_string());
}

// Errors from cutting the words come first, then help, then version, and only then are values
// checked. So "--port x --help" shows the help, while an unknown option next to --help is still an
// error.
Result<Command> parse_command_line(std::span<const std::string_view> args) {
  std::vector<Word> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Matched before the general branch, because neither takes_value nor is_flag knows these
    // three. Only the exact words count: "--help=x" goes on and is refused as an unknown option.
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      words.push_back({arg, {}});
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view option = arg;
      std::string_view value;
      bool has_value = false;
      // Only the first '=' separates, so "--note=a=b" has the value "a=b". `has_value` tells
      // "--note=", an empty value, from "--note", which takes the next argument.
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        option = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
      if (is_flag(option)) {
        if (has_value) return usage(std::string(option) + " takes no value");
        words.push_back({option, {}});
        continue;
      }
      if (!takes_value(option)) return usage("unknown option: " + std::string(option));
      if (!has_value) {
        if (i + 1 >= args.size()) return usage(std::string(option) + " needs a value");
        // The next argument is taken whatever it looks like. A note may therefore begin with
        // dashes, but "--port --help" makes "--help" the port's value and fails as an invalid
        // port.
        value = args[++i];
      }
      words.push_back({option, value});
      continue;
    }
    // An option's name always begins with a dash, so an empty option field marks a positional
    // without doubt, and the loops below depend on it. Other words with a single dash, such as
    // "-p", also land here.
    words.push_back({{}, arg});
  }

  std::vector<std::string_view> positionals;
  for (const Word& w : words) {
    if (w.option.empty()) positionals.push_back(w.value);
  }
  // Only the first positional decides, and options may stand before it: "--token-db keys.db keys
  // list" means the same as "keys --token-db keys.db list".
  const bool keys = !positionals.empty() && positionals.front() == "keys";

  for (const Word& w : words) {
    if (w.option == "--help" || w.option == "-h") return Command(ShowHelp{keys});
  }
  for (const Word& w : words) {
    if (w.option == "--version") return Command(ShowVersion{});
  }

  if (!keys) {
    if (!positionals.empty()) return usage("unknown argument: '" + std::string(positionals.front()) + "'");
    ServeArgs serve;
    // Collected apart and moved into `serve` only if --cluster turns up, since --node or
    // --advertise may come before it.
    ClusterArgs cluster;
    bool have_cluster = false;
    // Set by --cluster-link-datagram-limit as well as by --cluster-lease-ttl. Unlike the node name
    // and the advertised address, these are numbers, with no empty value to show that they were
    // left out.
    bool have_ttl = false;
    for (const Word& w : words) {
      if (w.option == "--port") {
        auto port = parse_port(w.value);
        if (!port) return std::move(port).error();
        serve.port = *port;
      } else if (w.option == "--listen") {
        auto address = parse_listen_address(w.value);
        if (!address) return std::move(address).error();
        serve.listen = *address;
      } else if (w.option == "--token-db") {
        // An unset shell variable, as in --token-db=$DB, arrives as an empty value; it is stopped
        // here instead of being passed on as a path.
        if (w.value.empty()) return usage("--token-db needs a file path");
        serve.token_db = std::filesystem::path(w.value);
      } else if (w.option == "--metrics") {
        auto metrics = parse_metrics_address(w.value);
        if (!metrics) return std::move(metrics).error();
        serve.metrics = std::move(*metrics);
      } else if (w.option == "--cluster") {
        auto urls = parse_cluster_urls(w.value);
        if (!urls) return std::move(urls).error();
        cluster.urls = std::move(*urls);
        have_cluster = true;
      } else if (w.option == "--node") {
        auto name = parse_node_name(w.value);
        if (!name) return std::move(name).error();
        cluster.node = std::move(*name);
      } else if (w.option == "--advertise") {
        auto address = parse_advertise_address(w.value);
        if (!address) return std::move(address).error();
        cluster.advertise = std::move(*address);
      } else if (w.option == "--cluster-lease-ttl") {
        // The lease bounds how long the hosts of a killed node stay in the directory, so a larger
        // value keeps stale entries longer. A clean stop does not wait for it.
        std::int64_t seconds = 0;
        auto [end, ec] = std::from_chars(w.value.data(), w.value.data() + w.value.size(), seconds);
        if (ec != std::errc() || end != w.value.data() + w.value.size() || seconds < 2 || seconds > 60) {
          return usage("invalid --cluster-lease-ttl: '" + std::string(w.value) + "'; give seconds from 2 to 60");
        }
        cluster.lease_ttl_seconds = seconds;
        have_ttl = true;
      } else if (w.option == "--cluster-link-datagram-limit") {
        std::size_t bytes = 0;
        auto [end, ec] = std::from_chars(w.value.data(), w.value.data() + w.value.size(), bytes);
        if (ec != std::errc() || end != w.value.data() + w.value.size() || bytes < 8 || bytes > 65535) {
          return usage("invalid --cluster-link-datagram-limit: '" + std::string(w.value) +
                       "'; give bytes from 8 to 65535");
        }
        cluster.link_datagram_limit = bytes;
        have_ttl = true;
      } else if (w.option == "--threads") {
        auto threads = parse_threads(w.value);
        if (!threads) return std::move(threads).error();
        serve.threads = *threads;
      } else if (w.option == "--map-port") {
        serve.map_port = true;
      } else if (w.option == "--map-lease") {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(w.value.data(), w.value.data() + w.value.size(), seconds);
        if (ec != std::errc() || end != w.value.data() + w.value.size() || seconds < 2 || seconds > 604800) {
          return usage("invalid lease: '" + std::string(w.value) + "'; give seconds from 2 to 604800");
        }
        serve.map_lease = std::chrono::seconds(seconds);
      } else if (w.option == "--stun") {
        std::string host;
        std::uint16_t port = 0;
        // The split serves only as a check; `host` and `port` are thrown away and the text is kept
        // as typed. Servers are stored in command-line order, the order in which the help says
        // they are tried.
        if (!relay::reach::split_host_port(std::string(w.value), host, port) || host.empty()) {
          return usage("invalid STUN server: '" + std::string(w.value) +
                       "'; give HOST:PORT such as stun.example.net:3478 or [2001:db8::1]:3478");
        }
        serve.stun.emplace_back(w.value);
      } else {
        // Reached only by --lifetime and --note: every other option that takes_value or is_flag
        // lets through has its branch above, and help and version have already returned.
        return usage(std::string(w.option) + " belongs to the keys command");
      }
    }
    if (serve.map_lease && !serve.map_port) return usage("--map-lease needs --map-port");
    if (have_cluster) {
      if (cluster.node.empty()) return usage("--cluster needs --node NAME, this node's name in the cluster");
      if (cluster.advertise.empty()) {
        return usage("--cluster needs --advertise HOST:PORT, where the other nodes reach this relay");
      }
      serve.cluster = std::move(cluster);
    } else if (!cluster.node.empty() || !cluster.advertise.empty() || have_ttl) {
      // Ignoring these options would quietly start a relay of its own where a cluster node was
      // meant.
      return usage("--node, --advertise, --cluster-lease-ttl and --cluster-link-datagram-limit belong with --cluster URLS");
    }
    return Command(serve);
  }

  KeysArgs k;
  // These flags record that an option was given, whatever its value, so that an action can refuse
  // one it does not use. "--note=" counts as given although its text is empty.
  bool have_db = false;
  bool have_lifetime = false;
  bool have_note = false;
  for (const Word& w : words) {
    if (w.option == "--token-db") {
      if (w.value.empty()) return keys_usage("--token-db needs a file path");
      k.token_db = std::filesystem::path(w.value);
      have_db = true;
    } else if (w.option == "--lifetime") {
      auto seconds = parse_lifetime(w.value);
      if (!seconds) return std::move(seconds).error();
      k.lifetime_seconds = *seconds;
      have_lifetime = true;
    } else if (w.option == "--note") {
      k.note = std::string(w.value);
      have_note = true;
    } else if (!w.option.empty()) {
      // Serving options such as --port and --map-port end here; --token-db is the one option both
      // commands share.
      return keys_usage(std::string(w.option) + " applies to serving, not to the keys command");
    }
  }
  if (positionals.size() < 2) return keys_usage("keys needs an action: add-relay-key, add-device-token, list or revoke");
  const std::string_view action = positionals[1];
  // The check above guarantees "keys" and an action, so this unsigned subtraction cannot wrap.
  // "keys revoke relay-key 3" has four positionals and thus two operands.
  const std::size_t operands = positionals.size() - 2;
  if (action == "add-relay-key") {
    if (!have_lifetime) return keys_usage("add-relay-key needs --lifetime DURATION (e.g. --lifetime 30d)");
    if (have_note) return keys_usage("--note belongs to add-device-token");
    if (operands != 0) return keys_usage("add-relay-key takes no further words");
    k.action = KeysAction::AddRelayKey;
  } else if (action == "add-device-token") {
    if (have_lifetime) return keys_usage("device tokens do not expire; --lifetime belongs to add-relay-key");
    if (operands != 0) return keys_usage("add-device-token takes no further words; put a note in --note");
    k.action = KeysAction::AddDeviceToken;
  } else if (action == "list" || action == "revoke") {
    if (have_lifetime || have_note) return keys_usage(std::string(action) + " takes neither --lifetime nor --note");
    if (action == "list") {
      if (operands != 0) return keys_usage("list takes no further words");
      k.action = KeysAction::List;
    } else {
      // Has to come before positionals[2] and positionals[3] are read, as indexing a vector checks
      // no bounds.
      if (operands != 2) return keys_usage("revoke needs a kind and an ID: revoke relay-key 3");
      if (positionals[2] == "relay-key") {
        k.kind = relay::KeyKind::RelayKey;
      } else if (positionals[2] == "device-token") {
        k.kind = relay::KeyKind::DeviceToken;
      } else {
        return keys_usage("unknown key kind '" + std::string(positionals[2]) + "'; give relay-key or device-token");
      }
      auto id = parse_id(positionals[3]);
      if (!id) return std::move(id).error();
      k.id = *id;
      k.action = KeysAction::Revoke;
    }
  } else {
    return keys_usage("unknown keys action '" + std::string(action) +
                      "'; give add-relay-key, add-device-token, list or revoke");
  }
  // Every action needs the database, but this is tested last, so a mistake in the action itself is
  // reported first.
  if (!have_db) return keys_usage("keys needs --token-db PATH, the database the relay is started with");
  return Command(std::move(k));
}

}  // namespace vemlo::relayd
