// The command line of zelk-bridge: its usage text, its options, and their
// checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::bridge {

extern const char* const kUsage;

inline constexpr uint64_t kDefaultMaxRegionBytes = uint64_t{1} << 30;

struct Options {
    std::string mode;
    std::string name;
    std::string endpoint;
    bool bind = false;
    bool stats = false;
    uint64_t corrupt_every = 0;     // test hook: flip one payload byte of every Nth frame sent
    unsigned checksum_threads = 0;  // 0: the core's default
    std::string key_file;           // this side's secret key; empty: no keys
    std::vector<std::string> peer_key_files;
    bool insecure = false;
    uint64_t max_region_bytes = kDefaultMaxRegionBytes;
};

// A byte count with an optional K, M or G (powers of 1024); 0 when it is not one.
uint64_t parse_bytes(const std::string& text);

// The options, or the exit status when the program should stop at once
// (after the usage, or the reason it cannot run, is printed).
std::optional<int> parse_args(int argc, char** argv, Options& opt);

}  // namespace zelk::bridge
