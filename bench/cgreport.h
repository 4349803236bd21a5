// Reads a callgrind output file (one dump) and summarises where the
// instructions went: self cost grouped by library (crypto, ngtcp2, our
// binary, the C and C++ run time) and the functions with the highest
// inclusive cost.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemlo::bench {

struct CgFunction {
  std::string object;
  std::string name;
  std::uint64_t self = 0;
  std::uint64_t inclusive = 0;
};

struct CgProfile {
  std::uint64_t total = 0;  // instructions (Ir) in the dump
  std::vector<std::pair<std::string, std::uint64_t>> by_group;  // self cost per group, largest first
  std::vector<CgFunction> functions;                            // every function, by inclusive cost
};

std::optional<CgProfile> read_callgrind(const std::string& path);

// The group a function's self cost belongs to, from its object and name:
// "crypto (GnuTLS, Nettle)", "ngtcp2", "ours", "asio", "libc/libstdc++",
// "other".
std::string cost_group(const std::string& object, const std::string& function);

// JSON with the groups (instructions per unit and share) and the top
// functions by inclusive cost per unit; `per` is the number of units
// (forwarded or delivered datagrams) in the dump.
nlohmann::json profile_json(const CgProfile& profile, double per, std::size_t top);

// A text rendering of the same, for the terminal.
std::string profile_text(const CgProfile& profile, double per, std::size_t top, const std::string& unit);

}  // namespace vemlo::bench
