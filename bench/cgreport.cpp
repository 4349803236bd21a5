/*
 * Turns one callgrind dump into a profile and renders that profile as JSON or as terminal text.
 * read_callgrind makes a single pass over the lines, keeping the current function and any pending
 * call as state, and adds each cost line to the function it belongs to. The finished table is
 * sorted by inclusive cost, and its self costs are summed per group through cost_group. Both
 * renderers share top_functions, so for the same limit they list the same functions in the same
 * order. They divide by the caller's unit count and show 0 when that is not positive.
 */
#include "cgreport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

namespace vemlo::bench {

namespace {

// Callgrind compresses repeated names: "(12) name" defines id 12, "(12)"
// refers to it. Objects, files and functions have separate id spaces.
class Names {
 public:
  // "(12) foo" stores foo under 12 and returns it; a later "(12)" returns foo again. An unknown id
  // comes back as the raw text, which also lets a plain name such as "(below main)" pass through.
  std::string resolve(const std::string& text) {
    if (text.empty() || text[0] != '(') return text;
    auto close = text.find(')');
    if (close == std::string::npos) return text;
    const std::string id = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      std::string name = text.substr(close + 1);
      if (!name.empty() && name[0] == ' ') name.erase(0, 1);
      names_[id] = name;
      return name;
    }
    auto it = names_.find(id);
    return it == names_.end() ? text : it->second;
  }

 private:
  std::unordered_map<std::string, std::string> names_;
};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The event count of a cost line: positions come first (one, with the
// default --dump-instr=no), then the Ir count.
std::uint64_t line_cost(const std::string& line, int positions) {
  std::istringstream in(line);
  std::string word;
  // Skips the position columns. With one position, "16 400" drops 16 and yields 400; a line with
  // no count after them yields 0.
  for (int i = 0; i < positions && in >> word; ++i) {
  }
  std::uint64_t cost = 0;
  in >> cost;
  return cost;
}

std::string basename(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string cost_group(const std::string& object, const std::string& function) {
  const std::string lib = basename(object);
  if (starts_with(lib, "libgnutls") || starts_with(lib, "libnettle") || starts_with(lib, "libhogweed") ||
      starts_with(lib, "libgmp") || starts_with(lib, "libtasn1") || starts_with(lib, "libp11")) {
    return "crypto (GnuTLS, Nettle)";
  }
  if (starts_with(lib, "libngtcp2")) return "ngtcp2";
  // The C library's version may follow a dot or a dash, hence two prefixes. A bare "libc" would
  // also catch libcurl or libcrypto.
  if (starts_with(lib, "libc.so") || starts_with(lib, "libc-") || starts_with(lib, "libstdc++") ||
      starts_with(lib, "libm.so") || starts_with(lib, "ld-linux") || starts_with(lib, "libgcc_s") ||
      starts_with(lib, "libpthread")) {
    return "libc/libstdc++";
  }
  if (starts_with(lib, "libspdlog") || starts_with(lib, "libfmt")) return "logging";
  if (starts_with(lib, "vemlo")) {
    // Asio code inside our own binary can be told apart only by function name, and the prefix has
    // to stand at the very start of it.
    return starts_with(function, "asio::") ? "asio" : "ours";
  }
  return "other";
}

std::optional<CgProfile> read_callgrind(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened gives no profile at all, while an empty one gives an empty
  // profile with total 0.
  if (!in) return std::nullopt;
  Names objects, files, functions;
  // Keyed by object and name, so functions of the same name in two libraries stay apart. Inserting
  // into a std::map does not move its elements, which keeps `current` valid as the table grows.
  std::map<std::pair<std::string, std::string>, CgFunction> table;
  int positions = 1;
  std::string ob, fn, cob, cfn;
  // Set by a calls= line: the next cost line is then the cost of that call and not the function's
  // own work.
  bool call_pending = false;
  CgFunction* current = nullptr;
  std::uint64_t total = 0, summed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const char c = line[0];
    // A cost line starts with a position, written as a number, as an offset (+3, -3) or as * for
    // unchanged.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*') {
      const std::uint64_t cost = line_cost(line, positions);
      // Costs ahead of the first fn= line have no owner and are dropped.
      if (!current) continue;
      if (call_pending) {
        // Inclusive cost of a call; a function calling itself would count twice.
        const bool recursive = cob == current->object && cfn == current->name;
        // A function with 10 of its own and one call costing 90 ends at self 10, inclusive 100.
        // Call costs stay out of `summed`, because the callee's own lines bring them in.
        if (!recursive) current->inclusive += cost;
        call_pending = false;
        // A call within the same object may come without cob=. Clearing the old value lets the
        // next calls= line fall back to the current object.
        cob.clear();
      } else {
        current->self += cost;
        current->inclusive += cost;
        summed += cost;
      }
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      if (starts_with(line, "positions:")) positions = line.find("instr") != std::string::npos ? 2 : 1;
      if (starts_with(line, "summary:") || starts_with(line, "totals:")) {
        // Only the first number is read, and a later totals: line replaces the value of an earlier
        // summary: line.
        total = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      }
      continue;
    }
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "ob") {
      ob = objects.resolve(value);
    } else if (key == "cob") {
      // Shares the id table with ob=, as cfn= does with fn=, because a name defined on a call line
      // may later be used by number elsewhere.
      cob = objects.resolve(value);
    } else if (key == "fl" || key == "fi" || key == "fe" || key == "cfi" || key == "cfl") {
      (void)files.resolve(value);
    } else if (key == "fn") {
      fn = functions.resolve(value);
      auto& f = table[{ob, fn}];
      f.object = ob;
      f.name = fn;
      current = &f;
    } else if (key == "cfn") {
      cfn = functions.resolve(value);
    } else if (key == "calls") {
      call_pending = true;
      if (cob.empty()) cob = ob;
    }
  }
  CgProfile p;
  p.total = total ? total : summed;
  std::map<std::string, std::uint64_t> groups;
  for (auto& [key, f] : table) {
    // Groups add up self cost only; inclusive cost would count the same instruction again for each
    // caller above it.
    groups[cost_group(f.object, f.name)] += f.self;
    p.functions.push_back(f);
  }
  // top_functions takes entries from the front and depends on this order.
  std::sort(p.functions.begin(), p.functions.end(),
            [](const CgFunction& a, const CgFunction& b) { return a.inclusive > b.inclusive; });
  for (auto& [g, cost] : groups) p.by_group.emplace_back(g, cost);
  std::sort(p.by_group.begin(), p.by_group.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return p;
}

namespace {

// Thread entry points and the run loop: they include everything and say
// nothing about where the cost is.
bool is_root(const CgFunction& f) {
  // These are prefixes: "clone" also covers "clone3", and "0x" covers functions that have only an
  // address for a name.
  static const char* const roots[] = {"0x", "clone", "start_thread", "(below main)", "std::thread::_State_impl",
                                      "asio::detail::scheduler::run", "asio::detail::scheduler::do_run_one",
                                      "__libc_start", "main"};
  for (const char* r : roots) {
    if (f.name.rfind(r, 0) == 0) return true;
  }
  return false;
}

// The pointers lead into profile.functions, so the profile must outlive them unchanged. Roots are
// passed over without using up a place in `top`.
std::vector<const CgFunction*> top_functions(const CgProfile& profile, std::size_t top) {
  std::vector<const CgFunction*> out;
  for (const auto& f : profile.functions) {
    if (out.size() >= top) break;
    if (!is_root(f)) out.push_back(&f);
  }
  return out;
}

}  // namespace

nlohmann::json profile_json(const CgProfile& profile, double per, std::size_t top) {
  nlohmann::json j;
  const double total = static_cast<double>(profile.total);
  j["instructions_total"] = profile.total;
  j["units"] = per;
  j["instructions_per_unit"] = per > 0 ? total / per : 0;
  j["self_by_group"] = nlohmann::json::array();
  for (const auto& [g, cost] : profile.by_group) {
    j["self_by_group"].push_back({{"group", g},
                                  {"instructions_per_unit", per > 0 ? static_cast<double>(cost) / per : 0},
                                  {"share", total > 0 ? static_cast<double>(cost) / total : 0}});
  }
  // Inclusive shares overlap, since a caller's share contains that of its callees, so they are not
  // parts of one whole as the group shares are.
  j["top_inclusive"] = nlohmann::json::array();
  for (const CgFunction* fp : top_functions(profile, top)) {
    const auto& f = *fp;
    j["top_inclusive"].push_back({{"function", f.name},
                                  {"object", basename(f.object)},
                                  {"inclusive_per_unit", per > 0 ? static_cast<double>(f.inclusive) / per : 0},
                                  {"self_per_unit", per > 0 ? static_cast<double>(f.self) / per : 0},
                                  {"inclusive_share", total > 0 ? static_cast<double>(f.inclusive) / total : 0}});
  }
  return j;
}

std::string profile_text(const CgProfile& profile, double per, std::size_t top, const std::string& unit) {
  std::string out;
  char buf[512];
  const double total = static_cast<double>(profile.total);
  std::snprintf(buf, sizeof buf, "  %.0f instructions per %s (%llu in all, %.0f %ss)\n", per > 0 ? total / per : 0,
                unit.c_str(), static_cast<unsigned long long>(profile.total), per, unit.c_str());
  out += buf;
  out += "  self cost by library:\n";
  for (const auto& [g, cost] : profile.by_group) {
    std::snprintf(buf, sizeof buf, "    %-26s %10.0f /%s  %5.1f%%\n", g.c_str(),
                  per > 0 ? static_cast<double>(cost) / per : 0, unit.c_str(),
                  total > 0 ? 100.0 * static_cast<double>(cost) / total : 0);
    out += buf;
  }
  out += "  top functions by inclusive cost (incl/" + unit + ", self/" + unit + ", share; thread roots left out):\n";
  for (const CgFunction* fp : top_functions(profile, top)) {
    const auto& f = *fp;
    std::string name = f.name;
    // Cuts to 110 characters, dots included. A row too long for buf would lose its end along with
    // the newline.
    if (name.size() > 110) name = name.substr(0, 107) + "...";
    std::snprintf(buf, sizeof buf, "    %9.0f %9.0f %5.1f%%  %s [%s]\n",
                  per > 0 ? static_cast<double>(f.inclusive) / per : 0,
                  per > 0 ? static_cast<double>(f.self) / per : 0,
                  total > 0 ? 100.0 * static_cast<double>(f.inclusive) / total : 0, name.c_str(),
                  basename(f.object).c_str());
    out += buf;
  }
  return out;
}

}  // namespace vemlo::bench
