// Platform primitives behind crypto.h (OpenSSL here, CNG on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/crypto.h"

namespace dkl::crypto_platform {

enum class Algo { Md5, Sha256 };

// Raw digest (HMAC when key is not empty) into out; false on failure.
bool Hash(Algo algo, std::string_view key, std::string_view text, std::string& out);
// Raw SHA-256 of a file read in 1 MiB chunks; false when unreadable.
bool HashFile(const std::wstring& path, std::string& out);
// One open for both: found when a regular file is there, with its size and
// modification time (FileSizeMtime's units); hashed only when its size is
// wantSize. False when not hashed.
bool HashFileOfSize(const std::wstring& path, uint64_t wantSize, bool& found, uint64_t& size,
                    uint64_t& mtime, std::string& out);
// HashFileOfSize for rel below a tree made by TreeNew (TreeHasher).
void* TreeNew(const std::wstring& root);
void TreeFree(void* tree);
bool HashTreeFileOfSize(void* tree, std::string_view rel, uint64_t wantSize, bool& found,
                        uint64_t& size, uint64_t& mtime, std::string& out);
// Incremental SHA-256: a context made once, started again for every digest.
void* StreamNew();
bool StreamStart(void* ctx);
bool StreamUpdate(void* ctx, const void* data, size_t n);
bool StreamFinish(void* ctx, std::string& out);  // raw digest
void StreamFree(void* ctx);
bool RandomBytes(size_t n, std::string& out);
bool Ed25519Check(std::string_view sig64, std::string_view pub32, std::string_view msg);
MachineFacts ReadMachineFacts();

}  // namespace dkl::crypto_platform
