// How zelk-bridge protects its link: CURVE keys read from files, the list of
// peers the binding side accepts (checked by a ZAP handler), and the rule
// that a link without keys stays on this machine unless asked otherwise.
//
// A key file holds one comment line naming what it is and one key in Z85
// (40 characters).  A list of allowed peers is any number of public key
// files put together: one key a line, lines starting with '#' ignored.
// Secret keys are only ever read from files that nobody else can read, and
// are never printed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace zelk::bridge {

using CurveKey = std::array<uint8_t, 32>;

// The two files `keygen DIR` writes.
inline constexpr const char* kSecretFileName = "bridge.key";
inline constexpr const char* kPublicFileName = "bridge.pub";

// Writes a new key pair into DIR (made with mode 0700 when missing): the
// secret key with mode 0600 and the public key with mode 0644, both created
// exclusively, so that an existing file is never overwritten.  On failure,
// false with the reason in `why`, and nothing left behind.
bool write_key_pair(const std::string& dir, std::string& why);

// This side's keys, from its secret key file, which must be a regular file
// that only its owner (this user) can read.
struct OwnKeys {
    CurveKey secret{};
    CurveKey public_key{};
    ~OwnKeys();
};
bool read_secret_key(const std::string& path, OwnKeys& keys, std::string& why);

// Every public key in the file; at least one.  A secret key file given in
// its place is refused.
bool read_public_keys(const std::string& path, std::vector<CurveKey>& keys, std::string& why);

// Whether nothing but this machine can reach ENDPOINT: ipc://, inproc://, or
// TCP on a loopback address (127.0.0.0/8, ::1, localhost).
bool local_only(const std::string& endpoint);

// Answers the ZAP requests of every socket of `context` that has a ZAP
// domain: a CURVE client whose public key is in `allowed` is accepted, any
// other peer refused.  Bound before the socket it guards, so that no
// handshake goes unchecked; runs on a thread of its own until destroyed.
class ZapHandler {
public:
    ZapHandler(zmq::context_t& context, std::vector<CurveKey> allowed);
    ~ZapHandler();
    ZapHandler(const ZapHandler&) = delete;
    ZapHandler& operator=(const ZapHandler&) = delete;

    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }  // a counter

private:
    void run();

    zmq::socket_t socket_;
    std::vector<CurveKey> allowed_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> refused_{0};
    std::thread thread_;
};

// Tells on standard error, at most every 10 s, of handshakes with peers that
// failed: keys that do not match, or this side's key not listed by the
// binding side.  Started before the socket binds or connects; runs on a
// thread of its own until destroyed.  `with_refusals`: also the peers that
// the binding side's ZAP handler refused (which tells of them itself).
class HandshakeWatch : private zmq::monitor_t {
public:
    HandshakeWatch(zmq::socket_t& socket, bool with_refusals);
    ~HandshakeWatch() override;

private:
    void tell(const char* address, const char* why);
    void on_event_handshake_failed_no_detail(const zmq_event_t&, const char* address) override;
    void on_event_handshake_failed_protocol(const zmq_event_t&, const char* address) override;
    void on_event_handshake_failed_auth(const zmq_event_t&, const char* address) override;

    bool with_refusals_;
    std::chrono::steady_clock::time_point last_told_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The ZAP domain the guarded socket names.
inline constexpr const char* kZapDomain = "zelk-bridge";

}  // namespace zelk::bridge
