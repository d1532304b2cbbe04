// Wire structures of the legacy update peer: the offline connection
// handshake, datagram and message headers, acknowledgement ranges, the file
// list and the file-list transfer messages, and the content hash the file
// list carries. Byte for byte as RakNet 4.081 (protocol 6) peers speak them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/raknet_bitstream.h"

namespace dkl::rak {

// RakNet 4.081, RAKNET_PROTOCOL_VERSION 6: the version the legacy file
// servers were built with. A peer with another number is refused by them.
constexpr uint8_t kProtocolVersion = 6;
// Marks the connectionless handshake messages.
extern const uint8_t kOfflineMagic[16];
constexpr int kMaxMtu = 1492;
constexpr int kUdpHeaderSize = 28;
constexpr int kMtuSizes[3] = {1492, 1200, 576};
constexpr int kInternalAddressCount = 10;

// Message identifiers (first byte of every message).
enum MessageId : uint8_t {
    kIdConnectedPing = 0,
    kIdConnectedPong = 3,
    kIdOpenConnectionRequest1 = 5,
    kIdOpenConnectionReply1 = 6,
    kIdOpenConnectionRequest2 = 7,
    kIdOpenConnectionReply2 = 8,
    kIdConnectionRequest = 9,
    kIdConnectionRequestAccepted = 16,
    kIdConnectionAttemptFailed = 17,
    kIdAlreadyConnected = 18,
    kIdNewIncomingConnection = 19,
    kIdNoFreeIncomingConnections = 20,
    kIdDisconnectionNotification = 21,
    kIdConnectionLost = 22,
    kIdConnectionBanned = 23,
    kIdInvalidPassword = 24,
    kIdIncompatibleProtocolVersion = 25,
    kIdIpRecentlyConnected = 26,
    kIdDownloadProgress = 30,
    kIdFileListTransferHeader = 34,
    kIdFileListTransferFile = 35,
    kIdFileListReferencePushAck = 36,
    kIdDdtDownloadRequest = 37,
    kIdFileListReferencePush = 75,
};

enum Reliability : uint8_t {
    kUnreliable = 0,
    kUnreliableSequenced = 1,
    kReliable = 2,
    kReliableOrdered = 3,
    kReliableSequenced = 4,
};

inline bool IsReliable(uint8_t r) {
    return r == kReliable || r == kReliableOrdered || r == kReliableSequenced;
}
inline bool IsOrderedOrSequenced(uint8_t r) {
    return r == kUnreliableSequenced || r == kReliableOrdered || r == kReliableSequenced;
}
inline bool IsSequenced(uint8_t r) {
    return r == kUnreliableSequenced || r == kReliableSequenced;
}

// IPv4 address and port, host order.
struct Address {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const Address&) const = default;
    bool operator<(const Address& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};
// Version byte 4, the address bytes inverted, the port big-endian.
void WriteAddress(BitWriter& w, const Address& a);
bool ReadAddress(BitReader& r, Address& a);

// --- Offline handshake -----------------------------------------------------
// Request 1 is padded with zeros to the probed MTU less the UDP header.
std::string OpenRequest1(int mtu);
std::string OpenReply1(uint64_t serverGuid, uint16_t mtu);
std::string OpenRequest2(const Address& server, uint16_t mtu, uint64_t clientGuid);
std::string OpenReply2(uint64_t serverGuid, const Address& client, uint16_t mtu);
// ID_NO_FREE_INCOMING_CONNECTIONS, ID_ALREADY_CONNECTED and the like.
std::string OfflineRefusal(uint8_t id, uint64_t guid);
std::string IncompatibleProtocol(uint64_t guid);
// The offline message's identifier, or -1 when data is not one.
int OfflineMessageId(std::string_view data);

// --- Connected handshake messages (inside the reliability layer) -----------
std::string ConnectionRequest(uint64_t guid, uint64_t timeMs);
std::string ConnectionRequestAccepted(const Address& client, uint16_t index, const Address& own,
                                      uint64_t pingTime, uint64_t pongTime);
std::string NewIncomingConnection(const Address& server, const Address& own, uint64_t pingTime,
                                  uint64_t pongTime);
std::string ConnectedPing(uint64_t timeMs);
std::string ConnectedPong(uint64_t pingTime, uint64_t pongTime);

// --- Datagrams --------------------------------------------------------------
struct DatagramHeader {
    bool isAck = false;
    bool isNak = false;
    bool isPacketPair = false;
    bool isContinuousSend = false;
    bool needsBAndAs = false;
    uint32_t number = 0;  // data datagrams only
};
void WriteDatagramHeader(BitWriter& w, const DatagramHeader& h);
// False when the first bit is not set (not a connected datagram).
bool ReadDatagramHeader(BitReader& r, DatagramHeader& h);

// Inclusive ranges of datagram numbers, as ACK and NAK datagrams carry them.
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
void WriteRanges(BitWriter& w, const Ranges& ranges);
bool ReadRanges(BitReader& r, Ranges& ranges);
// Sorted numbers to ranges.
Ranges ToRanges(const std::vector<uint32_t>& sortedNumbers);

// One message inside a data datagram.
struct MessageHeader {
    uint8_t reliability = kUnreliable;
    uint32_t messageNumber = 0;    // reliable kinds
    uint32_t sequencingIndex = 0;  // sequenced kinds
    uint32_t orderingIndex = 0;    // ordered and sequenced kinds
    uint8_t orderingChannel = 0;
    uint32_t splitCount = 0;  // 0 when not split
    uint16_t splitId = 0;
    uint32_t splitIndex = 0;
};
// Header and payload of one message (length in the header is in bits).
void WriteMessage(BitWriter& w, const MessageHeader& h, std::string_view payload);
bool ReadMessage(BitReader& r, MessageHeader& h, std::string& payload);
// Bytes of a message header, for filling datagrams.
int MessageHeaderBytes(const MessageHeader& h);

// --- File list and transfer ------------------------------------------------
struct FileListEntry {
    std::string name;
    std::string data;  // sent along (the 4 hash bytes here)
    uint32_t fileLength = 0;
    uint8_t op = 0;
    uint32_t extra1 = 0;
    uint32_t extra2 = 0;
};
void WriteFileList(BitWriter& w, const std::vector<FileListEntry>& files);
// Refuses lists above 10000 entries or with data above maxData bytes.
bool ReadFileList(BitReader& r, std::vector<FileListEntry>& files, size_t maxData = 1 << 20);

// The directory-delta download request.
std::string DdtDownloadRequest(uint16_t setId, const std::vector<FileListEntry>& files);
bool ParseDdtDownloadRequest(std::string_view msg, uint16_t& setId, std::string& subdir,
                             std::string& outputSubdir, std::vector<FileListEntry>& files);

struct TransferHeader {
    uint16_t setId = 0;
    bool anything = false;
    uint32_t fileCount = 0;
    uint32_t totalLength = 0;
};
std::string FileListHeader(const TransferHeader& h);
bool ParseFileListHeader(std::string_view msg, TransferHeader& h);

// Everything of a pushed file's message before its content.
struct TransferFile {
    uint8_t op = 0;
    uint32_t extra1 = 0, extra2 = 0, extra3 = 0;
    uint16_t setId = 0;
    std::string name;
    uint32_t index = 0;
    uint32_t length = 0;
};
// The message head; the content follows it byte-aligned.
std::string FileListFileHead(const TransferFile& f);
// Parses the head; contentOffset is where the content starts in msg.
bool ParseFileListFileHead(std::string_view msg, TransferFile& f, size_t& contentOffset);

// A chunk of a file read on demand by the sender (files larger than its
// chunk size, and at least the last file of a set): the file's head, where
// the chunk lies in the file, and whether it is the last one. The sender
// waits for an acknowledgement of each chunk before the next.
struct ReferencePush {
    TransferFile file;  // length: the whole file's
    uint32_t offset = 0;
    uint32_t chunkLength = 0;
    bool done = false;
};
// The message head; the chunk follows it byte-aligned.
std::string FileListReferencePushHead(const ReferencePush& p);
// Parses the head; contentOffset is where the chunk starts in msg.
bool ParseFileListReferencePush(std::string_view msg, ReferencePush& p, size_t& contentOffset);
// The acknowledgement of a chunk: id 36 and the set id.
std::string ReferencePushAck(uint16_t setId);
bool ParseReferencePushAck(std::string_view msg, uint16_t& setId);

// --- Content hash -----------------------------------------------------------
// The reference's SuperFastHash over a whole file, fed in 64 KiB blocks,
// each continuing from the previous result (the first from the length).
class FileHasher {
  public:
    explicit FileHasher(uint64_t length) : hash_(static_cast<uint32_t>(length)) {}
    // Every block but the last must be exactly kBlock bytes.
    void Block(const char* data, size_t n);
    uint32_t Value() const { return hash_; }
    static constexpr size_t kBlock = 65536;

  private:
    uint32_t hash_;
};
uint32_t HashBytes(std::string_view data);

}  // namespace dkl::rak
