// Linux counterparts of the survey's system queries: /proc, uname,
// os-release, statvfs, the locale environment, and an unprivileged ICMP
// socket for the ping. Windows-only facts get their failure texts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "report/survey.h"
#include "report/survey_platform.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl {
namespace survey_platform {
namespace {

// The value of "key: value" or key=value lines of a text file.
std::string Field(const char* path, const std::string& key, char sep) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(sep);
        if (at == std::string::npos || TrimWs(std::string_view(line).substr(0, at)) != key)
            continue;
        std::string v(TrimWs(std::string_view(line).substr(at + 1)));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

uint64_t MemKb(const char* key) {
    const std::string v = Field("/proc/meminfo", key, ':');
    return v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10) * 1024ull;
}

}  // namespace

std::string OsText() {
    std::string name = Field("/etc/os-release", "PRETTY_NAME", '=');
    if (name.empty()) name = "Linux";
    utsname u{};
    if (::uname(&u) != 0) return name;
    return name + " (" + u.sysname + " " + u.release + ") " + u.machine;
}

std::string CpuName() {
    return Field("/proc/cpuinfo", "model name", ':');
}

int CpuThreads() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

bool Memory(uint64_t& total, uint64_t& available) {
    total = MemKb("MemTotal");
    available = MemKb("MemAvailable");
    return total > 0;
}

bool DiskSpace(const std::wstring& dir, uint64_t& freeForUser, uint64_t& volume) {
    struct statvfs st {};
    if (::statvfs(Narrow(dir).c_str(), &st) != 0) return false;
    freeForUser = uint64_t(st.f_bavail) * st.f_frsize;
    volume = uint64_t(st.f_blocks) * st.f_frsize;
    return true;
}

std::string LocaleName() {
    // The user's locale as the environment gives it ("ru_RU.UTF-8"), in the
    // form the system reports elsewhere ("ru-RU").
    std::string v;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* e = std::getenv(name);
        if (e && *e) {
            v = e;
            break;
        }
    }
    v = v.substr(0, v.find_first_of(".@"));
    for (char& c : v)
        if (c == '_') c = '-';
    return v.substr(0, 85);
}

int UtcOffsetMinutes() {
    ::tzset();
    return int(-::timezone / 60);
}

uint64_t UptimeMs() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

bool IsAdmin() {
    return ::geteuid() == 0;
}

bool IsNetworkDrive(const std::wstring& dir) {
    struct statfs st {};
    if (::statfs(Narrow(dir).c_str(), &st) != 0) return false;
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0x6969:      // NFS
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x517B:      // SMB
        case 0x564C:      // NCP
        case 0x65735546:  // FUSE (sshfs and the like)
        case 0x01021997:  // 9P
            return true;
        default:
            return false;
    }
}

// No security centre to ask: the answer of a machine without one.
nlohmann::json Antivirus() {
    return nlohmann::json::array();
}
// No compatibility layers exist here.
nlohmann::json CompatLayers() {
    return nlohmann::json::object();
}

bool SystemProxy(std::string& out) {
    // The environment's proxy is what programs of this user go through.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* e = std::getenv(name);
        if (!e || !*e) continue;
        std::string v = e;
        // A proxy address may carry a user and password: keep only the host.
        const size_t scheme = v.find("://");
        const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
        const size_t at = v.find('@', hostStart);
        if (at != std::string::npos && v.find('/', hostStart) > at)
            v.erase(hostStart, at + 1 - hostStart);
        out = v;
        return true;
    }
    out = "нет";
    return true;
}

}  // namespace survey_platform

nlohmann::json GpuInfo(std::string& text) {
    // The adapters are known through Direct3D 9 only.
    text = "Direct3D 9 недоступен";
    return nlohmann::json::array({{{"error", "Direct3DCreate9 failed"}}});
}

int PingHost(const std::string& host) {
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return -2;
        addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }
    // Unprivileged ICMP ("ping") socket: allowed where the system's
    // ping_group_range admits the user, otherwise there is no handle.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -3;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    int best = -1;
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        unsigned char pkt[8 + 16] = {};
        pkt[0] = ICMP_ECHO;
        pkt[6] = uint8_t(seq >> 8);
        pkt[7] = uint8_t(seq);
        std::memcpy(pkt + 8, "dk-report", 9);  // the kernel fills id and checksum
        const auto sent = std::chrono::steady_clock::now();
        if (::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            continue;
        const auto deadline = sent + std::chrono::milliseconds(1500);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) break;
            unsigned char reply[92];
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            if (n < 8 || reply[0] != ICMP_ECHOREPLY || reply[6] != pkt[6] || reply[7] != pkt[7])
                continue;
            const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - sent)
                                   .count());
            if (best < 0 || ms < best) best = ms;
            break;
        }
    }
    ::close(fd);
    return best;
}

}  // namespace dkl
