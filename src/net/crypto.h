// Digests, keyed digests, random tokens and the device identifier. Every
// helper returns lower-case hex text, or empty text on failure; none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dkl {

std::string Md5Hex(std::string_view text);
std::string Sha256Hex(std::string_view text);
// With an empty key: the plain SHA-256 of text.
std::string HmacSha256Hex(std::string_view key, std::string_view text);
// Streams the file in 1 MiB chunks; empty when it cannot be read.
std::string Sha256HexOfFile(const std::wstring& path);
// A file looked at and hashed through one open: found when a regular file is
// there, with its size and modification time in FileSizeMtime's units; hex
// only when its size is the expected one (and it could be read).
struct FileDigest {
    bool found = false;
    uint64_t size = 0, mtime = 0;
    std::string hex;
};
FileDigest Sha256OfFileSized(const std::wstring& path, uint64_t expectSize);
// Sha256OfFileSized for the files of one tree, taken one after another by
// one thread: the folder of the last file stays open and the next file of
// that folder is opened by its name alone, so a check of a large tree does
// not look up the whole path again for every file. For a check whose folders
// stay in place meanwhile.
class TreeHasher {
  public:
    explicit TreeHasher(const std::wstring& root);
    ~TreeHasher();
    TreeHasher(const TreeHasher&) = delete;
    TreeHasher& operator=(const TreeHasher&) = delete;
    // rel: a path below root with "/" separators (UTF-8).
    FileDigest Sha256OfFileSized(std::string_view rel, uint64_t expectSize);

  private:
    void* tree_ = nullptr;
};
// SHA-256 of data that arrives in pieces (a download being written).
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    // Starts a new digest; the context is kept for the next one.
    void Reset();
    void Update(const void* data, size_t n);
    // Hex digest of everything since Reset; empty on failure.
    std::string FinishHex();

  private:
    void* ctx_ = nullptr;
    bool ok_ = false;
};

// n bytes from the system's cryptographic generator as 2n hex characters.
std::string RandomHex(size_t n);
// SHA-256 of the machine facts; computed once per process.
std::string DeviceHwid();

// Ed25519 check of a detached signature: sig64 is the 64-byte signature,
// pub32 the raw 32-byte public key, msg the whole signed message. False for
// wrong sizes or a signature that does not match.
bool Ed25519Verify(std::string_view sig64, std::string_view pub32, std::string_view msg);

// The machine facts behind DeviceHwid, in the slots of the identity text.
struct MachineFacts {
    std::string machineGuid;
    std::string productId;
    uint32_t volumeSerial = 0;
    std::string cpuVendor;  // 12 characters, or empty where there is no CPUID
    uint32_t cpuSignature = 0;
};
// The identity text "dk1|guid|product|SERIAL|vendor:SIGNATURE".
std::string DeviceMaterial(const MachineFacts& f);
// Test seam: replaces the source of machine facts and forgets the cached
// identifier; an empty function restores the real machine.
void SetMachineFactsForTest(std::function<MachineFacts()> source);

}  // namespace dkl
