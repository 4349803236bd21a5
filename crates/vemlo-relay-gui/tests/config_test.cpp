// The settings file: what is read from every kind of content, the exact bytes
// written, and the port text rule shared by saving and starting.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include "app/config.h"
#include "app/port_text.h"
#include "app/relay_app.h"
#include "temp_dir.h"

namespace vemlo::gui {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The values are positional: port, autostart, then keys and internet, which the cases below give
// as third and fourth. Leaving the last two out means both are off.
const Config DEFAULTS{7879, false};

struct FileCase {
  // Becomes the suffix of the test's name through the lambda in the instantiation, so it must be
  // unique in the table and made of ASCII letters, digits or underscores only.
  const char* name;
  // Built from a string literal, so a zero byte inside the literal would end the content there.
  std::string content;
  Config expected;
};

// Holds no state of its own; it only ties the table below to the test body.
class ConfigFile : public ::testing::TestWithParam<FileCase> {};

// Each content is read twice, from memory and from a real file, and both must give the same
// settings. This shows that going through the disk neither adds nor hides an error, for example
// with the byte order mark or the \r\n cases.
TEST_P(ConfigFile, ReadsAsExpected) {
  const FileCase& c = GetParam();
  // A failed expectation does not end the test, so the file half still runs and shows whether both
  // readers disagree with the case or just one.
  EXPECT_EQ(parse_config(c.content), c.expected);
  TempDir dir;
  write_bytes(dir / "vemlo-relay-gui.json", c.content);
  EXPECT_EQ(load_config(dir / "vemlo-relay-gui.json"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ConfigFile,
    ::testing::Values(
        FileCase{"AsWritten", "{\n  \"port\": 8080,\n  \"autostart\": true\n}", {8080, true}},
        FileCase{"Compact", R"({"port":1,"autostart":false})", {1, false}},
        FileCase{"EmptyObject", "{}", DEFAULTS},
        FileCase{"OnlyAutostart", R"({"autostart": true})", {7879, true}},
        FileCase{"OnlyPort", R"({"port": 9000})", {9000, false}},
        FileCase{"PortZero", R"({"port": 0, "autostart": true})", {0, true}},
        FileCase{"PortMax", R"({"port": 65535})", {65535, false}},
        FileCase{"SurroundingJsonWhiteSpace", " \t\r\n{\"port\": 9000}\r\n\t ", {9000, false}},
        FileCase{"UnknownKeysOfAnyValueSkipped",
                 R"({"x": {"port": "no", "a": [1, {"b": null}]}, "port": 9000, "y": -1.5e3, "autostart": true, "z": "\u00e7"})",
                 {9000, true}},
        FileCase{"CapitalPIsAnotherKey", R"({"Port": 9000, "autostart": true})", {7879, true}},
        FileCase{"DuplicateInsideSkippedValueIsIgnored", R"({"x": {"a": 1, "a": 2}, "port": 9000})", {9000, false}},
        FileCase{"EscapedKeyNamesTheSameKey", R"({"p\u006frt": 9000})", {9000, false}},
        FileCase{"InternetOnAsWritten", "{\n  \"port\": 8080,\n  \"autostart\": false,\n  \"internet\": true\n}",
                 {8080, false, false, true}},
        FileCase{"InternetOff", R"({"internet": false, "port": 9000})", {9000, false, false, false}},
        FileCase{"KeysAndInternet", R"({"keys": true, "internet": true})", {7879, false, true, true}},
        FileCase{"InternetNotABoolean", R"({"port": 9000, "internet": 1})", DEFAULTS},
        FileCase{"InternetTwice", R"({"internet": true, "internet": true})", DEFAULTS},
        FileCase{"ArrayBothByPosition", "[8080, true]", {8080, true}},
        FileCase{"ArrayPortOnly", "[8080]", {8080, false}},
        FileCase{"ArrayEmpty", "[]", DEFAULTS},
        // Key checking: opt-in, a fifth line while on.
        FileCase{"AsWrittenWithKeys", "{\n  \"port\": 8080,\n  \"autostart\": false,\n  \"keys\": true\n}",
                 {8080, false, true}},
        FileCase{"OnlyKeys", R"({"keys": true})", {7879, false, true}},
        FileCase{"KeysOffWritten", R"({"port": 9000, "keys": false})", {9000, false, false}},
        FileCase{"KeysBeforePort", R"({"keys": true, "autostart": true, "port": 9000})", {9000, true, true}},
        FileCase{"CapitalKIsAnotherKey", R"({"Keys": true})", DEFAULTS},
        // Every error below gives both defaults, whatever else was valid.
        FileCase{"PortAsString", R"({"port": "7879", "autostart": true})", DEFAULTS},
        FileCase{"PortWithFraction", R"({"port": 7879.0, "autostart": true})", DEFAULTS},
        FileCase{"PortWithExponent", R"({"port": 7e3, "autostart": true})", DEFAULTS},
        FileCase{"PortNegative", R"({"port": -1, "autostart": true})", DEFAULTS},
        FileCase{"PortNegativeZero", R"({"port": -0, "autostart": true})", DEFAULTS},
        FileCase{"PortTooLarge", R"({"port": 70000, "autostart": true})", DEFAULTS},
        FileCase{"PortJustTooLarge", R"({"port": 65536, "autostart": true})", DEFAULTS},
        FileCase{"PortHuge", R"({"port": 184467440737095516160, "autostart": true})", DEFAULTS},
        FileCase{"PortNull", R"({"port": null, "autostart": true})", DEFAULTS},
        FileCase{"PortObject", R"({"port": {}, "autostart": true})", DEFAULTS},
        FileCase{"AutostartAsNumber", R"({"port": 9000, "autostart": 1})", DEFAULTS},
        FileCase{"AutostartAsString", R"({"port": 9000, "autostart": "true"})", DEFAULTS},
        FileCase{"KeysAsNumber", R"({"port": 9000, "keys": 1})", DEFAULTS},
        FileCase{"KeysAsString", R"({"port": 9000, "autostart": true, "keys": "true"})", DEFAULTS},
        FileCase{"KeysNull", R"({"port": 9000, "keys": null})", DEFAULTS},
        FileCase{"KeysTwice", R"({"keys": true, "port": 9000, "keys": true})", DEFAULTS},
        FileCase{"ArrayHasNoPlaceForKeys", "[8080, true, true]", DEFAULTS},
        FileCase{"PortTwice", R"({"port": 9000, "port": 9000})", DEFAULTS},
        FileCase{"AutostartTwice", R"({"autostart": true, "port": 9000, "autostart": true})", DEFAULTS},
        FileCase{"UnknownKeyTwice", R"({"x": 1, "port": 9000, "x": 1})", DEFAULTS},
        FileCase{"PortTwiceThroughEscape", R"({"port": 9000, "p\u006frt": 9000})", DEFAULTS},
        FileCase{"TextAfterTheObject", R"({"port": 9000}x)", DEFAULTS},
        FileCase{"SecondValue", R"({"port": 9000} {})", DEFAULTS},
        FileCase{"TrailingComma", R"({"port": 9000,})", DEFAULTS},
        FileCase{"Comment", "{\"port\": 9000 /* here */}", DEFAULTS},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF{\"port\": 9000}", DEFAULTS},
        FileCase{"NoBreakSpaceAround", "\xC2\xA0{\"port\": 9000}", DEFAULTS},
        FileCase{"InvalidUtf8InSkippedString", "{\"x\": \"\xFF\", \"port\": 9000}", DEFAULTS},
        FileCase{"InvalidUtf8Overlong", "{\"x\": \"\xC0\xAF\", \"port\": 9000}", DEFAULTS},
        FileCase{"InvalidUtf8Surrogate", "{\"x\": \"\xED\xA0\x80\", \"port\": 9000}", DEFAULTS},
        FileCase{"InvalidUtf8Truncated", "{\"port\": 9000}\xE2\x80", DEFAULTS},
        FileCase{"ArrayThreeElements", "[8080, true, 1]", DEFAULTS},
        FileCase{"ArrayWrongOrder", "[true, 8080]", DEFAULTS},
        FileCase{"ArrayPortAsString", "[\"8080\", true]", DEFAULTS},
        FileCase{"TopLevelNumber", "8080", DEFAULTS},
        FileCase{"TopLevelNull", "null", DEFAULTS},
        FileCase{"EmptyFile", "", DEFAULTS},
        FileCase{"OnlyWhiteSpace", " \n", DEFAULTS},
        FileCase{"Truncated", "{\"port\": 9000", DEFAULTS}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A file that cannot be read looks the same to the caller as one with faulty content: defaults,
// with no exception, which would fail the test. The missing file has to be tried first, because
// the directory then takes its name.
TEST(ConfigFileMissing, GivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load_config(dir / "vemlo-relay-gui.json"), DEFAULTS);
  // A directory in the file's place cannot be read as a file either.
  std::filesystem::create_directory(dir / "vemlo-relay-gui.json");
  EXPECT_EQ(load_config(dir / "vemlo-relay-gui.json"), DEFAULTS);
}

// Off, the file keeps its four lines; on, one more line before the brace,
// which the old reader skips as an unknown key.
TEST(ConfigWrite, InternetIsAFifthLineOnlyWhileOn) {
  EXPECT_EQ(config_text(Config{8080, true, false, false}), "{\n  \"port\": 8080,\n  \"autostart\": true\n}");
  // Kept in a variable so that the exact bytes checked next are also the ones parsed back.
  const std::string on = config_text(Config{8080, true, false, true});
  EXPECT_EQ(on, "{\n  \"port\": 8080,\n  \"autostart\": true,\n  \"internet\": true\n}");
  // The parentheses around the braced value are needed: the preprocessor does not group by braces
  // and would split the macro's arguments at the commas inside.
  EXPECT_EQ(parse_config(on), (Config{8080, true, false, true}));
  const std::string both = config_text(Config{8080, true, true, true});
  // With both options on, keys comes before internet, and the comma moves along so that the last
  // line has none. A trailing comma would make the reader fall back to the defaults.
  EXPECT_EQ(both, "{\n  \"port\": 8080,\n  \"autostart\": true,\n  \"keys\": true,\n  \"internet\": true\n}");
  EXPECT_EQ(parse_config(both), (Config{8080, true, true, true}));
}

TEST(ConfigWrite, DefaultsAreExactlyFortyBytesWithoutFinalLineEnd) {
  TempDir dir;
  const auto file = dir / "vemlo-relay-gui.json";
  // A default-constructed Config is used here instead of DEFAULTS, so this also pins the struct's
  // own initial values.
  save_config(file, Config{});
  const auto bytes = read_bytes(file);
  // This has to stop the test on failure, since the lines below dereference the optional.
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "{\n  \"port\": 7879,\n  \"autostart\": false\n}");
  // 2 bytes for the brace and its line end, 16 for the port line, 21 for the autostart line and 1
  // for the closing brace.
  EXPECT_EQ(bytes->size(), 40u);
}

// Off, the file keeps its four-line form byte for byte; on, one more line.
TEST(ConfigWrite, KeysAddALineOnlyWhileOn) {
  EXPECT_EQ(config_text(Config{8080, true, false}), "{\n  \"port\": 8080,\n  \"autostart\": true\n}");
  EXPECT_EQ(config_text(Config{8080, true, true}),
            "{\n  \"port\": 8080,\n  \"autostart\": true,\n  \"keys\": true\n}");
  // The first value differs from the defaults in keys alone, so losing that flag in either the
  // writer or the reader would show up here.
  for (const Config& c : {Config{7879, false, true}, Config{1, true, true}, Config{2, true, false}}) {
    EXPECT_EQ(parse_config(config_text(c)), c);
  }
}

TEST(ConfigWrite, ReplacesTheWholeFileAtomicallyAndReadsBack) {
  TempDir dir;
  const auto file = dir / "vemlo-relay-gui.json";
  // 511 bytes, far longer than any settings text, so a save that wrote over the start without
  // cutting the rest would leave old bytes behind and fail the comparison below.
  write_bytes(file, std::string(500, ' ') + "{\"port\": 1}");
#ifndef _WIN32
  ::chmod(file.c_str(), 0640);
#endif
  // Saves three times to the same path, so the second and third replace a file that save_config
  // itself wrote. Port 0 is included because the file may hold it, although a start refuses it.
  for (const Config& c : {Config{0, true}, Config{65535, false}, Config{8080, true}}) {
    save_config(file, c);
    EXPECT_EQ(read_bytes(file), config_text(c));
    EXPECT_EQ(load_config(file), c);
  }
  EXPECT_EQ(read_bytes(file), "{\n  \"port\": 8080,\n  \"autostart\": true\n}");
  // Nothing but the settings file is left behind, and (where files have
  // modes) it keeps its mode.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
#ifndef _WIN32
  // The struct keyword is required, because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. 0640 is neither 0600 nor the 0644 that a new file commonly
  // gets, so a replacement that did not carry the old mode over would be noticed.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

// The parent directory does not exist. The save must return without throwing, which would fail the
// test, and must not create the directory to make room for the file.
TEST(ConfigWrite, FailureIsSilentAndLeavesNothing) {
  TempDir dir;
  save_config(dir / "missing" / "vemlo-relay-gui.json", Config{});
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Saving and starting treat the same text differently. Text that is no valid port is saved as 7879
// but gives a start nothing, while 0 is saved as 0 and still cannot be started.
struct PortCase {
  const char* text;
  std::uint16_t saved;                // what the settings file gets
  std::optional<std::uint16_t> start;  // what a start uses; nothing: invalid
};

class PortText : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortText, SavedAndStartedAsExpected) {
  const PortCase& c = GetParam();
  EXPECT_EQ(port_to_save(c.text), c.saved);
  EXPECT_EQ(port_to_start(c.text), c.start);

  // The same rule through the application state's save.
  TempDir dir;
  // The keys and internet options stay as a new RelayApp has them, and the expected text below has
  // neither line, so both must begin switched off.
  RelayApp app;
  app.services.directory = dir.path();
  app.port_text = c.text;
  // Set to the opposite of the default, so that the comparison proves the value came from the
  // application state.
  app.autostart = true;
  save_config(app);
  // The expected bytes come from config_text, so this checks which values are saved; the layout
  // itself is pinned by the ConfigWrite tests.
  EXPECT_EQ(read_bytes(dir / "vemlo-relay-gui.json"), config_text(Config{c.saved, true}));
}

// White space goes from the ends first, then one plus sign is allowed, then only ASCII digits: "
// +8080 " gives 8080, but "+ 1" fails on the space after the sign. The value is limited, not the
// length, so leading zeros before 65535 do no harm. Literals are split after hex escapes because
// an escape takes in every hex digit that follows, and the 8080 would become part of it. No name
// function is given, so tests are numbered by position and inserting a case renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(
    Texts, PortText,
    ::testing::Values(PortCase{"7879", 7879, 7879}, PortCase{"8080", 8080, 8080}, PortCase{"  8080 ", 8080, 8080},
                      PortCase{"\t8080\r\n", 8080, 8080}, PortCase{"+8080", 8080, 8080},
                      PortCase{" +8080 ", 8080, 8080}, PortCase{"007879", 7879, 7879},
                      PortCase{"000000000000000000000065535", 65535, 65535}, PortCase{"1", 1, 1},
                      PortCase{"65535", 65535, 65535}, PortCase{"0", 0, std::nullopt},
                      PortCase{"+0", 0, std::nullopt}, PortCase{"65536", 7879, std::nullopt},
                      PortCase{"70000", 7879, std::nullopt}, PortCase{"99999999999999999999", 7879, std::nullopt},
                      PortCase{"", 7879, std::nullopt}, PortCase{"   ", 7879, std::nullopt},
                      PortCase{"+", 7879, std::nullopt}, PortCase{"++1", 7879, std::nullopt},
                      PortCase{"+-1", 7879, std::nullopt}, PortCase{"-1", 7879, std::nullopt},
                      PortCase{"+ 1", 7879, std::nullopt}, PortCase{"7 879", 7879, std::nullopt},
                      PortCase{"abc", 7879, std::nullopt}, PortCase{"80a", 7879, std::nullopt},
                      PortCase{"0x1F", 7879, std::nullopt}, PortCase{"8080.0", 7879, std::nullopt},
                      // U+00A0 before, U+3000 after.
                      PortCase{"\xC2\xA0" "8080\xE3\x80\x80", 8080, 8080},
                      // U+0085, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, vertical tab, form feed.
                      PortCase{"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "8080"
                               "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\v\f",
                               8080, 8080},
                      // U+200B is not white space; full-width digits are not digits.
                      PortCase{"\xE2\x80\x8B" "8080", 7879, std::nullopt},
                      PortCase{"\xEF\xBC\x98\xEF\xBC\x90", 7879, std::nullopt},
                      // Inner no-break space.
                      PortCase{"80\xC2\xA0" "80", 7879, std::nullopt}));

TEST(TrimWhiteSpace, RemovesOnlyTheEnds) {
  // U+3000 takes three bytes and U+00A0 two, so trimming has to remove whole characters, while the
  // space between a and b stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  // The plus sign is left for the port rule to judge; trimming does not touch it.
  EXPECT_EQ(trim_white_space("+7879"), "+7879");
}

}  // namespace
}  // namespace vemlo::gui
