// Windows platform calls of the file helpers.
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "util/files.h"
#include "util/files_platform.h"
#include "util/files_win32.h"
#include "util/log.h"

namespace dkl {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsBusyError(DWORD err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
           err == ERROR_LOCK_VIOLATION;
}

// Waits between attempts on a busy file: about 2 s in all.
constexpr DWORD kBusyWaitsMs[] = {10, 20, 40, 80, 150, 200, 250, 250, 250, 250, 250, 250};
void (*g_busyWaitHook)() = nullptr;

// A file whose deletion waits for its last handle refuses every open, even
// a look at its attributes, with access denied.
bool DeletePending(const std::wstring& path) {
    if (path.empty()) return false;
    WIN32_FILE_ATTRIBUTE_DATA fa{};
    if (GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &fa)) return false;
    return GetLastError() == ERROR_ACCESS_DENIED;
}

// Windows refuses to rename over a file that another program has open
// with access denied, like a lasting refusal; one held without delete
// sharing (a scanner's look) shows as a sharing violation when asked for
// delete access.
bool HeldWithoutDeleteSharing(const std::wstring& path) {
    if (path.empty()) return false;
    HANDLE h = CreateFileW(LongPath(path).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool MoveOnce(const std::wstring& src, const std::wstring& dst, bool writeThrough) {
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
    return MoveFileExW(LongPath(src).c_str(), LongPath(dst).c_str(), flags) != 0;
}

// A scanner or indexer that opens a file we just wrote holds it for a
// moment: the rename waits that out.
bool MoveOver(const std::wstring& src, const std::wstring& dst, bool writeThrough) {
    return RetryWhileBusy([&] { return MoveOnce(src, dst, writeThrough); }, src, dst);
}

bool IsFontFile(const std::wstring& path) {
    size_t dot = path.find_last_of(L'.');
    size_t sep = path.find_last_of(L"\\/");
    if (dot == std::wstring::npos || (sep != std::wstring::npos && dot < sep)) return false;
    std::wstring ext = path.substr(dot);
    for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
    return ext == L".ttf" || ext == L".otf" || ext == L".ttc" || ext == L".fon" || ext == L".fnt";
}

}  // namespace

std::wstring LongPath(const std::wstring& path) {
    // Short paths keep the plain form and its name rules.
    if (path.size() < static_cast<size_t>(MAX_PATH - 12)) return path;
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
    // The prefixed form is taken literally: no "." or "..", no '/'.
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return path;
}

bool RetryWhileBusy(const std::function<bool()>& op, const std::wstring& path,
                    const std::wstring& other) {
    for (DWORD waitMs : kBusyWaitsMs) {
        if (op()) return true;
        DWORD err = GetLastError();
        bool busy = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
                    (err == ERROR_ACCESS_DENIED &&
                     (DeletePending(path) || DeletePending(other) ||
                      HeldWithoutDeleteSharing(path) || HeldWithoutDeleteSharing(other)));
        if (!busy) {
            SetLastError(err);
            return false;
        }
        if (g_busyWaitHook) g_busyWaitHook();
        Sleep(waitMs);
    }
    return op();
}

void SetBusyWaitHookForTest(void (*hook)()) {
    g_busyWaitHook = hook;
}

DiskTrouble DiskTroubleOf(unsigned long err) {
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) return DiskTrouble::NoSpace;
    if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) return DiskTrouble::NoAccess;
    return DiskTrouble::Clear;
}

long long OpenOwnFile(const std::wstring& path, bool append) {
    for (int round = 0; round < 2; ++round) {
        // The name itself, never what a link or junction points to; no
        // write sharing, so a second writer of the same file fails.
        HANDLE h =
            CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, round ? CREATE_NEW : OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            NoteDiskError(err, path);
            SetLastError(err);
            return -1;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
            !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
            info.nNumberOfLinks == 1) {
            LARGE_INTEGER zero{};
            bool ok =
                append ? SetFilePointerEx(h, zero, nullptr, FILE_END) != 0 : SetEndOfFile(h) != 0;
            if (!ok) {
                DWORD err = GetLastError();
                NoteDiskError(err, path);
                CloseHandle(h);
                SetLastError(err);
                return -1;
            }
            return static_cast<long long>(reinterpret_cast<intptr_t>(h));
        }
        // A link, a device, or a file with other names (a hard link to
        // something outside): never written into. Made anew below.
        CloseHandle(h);
        if (round == 0 && !DeleteFileW(LongPath(path).c_str())) break;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return -1;
}

std::wstring Widen(std::string_view s) {
    if (s.empty()) return {};
    // Ill-formed input becomes U+FFFD, as on the other platforms.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

std::wstring SystemExeDir() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return ParentDir(buf);
}

bool EnsureDir(const std::wstring& path) {
    if (path.empty()) return true;
    DWORD attr = GetFileAttributesW(LongPath(path).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) return (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!EnsureDir(ParentDir(path))) return false;
    if (CreateDirectoryW(LongPath(path).c_str(), nullptr)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return true;
    NoteDiskError(err, path);
    return false;
}

std::wstring SystemAppDataDir() {
    wchar_t buf[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)) &&
        buf[0])
        return JoinPath(buf, L"Draskel");
    return {};
}

// The roaming application data folder inherits the profile's ACL, which
// only the user (and the system and administrators) may read: nothing to do.
void MakeDataDirPrivate(const std::wstring&) {}

bool FileSizeMtime(const std::wstring& path, uint64_t& size, uint64_t& mtime) {
    WIN32_FILE_ATTRIBUTE_DATA fa{};
    if (!GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &fa)) return false;
    if (fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    size = (static_cast<uint64_t>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
    mtime = (static_cast<uint64_t>(fa.ftLastWriteTime.dwHighDateTime) << 32) |
            fa.ftLastWriteTime.dwLowDateTime;
    return true;
}

bool ReadFileAll(const std::wstring& path, std::string& out, uint64_t maxBytes) {
    // Full sharing: a file another process is writing can still be read.
    HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(h, &size) ||
        size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > maxBytes) {
        CloseHandle(h);
        return false;
    }
    std::string data(static_cast<size_t>(size.QuadPart), '\0');
    size_t got = 0;
    while (got < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - got, 1u << 30));
        DWORD r = 0;
        if (!ReadFile(h, data.data() + got, chunk, &r, nullptr) || r == 0) break;
        got += r;
    }
    CloseHandle(h);
    if (got != data.size()) return false;
    out = std::move(data);
    return true;
}

bool WritePrivateFileAtomic(const std::wstring& path, std::string_view data) {
    // The file takes the folder's ACL; a report is written to the player's
    // own folders.
    return WriteFileAtomic(path, data);
}

bool WriteFileAtomic(const std::wstring& path, std::string_view data) {
    EnsureDir(ParentDir(path));
    std::wstring tmp = path + L".tmp";
    // One of our own files: no write sharing, so a second writer of the
    // same path fails instead of truncating the first one's data, and never
    // written through a link planted at the name. Delete sharing lets the
    // rename below move the file while it is still held.
    long long own = OpenOwnFile(tmp, false);
    if (own < 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(own));
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD w = 0;
        ok = WriteFile(h, data.data() + done, chunk, &w, nullptr) && w == chunk;
        done += w;
    }
    if (!ok || !FlushFileBuffers(h)) {
        NoteDiskError(GetLastError(), path);
        CloseHandle(h);
        DeleteFileW(LongPath(tmp).c_str());
        return false;
    }
    ok = MoveOver(tmp, path, true);
    CloseHandle(h);
    return ok;
}

bool RenameReplace(const std::wstring& src, const std::wstring& dst) {
    return MoveOver(src, dst, true);
}

bool ReplaceBusyFile(const std::wstring& src, const std::wstring& dst, bool syncDir) {
    if (MoveOver(src, dst, syncDir)) return true;
    if (!IsBusyError(GetLastError())) return false;

    if (IsFontFile(dst)) {
        // The system's font table keeps registered font files open.
        int removed = 0;
        while (removed < 256 && RemoveFontResourceW(dst.c_str())) ++removed;
        if (removed > 0)
            SendMessageTimeoutW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, 1000,
                                nullptr);
        Log("занят шрифт %s: снято регистраций в Windows — %d", Narrow(dst).c_str(), removed);
        if (MoveOver(src, dst, syncDir)) return true;
    }

    DWORD attr = GetFileAttributesW(LongPath(dst).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(LongPath(dst).c_str(),
                           attr & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        if (MoveOnce(src, dst, syncDir)) return true;
    }

    // A running program can keep its file mapped but still lets it be
    // renamed: set the old one aside and move the new one in.
    // The first step has waited for a passing holder already.
    std::wstring old = dst + L".dkold";
    SetFileAttributesW(LongPath(old).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(LongPath(old).c_str());
    if (!MoveOnce(dst, old, false)) {
        Log("файл занят: %s (err=%lu)", Narrow(dst).c_str(),
            static_cast<unsigned long>(GetLastError()));
        return false;
    }
    if (!MoveOver(src, dst, syncDir)) {
        MoveOnce(old, dst, false);
        return false;
    }
    if (!DeleteFileW(LongPath(old).c_str()))
        Log("старая версия %s ещё занята — оставлена как .dkold", Narrow(dst).c_str());
    return true;
}

void OpenUrl(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    ShellExecuteW(nullptr, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void OpenFolder(const std::wstring& dir) {
    // Only absolute folders ("C:\..." or "\\server\..."), never a relative name.
    bool drive = dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/');
    bool unc = dir.size() >= 3 && dir[0] == L'\\' && dir[1] == L'\\';
    if (!drive && !unc) return;
    ShellExecuteW(nullptr, L"open", dir.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool PathExists(const std::wstring& path) {
    return GetFileAttributesW(LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
    DWORD attr = GetFileAttributesW(LongPath(path).c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool RemoveFile(const std::wstring& path) {
    const std::wstring p = LongPath(path);
    if (DeleteFileW(p.c_str())) return true;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
    if (err == ERROR_ACCESS_DENIED) {
        // A read-only file refuses deletion until the attribute is cleared.
        SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(p.c_str()) != 0;
    }
    return false;
}

bool RemoveTree(const std::wstring& path) {
    const std::wstring p = LongPath(path);
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    }
    if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return RemoveFile(path);
    // A junction or symbolic link is removed itself, never followed.
    if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::vector<DirEntry> entries;
        ListDirEntries(path, entries);
        for (const auto& e : entries) RemoveTree(JoinPath(path, e.name));
    }
    if (attr & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    return RemoveDirectoryW(p.c_str()) != 0;
}

bool ListDirEntries(const std::wstring& dir, std::vector<DirEntry>& out) {
    out.clear();
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(LongPath(JoinPath(dir, L"*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        out.push_back({std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return true;
}

}  // namespace dkl
