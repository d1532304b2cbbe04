// Text conversion, paths, whole-file reads and crash-safe writes.
// Text is UTF-8 in std::string; paths are std::wstring and meet text only
// through Widen/Narrow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dkl {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Folder of the running executable, without a trailing separator.
std::wstring ExeDir();
// Everything before the last '\' or '/'; empty when there is none.
std::wstring ParentDir(const std::wstring& path);
// Appends rel to base with the platform separator; '/' in rel becomes the
// platform separator, base is left as it is. An empty base returns rel.
std::wstring JoinPath(const std::wstring& base, const std::wstring& rel);
// True when path is (now) a directory; creates missing parents.
bool EnsureDir(const std::wstring& path);
// Per-user data folder, created when missing.
std::wstring AppDataDir();

// Size and last-write time (100-ns units since 1601-01-01 UTC) of a file.
// False for a missing path or a directory.
bool FileSizeMtime(const std::wstring& path, uint64_t& size, uint64_t& mtime);
// Whole-file reads stop here unless the caller names a cap fit for its file.
inline constexpr uint64_t kReadFileCap = 64ull << 20;
// Cap for settings, configuration and other small text files.
inline constexpr uint64_t kSmallFileCap = 1ull << 20;
// Whole file into out. A file that cannot be opened, or one larger than
// maxBytes, is unreadable and leaves out untouched.
bool ReadFileAll(const std::wstring& path, std::string& out, uint64_t maxBytes = kReadFileCap);
// Writes path + ".tmp", flushes it to disk and renames it over path.
// Either path holds exactly data afterwards or it keeps its old content.
bool WriteFileAtomic(const std::wstring& path, std::string_view data);
// The same for a file only its owner may read (a report archive), wherever
// it is written. Files in the data folder are always made so.
bool WritePrivateFileAtomic(const std::wstring& path, std::string_view data);
// Moves a freshly written src over dst that another process may hold.
// Never leaves dst missing. syncDir false leaves making the rename durable
// to the caller (a batch of replacements synced once).
bool ReplaceBusyFile(const std::wstring& src, const std::wstring& dst, bool syncDir = true);

// Opens an http(s) link in the user's browser; anything else is ignored.
void OpenUrl(const std::string& url);
// Shows an absolute folder in the file manager.
void OpenFolder(const std::wstring& dir);
// Short Russian size text: "512 Б", "3 КБ", "1.5 МБ", "2.00 ГБ".
std::string HumanBytes(uint64_t n);

// Small file-system helpers so portable code never touches the platform API.
bool PathExists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
bool RemoveFile(const std::wstring& path);  // true when the file is gone
bool RemoveTree(const std::wstring& path);  // recursive; true when gone
bool RenameReplace(const std::wstring& src, const std::wstring& dst);
// Copies src to a dst that must not exist yet, keeping permissions and
// modification time; a partial copy is removed (file_copy_posix.cpp).
bool CopyNewFile(const std::wstring& src, const std::wstring& dst);

// Opens for writing a file the launcher makes for its own use (temporary,
// staging, download or decoded file). It never writes through a link, a pipe
// or a file with other names standing there: such an entry is removed and the
// file made anew. append keeps the bytes of a plain file already there;
// otherwise it is emptied. The file is locked against a second writer.
// Returns the platform's descriptor, or -1 with the thread's error set.
long long OpenOwnFile(const std::wstring& path, bool append);

// Why writing one of the launcher's files failed, for the player's message.
enum class DiskTrouble { Clear, NoSpace, NoAccess };
// Notes a failed write or creation at path with the platform's error code.
// Only a full disk and a denied folder are kept; the calling thread's note is
// replaced.
void NoteDiskError(unsigned long platformError, const std::wstring& path);
// The calling thread's last note, and the folder it was about; clears it.
DiskTrouble TakeDiskTrouble(std::wstring* folder = nullptr);
// "нет места на диске" or "нет доступа к папке <folder>"; empty for Clear.
std::string DiskTroubleText(DiskTrouble trouble, const std::wstring& folder);

struct DirEntry {
    std::wstring name;
    bool isDir = false;
};
// Entries of one folder (without "." and ".."); false if it cannot be read.
bool ListDirEntries(const std::wstring& dir, std::vector<DirEntry>& out);

// Test seams: override the executable folder and the data folder.
void SetExeDirForTest(const std::wstring& dir);
void SetAppDataDirForTest(const std::wstring& dir);

}  // namespace dkl
