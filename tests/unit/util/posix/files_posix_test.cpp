// POSIX forms of the file helpers: '/' paths, stat times, rename over an
// open file, the desktop opener, the XDG data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

TEST(Paths, JoinAndParent) {
    struct Case {
        std::wstring base, rel, want;
    } cases[] = {
        {L"", L"a/b", L"a/b"},         // empty base: rel unchanged
        {L"/x", L"y/z", L"/x/y/z"},    // separator added
        {L"/x/", L"y", L"/x/y"},       // none added after a trailing one
        {L"C:\\x", L"y", L"C:\\x/y"},  // base separators are left alone
        {L"/x", L"Game\\autoexec.cfg", L"/x/Game/autoexec.cfg"},
    };
    // A '/' is inserted only when the base is non-empty and has no trailing separator. Backslashes
    // in rel become '/', while those in base stay as they are.
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.base, c.rel), c.want) << Narrow(c.base);

    EXPECT_EQ(ParentDir(L"file.txt"), L"");
    EXPECT_EQ(ParentDir(L"/a/b/c.txt"), L"/a/b");
    EXPECT_EQ(ParentDir(L"C:\\a\\b"), L"C:\\a");
    // ParentDir cuts at the last separator of either kind, so "a\b/c" cuts at the '/'. A bare name
    // has an empty parent.
    EXPECT_EQ(ParentDir(L"a\\b/c"), L"a\\b");
}

TEST(Files, SizeMtimeUsesWindowsFileTime) {
    TempDir t;
    std::wstring f = t / L"f.bin";
    test::WriteFile(f, std::string(5000, 'z'));
    // utimensat takes the access time, then the modification time, and only the second is checked.
    // Its 123456700 ns is 1234567 units of 100 ns.
    struct timespec times[2] = {{1700000000, 500}, {1700000000, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, Narrow(f).c_str(), times, 0), 0);
    uint64_t size = 0, mtime = 0;
    ASSERT_TRUE(FileSizeMtime(f, size, mtime));
    EXPECT_EQ(size, 5000u);
    // Windows file time counts 100-ns units from 1601, which is 11644473600 seconds before the
    // Unix epoch. The seconds are shifted by that amount and scaled by 10^7, and the 100-ns units
    // are added.
    EXPECT_EQ(mtime, (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull);
    // Directories fail like missing paths; only regular files report a size and time.
    EXPECT_FALSE(FileSizeMtime(t.path(), size, mtime));  // a directory
    EXPECT_FALSE(FileSizeMtime(t / L"missing", size, mtime));
}

TEST(Files, ReplaceBusyFile) {
    TempDir t;
    std::wstring src = t / L"new.dll", dst = t / L"client.dll";
    test::WriteFile(src, "new");
    // With no destination, the source is simply renamed into place.
    EXPECT_TRUE(ReplaceBusyFile(src, dst));  // destination missing: plain rename
    EXPECT_EQ(test::ReadFile(dst), "new");

    // A destination held open by another process is replaced; the holder
    // keeps reading the old content.
    test::WriteFile(src, "newer");
    int fd = open(Narrow(dst).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor opened before the replace still reads the old three bytes, so a new entry
    // takes the name instead of the file being rewritten in place. Afterwards the source name is
    // gone.
    EXPECT_TRUE(ReplaceBusyFile(src, dst));
    char buf[8] = {};
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "new");
    close(fd);
    EXPECT_EQ(test::ReadFile(dst), "newer");
    EXPECT_FALSE(PathExists(src));

    // A missing source fails and leaves the destination as it was.
    EXPECT_FALSE(ReplaceBusyFile(t / L"missing-src", dst));
    EXPECT_EQ(test::ReadFile(dst), "newer");
}

TEST(Files, OpenUrlStartsBrowserOnlyForHttpLinks) {
    TempDir t;
    std::wstring bin = t / L"bin";
    std::wstring rec = t / L"opened.txt";
    // A fake xdg-open placed first on PATH appends each argument it gets, followed by '|', to the
    // record file. This shows exactly how each link was passed.
    test::WriteFile(bin + L"/xdg-open",
                    "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + Narrow(rec) + "'\n");
    chmod(Narrow(bin + L"/xdg-open").c_str(), 0755);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (Narrow(bin) + ":" + oldPath).c_str(), 1);

    for (const char* bad : {"", "mailto:a@b.c", "HTTPS://draskel.example/", "file:///etc/passwd",
                            "javascript:alert(1)"})
        OpenUrl(bad);
    // The recorded text must show this link neither split at the space nor expanded at the $( ).
    OpenUrl("https://draskel.example/a b;$(touch /tmp/x)");
    OpenUrl("http://draskel.example/");

    std::string got;
    // The record is polled every 20 ms for up to 2 s, until it holds more than 60 bytes, which
    // only both accepted links together reach.
    for (int i = 0; i < 100 && got.size() < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = test::ReadFile(rec);
    }
    setenv("PATH", oldPath.c_str(), 1);
    // Each link reaches the browser as one untouched argument.
    EXPECT_NE(got.find("https://draskel.example/a b;$(touch /tmp/x)|"), std::string::npos) << got;
    EXPECT_NE(got.find("http://draskel.example/|"), std::string::npos) << got;
    EXPECT_EQ(got.find("mailto"), std::string::npos);
    EXPECT_EQ(got.find("HTTPS"), std::string::npos);
    EXPECT_EQ(got.find("file:"), std::string::npos);
}

TEST(Files, AppDataDirFollowsXdgAndIsCreated) {
    TempDir t;
    std::string old = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", (t.narrow() + "/cfg").c_str(), 1);
    std::wstring d = AppDataDir();
    EXPECT_EQ(d, t / L"cfg/Draskel");
    EXPECT_TRUE(IsDirectory(d));
    RemoveTree(d);
    AppDataDir();
    // A removed folder is created again on the next call, not only on the first.
    EXPECT_TRUE(IsDirectory(d));  // created again on every call
    // The old value is restored, or the variable removed if it was empty or unset, so later tests
    // see the same environment.
    if (old.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

mode_t ModeOf(const std::wstring& path) {
    struct stat st {};
    // lstat does not follow links, and only the permission bits are returned.
    EXPECT_EQ(::lstat(Narrow(path).c_str(), &st), 0) << Narrow(path);
    return st.st_mode & 0777;
}

// The data folder holds the log (with the account's e-mail), settings,
// sessions, reports and dumps: only its owner may read any of it, also what
// an older build left readable for all.
TEST(Files, DataFolderAndWhatIsWrittenThereAreTheOwnersAlone) {
    TempDir t;
    // With umask 022, new folders and files would be 0755 and 0644, so any 0700 or 0600 below
    // comes from the helpers rather than from the mask.
    const mode_t oldMask = ::umask(022);
    const std::wstring data = t / L"home/.config/Draskel";
    // As an older build left them.
    ASSERT_TRUE(EnsureDir(data + L"/crash"));
    // Folders and files are set looser than intended, and a symlink points to a 0644 file outside
    // the folder. The first AppDataDir call must tighten everything inside without touching what
    // the link points to.
    for (const std::wstring& d : {data, data + L"/crash"}) ::chmod(Narrow(d).c_str(), 0755);
    test::WriteFile(data + L"/launcher.log", "clearance ok login=a@b.example\r\n");
    test::WriteFile(data + L"/crash/pending.txt", "x");
    for (const wchar_t* f : {L"/launcher.log", L"/crash/pending.txt"})
        ::chmod(Narrow(data + f).c_str(), 0644);
    ::symlink(Narrow(t / L"outside").c_str(), Narrow(data + L"/link").c_str());
    test::WriteFile(t / L"outside", "not ours to change");
    ::chmod(Narrow(t / L"outside").c_str(), 0644);

    // After this override, AppDataDir returns the prepared folder and applies 0700 to its folders
    // and 0600 to its files.
    SetAppDataDirForTest(data);
    EXPECT_EQ(AppDataDir(), data);
    EXPECT_EQ(ModeOf(data), 0700u);
    EXPECT_EQ(ModeOf(data + L"/crash"), 0700u);
    EXPECT_EQ(ModeOf(data + L"/launcher.log"), 0600u);
    EXPECT_EQ(ModeOf(data + L"/crash/pending.txt"), 0600u);
    EXPECT_EQ(ModeOf(t / L"outside"), 0644u) << "a link is not followed";

    // What the launcher writes there now.
    ASSERT_TRUE(WriteFileAtomic(data + L"/settings.ini", "remember=1\n"));
    // The reports subfolder is created by this write, and it gets 0700 because it lies under the
    // data folder.
    ASSERT_TRUE(WriteFileAtomic(data + L"/reports/r.zip", "PK"));
    long long fd = OpenOwnFile(data + L"/part.bin", false);
    ASSERT_GE(fd, 0);
    ::close(static_cast<int>(fd));
    LogInit(data);
    Log("clearance ok login=%s", "a@b.example");
    // With the log removed, the next line creates a new file, which must also be 0600.
    RemoveFile(data + L"/launcher.log");
    Log("again");
    LogResetForTest();
    EXPECT_EQ(ModeOf(data + L"/settings.ini"), 0600u);
    EXPECT_EQ(ModeOf(data + L"/reports"), 0700u);
    EXPECT_EQ(ModeOf(data + L"/reports/r.zip"), 0600u);
    EXPECT_EQ(ModeOf(data + L"/part.bin"), 0600u);
    EXPECT_EQ(ModeOf(data + L"/launcher.log"), 0600u);

    // Elsewhere the usual modes; a report archive is private wherever it goes.
    ASSERT_TRUE(WriteFileAtomic(t / L"game/dklauncher.fastver", "1"));
    // Outside the data folder, WriteFileAtomic follows the umask, giving 0755 folders and 0644
    // files. WritePrivateFileAtomic gives 0600 wherever it writes.
    ASSERT_TRUE(WritePrivateFileAtomic(t / L"report.zip", "PK"));
    EXPECT_EQ(ModeOf(t / L"game"), 0755u);
    EXPECT_EQ(ModeOf(t / L"game/dklauncher.fastver"), 0644u);
    EXPECT_EQ(ModeOf(t / L"report.zip"), 0600u);
    // An empty path clears the override, and the saved umask is restored after it.
    SetAppDataDirForTest(L"");
    ::umask(oldMask);
}

TEST(Files, WriteFileAtomicInReadOnlyFolderKeepsOldContent) {
    // Only meaningful when not running as root.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir t;
    std::wstring ro = t / L"ro";
    ASSERT_TRUE(EnsureDir(ro));
    ASSERT_TRUE(WriteFileAtomic(ro + L"/x", "old"));
    // Without write permission on the folder, no temporary file can be made and the old content
    // stays. 0755 is restored afterwards so that TempDir can remove the tree.
    chmod(Narrow(ro).c_str(), 0555);
    EXPECT_FALSE(WriteFileAtomic(ro + L"/x", "new"));
    EXPECT_EQ(test::ReadFile(ro + L"/x"), "old");
    chmod(Narrow(ro).c_str(), 0755);
}

// What an attacker on the same machine plants where the launcher writes its
// own temporary and download files.
TEST(Files, OwnFilesNeverWriteThroughWhatIsPlanted) {
    TempDir t;
    std::wstring outside = t / L"outside.txt";
    struct Case {
        const char* name;
        std::function<void(const std::wstring& at)> plant;
        bool append;
    } cases[] = {
        {"link to a file",
         [&](const std::wstring& at) {
             ASSERT_EQ(::symlink(Narrow(outside).c_str(), Narrow(at).c_str()), 0);
         },
         false},
        {"link to a file, append",
         [&](const std::wstring& at) {
             ASSERT_EQ(::symlink(Narrow(outside).c_str(), Narrow(at).c_str()), 0);
         },
         true},
        {"dangling link",
         [&](const std::wstring& at) {
             ASSERT_EQ(::symlink(Narrow(t / L"made-outside").c_str(), Narrow(at).c_str()), 0);
         },
         false},
        {"hard link",
         [&](const std::wstring& at) {
             ASSERT_EQ(::link(Narrow(outside).c_str(), Narrow(at).c_str()), 0);
         },
         true},
        {"pipe", [&](const std::wstring& at) { ASSERT_EQ(::mkfifo(Narrow(at).c_str(), 0644), 0); },
         false},
    };
    int n = 0;
    // Each case plants a symlink to an existing file, a symlink to a missing one, a hard link or a
    // named pipe at the path, either before OpenOwnFile or at the .tmp name of WriteFileAtomic.
    // Each open must still succeed and write into a regular file of its own. outside.txt must keep
    // "precious", and nothing may appear at the dangling link's target.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(outside, "precious");
        std::wstring target = t / Widen("own" + std::to_string(n++) + ".part");
        c.plant(target);
        long long fd = OpenOwnFile(target, c.append);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(static_cast<int>(fd), "mine", 4), 4);
        ::close(static_cast<int>(fd));
        EXPECT_EQ(test::ReadFile(outside), "precious");
        EXPECT_FALSE(PathExists(t / L"made-outside"));
        struct stat st {};
        ASSERT_EQ(::lstat(Narrow(target).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Even in append mode the result is only "mine", so the planted entry was replaced rather
        // than opened.
        EXPECT_EQ(test::ReadFile(target), "mine");

        // The temporary file of an atomic write is one of ours too.
        std::wstring atomic = t / Widen("atomic" + std::to_string(n) + ".ini");
        c.plant(atomic + L".tmp");
        // The planted entry takes the temporary file's name, and the write must succeed anyway.
        ASSERT_TRUE(WriteFileAtomic(atomic, "settings"));
        EXPECT_EQ(test::ReadFile(atomic), "settings");
        EXPECT_EQ(test::ReadFile(outside), "precious");
        EXPECT_FALSE(PathExists(t / L"made-outside"));
    }
    // A plain file of ours is resumed, not emptied.
    test::WriteFile(t / L"resume.part", "12");
    // A regular file of its own is resumed in append mode: "12" stays and "34" follows it.
    long long fd = OpenOwnFile(t / L"resume.part", true);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(static_cast<int>(fd), "34", 2), 2);
    ::close(static_cast<int>(fd));
    EXPECT_EQ(test::ReadFile(t / L"resume.part"), "1234");
}

}  // namespace
}  // namespace dkl
