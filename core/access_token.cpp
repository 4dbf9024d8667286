/*
 * Keeps one access token in a file of the data folder and offers two independent helpers for using
 * it. load_access_token drives the rest: read_kept returns a well-formed token, and when it
 * returns an empty string, new_token makes one and keep writes it before it is handed out.
 * is_token holds the format that new_token produces. same_secret compares two texts, and
 * network_host picks a host name for links.
 */
#include "core/access_token.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/log.hpp"

namespace nh3::core {

namespace {

constexpr std::size_t TOKEN_BYTES = 32;

// Reads errno when called, so nothing that may change errno can stand between the failed call and
// this one.
std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Accepts exactly 64 characters, digits and lowercase a to f as new_token writes them; an
// uppercase digit makes the text unusable.
bool is_token(std::string_view text) {
    if (text.size() != 2 * TOKEN_BYTES) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string new_token() {
    unsigned char bytes[TOKEN_BYTES];
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from the bytes already filled.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure("no random bytes for the access token");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 gives "a7".
        token += hex[b >> 4];
        token += hex[b & 0xF];
    }
    return token;
}

// What kind of file stands at a path, in words, for the line that refuses it.
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a special file";
}

// The token kept in the file, or nothing when there is no usable one. The file is made private
// again if its mode was widened. Opened without blocking: a named pipe put in its place would
// otherwise hold the start until something writes to it.
std::string read_kept(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link, which then counts as no kept token.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        report_error("[APP] " + file.string() + " is " + kind_of(st.st_mode) +
                     ", not a token file: a new access token replaces it");
        return {};
    }
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Any group or other bit triggers this: mode 0644 & 077 leaves 044, so the file goes back to
    // 0600.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    ::close(fd);
    if (n <= 0) return {};
    std::string_view text(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return is_token(text) ? std::string(text) : std::string();
}

void keep(const std::filesystem::path& file, const std::string& token) {
    // Written beside, then renamed over: a token file is never seen half written.
    std::filesystem::path tmp = file;
    tmp += ".new";
    ::unlink(tmp.c_str());
    // O_EXCL insists on a fresh file, which is why a leftover from an interrupted start is
    // unlinked first.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw failure("cannot make " + tmp.string());
    std::string text = token + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fchmod(fd, 0600) == 0 && ok;
    // The call stands left of "&& ok" so the descriptor is closed even after an earlier step
    // failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        // unlink may overwrite errno, and failure needs the value from before it.
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw failure("cannot write " + file.string());
    }
}

}  // namespace

std::string load_access_token(const std::filesystem::path& data_dir) {
    std::filesystem::path file = data_dir / ACCESS_TOKEN_FILE;
    std::string token = read_kept(file);
    if (!token.empty()) return token;
    token = new_token();
    keep(file, token);
    return token;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered with OR instead of returning at the first one: 'a' ^ 'b' is 3, and
    // diff then stays nonzero to the end.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string network_host() {
    ifaddrs* list = nullptr;
    std::string found;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
            // An interface can be listed without an address, so the pointer is tested before its
            // family is read.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
        }
        ::freeifaddrs(list);
    }
    if (!found.empty()) return found;
    char name[256] = {};
    // One byte is held back so the zeroed buffer stays terminated even if a long name is cut.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "127.0.0.1";
}

}  // namespace nh3::core
