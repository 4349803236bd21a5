#include "app/config.h"

#include <nlohmann/json.hpp>

#include <set>

#include "platform/file_io.h"
#include "vemlo/relay/protocol.h"

namespace vemlo::gui {

namespace {

using Json = nlohmann::json;

// Checks the document while the parser reads it and keeps the settings.
// Working on parser events instead of a parsed value lets it see what a
// parsed value has already forgotten: a key given twice, and whether a number
// was written as an unsigned integer or in another form.
class ConfigReader final : public nlohmann::json_sax<Json> {
 public:
  Config config;

  bool null() override { return value(Kind::Other); }
  bool boolean(bool v) override { return value(Kind::Boolean, v); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }  // only negatives land here
  bool number_unsigned(number_unsigned_t v) override { return value(Kind::Unsigned, false, v); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t&) override { return value(Kind::Other); }
  bool binary(binary_t&) override { return value(Kind::Other); }

  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // inside a skipped value
    if (!seen_.insert(name).second) return false;
    key_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Object, Array, Boolean, Unsigned, Other };
  enum class Field { Port, Autostart, Keys, Internet, Skipped, Excess };

  bool open(Kind kind) {
    if (!value(kind)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Field field() {
    if (top_ == Kind::Object) {
      if (key_ == "port") return Field::Port;
      if (key_ == "autostart") return Field::Autostart;
      if (key_ == "keys") return Field::Keys;
      if (key_ == "internet") return Field::Internet;
      return Field::Skipped;
    }
    const std::size_t position = index_++;
    if (position == 0) return Field::Port;
    if (position == 1) return Field::Autostart;
    return Field::Excess;
  }

  // Called when a value begins: a scalar, or the opening of a container.
  bool value(Kind kind, bool flag = false, std::uint64_t number = 0) {
    if (depth_ == 0) {
      top_ = kind;
      return kind == Kind::Object || kind == Kind::Array;
    }
    if (depth_ > 1) return true;
    switch (field()) {
      case Field::Port:
        if (kind != Kind::Unsigned || number > 65535) return false;
        config.port = static_cast<std::uint16_t>(number);
        return true;
      case Field::Autostart:
        if (kind != Kind::Boolean) return false;
        config.autostart = flag;
        return true;
      case Field::Keys:
        if (kind != Kind::Boolean) return false;
        config.keys = flag;
        return true;
      case Field::Internet:
        if (kind != Kind::Boolean) return false;
        config.internet = flag;
        return true;
      case Field::Skipped:
        return true;
      case Field::Excess:
        return false;
    }
    return false;
  }

  Kind top_ = Kind::Other;
  std::size_t depth_ = 0;  // containers open around the current position
  std::string key_;        // the top-level object's current key
  std::set<std::string> seen_;
  std::size_t index_ = 0;  // position of the next top-level array element
};

}  // namespace

Config parse_config(std::string_view text) {
  // The JSON reader would skip a byte-order mark silently; the file format has
  // none, so a file that starts with one was not written by us and is refused
  // like any other malformed file.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  if (!relay::is_valid_utf8(text)) return {};
  try {
    ConfigReader reader;
    if (!Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
      return {};
    }
    return reader.config;
  } catch (...) {
    // Only allocation failure can get here; a fresh start is the answer to
    // any trouble with this file.
    return {};
  }
}

Config load_config(const std::filesystem::path& file) {
  const auto bytes = platform::read_whole_file(file);
  if (!bytes) return {};
  return parse_config(*bytes);
}

std::string config_text(const Config& config) {
  std::string text = "{\n  \"port\": " + std::to_string(config.port) + ",\n  \"autostart\": " +
                     (config.autostart ? "true" : "false");
  // Only while on: a panel that never used key checking writes the file
  // exactly as before it existed.
  if (config.keys) text += ",\n  \"keys\": true";
  if (config.internet) text += ",\n  \"internet\": true";
  return text + "\n}";
}

void save_config(const std::filesystem::path& file, const Config& config) {
  // A failed write leaves the old file whole; the next save rewrites it.
  static_cast<void>(platform::write_file_atomically(file, config_text(config)));
}

}  // namespace vemlo::gui
