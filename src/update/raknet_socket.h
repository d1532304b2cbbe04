// The UDP socket under the legacy update peer (platform layer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/raknet_wire.h"
#include "util/platform.h"

namespace dkl::rak {

class UdpSocket {
  public:
    UdpSocket() = default;
    ~UdpSocket() { Close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to port (0: the system chooses) on 127.0.0.1 with loopbackOnly,
    // else on every address.
    bool Open(uint16_t port, bool loopbackOnly, std::string& error);
    void Close();
    bool IsOpen() const { return fd_ != kNone; }
    uint16_t LocalPort() const { return port_; }
    // Waits up to ms for a datagram (0: just looks).
    bool WaitReadable(int ms);
    // One datagram without waiting; its length, or -1 when none waits.
    int Receive(char* buf, size_t size, Address& from);
    bool Send(const Address& to, const void* data, size_t size);

  private:
    static constexpr NativeSocket kNone = static_cast<NativeSocket>(-1);
    NativeSocket fd_ = kNone;
    uint16_t port_ = 0;
};

// host as a dotted IPv4 address or a name; false when it does not resolve.
bool ResolveIpv4(const std::string& host, uint32_t& ip);
// Random 64-bit peer identity.
uint64_t RandomGuid();

}  // namespace dkl::rak
