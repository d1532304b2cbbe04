// Loopback TCP servers' shared routines: listener, accept with time-out and
// cancel, HTTP request heads, whole-buffer sends, and query-string helpers.
// Plain blocking functions; none of them logs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/platform.h"

namespace dkl {

// "No socket" everywhere.
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// Starts the socket layer once per process; the remembered result.
bool NetInit();
// Listening TCP socket on 127.0.0.1:port (0 = the system chooses) that no
// other socket can share; actualPort gets the bound port. kNoSocket on failure.
NativeSocket ListenLoopback(int port, int& actualPort);
// Waits for a connection. ms < 0 waits without limit; the cancel flag (may be
// null) is seen within 250 ms. kNoSocket on time-out, cancel or error.
NativeSocket AcceptWait(NativeSocket listener, int ms, const std::atomic<bool>* cancel);
// Reads until "\r\n\r\n" (head then also holds any body bytes that came with
// it). False when the peer closes, ms pass before the head is complete
// (ms <= 0: no limit), or more than 32,768 bytes arrive without it.
bool ReadHttpHead(NativeSocket s, std::string& head, int ms);
// Sends every byte (never raises SIGPIPE); an empty buffer is true.
bool SendAll(NativeSocket s, std::string_view bytes);
// Shuts the sending side down and closes; kNoSocket is ignored.
void CloseSock(NativeSocket s);

// Method and target of the first line ("GET /x HTTP/1.1"); the version is
// optional. False when there is no space or either part is empty.
bool ParseRequestLine(const std::string& head, std::string& method, std::string& target);
// Percent-encodes every byte except ASCII letters, digits and "-._~".
std::string UrlEncode(std::string_view text);
// "+" is a space, "%XX" a byte; a "%" without two hex digits stays as it is.
std::string UrlDecode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Pairs of the query (the part after "?"), decoded, in order; keys may repeat.
QueryPairs ParseQuery(std::string_view query);
// Value of the first pair with this key; empty when there is none.
std::string QueryGet(const QueryPairs& pairs, std::string_view key);

// Socket primitives of the platform layer, shared with the SOCKS5 bridge.
// Accepts a connection that is already waiting; kNoSocket with retry set
// when it went away before it could be taken.
NativeSocket AcceptPending(NativeSocket listener, bool& retry);
// 1 readable, 0 time-out, -1 error.
int WaitReadable(NativeSocket s, int ms);
// Waits up to ms for either socket; 1 with the flags set, 0 time-out, -1 error.
int WaitEitherReadable(NativeSocket a, NativeSocket b, int ms, bool& aReadable, bool& bReadable);
// One receive / one send: bytes moved, 0 when the peer closed (receive), -1
// on error or time-out.
long RecvSome(NativeSocket s, char* buf, size_t n);
long SendSome(NativeSocket s, const char* buf, size_t n);
// Receive and send time-outs of blocking calls; ms <= 0 means none.
bool SetSockTimeouts(NativeSocket s, int recvMs, int sendMs);
// TCP connection to host:port over IPv4 (first resolved address); the
// connect gives up after timeoutMs (<= 0: the system's limit).
NativeSocket ConnectTcp4(const std::string& host, int port, int timeoutMs);

// Whether the program at the other end of an accepted loopback connection
// runs as this process's user. peer gets a short description for the log
// ("uid 1001"). False also when the owner cannot be told.
bool PeerIsOwnUser(NativeSocket s, std::string& peer);
// Linux: owner uid of the TCP socket with this local and remote IPv4 address
// (raw network-order words) and port, asked of the kernel over sock_diag
// netlink; -1 when it has no such socket, kOwnerLookupUnavailable when it
// cannot be asked.
constexpr long kOwnerLookupUnavailable = -2;
long SockDiagOwnerUid(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                      uint16_t remotePort);
// Linux: PeerIsOwnUser reads the whole TCP tables as if netlink were missing
// (tests and the benchmark that compares the two).
void OwnerLookupProcOnlyForTest(bool procOnly);
// Owner uid of the TCP socket with this local and remote address in a table
// as the Linux kernel writes /proc/net/tcp and tcp6 (addresses in its hex
// form, "0100007F:1F90"); -1 when no such socket is listed.
long TcpTableOwnerUid(std::string_view table, std::string_view local, std::string_view remote);
// An IPv4 address (the raw network-order word as the socket holds it) and a
// port as those tables write it ("0100007F:1F90"), and as an IPv4-mapped
// address of tcp6, where a dual-stack client's socket shows it.
std::string ProcTcpAddr4(uint32_t rawAddr, uint16_t port);
std::string ProcTcpAddr6Mapped(uint32_t rawAddr, uint16_t port);

}  // namespace dkl
