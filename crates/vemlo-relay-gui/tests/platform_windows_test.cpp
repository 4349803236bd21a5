// The Windows platform layer against the real system (run under Wine in the
// build's tests): the Run key value, the executable's path, the system's
// error texts, and the IP Helper address search, whose buffer-size retries
// are driven by fakes because Windows only asks for a larger buffer when the
// tables happen to grow.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/autostart_choice.h"
#include "app/relay_app.h"
#include "platform/autostart.h"
#include "platform/executable_path.h"
#include "platform/files_directory.h"
#include "platform/local_ip.h"
#include "platform/system_error.h"
#include "temp_dir.h"

namespace vemlo::gui::platform {
namespace {

// A key of its own under HKEY_CURRENT_USER, deleted with its values at the end.
class ScratchRunKey {
 public:
  ScratchRunKey() {
    std::random_device device;
    place_.run_key = L"Software\\VemloRelayTests\\Run-" + std::to_wstring(device());
  }
  ~ScratchRunKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, place_.run_key.c_str()); }
  ScratchRunKey(const ScratchRunKey&) = delete;
  ScratchRunKey& operator=(const ScratchRunKey&) = delete;

  const AutostartPlace& place() const { return place_; }

  // The value's type and raw bytes, or the status of the failed query.
  struct Value {
    LSTATUS status = ERROR_SUCCESS;
    DWORD type = 0;
    std::vector<BYTE> bytes;
  };
  Value read() const {
    Value value;
    DWORD size = 0;
    value.status = ::RegGetValueW(HKEY_CURRENT_USER, place_.run_key.c_str(), L"VemloRelay",
                                  RRF_RT_ANY | RRF_NOEXPAND, &value.type, nullptr, &size);
    if (value.status != ERROR_SUCCESS) return value;
    value.bytes.resize(size);
    value.status = ::RegGetValueW(HKEY_CURRENT_USER, place_.run_key.c_str(), L"VemloRelay",
                                  RRF_RT_ANY | RRF_NOEXPAND, &value.type, value.bytes.data(), &size);
    value.bytes.resize(size);
    return value;
  }

 private:
  AutostartPlace place_;
};

std::wstring as_wide(const std::vector<BYTE>& bytes) {
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  return text;
}

TEST(RunKey, OnWritesTheQuotedExecutablePathWithItsNulAndOffRemovesIt) {
  ScratchRunKey key;
  const auto executable = current_executable_path();
  ASSERT_TRUE(executable.ok()) << executable.error().text();
  EXPECT_TRUE(executable->is_absolute());
  EXPECT_EQ(executable->filename(), L"vemlo_gui_core_tests.exe");

  ASSERT_TRUE(set_autostart(true, key.place(), {}).ok());
  const auto value = key.read();
  ASSERT_EQ(value.status, ERROR_SUCCESS);
  EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
  // The byte count the registry keeps covers the terminating NUL, and
  // nothing follows the closing quotation mark.
  EXPECT_EQ(as_wide(value.bytes), L"\"" + executable->native() + L"\"" + std::wstring(1, L'\0'));

  // On again rewrites the one value; off removes it; off once more, with
  // nothing to remove, still succeeds.
  ASSERT_TRUE(set_autostart(true, key.place(), {}).ok());
  ASSERT_TRUE(set_autostart(false, key.place(), {}).ok());
  EXPECT_EQ(key.read().status, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(set_autostart(false, key.place(), {}).ok());
}

TEST(RunKey, TheCheckboxSavesTheSettingsAndWritesTheValue) {
  test::TempDir dir;
  ScratchRunKey key;
  AppServices services;
  services.directory = dir.path();
  services.autostart_place = key.place();
  services.local_ip = [] { return std::optional<std::string>("192.0.2.7"); };
  RelayApp app = create_relay_app(std::move(services));
  app.notice = "Geçersiz port (1–65535).";
  app.port_text = "9000";

  change_autostart(app, true);
  EXPECT_TRUE(app.autostart);
  EXPECT_EQ(key.read().status, ERROR_SUCCESS);
  EXPECT_EQ(test::read_bytes(dir / "vemlo-relay-gui.json"), "{\n  \"port\": 9000,\n  \"autostart\": true\n}");
  EXPECT_EQ(app.notice, "Geçersiz port (1–65535).") << "a success leaves the notice alone";

  change_autostart(app, false);
  EXPECT_EQ(key.read().status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(test::read_bytes(dir / "vemlo-relay-gui.json"), "{\n  \"port\": 9000,\n  \"autostart\": false\n}");
}

TEST(RunKey, AKeyThatCannotBeOpenedBecomesTheNotice) {
  test::TempDir dir;
  AppServices services;
  services.directory = dir.path();
  // Key names end at 255 characters; the system refuses a longer one.
  services.autostart_place.run_key = L"Software\\" + std::wstring(300, L'k');
  services.local_ip = [] { return std::optional<std::string>("192.0.2.7"); };
  RelayApp app = create_relay_app(std::move(services));
  app.notice = "Geçersiz port (1–65535).";

  change_autostart(app, true);
  ASSERT_TRUE(app.notice.has_value());
  EXPECT_EQ(app.notice->rfind("otomatik başlat ayarlanamadı: ", 0), 0u) << *app.notice;
  EXPECT_NE(app.notice->find("(os error "), std::string::npos) << *app.notice;
  // The choice and the settings file keep the new value all the same.
  EXPECT_TRUE(app.autostart);
  EXPECT_EQ(test::read_bytes(dir / "vemlo-relay-gui.json"), "{\n  \"port\": 7879,\n  \"autostart\": true\n}");
}

TEST(SystemErrorText, TheSystemsMessageAndTheCode) {
  const std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_NE(text.find("(os error 2)"), std::string::npos) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(FilesDirectory, FollowsTheWorkingDirectoryUnlessItIsTheSystemFolder) {
  const auto executable = current_executable_path();
  ASSERT_TRUE(executable.ok());
  const auto before = std::filesystem::current_path();
  test::TempDir elsewhere;
  std::filesystem::current_path(elsewhere.path());
  EXPECT_EQ(files_directory(), std::filesystem::path());

  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::filesystem::current_path(system);
  // The test's own folder in the build tree can be written.
  EXPECT_EQ(files_directory(), executable->parent_path());
  std::filesystem::current_path(before);
}

// ---- the IP Helper search, on fakes ------------------------------------------

struct Route {
  DWORD destination;
  DWORD interface_index;
};

struct Adapter {
  DWORD index;
  std::vector<std::string> addresses;  // "a.b.c.d" or "v6" for an IPv6 one
};

// Answers like GetIpForwardTable for a table that grows while it is read:
// the n-th call is told it needs growth[n] bytes (when it got fewer), and
// once the growth is over it gets the table of `routes`. Records every size
// it was given.
struct FakeRouteTable {
  std::vector<Route> routes;
  std::vector<unsigned long> growth;
  std::optional<unsigned long> stuck_at;  // a broken answer: always this size
  std::uint32_t failure = NO_ERROR;       // returned instead when set
  std::vector<unsigned long> given;

  std::uint32_t operator()(void* buffer, unsigned long* size) {
    given.push_back(*size);
    if (failure != NO_ERROR) return failure;
    if (stuck_at) {
      *size = *stuck_at;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    const unsigned long needed =
        static_cast<unsigned long>(offsetof(MIB_IPFORWARDTABLE, table) + routes.size() * sizeof(MIB_IPFORWARDROW));
    const std::size_t step = given.size() - 1;
    if (step < growth.size() && *size < growth[step]) {
      *size = growth[step];
      return ERROR_INSUFFICIENT_BUFFER;
    }
    if (*size < needed) {
      *size = needed;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* table = static_cast<MIB_IPFORWARDTABLE*>(buffer);
    table->dwNumEntries = static_cast<DWORD>(routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
      MIB_IPFORWARDROW row{};
      row.dwForwardDest = routes[i].destination;
      row.dwForwardIfIndex = routes[i].interface_index;
      std::memcpy(&table->table[i], &row, sizeof row);
    }
    return NO_ERROR;
  }
};

// Answers like GetAdaptersAddresses: a linked list laid out in the caller's
// buffer, after asking once for `first_request` bytes when that is set.
struct FakeAdapters {
  std::vector<Adapter> adapters;
  unsigned long first_request = 0;
  std::uint32_t failure = NO_ERROR;
  std::vector<unsigned long> given;

  std::uint32_t operator()(void* buffer, unsigned long* size) {
    given.push_back(*size);
    if (failure != NO_ERROR) return failure;
    std::size_t addresses = 0;
    for (const auto& a : adapters) addresses += a.addresses.size();
    const std::size_t needed = adapters.size() * sizeof(IP_ADAPTER_ADDRESSES) +
                               addresses * (sizeof(IP_ADAPTER_UNICAST_ADDRESS) + sizeof(SOCKADDR_IN6));
    if (given.size() == 1 && first_request > *size) {
      *size = first_request;
      return ERROR_BUFFER_OVERFLOW;
    }
    if (*size < needed) {
      *size = static_cast<unsigned long>(needed);
      return ERROR_BUFFER_OVERFLOW;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    auto* adapter_array = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(bytes);
    auto* unicast_array = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(bytes + adapters.size() * sizeof(IP_ADAPTER_ADDRESSES));
    auto* sockaddr_array = reinterpret_cast<SOCKADDR_IN6*>(reinterpret_cast<unsigned char*>(unicast_array) +
                                                         addresses * sizeof(IP_ADAPTER_UNICAST_ADDRESS));
    std::size_t next = 0;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      IP_ADAPTER_ADDRESSES* adapter = new (&adapter_array[i]) IP_ADAPTER_ADDRESSES{};
      adapter->IfIndex = adapters[i].index;
      adapter->Next = i + 1 < adapters.size() ? &adapter_array[i + 1] : nullptr;
      IP_ADAPTER_UNICAST_ADDRESS* previous = nullptr;
      for (const std::string& text : adapters[i].addresses) {
        IP_ADAPTER_UNICAST_ADDRESS* unicast = new (&unicast_array[next]) IP_ADAPTER_UNICAST_ADDRESS{};
        SOCKADDR_IN6* storage = new (&sockaddr_array[next]) SOCKADDR_IN6{};
        ++next;
        if (text == "v6") {
          storage->sin6_family = AF_INET6;
          storage->sin6_addr.s6_addr[15] = 1;
          unicast->Address.iSockaddrLength = sizeof(SOCKADDR_IN6);
        } else {
          auto* ipv4 = reinterpret_cast<SOCKADDR_IN*>(storage);
          ipv4->sin_family = AF_INET;
          ::inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr);
          unicast->Address.iSockaddrLength = sizeof(SOCKADDR_IN);
        }
        unicast->Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(storage);
        if (previous != nullptr) {
          previous->Next = unicast;
        } else {
          adapter->FirstUnicastAddress = unicast;
        }
        previous = unicast;
      }
    }
    return NO_ERROR;
  }
};

struct Search {
  FakeRouteTable routes;
  FakeAdapters adapters;

  std::optional<std::string> run() {
    return detect_local_ip(IpHelperCalls{std::ref(routes), std::ref(adapters)});
  }
};

TEST(DetectLocalIp, AsksAgainWithEveryReportedSizeAndPicksTheFirstIpv4OfADefaultRouteAdapter) {
  Search search;
  // Routes: a network route on 3, defaults on 7 then 5. Adapters in their
  // own order: 3 (no default route), 5 (IPv6 first), 7.
  search.routes.routes = {{0x0001A8C0, 3}, {0, 7}, {0, 5}};
  search.routes.growth = {100, 200};
  search.adapters.adapters = {{3, {"192.168.1.4"}}, {5, {"v6", "10.0.0.5", "10.0.0.6"}}, {7, {"172.16.0.7"}}};
  search.adapters.first_request = 20000;
  EXPECT_EQ(search.run(), "10.0.0.5");
  // First 60 bytes, then each size the table reported; 15000 bytes for the
  // adapters, then the size they asked for.
  EXPECT_EQ(search.routes.given, (std::vector<unsigned long>{60, 100, 200}));
  EXPECT_EQ(search.adapters.given, (std::vector<unsigned long>{15000, 20000}));
}

TEST(DetectLocalIp, NoAddressWithoutADefaultRouteOrWhenACallFails) {
  {
    SCOPED_TRACE("no default route: the adapters are never asked");
    Search search;
    search.routes.routes = {{0x0001A8C0, 3}};
    search.adapters.adapters = {{3, {"192.168.1.4"}}};
    EXPECT_EQ(search.run(), std::nullopt);
    EXPECT_TRUE(search.adapters.given.empty());
  }
  {
    SCOPED_TRACE("an empty route table");
    Search search;
    search.routes.failure = ERROR_NO_DATA;
    EXPECT_EQ(search.run(), std::nullopt);
  }
  {
    SCOPED_TRACE("the default route's adapter has only IPv6");
    Search search;
    search.routes.routes = {{0, 4}};
    search.adapters.adapters = {{4, {"v6"}}, {9, {"192.168.9.9"}}};
    EXPECT_EQ(search.run(), std::nullopt);
  }
  for (const std::uint32_t failure : {ERROR_NO_DATA, ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER}) {
    SCOPED_TRACE("the adapters fail with " + std::to_string(failure));
    Search search;
    search.routes.routes = {{0, 4}};
    search.adapters.failure = failure;
    EXPECT_EQ(search.run(), std::nullopt);
  }
}

TEST(DetectLocalIp, ASizeReportThatDoesNotGrowEndsTheSearch) {
  Search search;
  search.routes.routes = {{0, 4}};
  search.routes.stuck_at = 100;
  EXPECT_EQ(search.run(), std::nullopt);
  EXPECT_EQ(search.routes.given, (std::vector<unsigned long>{60, 100}));
}

TEST(DetectLocalIp, TheLiveSystemGivesADottedAddressOrNothing) {
  const auto address = detect_local_ip();
  if (!address) GTEST_SKIP() << "this machine has no default route";
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
}

}  // namespace
}  // namespace vemlo::gui::platform
