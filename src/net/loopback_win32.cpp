// Winsock calls of the loopback helpers.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <iphlpapi.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <mutex>
#include <string>

#include "net/loopback.h"
#include "util/tick.h"

namespace dkl {
namespace {

constexpr int kBacklog = 16;

std::once_flag g_netOnce;
bool g_netOk = false;

SOCKET S(NativeSocket s) {
    return static_cast<SOCKET>(s);
}

bool SetNonBlocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

timeval MsToTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

bool NetInit() {
    std::call_once(g_netOnce, [] {
        WSADATA wsa{};
        g_netOk = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    });
    return g_netOk;
}

// SO_EXCLUSIVEADDRUSE: no other program can bind the port while we listen
// (plain SO_REUSEADDR on Windows would even let it take the port over).
// Non-blocking, so that a connection gone between select and accept cannot
// block the accept.
NativeSocket ListenLoopback(int port, int& actualPort) {
    actualPort = 0;
    if (!NetInit()) return kNoSocket;
    if (port < 0 || port > 65535) return kNoSocket;
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNoSocket;
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, kBacklog) != 0 ||
        !SetNonBlocking(s, true)) {
        closesocket(s);
        return kNoSocket;
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        actualPort = ntohs(bound.sin_port);
    return static_cast<NativeSocket>(s);
}

NativeSocket AcceptPending(NativeSocket listener, bool& retry) {
    retry = false;
    SOCKET s = accept(S(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        // An accepted socket inherits non-blocking mode from the listener.
        SetNonBlocking(s, false);
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return static_cast<NativeSocket>(s);
    }
    int err = WSAGetLastError();
    retry = err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAECONNABORTED;
    return kNoSocket;
}

int WaitReadable(NativeSocket s, int ms) {
    if (s == kNoSocket) return -1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(S(s), &rd);
    timeval tv = MsToTimeval(ms < 0 ? 0 : ms);
    int r = select(0, &rd, nullptr, nullptr, ms < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 ? 1 : 0;
}

int WaitEitherReadable(NativeSocket a, NativeSocket b, int ms, bool& aReadable, bool& bReadable) {
    aReadable = bReadable = false;
    if (a == kNoSocket || b == kNoSocket) return -1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(S(a), &rd);
    FD_SET(S(b), &rd);
    timeval tv = MsToTimeval(ms < 0 ? 0 : ms);
    int r = select(0, &rd, nullptr, nullptr, ms < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    if (r == 0) return 0;
    aReadable = FD_ISSET(S(a), &rd) != 0;
    bReadable = FD_ISSET(S(b), &rd) != 0;
    return 1;
}

long RecvSome(NativeSocket s, char* buf, size_t n) {
    int chunk = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
    int r = recv(S(s), buf, chunk, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

long SendSome(NativeSocket s, const char* buf, size_t n) {
    int chunk = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
    int r = send(S(s), buf, chunk, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

bool SetSockTimeouts(NativeSocket s, int recvMs, int sendMs) {
    DWORD rt = recvMs > 0 ? static_cast<DWORD>(recvMs) : 0,
          st = sendMs > 0 ? static_cast<DWORD>(sendMs) : 0;
    return setsockopt(S(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rt),
                      sizeof rt) == 0 &&
           setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&st),
                      sizeof st) == 0;
}

NativeSocket ConnectTcp4(const std::string& host, int port, int timeoutMs) {
    if (host.empty() || port <= 0 || port > 65535 || !NetInit()) return kNoSocket;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return kNoSocket;
    SOCKET s = WSASocketW(res->ai_family, res->ai_socktype, res->ai_protocol, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        freeaddrinfo(res);
        return kNoSocket;
    }
    bool ok = SetNonBlocking(s, true);
    if (ok && connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
        ok = WSAGetLastError() == WSAEWOULDBLOCK;
        if (ok) {
            fd_set wr, ex;
            FD_ZERO(&wr);
            FD_ZERO(&ex);
            FD_SET(s, &wr);
            FD_SET(s, &ex);
            timeval tv = MsToTimeval(timeoutMs > 0 ? timeoutMs : 0);
            int r = select(0, nullptr, &wr, &ex, timeoutMs > 0 ? &tv : nullptr);
            int err = 0;
            int len = sizeof err;
            ok = r > 0 && FD_ISSET(s, &wr) &&
                 getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
                 err == 0;
        }
    }
    freeaddrinfo(res);
    if (!ok || !SetNonBlocking(s, false)) {
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<NativeSocket>(s);
}

namespace {

// The user SID of a process's token; empty when it cannot be read.
std::vector<BYTE> ProcessUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    if (!ok) return {};
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    DWORD len = GetLengthSid(user->User.Sid);
    auto* sid = static_cast<BYTE*>(user->User.Sid);
    return std::vector<BYTE>(sid, sid + len);
}

// Wine keeps the host's sockets and users; its ntdll says it is there.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A host file read through Wine's view of Unix paths; /proc files report
// no size, so read until the end. Empty when it cannot be read.
std::string ReadHostFile(const char* unixPath) {
    using ToDos = WCHAR*(CDECL*)(LPCSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto toDos = kernel ? reinterpret_cast<ToDos>(reinterpret_cast<void*>(
                              GetProcAddress(kernel, "wine_get_dos_file_name")))
                        : nullptr;
    if (!toDos) return {};
    WCHAR* dos = toDos(unixPath);
    if (!dos) return {};
    HANDLE f = CreateFileW(dos, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HeapFree(GetProcessHeap(), 0, dos);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string out;
    char buf[16384];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(f);
    return out;
}

// The effective uid of this Wine process on the host ("Uid:" real,
// effective, ...); -1 when unknown.
long HostEffectiveUid() {
    std::string status = ReadHostFile("/proc/self/status");
    size_t p = status.find("\nUid:");
    if (p == std::string::npos) return -1;
    char* end = nullptr;
    std::strtol(status.c_str() + p + 5, &end, 10);  // real
    const char* eff = end;
    long uid = std::strtol(eff, &end, 10);
    return end == eff || uid < 0 ? -1 : uid;
}

// Wine's TCP table lists connections without their owning process. Its
// sockets are the host's, so the host's own table names the owner of the
// client's end: the check stays about who is connecting, as on Windows.
bool HostPeerIsOwnUser(const sockaddr_in& self, const sockaddr_in& other, std::string& peer) {
    uint16_t op = ntohs(other.sin_port), sp = ntohs(self.sin_port);
    long uid =
        TcpTableOwnerUid(ReadHostFile("/proc/net/tcp"), ProcTcpAddr4(other.sin_addr.s_addr, op),
                         ProcTcpAddr4(self.sin_addr.s_addr, sp));
    if (uid < 0)
        uid = TcpTableOwnerUid(ReadHostFile("/proc/net/tcp6"),
                               ProcTcpAddr6Mapped(other.sin_addr.s_addr, op),
                               ProcTcpAddr6Mapped(self.sin_addr.s_addr, sp));
    if (uid < 0) return false;
    peer = "uid " + std::to_string(uid);
    long own = HostEffectiveUid();
    return own >= 0 && uid == own;
}

}  // namespace

// The system's TCP table names the process owning the client's end of the
// connection (its local address is our peer, its remote address is us);
// that process's token names its user.
bool PeerIsOwnUser(NativeSocket s, std::string& peer) {
    peer = "владелец не найден";
    sockaddr_in self{}, other{};
    int ls = sizeof self, lo = sizeof other;
    if (getsockname(S(s), reinterpret_cast<sockaddr*>(&self), &ls) != 0 ||
        getpeername(S(s), reinterpret_cast<sockaddr*>(&other), &lo) != 0 ||
        self.sin_family != AF_INET || other.sin_family != AF_INET)
        return false;
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<BYTE> buf;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls.
    for (int i = 0; i < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++i) {
        buf.resize(size + 4096);
        size = static_cast<ULONG>(buf.size());
        rc = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS,
                                 0);
    }
    if (rc != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    DWORD pid = 0;
    bool found = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& r = table->table[i];
        if (r.dwLocalAddr == other.sin_addr.s_addr &&
            static_cast<u_short>(r.dwLocalPort) == other.sin_port &&
            r.dwRemoteAddr == self.sin_addr.s_addr &&
            static_cast<u_short>(r.dwRemotePort) == self.sin_port) {
            pid = r.dwOwningPid;
            found = true;
            break;
        }
    }
    // Pid 0 is the system's idle process on Windows, never a client: it
    // means the table does not know the owner.
    if ((!found || pid == 0) && UnderWine()) return HostPeerIsOwnUser(self, other, peer);
    if (!found) return false;
    peer = "pid " + std::to_string(pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    std::vector<BYTE> theirs = ProcessUser(process);
    CloseHandle(process);
    std::vector<BYTE> mine = ProcessUser(GetCurrentProcess());
    return !mine.empty() && theirs == mine;
}

void CloseSock(NativeSocket s) {
    if (s == kNoSocket) return;
    shutdown(S(s), SD_SEND);
    closesocket(S(s));
}

}  // namespace dkl
