// Fuzz target: parse_config, the reader of the control panel's settings file
// (load_config hands it the file's bytes). The file sits in the working
// directory where any program or person may have written anything into it.
//
// The result is compared with a second reading of the same rules built the
// other way round: the JSON library parses the whole document into a value
// (a callback only notes top-level keys, which a parsed object would merge),
// and the rules are then applied to that value. Also: whatever is read must
// survive a write and a re-read unchanged.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "fuzz_check.h"
#include "vemlo/relay/protocol.h"

namespace {

using Json = nlohmann::json;
using vemlo::gui::Config;

bool read_port(const Json& v, Config& c) {
  // Only a plain non-negative integer: nlohmann keeps 7879.0 and 1e3 as
  // floats and negatives as signed integers.
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > 65535) return false;
  c.port = static_cast<std::uint16_t>(n);
  return true;
}

bool read_flag(const Json& v, bool& flag) {
  if (!v.is_boolean()) return false;
  flag = v.get<bool>();
  return true;
}

Config reference(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  if (!vemlo::relay::is_valid_utf8(text)) return {};

  std::set<std::string> keys;
  bool duplicate = false;
  const Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  const Json doc = Json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false,
                               /*ignore_comments=*/false);
  if (doc.is_discarded() || duplicate) return {};

  Config c;
  if (doc.is_object()) {
    if (doc.contains("port") && !read_port(doc["port"], c)) return {};
    if (doc.contains("autostart") && !read_flag(doc["autostart"], c.autostart)) return {};
    // A key only the object form knows.
    if (doc.contains("keys") && !read_flag(doc["keys"], c.keys)) return {};
    if (doc.contains("internet") && !read_flag(doc["internet"], c.internet)) return {};
    return c;
  }
  if (doc.is_array()) {
    if (doc.size() > 2) return {};
    if (doc.size() >= 1 && !read_port(doc[0], c)) return {};
    if (doc.size() == 2 && !read_flag(doc[1], c.autostart)) return {};
    return c;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Config got = vemlo::gui::parse_config(text);

  const Config want = reference(text);
  if (!(got == want)) {
    std::fprintf(stderr, "parse_config gave port=%u autostart=%d keys=%d, expected port=%u autostart=%d keys=%d\n",
                 got.port, got.autostart, got.keys, want.port, want.autostart, want.keys);
    FUZZ_CHECK(got == want);
  }

  const std::string written = vemlo::gui::config_text(got);
  FUZZ_CHECK(vemlo::gui::parse_config(written) == got);
  return 0;
}
