// Windows forms of the file helpers: '\' paths, file times, the busy-file
// steps with real sharing modes, roaming application data, UTF-16 text.
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/busy_file.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/files_win32.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

TEST(Paths, JoinAndParentUseBackslash) {
    struct Case {
        std::wstring base, rel, want;
    } cases[] = {
        {L"", L"a/b", L"a/b"},               // empty base: rel unchanged
        {L"C:\\x", L"y/z", L"C:\\x\\y\\z"},  // separator added, '/' converted
        {L"C:\\x\\", L"y", L"C:\\x\\y"},     // none added after a trailing one
        {L"C:/x", L"y", L"C:/x\\y"},         // base separators are left alone
        {L"C:\\g", L"Game/ClientConfig.xml", L"C:\\g\\Game\\ClientConfig.xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.base, c.rel), c.want) << Narrow(c.base);
    EXPECT_EQ(ParentDir(L"C:\\a\\b.txt"), L"C:\\a");
}

TEST(Text, SurrogatePairsRoundTrip) {
    // UTF-16 here: a character beyond the BMP takes two units.
    EXPECT_EQ(Widen("😀").size(), 2u);
    EXPECT_EQ(Narrow(Widen("😀 Ж")), "😀 Ж");
    EXPECT_EQ(Widen("a\xff"
                    "b"),
              std::wstring(L"a\uFFFDb"));
}

TEST(Files, SizeMtimeIsTheFileTime) {
    TempDir t;
    std::wstring f = t / L"f.bin";
    test::WriteFile(f, std::string(5000, 'z'));
    HANDLE h = CreateFileW(f.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const uint64_t want = (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull;
    FILETIME ft{static_cast<DWORD>(want), static_cast<DWORD>(want >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
    uint64_t size = 0, mtime = 0;
    ASSERT_TRUE(FileSizeMtime(f, size, mtime));
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(mtime, want);
    EXPECT_FALSE(FileSizeMtime(t.path(), size, mtime));
    EXPECT_FALSE(FileSizeMtime(t / L"missing", size, mtime));
}

TEST(Files, ReadFileAllSharesWithAWriter) {
    TempDir t;
    std::wstring f = t / L"log.txt";
    test::WriteFile(f, "written");
    HANDLE w = CreateFileW(f.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    std::string out;
    EXPECT_TRUE(ReadFileAll(f, out));
    EXPECT_EQ(out, "written");
    CloseHandle(w);
}

TEST(Files, WriteFileAtomicSecondWriterFailsWhileTheFirstHoldsTheTemporary) {
    TempDir t;
    std::wstring f = t / L"settings.ini";
    ASSERT_TRUE(WriteFileAtomic(f, "old"));
    // Another writer has the temporary file open without sharing.
    HANDLE other =
        CreateFileW((f + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFileAtomic(f, "new"));
    CloseHandle(other);
    EXPECT_EQ(test::ReadFile(f), "old");
    EXPECT_TRUE(WriteFileAtomic(f, "new"));
    EXPECT_EQ(test::ReadFile(f), "new");
}

// The busy-file steps against destinations held in different ways.
TEST(Files, ReplaceBusyFileCases) {
    TempDir t;
    LogInit(t.path());
    std::wstring src = t / L"new.dll", dst = t / L"client.dll";

    test::WriteFile(src, "v1");
    EXPECT_TRUE(ReplaceBusyFile(src, dst));  // destination missing: plain rename
    EXPECT_EQ(test::ReadFile(dst), "v1");
    EXPECT_FALSE(PathExists(src));

    // Read-only destination: the attribute is cleared and the rename retried.
    ASSERT_TRUE(SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_READONLY));
    test::WriteFile(src, "v2");
    EXPECT_TRUE(ReplaceBusyFile(src, dst));
    EXPECT_EQ(test::ReadFile(dst), "v2");

    // Held open by a reader that allows renaming (a mapped image does): the
    // new file is in place afterwards, whatever step got it there.
    HANDLE reader = CreateFileW(dst.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    test::WriteFile(src, "v3");
    EXPECT_TRUE(ReplaceBusyFile(src, dst));
    CloseHandle(reader);
    EXPECT_EQ(test::ReadFile(dst), "v3");

    // Held without delete sharing: nothing can move it. The call fails,
    // logs why, and leaves both files as they were.
    HANDLE locker =
        CreateFileW(dst.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    test::WriteFile(src, "v4");
    EXPECT_FALSE(ReplaceBusyFile(src, dst));
    CloseHandle(locker);
    EXPECT_EQ(test::ReadFile(dst), "v3");
    EXPECT_EQ(test::ReadFile(src), "v4");
    EXPECT_NE(test::LogText().find("файл занят: " + Narrow(dst)), std::string::npos)
        << test::LogText();
    LogResetForTest();
}

// A scanner opens a freshly written file without any sharing for a moment:
// each replace, rename, copy and create waits for it instead of failing.
TEST(Files, UpdateStepsWaitForAPassingHolder) {
    struct Case {
        const char* name;
        const wchar_t* held;
        std::function<bool(const TempDir&)> op;
        const wchar_t* result;  // the file that must hold "new" afterwards
    } cases[] = {
        {"replace, destination held", L"client.dll",
         [](const TempDir& t) { return ReplaceBusyFile(t / L"new.dll", t / L"client.dll"); },
         L"client.dll"},
        {"replace, source held", L"new.dll",
         [](const TempDir& t) { return ReplaceBusyFile(t / L"new.dll", t / L"client.dll"); },
         L"client.dll"},
        {"rename, source held", L"new.dll",
         [](const TempDir& t) { return RenameReplace(t / L"new.dll", t / L"client.dll"); },
         L"client.dll"},
        {"atomic write, target held", L"client.dll",
         [](const TempDir& t) { return WriteFileAtomic(t / L"client.dll", "new"); }, L"client.dll"},
        {"copy, source held", L"new.dll",
         [](const TempDir& t) { return CopyNewFile(t / L"new.dll", t / L"copy.dll"); },
         L"copy.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        test::WriteFile(t / L"new.dll", "new");
        test::WriteFile(t / L"client.dll", "old");
        test::BusyRun run = test::RunWhileHeld(t / c.held, [&] { return c.op(t); });
        ASSERT_TRUE(run.heldOpen);
        EXPECT_TRUE(run.waited) << "ended while the file was held";
        EXPECT_TRUE(run.result);
        EXPECT_EQ(test::ReadFile(t / c.result), "new");
    }
    // Refusals that no wait can help fail at once.
    TempDir t;
    test::WriteFile(t / L"new.dll", "new");
    bool waited = false;
    static bool* s_waited;
    s_waited = &waited;
    SetBusyWaitHookForTest([] { *s_waited = true; });
    EXPECT_FALSE(RenameReplace(t / L"missing.dll", t / L"client.dll"));
    EXPECT_FALSE(RenameReplace(t / L"new.dll", t / L"no such folder\\client.dll"));
    SetBusyWaitHookForTest(nullptr);
    EXPECT_FALSE(waited);
}

// A copy folder deeper than MAX_PATH: the file helpers take the long form.
TEST(Files, FoldersBeyondMaxPath) {
    TempDir t;
    std::wstring deep = t.path();
    while (deep.size() <= 300) deep = JoinPath(deep, L"Папка с довольно длинным именем");
    const std::wstring file = JoinPath(deep, L"Game\\data.pak");
    ASSERT_TRUE(EnsureDir(ParentDir(file)));
    EXPECT_TRUE(IsDirectory(ParentDir(file)));
    ASSERT_TRUE(WriteFileAtomic(file, "first"));
    std::string data;
    ASSERT_TRUE(ReadFileAll(file, data));
    EXPECT_EQ(data, "first");
    uint64_t size = 0, mtime = 0;
    ASSERT_TRUE(FileSizeMtime(file, size, mtime));
    EXPECT_EQ(size, 5u);

    const std::wstring fresh = file + L".dknew";
    long long h = OpenOwnFile(fresh, false);
    ASSERT_GE(h, 0);
    DWORD w = 0;
    ASSERT_TRUE(
        WriteFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)), "second", 6, &w, nullptr));
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)));
    ASSERT_TRUE(ReplaceBusyFile(fresh, file));
    ASSERT_TRUE(CopyNewFile(file, file + L".copy"));
    ASSERT_TRUE(RenameReplace(file + L".copy", file + L".moved"));
    ASSERT_TRUE(ReadFileAll(file + L".moved", data));
    EXPECT_EQ(data, "second");

    std::vector<DirEntry> entries;
    ASSERT_TRUE(ListDirEntries(ParentDir(file), entries));
    std::vector<std::wstring> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"data.pak", L"data.pak.moved"}));
    EXPECT_TRUE(RemoveFile(file + L".moved"));
    EXPECT_FALSE(PathExists(file + L".moved"));
    EXPECT_TRUE(RemoveTree(JoinPath(t.path(), L"Папка с довольно длинным именем")));
    EXPECT_FALSE(PathExists(deep));
}

TEST(Files, LongPathForms) {
    const std::wstring tail(300, L'x');
    struct Case {
        std::wstring in, want;
    } cases[] = {
        {L"C:\\short\\name", L"C:\\short\\name"},
        {L"C:\\a\\" + tail, L"\\\\?\\C:\\a\\" + tail},
        {L"C:/a/./b/../" + tail, L"\\\\?\\C:\\a\\" + tail},
        {L"\\\\server\\share\\" + tail, L"\\\\?\\UNC\\server\\share\\" + tail},
        {L"\\\\?\\C:\\a\\" + tail, L"\\\\?\\C:\\a\\" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(LongPath(c.in), c.want) << Narrow(c.in.substr(0, 20));
}

TEST(Files, RemoveTreeClearsReadOnlyEntries) {
    TempDir t;
    std::wstring d = t / L"copy";
    test::WriteFile(d + L"\\sub\\a.txt", "a");
    ASSERT_TRUE(SetFileAttributesW((d + L"\\sub\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(RemoveTree(d));
    EXPECT_FALSE(PathExists(d));
}

TEST(Files, AppDataDirIsRoamingDraskel) {
    wchar_t roaming[MAX_PATH] = {};
    ASSERT_TRUE(GetEnvironmentVariableW(L"APPDATA", roaming, MAX_PATH) > 0);
    std::wstring d = AppDataDir();
    EXPECT_EQ(d, JoinPath(roaming, L"Draskel"));
    EXPECT_TRUE(IsDirectory(d));
}

TEST(Files, ExeDirIsTheProgramsFolder) {
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    EXPECT_EQ(ExeDir(), ParentDir(self));
}

// A second name for a file outside, planted where the launcher writes its
// own temporary and download files, is replaced, never written through.
TEST(Files, OwnFilesNeverWriteThroughAHardLink) {
    test::TempDir t;
    std::wstring outside = t / L"outside.txt";
    for (bool append : {false, true}) {
        SCOPED_TRACE(append);
        test::WriteFile(outside, "precious");
        std::wstring target = t / (append ? L"a.part" : L"w.part");
        ASSERT_TRUE(CreateHardLinkW(target.c_str(), outside.c_str(), nullptr));
        long long h = OpenOwnFile(target, append);
        ASSERT_GE(h, 0);
        DWORD w = 0;
        auto handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
        ASSERT_TRUE(WriteFile(handle, "mine", 4, &w, nullptr));
        CloseHandle(handle);
        EXPECT_EQ(test::ReadFile(outside), "precious");
        EXPECT_EQ(test::ReadFile(target), "mine");
    }
    // The temporary file of an atomic write is one of ours too.
    std::wstring atomic = t / L"settings.ini";
    ASSERT_TRUE(CreateHardLinkW((atomic + L".tmp").c_str(), outside.c_str(), nullptr));
    ASSERT_TRUE(WriteFileAtomic(atomic, "settings"));
    EXPECT_EQ(test::ReadFile(atomic), "settings");
    EXPECT_EQ(test::ReadFile(outside), "precious");
    // A plain file of ours is resumed, not emptied.
    test::WriteFile(t / L"resume.part", "12");
    long long h = OpenOwnFile(t / L"resume.part", true);
    ASSERT_GE(h, 0);
    DWORD w = 0;
    auto handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
    ASSERT_TRUE(WriteFile(handle, "34", 2, &w, nullptr));
    // A second writer is refused while the first holds the file.
    EXPECT_LT(OpenOwnFile(t / L"resume.part", true), 0);
    CloseHandle(handle);
    EXPECT_EQ(test::ReadFile(t / L"resume.part"), "1234");
}

}  // namespace
}  // namespace dkl
