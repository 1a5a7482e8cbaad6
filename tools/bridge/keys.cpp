/*
 * Makes, reads and checks the CURVE keys of the bridge, and decides whether an endpoint stays on
 * this machine. A new pair goes out as two Z85 text files through one exclusive writer. Reading
 * takes two steps, the bounded raw text first and then its lines decoded to 32-byte keys, after
 * which the callers apply their own rules for a secret key or a list of peers. Failures come back
 * as false with a reason in `why`, and buffers that held secret text are overwritten after use.
 */
#include "keys.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zelk::bridge {

namespace {

// The words "secret key" here and "public key" below are also what the readers search for to tell
// the two kinds of file apart, so rewording them would break that check.
constexpr const char* kSecretComment =
    "# zelk-bridge secret key: keep it on this machine, readable by its owner only\n";
constexpr const char* kPublicComment =
    "# zelk-bridge public key: copy it to the machine of the other side\n";
// Z85 spells 4 bytes with 5 characters, so the 32 bytes of a CurveKey take 32 / 4 * 5 = 40.
constexpr size_t kZ85KeyChars = 40;
constexpr off_t kMaxKeyFileBytes = 64 * 1024;

std::string errno_text() { return std::strerror(errno); }

// Writes all of `text` into a new file `path` with `mode`; false when the
// file exists already or cannot be written.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode,
                    std::string& why) {
    // O_EXCL fails on a name already in use, so the unlink further down can only remove a file
    // created by this call. The mode is given at creation, so a secret file is at no moment open
    // to others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = errno == EEXIST ? path + " exists already; it is never overwritten"
                              : "cannot create " + path + ": " + errno_text();
        return false;
    }
    // The umask may have taken bits away; the public key is meant to be read.
    bool ok = ::fchmod(fd, mode) == 0;
    // A write may take only part of the text: if 50 of 120 bytes go out, the next turn starts at
    // byte 50 with 70 left. An interrupted call leaves `done` as it was and is repeated.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // close() stands first so that it runs even after a failed write; an error it reports also
    // counts as a failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        why = "cannot write " + path + ": " + errno_text();
        ::unlink(path.c_str());
    }
    return ok;
}

// The whole of a small regular file, with its status.
bool read_small_file(const std::string& path, std::string& text, struct stat& st,
                     std::string& why) {
    // Not blocking: a FIFO given as a key file must not hang the bridge.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + path + ": " + errno_text();
        return false;
    }
    // The status comes from the open descriptor, so the type, size, owner and mode that get
    // checked belong to the very file being read, even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxKeyFileBytes;
    if (!ok) why = path + " is not a key file";
    // Sized once, before reading, so the text is not moved while it fills and the callers have one
    // buffer to wipe.
    text.assign(ok ? static_cast<size_t>(st.st_size) : 0, '\0');
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes before the expected size means the file shrank since fstat; half a key file
        // is refused.
        if (n <= 0) {
            ok = false;
            why = "cannot read " + path;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

// The key lines of a key file's text (comments and blank lines left out),
// each checked to be one Z85 key; false, naming the first bad line (by
// number: its text may be a secret), when there is one.
bool key_lines(const std::string& path, std::string_view text, std::vector<CurveKey>& keys,
               std::string& comments, std::string& why) {
    size_t line_no = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline: `end` is then npos, the line is all that remains,
        // and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_no;
        // A file saved with CRLF endings would otherwise give 41 characters a line and be refused.
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty()) continue;
        if (line.front() == '#') {
            comments.append(line);
            continue;
        }
        char z85[kZ85KeyChars + 1] = {};
        CurveKey key{};
        // The length must be checked before decoding: zmq_z85_decode writes 4 bytes for every 5
        // characters, so a longer line would run past both `z85` and the 32 bytes of `key`.
        const bool ok = line.size() == kZ85KeyChars;
        if (ok) line.copy(z85, kZ85KeyChars);
        const bool decoded = ok && zmq_z85_decode(key.data(), z85) != nullptr;
        ::explicit_bzero(z85, sizeof z85);
        if (!decoded) {
            why = path + " line " + std::to_string(line_no) + " is not a key";
            return false;
        }
        keys.push_back(key);
        ::explicit_bzero(key.data(), key.size());
    }
    return true;
}

}  // namespace

bool write_key_pair(const std::string& dir, std::string& why) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create " + dir + ": " + errno_text();
        return false;
    }
    char public_z85[kZ85KeyChars + 1] = {}, secret_z85[kZ85KeyChars + 1] = {};
    if (zmq_curve_keypair(public_z85, secret_z85) != 0) {
        why = "cannot make a key pair: " + errno_text();
        return false;
    }
    std::string secret_text = std::string(kSecretComment) + secret_z85 + "\n";
    ::explicit_bzero(secret_z85, sizeof secret_z85);
    const std::string secret_path = dir + "/" + kSecretFileName;
    const std::string public_path = dir + "/" + kPublicFileName;
    // The secret file goes first. If it exists already, the public one is not touched; if only the
    // public one exists, the new secret file is removed again and the old public file stays.
    bool ok = write_new_file(secret_path, secret_text, 0600, why);
    ::explicit_bzero(secret_text.data(), secret_text.size());
    if (ok &&
        !write_new_file(public_path, std::string(kPublicComment) + public_z85 + "\n", 0644, why)) {
        ::unlink(secret_path.c_str());  // one without the other is of no use
        ok = false;
    }
    return ok;
}

OwnKeys::~OwnKeys() { ::explicit_bzero(secret.data(), secret.size()); }

bool read_secret_key(const std::string& path, OwnKeys& keys, std::string& why) {
    std::string text, comments;
    struct stat st{};
    std::vector<CurveKey> found;
    bool ok = read_small_file(path, text, st, why) && key_lines(path, text, found, comments, why);
    ::explicit_bzero(text.data(), text.size());
    // Tested before the mode: a public key file normally has mode 0644, and the user would
    // otherwise be told to chmod it instead of learning that it is the wrong file.
    if (ok && comments.find("public key") != std::string::npos) {
        why = path + " is a public key; --key takes the secret one (" + kSecretFileName + ")";
        ok = false;
    } else if (ok && st.st_uid != ::geteuid()) {
        why = path + " belongs to another user; a secret key must be the user's own";
        ok = false;
    } else if (ok && (st.st_mode & 077) != 0) {
        // Any bit for group or others refuses the file: 0640 & 077 is 040, while 0600 gives 0.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = path + " can be read or written by others (mode " + mode + "): chmod 600 " + path;
        ok = false;
    } else if (ok && found.size() != 1) {
        why = path + " must hold exactly one key";
        ok = false;
    }
    if (ok) {
        keys.secret = found[0];
        // The public half is computed from the secret rather than read from a second file, so the
        // two cannot disagree. zmq_curve_public works on Z85 text, hence the encoding and decoding
        // around it.
        char secret_z85[kZ85KeyChars + 1] = {}, public_z85[kZ85KeyChars + 1] = {};
        zmq_z85_encode(secret_z85, keys.secret.data(), keys.secret.size());
        ok = zmq_curve_public(public_z85, secret_z85) == 0 &&
             zmq_z85_decode(keys.public_key.data(), public_z85) != nullptr;
        ::explicit_bzero(secret_z85, sizeof secret_z85);
        if (!ok) why = "cannot derive the public key of " + path;
    }
    // Reached on failure too, since keys may have been decoded before a later line or check
    // failed.
    for (CurveKey& k : found) ::explicit_bzero(k.data(), k.size());
    return ok;
}

// Appends to `keys`, so one list can be gathered from several files; a file that fails adds
// nothing.
bool read_public_keys(const std::string& path, std::vector<CurveKey>& keys, std::string& why) {
    std::string text, comments;
    struct stat st{};
    std::vector<CurveKey> found;
    if (!read_small_file(path, text, st, why) || !key_lines(path, text, found, comments, why)) {
        ::explicit_bzero(text.data(), text.size());
        return false;
    }
    ::explicit_bzero(text.data(), text.size());
    if (comments.find("secret key") != std::string::npos) {
        // Its secret must not go into a list of peers, nor to another machine.
        why = path + " is a secret key; --peer-key takes the other side's " + kPublicFileName;
        for (CurveKey& k : found) ::explicit_bzero(k.data(), k.size());
        return false;
    }
    if (found.empty()) {
        why = path + " holds no key";
        return false;
    }
    keys.insert(keys.end(), found.begin(), found.end());
    return true;
}

bool local_only(const std::string& endpoint) {
    if (endpoint.starts_with("ipc://") || endpoint.starts_with("inproc://")) return true;
    if (!endpoint.starts_with("tcp://")) return false;
    // A connecting endpoint may name a source address first: "src;dst".
    std::string_view rest = std::string_view(endpoint).substr(6);
    while (true) {
        const size_t semi = rest.find(';');
        const std::string_view part = rest.substr(0, semi);
        // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:5555"
        // splits into "[::1]" and "5555", and the brackets then come off for inet_pton.
        const size_t colon = part.rfind(':');
        if (colon == std::string_view::npos) return false;
        std::string host(part.substr(0, colon));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        in_addr v4{};
        in6_addr v6{};
        const bool loopback =
            host == "localhost" ||
            (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
            (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
        // One part that is not loopback settles the answer; true needs every part to pass, up to
        // the last.
        if (!loopback) return false;
        if (semi == std::string_view::npos) return true;
        rest.remove_prefix(semi + 1);
    }
}

}  // namespace zelk::bridge
