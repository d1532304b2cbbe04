/*
 * Exercises FastUpdate and FastSync against a fake update service on a POSIX file system. The
 * SyncTest fixture writes five source files, publishes them as channel "vornik" version 3, and
 * serves the published tree. Each test then syncs into copy_ and checks the files on disk, the
 * index dklauncher.fastidx, the version record dklauncher.fastver, the .dkupd staging folder, the
 * log and the fake's per-blob request counts. JSON sent through the fake's Control injects faults
 * such as missing, corrupt, dropped, oversized or throttled blobs and refused manifests. Recorder
 * collects every progress report so that phases and byte counts can be checked afterwards.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>

#include <gtest/gtest.h>
#include <lzma.h>

#include "net/crypto.h"
#include "support/process_helpers.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "update/channel_sync.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;

// Deterministic per seed; each byte keeps the low eight bits of one 32-bit draw.
std::string Noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Records every progress report; reports never overlap (the sync's lock).
struct Recorder {
    // mu guards recs only; the hook runs after the lock is released, so a hook may act on the
    // sync, for example by setting cancel_.
    std::mutex mu;
    std::vector<UpProgress> recs;
    std::function<void(const UpProgress&)> hook;
    // The returned callback holds this, so the Recorder must outlive the sync call it is given to.
    ProgressFn Fn() {
        return [this](const UpProgress& p) {
            {
                std::lock_guard lk(mu);
                recs.push_back(p);
            }
            if (hook) hook(p);
        };
    }
    UpProgress Last() {
        std::lock_guard lk(mu);
        // With no report yet, Last returns a default UpProgress.
        return recs.empty() ? UpProgress{} : recs.back();
    }
};

// Sets both access and modification time to sec with zero nanoseconds; a failure is ignored.
void SetMtime(const std::wstring& path, time_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    utimensat(AT_FDCWD, Narrow(path).c_str(), ts, 0);
}

class SyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogInit(dir_ / L"data");
        // The five files cover a tiny executable, incompressible bytes, a compressible file that
        // is published as an .xz blob, a large plain blob, and a config file that the sync keeps
        // once the player has changed it.
        files_ = {
            {"Client.exe", "MZ client v1"},
            {"engine.dll", Noise(3000, 1)},
            {"Game/data.pak", std::string(200000, 'd')},  // compresses: an .xz blob
            {"Game/noise.bin", Noise(300000, 2)},         // does not: a plain blob
            {"Game/autoexec.cfg", "set r_mode \"4\"\n"},
        };
        test::WriteTree(src_, files_);
        // Publishes the source as channel "vornik" version 3 into tree_, which the fake then
        // serves.
        ASSERT_TRUE(test::PublishTree(src_, tree_, "vornik", 3));
        fake_ = std::make_unique<test::FakeUpdateService>(tree_);
        ASSERT_TRUE(fake_->ok());
    }
    void TearDown() override { LogResetForTest(); }

    // Without a Recorder, a throwaway one takes the reports; unreachable comes back true only when
    // the service gave no usable answer (see RefusedAndUnreachableManifests).
    bool Update(std::string& error, bool& unreachable, Recorder* rec = nullptr) {
        Recorder local;
        Recorder& r = rec ? *rec : local;
        return FastUpdate(copy_, fake_->base(), "vornik", {}, r.Fn(), cancel_, error, unreachable);
    }
    void ExpectCopyMatchesSource() {
        for (const auto& [rel, data] : files_)
            EXPECT_EQ(ReadFile(JoinPath(copy_, Widen(rel))), data) << rel;
    }
    // rel must be a key of files_: operator[] would otherwise add an entry with no content, which
    // ExpectCopyMatchesSource would then check.
    std::string HashOf(const std::string& rel) { return Sha256Hex(files_[rel]); }
    std::wstring Local(const std::string& rel) { return JoinPath(copy_, Widen(rel)); }
    // Partial blobs in the staging folder.
    std::vector<DirEntry> Parts() {
        std::vector<DirEntry> all, parts;
        // Only names containing ".part" count, so other staging entries are ignored.
        ListDirEntries(JoinPath(copy_, L".dkupd"), all);
        for (const auto& e : all)
            if (Narrow(e.name).find(".part") != std::string::npos) parts.push_back(e);
        return parts;
    }

    test::TempDir dir_;
    // These members are declared after dir_, and members are initialised in declaration order, so
    // dir_ already has its path when these are built.
    std::wstring src_ = dir_ / L"src", tree_ = dir_ / L"tree", copy_ = dir_ / L"copy";
    std::map<std::string, std::string> files_;
    std::unique_ptr<test::FakeUpdateService> fake_;
    std::atomic<bool> cancel_{false};
};

TEST_F(SyncTest, InstallsThenChecksFromTheIndex) {
    std::string error;
    bool unreachable = true;
    Recorder rec;
    // The first run installs every file into an empty copy.
    ASSERT_TRUE(Update(error, unreachable, &rec)) << error;
    EXPECT_FALSE(unreachable);
    ExpectCopyMatchesSource();
    // The record holds the channel and the accepted version on one line.
    EXPECT_EQ(ReadFile(JoinPath(copy_, L"dklauncher.fastver")), "vornik 3\n");
    EXPECT_FALSE(PathExists(JoinPath(copy_, L".dkupd")));
    // Phase 4 closes a whole FastUpdate; a bare FastSync ends at phase 3 (see
    // EmptyManifestCreatesNothing).
    EXPECT_EQ(rec.Last().phase, 4);
    EXPECT_EQ(rec.Last().text, "Обновление завершено");
    // Phase 3 closes the download with every byte counted.
    auto it = std::find_if(rec.recs.begin(), rec.recs.end(),
                           [](const UpProgress& p) { return p.phase == 3; });
    ASSERT_NE(it, rec.recs.end());
    EXPECT_EQ(it->doneBytes, it->totalBytes);
    EXPECT_EQ(it->doneFiles, 5u);

    // Index: sorted lines of size|mtime|hash|path.
    std::string idx = ReadFile(JoinPath(copy_, L"dklauncher.fastidx"));
    // Sorting is by bytes: 'C' (67) < 'G' (71) < 'e' (101), so Client.exe comes before
    // Game/autoexec.cfg, which comes before engine.dll.
    size_t a = idx.find("|Client.exe\n"), b = idx.find("|Game/autoexec.cfg\n"),
           c = idx.find("|engine.dll\n");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(idx.find(std::to_string(files_["engine.dll"].size()) + "|"), std::string::npos);

    // Same size, different bytes, time put back to the indexed value: the
    // index is trusted, so the file is not hashed and not downloaded again.
    uint64_t size = 0, mtime = 0;
    // mtime is read in the index's own unit, so that it can be written back exactly below.
    FileSizeMtime(Local("engine.dll"), size, mtime);
    std::string forged = files_["engine.dll"];
    // Flipping one bit keeps the size, so only the hash would reveal the change.
    forged[0] ^= 1;
    WriteFile(Local("engine.dll"), forged);
    struct timespec ts[2];
    // Whole seconds are mtime / 10^7 minus a fixed offset, and the remainder times 100 gives
    // nanoseconds; the index therefore counts 100 ns ticks from its own epoch, and the file gets
    // back exactly the indexed time.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime / 10000000 - 11644473600LL);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(mtime % 10000000) * 100;
    utimensat(AT_FDCWD, Narrow(Local("engine.dll")).c_str(), ts, 0);
    // This is the baseline that shows the next sync fetches nothing for this blob.
    int before = fake_->BlobRequests(HashOf("engine.dll"));
    // A check that learns nothing new leaves the index file as it was.
    struct stat idxBefore {};
    struct stat idxAfter {};
    // The same inode and modification time afterwards show the index file was neither replaced nor
    // rewritten.
    ASSERT_EQ(stat(Narrow(JoinPath(copy_, L"dklauncher.fastidx")).c_str(), &idxBefore), 0);
    Recorder second;
    ASSERT_TRUE(Update(error, unreachable, &second)) << error;
    // "Игра обновлена" is the text for a run that found nothing to do, whereas the first install
    // ended with "Обновление завершено".
    EXPECT_EQ(second.Last().text, "Игра обновлена");
    ASSERT_EQ(stat(Narrow(JoinPath(copy_, L"dklauncher.fastidx")).c_str(), &idxAfter), 0);
    EXPECT_EQ(idxAfter.st_ino, idxBefore.st_ino);
    EXPECT_EQ(idxAfter.st_mtim.tv_sec, idxBefore.st_mtim.tv_sec);
    EXPECT_EQ(idxAfter.st_mtim.tv_nsec, idxBefore.st_mtim.tv_nsec);
    EXPECT_EQ(fake_->BlobRequests(HashOf("engine.dll")), before);
    EXPECT_EQ(ReadFile(Local("engine.dll")), forged);

    // A new time makes it hashed: the forged bytes are found and replaced.
    SetMtime(Local("engine.dll"), 1000000000);
    ASSERT_TRUE(Update(error, unreachable)) << error;
    EXPECT_EQ(fake_->BlobRequests(HashOf("engine.dll")), before + 1);
    ExpectCopyMatchesSource();
}

TEST_F(SyncTest, TouchedFileIsHashedNotDownloaded) {
    std::string error;
    bool unreachable = false;
    ASSERT_TRUE(Update(error, unreachable)) << error;
    // Only the time changes; the content still hashes right, so nothing is downloaded and the
    // index takes the new time.
    SetMtime(Local("Client.exe"), 1500000000);
    uint64_t size = 0, mtime = 0;
    FileSizeMtime(Local("Client.exe"), size, mtime);
    ASSERT_TRUE(Update(error, unreachable)) << error;
    // The single request is the one from the install.
    EXPECT_EQ(fake_->BlobRequests(HashOf("Client.exe")), 1);
    // Index line format: size|mtime|hash|path.
    std::string line = std::to_string(size) + "|" + std::to_string(mtime) + "|" +
                       HashOf("Client.exe") + "|Client.exe\n";
    EXPECT_NE(ReadFile(JoinPath(copy_, L"dklauncher.fastidx")).find(line), std::string::npos);
}

TEST_F(SyncTest, SizeChangeKeepListAndMissingFiles) {
    std::string error;
    bool unreachable = false;
    ASSERT_TRUE(Update(error, unreachable)) << error;
    // Changed content of a different size is kept for autoexec.cfg only; Client.exe is put back,
    // the deleted engine.dll is fetched again, and a file the channel does not list is left alone.
    WriteFile(Local("Game/autoexec.cfg"), "set r_mode \"9\"\nplayer's own\n");
    WriteFile(Local("Client.exe"), "MZ longer than before");
    RemoveFile(Local("engine.dll"));
    std::string mine = "not in the channel";
    WriteFile(Local("Game/screenshot.png"), mine);
    ASSERT_TRUE(Update(error, unreachable)) << error;
    EXPECT_EQ(ReadFile(Local("Game/autoexec.cfg")), "set r_mode \"9\"\nplayer's own\n");  // kept
    EXPECT_EQ(ReadFile(Local("Client.exe")), files_["Client.exe"]);
    EXPECT_EQ(ReadFile(Local("engine.dll")), files_["engine.dll"]);
    EXPECT_EQ(ReadFile(Local("Game/screenshot.png")), mine);  // unlisted files stay
    // autoexec.cfg was not fetched again: its one request is the install's.
    EXPECT_EQ(fake_->BlobRequests(HashOf("Game/autoexec.cfg")), 1);

    // Keeping the player's version applies only while the file exists.
    RemoveFile(Local("Game/autoexec.cfg"));  // a missing kept file comes back
    ASSERT_TRUE(Update(error, unreachable)) << error;
    EXPECT_EQ(ReadFile(Local("Game/autoexec.cfg")), files_["Game/autoexec.cfg"]);
}

// Each path is checked by FastPathOk and then also synced. The last two cases set the length
// limit: 249+1+249+1+12 = 512 bytes passes, and one byte more fails.
TEST_F(SyncTest, SuspiciousPathsAreSkipped) {
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"Game/a.txt", true},
        {"a", true},
        {"a//b", false},
        {"./a", false},
        {"a/../b", false},
        {"/a", false},
        {"C:x", false},
        {"a\\b", false},
        {"", false},
        {"a/", false},
        {"..", false},
        // Control characters in any segment.
        {"Game/a\nb.txt", false},
        {std::string("Game/a\x01b"), false},
        {"Game/tab\there", false},
        {"Game/del\x7f", false},
        // Names the launcher keeps for itself.
        {"Game/data.pak.dknew", false},
        {"engine.dll.DKOLD", false},
        {".dkupd/x.part", false},
        {"Game/.DKUPD", false},
        {"Game/x.dkpart", false},
        {"dklauncher.fastidx", false},
        {"DKLauncher.FastIdx.tmp", false},
        {"dklauncher.fastver", false},
        {"dklauncher.hashes", false},
        {"Game/dklauncher.fastidx", true},  // only the copy's own, at the top
        {"Game/notes.tmp", true},
        {std::string(249, 'x') + "/" + std::string(249, 'y') + "/" + std::string(12, 'z'),
         true},  // 512 bytes
        {std::string(249, 'x') + "/" + std::string(249, 'y') + "/" + std::string(13, 'z'), false},
    };
    // Every entry carries Client.exe's hash and size, so each accepted path downloads real
    // content, while rejected ones are skipped without failing the sync.
    FastManifest m;
    m.channel = "vornik";
    std::string good = files_["Client.exe"];
    for (const auto& c : cases) {
        EXPECT_EQ(FastPathOk(c.path), c.ok) << c.path;
        m.files.push_back(FastFile{c.path, HashOf("Client.exe"), good.size(), 0});
    }
    std::string error;
    Recorder rec;
    // A manifest with bad entries still syncs; only those entries are dropped.
    ASSERT_TRUE(FastSync(copy_, fake_->base(), m, {}, rec.Fn(), cancel_, error)) << error;
    EXPECT_EQ(ReadFile(Local("Game/a.txt")), good);
    // Checks that no file reached the folder that holds the copy.
    EXPECT_FALSE(PathExists(dir_ / L"b"));
    EXPECT_FALSE(PathExists(dir_ / L"a"));
    std::string log = test::LogText();
    // Each of these six paths is logged with its own message; log lines end with \r\n.
    for (const char* p : {"a//b", "./a", "a/../b", "/a", "C:x", "a\\b"})
        EXPECT_NE(log.find(std::string("fast: пропущен подозрительный путь ") + p + "\r\n"),
                  std::string::npos)
            << p;
}

// Paths equal apart from letter case count as duplicates too. The whole manifest is then refused
// before any blob request is made or any folder is created.
TEST_F(SyncTest, DuplicatePathsRefuseTheManifest) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string dup;
    } cases[] = {
        {"same path twice", {"Game/a.txt", "Client.exe", "Game/a.txt"}, "Game/a.txt"},
        {"differs in letter case only", {"Game/a.txt", "game/A.TXT"}, "game/A.TXT"},
    };
    std::string h = HashOf("Client.exe");
    for (const auto& c : cases) {
        FastManifest m;
        m.channel = "vornik";
        for (const auto& p : c.paths)
            m.files.push_back(FastFile{p, h, files_["Client.exe"].size(), 0});
        std::string error;
        Recorder rec;
        EXPECT_FALSE(FastSync(copy_, fake_->base(), m, {}, rec.Fn(), cancel_, error)) << c.name;
        // The error names the later occurrence exactly as the manifest spells it.
        EXPECT_EQ(error, "манифест повреждён: файл " + c.dup + " указан дважды") << c.name;
        EXPECT_EQ(fake_->BlobRequests(h), 0) << c.name;
        EXPECT_FALSE(PathExists(Local("Game"))) << c.name;
    }
}

// Links an attacker on the same machine planted where the sync writes its
// own files: every write stays inside the copy.
TEST_F(SyncTest, PlantedLinksAreReplacedNotFollowed) {
    // After a good install, symlinks to files outside the copy are placed at the temporary names
    // the sync writes to: .dknew beside a file and dklauncher.fastidx.tmp.
    std::string error;
    bool unreachable = false;
    ASSERT_TRUE(Update(error, unreachable)) << error;
    std::wstring outside = dir_ / L"outside";
    std::vector<std::wstring> planted = {Local("Game/data.pak.dknew"), Local("engine.dll.dknew"),
                                         JoinPath(copy_, L"dklauncher.fastidx.tmp")};
    for (size_t i = 0; i < planted.size(); ++i) {
        std::wstring target = outside + std::to_wstring(i);
        WriteFile(target, "precious");
        ASSERT_EQ(symlink(Narrow(target).c_str(), Narrow(planted[i]).c_str()), 0);
    }
    // Wrong content forces both files, and with them the index, to be rewritten through the
    // planted names.
    WriteFile(Local("Game/data.pak"), "damaged");  // an .xz blob
    WriteFile(Local("engine.dll"), "damaged");     // a plain blob
    ASSERT_TRUE(Update(error, unreachable)) << error;
    ExpectCopyMatchesSource();
    for (size_t i = 0; i < planted.size(); ++i) {
        EXPECT_EQ(ReadFile(outside + std::to_wstring(i)), "precious") << Narrow(planted[i]);
        struct stat st {};
        // Each planted name is either gone or a regular file now, no longer a link.
        EXPECT_FALSE(lstat(Narrow(planted[i]).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            << Narrow(planted[i]);
    }
    // The index was written anyway and lists the replaced file.
    EXPECT_NE(ReadFile(JoinPath(copy_, L"dklauncher.fastidx")).find("|engine.dll\n"),
              std::string::npos);
}

TEST_F(SyncTest, ExecuteBitsAreKeptOrGiven) {
    // A 022 mask makes the expected modes 0755 for executables and 0644 for the rest; the old mask
    // is restored at the end.
    mode_t old = umask(022);
    // run.sh opens with "#!" and data.txt only with "#", so only the first counts as a script;
    // helper's leading bytes make it executable as well.
    std::map<std::string, std::string> more = {
        {"tools/run.sh", "#!/bin/sh\necho hi\n"},
        {"tools/helper", std::string("\177ELF\2\1\1", 7) + Noise(100, 5)},
        {"tools/data.txt", "#not a script"},
    };
    test::WriteTree(src_, more);
    // Version 4 adds the three tools files to the channel.
    ASSERT_TRUE(test::PublishTree(src_, tree_, "vornik", 4));
    std::string error;
    bool unreachable = false;
    ASSERT_TRUE(Update(error, unreachable)) << error;
    auto modeOf = [this](const std::string& rel) {
        struct stat st {};
        stat(Narrow(Local(rel)).c_str(), &st);
        // 07777 keeps the permission bits, including setuid, setgid and sticky, and drops the file
        // type.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(modeOf("tools/run.sh"), 0755u);
    EXPECT_EQ(modeOf("tools/helper"), 0755u);
    EXPECT_EQ(modeOf("tools/data.txt"), 0644u);
    EXPECT_EQ(modeOf("Client.exe"), 0644u);

    // A replaced file keeps the mode it had, whatever its content.
    chmod(Narrow(Local("engine.dll")).c_str(), 0750);
    chmod(Narrow(Local("tools/run.sh")).c_str(), 0700);
    WriteFile(Local("engine.dll"), "damaged");
    WriteFile(Local("tools/run.sh"), "damaged");
    ASSERT_TRUE(Update(error, unreachable)) << error;
    EXPECT_EQ(ReadFile(Local("engine.dll")), files_["engine.dll"]);
    EXPECT_EQ(modeOf("engine.dll"), 0750u);
    EXPECT_EQ(modeOf("tools/run.sh"), 0700u);
    umask(old);
}

// Preset 6 is used. The buffer of half the input plus 64 KiB is enough for highly compressible
// input; if the encoder runs out of room it returns an empty string, which the caller asserts
// against.
std::string XzOf(const std::string& plain) {
    std::string out(plain.size() / 2 + 65536, '\0');
    size_t pos = 0;
    if (lzma_easy_buffer_encode(
            6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
            plain.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        return {};
    out.resize(pos);
    return out;
}

// A blob larger than the manifest says, or one that unpacks to more, is
// stopped where it passes the declared size; nothing of it stays behind.
TEST_F(SyncTest, BlobsAreBoundedByWhatTheManifestDeclares) {
    // A 10-byte file whose blob unpacks to 64 MiB.
    std::string bomb = XzOf(std::string(64 << 20, '\0'));
    ASSERT_FALSE(bomb.empty());
    // The bomb is stored under the hash of a 10-byte text, in the same blobs/<two hex>/<hash>.xz
    // layout the fake serves.
    std::string bombHash = Sha256Hex("0123456789");
    WriteFile(JoinPath(tree_, Widen("blobs/" + bombHash.substr(0, 2) + "/" + bombHash + ".xz")),
              bomb);
    std::string noise = HashOf("Game/noise.bin");
    // control is JSON for the fake: flood makes engine.dll's blob run to 67108864 bytes, and the
    // other cases declare sizes smaller than the real blob or unpacked data. logged is the reason
    // expected in the third attempt's log line.
    struct Case {
        const char* name;
        FastFile file;
        std::string control;
        const char* logged;  // nullptr: nothing particular
    } cases[] = {
        {"plain blob that never ends", FastFile{"engine.dll", HashOf("engine.dll"), 3000, 0},
         R"({"flood": {")" + HashOf("engine.dll") + R"(": [-1, 67108864]}})",
         "ответ сервера больше ожидаемого"},
        {"plain blob larger than declared", FastFile{"Game/noise.bin", noise, 5000, 0}, "{}",
         "ответ сервера больше ожидаемого"},
        {"packed blob larger than declared",
         FastFile{"Game/data.pak", HashOf("Game/data.pak"), 200000, 10}, "{}",
         "ответ сервера больше ожидаемого"},
        {"xz bomb", FastFile{"Game/small.txt", bombHash, 10, bomb.size()}, "{}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting before each case means the request count and faults start from zero.
        fake_->Reset();
        ASSERT_TRUE(fake_->Control(c.control));
        FastManifest m;
        m.channel = "vornik";
        m.files.push_back(c.file);
        std::string error;
        Recorder rec;
        EXPECT_FALSE(FastSync(copy_, fake_->base(), m, {}, rec.Fn(), cancel_, error));
        EXPECT_EQ(error, "не удалось скачать " + c.file.path);
        // Three attempts per case, each one stopped.
        EXPECT_EQ(fake_->BlobRequests(c.file.hash), 3);
        EXPECT_FALSE(PathExists(Local(c.file.path)));
        // Neither the target nor its .dknew may remain, and the staging folder must be empty.
        EXPECT_FALSE(PathExists(Local(c.file.path) + L".dknew"));
        std::vector<DirEntry> left;
        ListDirEntries(JoinPath(copy_, L".dkupd"), left);
        EXPECT_TRUE(left.empty()) << Narrow(left.empty() ? L"" : left[0].name);
        if (c.logged) {
            // The format is "fast: <path> — загрузка: <reason> (HTTP <code>), попытка <n>".
            EXPECT_NE(test::LogText().find("fast: " + c.file.path + " — загрузка: " + c.logged +
                                           " (HTTP 0), попытка 3"),
                      std::string::npos);
        }
    }
}

TEST_F(SyncTest, LeftoversOfEarlierSyncsAreSweptAway) {
    std::string error;
    bool unreachable = false;
    ASSERT_TRUE(Update(error, unreachable)) << error;
    // A blob of a queue that no longer exists, and a new file that was never
    // moved into place.
    std::wstring staging = JoinPath(copy_, L".dkupd");
    // A partial blob named like a queue entry (hex, dash, number, .xz.part) that the current sync
    // does not need; it is removed and logged by name.
    WriteFile(JoinPath(staging, L"0123456789abcdef-7.xz.part"), std::string(100000, 'x'));
    WriteFile(Local("engine.dll.dknew"), "half made");
    // Damaging engine.dll makes this sync build its own engine.dll.dknew over the leftover.
    WriteFile(Local("engine.dll"), "damaged");
    ASSERT_TRUE(Update(error, unreachable)) << error;
    ExpectCopyMatchesSource();
    // Once the sync succeeds, the staging folder itself is removed.
    EXPECT_FALSE(PathExists(staging));
    EXPECT_FALSE(PathExists(Local("engine.dll.dknew")));
    EXPECT_NE(test::LogText().find("fast: удалён старый файл загрузки 0123456789abcdef-7.xz.part"),
              std::string::npos);
}

// A small disk of its own and read-only folders: tmpfs mounts in a private
// mount namespace, which this test enters by running itself again under
// unshare(1).
TEST_F(SyncTest, FullDiskAndReadOnlyFolderSayWhatHappened) {
    // The test's full gtest name, used to run only this test inside the namespace.
    const std::string self = "SyncTest.FullDiskAndReadOnlyFolderSayWhatHappened";
    // Outer run: probe that unshare -rm works, skip if not, then run this same binary under
    // unshare with DKL_SYNC_DISK_INNER set. The variable is cleared again so later tests in this
    // process take the outer path. Only the inner run mounts.
    if (!getenv("DKL_SYNC_DISK_INNER")) {
        pid_t probe = test::SpawnChild("/usr/bin/unshare", {"-rm", "/bin/true"});
        int st = 0;
        if (probe < 0 || waitpid(probe, &st, 0) != probe || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            GTEST_SKIP() << "no private mount namespace on this machine";
        char exe[4096] = {};
        // readlink writes no terminating NUL; the zeroed buffer and sizeof - 1 keep one.
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
        setenv("DKL_SYNC_DISK_INNER", "1", 1);
        pid_t inner = test::SpawnChild("/usr/bin/unshare", {"-rm", exe, "--gtest_filter=" + self});
        unsetenv("DKL_SYNC_DISK_INNER");
        ASSERT_GT(inner, 0);
        ASSERT_EQ(waitpid(inner, &st, 0), inner);
        // The inner process exits with status 0 only if its run of this test passed.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the run inside failed (see above)";
        return;
    }
    // Builds a one-file manifest, then takes that file's entry from the served manifest so that
    // the packed size and hash match the real blob, which matters for the .xz case.
    auto one = [this](const std::string& rel) {
        FastManifest m;
        m.channel = "vornik";
        m.files.push_back(FastFile{rel, HashOf(rel), files_[rel].size(), 0});
        FastManifest full;
        std::string error;
        EXPECT_TRUE(FastFetchManifest(fake_->base(), "vornik", KeyRole::Game, full, error));
        for (const auto& f : full.files)
            if (f.path == rel) m.files[0] = f;
        return m;
    };
    // Free space as an unprivileged writer sees it: available blocks times the fragment size.
    auto statfsFree = [](const std::wstring& dir) {
        struct statvfs v {};
        statvfs(Narrow(dir).c_str(), &v);
        return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    };
    struct Case {
        const char* name;
        std::string file;
        enum { Full, ReadOnlyCopy, ReadOnlyGame } kind;
        std::string error;
    } cases[] = {
        // The 300 KB plain blob does not fit into 128 KiB while downloading.
        {"download fills the disk", "Game/noise.bin", Case::Full, "нет места на диске"},
        // Its .xz blob fits; the 200 KB it unpacks to does not.
        {"unpacking fills the disk", "Game/data.pak", Case::Full, "нет места на диске"},
        {"read-only copy", "Client.exe", Case::ReadOnlyCopy, "нет доступа к папке "},
        {"read-only subfolder", "Game/data.pak", Case::ReadOnlyGame, "нет доступа к папке "},
    };
    // Each case gets a fresh 128 KiB tmpfs at disk<n>, so earlier cases cannot fill it.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring root = dir_ / Widen("disk" + std::to_string(n++));
        ASSERT_TRUE(EnsureDir(root));
        ASSERT_EQ(mount("tmpfs", Narrow(root).c_str(), "tmpfs", 0, "size=128k"), 0) << errno;
        ASSERT_TRUE(EnsureDir(JoinPath(root, L"Game")));
        uint64_t freeBefore = statfsFree(root);
        std::wstring denied = root;
        // ReadOnlyCopy remounts the whole disk read-only. ReadOnlyGame bind-mounts Game onto
        // itself and remounts only that bind read-only, so the error must name Game.
        if (c.kind == Case::ReadOnlyCopy) {
            ASSERT_EQ(
                mount(nullptr, Narrow(root).c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << errno;
        } else if (c.kind == Case::ReadOnlyGame) {
            denied = JoinPath(root, L"Game");
            std::string g = Narrow(denied);
            ASSERT_EQ(mount(g.c_str(), g.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
            ASSERT_EQ(mount(nullptr, g.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                      0)
                << errno;
        }
        FastManifest m = one(c.file);
        std::string error;
        Recorder rec;
        EXPECT_FALSE(FastSync(root, fake_->base(), m, {}, rec.Fn(), cancel_, error));
        std::string want = c.error;
        // Access errors end with the refused folder's path; disk-full errors carry no path.
        if (c.kind != Case::Full) want += Narrow(denied);
        EXPECT_EQ(error, want);
        // Nothing half-made stays to keep the disk full.
        EXPECT_FALSE(PathExists(JoinPath(root, Widen(c.file) + L".dknew")));
        std::vector<DirEntry> left;
        ListDirEntries(JoinPath(root, L".dkupd"), left);
        EXPECT_TRUE(left.empty());
        if (c.kind == Case::Full) {
            // Free space is back to at least its starting value, so the partial bytes were
            // deleted.
            EXPECT_GE(statfsFree(root), freeBefore);
            // With room again the next sync completes.
            ASSERT_EQ(mount(nullptr, Narrow(root).c_str(), nullptr, MS_REMOUNT, "size=2m"), 0);
            EXPECT_TRUE(FastSync(root, fake_->base(), m, {}, rec.Fn(), cancel_, error)) << error;
            EXPECT_EQ(ReadFile(JoinPath(root, Widen(c.file))), files_[c.file]);
        }
        // The read-only bind must be unmounted before the disk under it.
        if (c.kind == Case::ReadOnlyGame) umount(Narrow(denied).c_str());
        umount(Narrow(root).c_str());
    }
}

TEST_F(SyncTest, EmptyManifestCreatesNothing) {
    FastManifest m;
    std::string error;
    Recorder rec;
    int written = -1;
    // written is an optional count of files written by the sync; 0 here.
    ASSERT_TRUE(FastSync(copy_, fake_->base(), m, {}, rec.Fn(), cancel_, error, &written));
    EXPECT_EQ(written, 0);
    EXPECT_EQ(rec.Last().phase, 3);
    EXPECT_EQ(rec.Last().text, "Игра обновлена");
    EXPECT_FALSE(PathExists(JoinPath(copy_, L".dkupd")));
}

TEST_F(SyncTest, ThreeNotFoundsFail) {
    std::string h = HashOf("engine.dll");
    // missing with -1 makes every request for this blob return 404.
    ASSERT_TRUE(fake_->Control(R"({"missing": {")" + h + R"(": -1}})"));
    std::string error;
    bool unreachable = true;
    ASSERT_FALSE(Update(error, unreachable));
    // The service did answer, so the failure is not reported as unreachable.
    EXPECT_FALSE(unreachable);
    EXPECT_EQ(error, "не удалось скачать engine.dll");
    EXPECT_EQ(fake_->BlobRequests(h), 3);
    // After a failed update, the version record is not written.
    EXPECT_FALSE(PathExists(JoinPath(copy_, L"dklauncher.fastver")));  // no record after a failure
    std::string log = test::LogText();
    EXPECT_NE(log.find("fast: engine.dll — загрузка: HTTP 404 (HTTP 404), попытка 3"),
              std::string::npos);
    EXPECT_NE(log.find("ошибка: не удалось скачать engine.dll"), std::string::npos);
    // 404 removes the blob file: nothing is left to resume.
    std::vector<DirEntry> left;
    ListDirEntries(JoinPath(copy_, L".dkupd"), left);
    EXPECT_TRUE(left.empty());
}

TEST_F(SyncTest, CorruptBlobIsRetriedAndItsBytesRollBack) {
    std::string error;
    bool unreachable = false;
    ASSERT_TRUE(Update(error, unreachable)) << error;
    for (const char* rel : {"Game/data.pak", "Game/noise.bin"}) {
        std::string h = HashOf(rel);
        int before = fake_->BlobRequests(h);
        RemoveFile(Local(rel));
        // corrupt with 1 spoils one answer, so the blob is fetched twice in total.
        ASSERT_TRUE(fake_->Control(R"({"corrupt": {")" + h + R"(": 1}})"));
        FastManifest m;
        // The manifest is fetched only to learn this file's packed size.
        ASSERT_TRUE(FastFetchManifest(fake_->base(), "vornik", KeyRole::Game, m, error)) << error;
        const FastFile* f = nullptr;
        for (const auto& x : m.files)
            if (x.path == rel) f = &x;
        ASSERT_NE(f, nullptr);
        Recorder rec;
        ASSERT_TRUE(Update(error, unreachable, &rec)) << rel << ": " << error;
        EXPECT_EQ(fake_->BlobRequests(h), before + 2) << rel;
        EXPECT_EQ(ReadFile(Local(rel)), files_[rel]);
        // The file's last report counts its bytes once, not once per attempt.
        uint64_t blob = f->packedSize ? f->packedSize : f->size;
        UpProgress lastDownload;
        for (const auto& p : rec.recs)
            if (p.phase == 2) lastDownload = p;
        EXPECT_EQ(lastDownload.doneBytes, blob) << rel;
        EXPECT_EQ(lastDownload.totalBytes, blob) << rel;
        EXPECT_NE(
            test::LogText().find(std::string("fast: ") + rel + " — повреждён при загрузке, повтор"),
            std::string::npos);
    }
}

TEST_F(SyncTest, DroppedConnectionsResumeTheBlob) {
    std::string h = HashOf("Game/noise.bin");
    std::string error;
    bool unreachable = false;
    ASSERT_TRUE(Update(error, unreachable)) << error;
    RemoveFile(Local("Game/noise.bin"));
    fake_->Reset();
    // Every attempt of this sync breaks after 40000 bytes; the partial blob
    // grows by that much per attempt and is kept.
    ASSERT_TRUE(fake_->Control(R"({"drop": {")" + h + R"(": [3, 40000]}})"));
    ASSERT_FALSE(Update(error, unreachable));
    EXPECT_EQ(error, "не удалось скачать Game/noise.bin");
    std::vector<DirEntry> left = Parts();
    ASSERT_EQ(left.size(), 1u);
    // The partial blob's name starts with the first 16 hex digits of its hash.
    EXPECT_EQ(Narrow(left[0].name).substr(0, 16), h.substr(0, 16));
    EXPECT_EQ(ReadFile(JoinPath(JoinPath(copy_, L".dkupd"), left[0].name)),
              files_["Game/noise.bin"].substr(0, 120000));
    EXPECT_FALSE(PathExists(Local("Game/noise.bin")));

    // The same queue position next time: the blob continues where it stopped.
    ASSERT_TRUE(Update(error, unreachable)) << error;
    // The first request has no Range; each later one starts where the kept bytes end: 40000,
    // 80000, then 120000 in the next sync.
    std::vector<std::string> want = {"", "bytes=40000-", "bytes=80000-", "bytes=120000-"};
    EXPECT_EQ(fake_->Ranges(h), want);
    ExpectCopyMatchesSource();
    EXPECT_FALSE(PathExists(JoinPath(copy_, L".dkupd")));
}

// Each download worker keeps one connection for all its files.
TEST_F(SyncTest, WorkersReuseTheirConnections) {
    std::map<std::string, std::string> many;
    // 40 new files plus the 5 of the fixture give the 45 files counted below.
    for (int i = 0; i < 40; ++i) many["Game/m" + std::to_string(i) + ".txt"] = Noise(500, 100 + i);
    test::WriteTree(src_, many);
    ASSERT_TRUE(test::PublishTree(src_, tree_, "vornik", 4));
    FastManifest m;
    std::string error;
    ASSERT_TRUE(FastFetchManifest(fake_->base(), "vornik", KeyRole::Game, m, error)) << error;
    fake_->Reset();
    Recorder rec;
    int written = 0;
    ASSERT_TRUE(FastSync(copy_, fake_->base(), m, {}, rec.Fn(), cancel_, error, &written)) << error;
    // Every file is written, since the copy starts empty.
    EXPECT_EQ(written, 45);
    // Four workers, plus this thread's own connection for the count itself.
    EXPECT_LE(fake_->TlsConnections(), 5);
}

// An update cut off and taken up again by a later run (a restart of the
// launcher) continues from the bytes on disk, even where other files
// finished in between, and its progress never goes back.
TEST_F(SyncTest, InterruptedUpdateResumesWhereItStood) {
    // a.txt is small and finishes in the first run; the two big files are cut off.
    std::map<std::string, std::string> big = {
        {"Game/a.txt", "finishes in the first run"},
        {"Game/big.bin", Noise(300000, 7)},                             // plain blob
        {"Game/big.pak", Noise(120000, 8) + std::string(200000, 'q')},  // .xz blob
    };
    test::WriteTree(src_, big);
    files_.insert(big.begin(), big.end());
    ASSERT_TRUE(test::PublishTree(src_, tree_, "vornik", 4));
    std::string plain = HashOf("Game/big.bin"), packed = HashOf("Game/big.pak");
    // Every request of the big blobs breaks after 40000 bytes in the first run.
    ASSERT_TRUE(fake_->Control(R"({"drop": {")" + plain + R"(": [3, 40000], ")" + packed +
                               R"(": [3, 40000]}})"));
    std::string error;
    bool unreachable = false;
    Recorder first;
    ASSERT_FALSE(Update(error, unreachable, &first));
    EXPECT_EQ(ReadFile(Local("Game/a.txt")), files_["Game/a.txt"]);
    // One partial blob each for the plain and the packed file.
    EXPECT_EQ(Parts().size(), 2u);

    Recorder second;
    ASSERT_TRUE(Update(error, unreachable, &second)) << error;
    ExpectCopyMatchesSource();
    for (const auto& h : {plain, packed}) {
        std::vector<std::string> ranges = fake_->Ranges(h);
        // Three cut requests plus one that resumes at 120000 bytes and completes.
        ASSERT_EQ(ranges.size(), 4u);
        EXPECT_EQ(ranges.back(), "bytes=120000-");
    }
    EXPECT_FALSE(PathExists(JoinPath(copy_, L".dkupd")));

    // The download's byte count across both runs: one total, never falling.
    std::vector<UpProgress> steps;
    for (auto* r : {&first, &second})
        for (const auto& p : r->recs)
            if (p.phase == 2) steps.push_back(p);
    ASSERT_GT(steps.size(), 2u);
    for (size_t i = 1; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].totalBytes, steps[0].totalBytes);
        EXPECT_GE(steps[i].doneBytes, steps[i - 1].doneBytes) << "report " << i;
    }
    // The last report counts every byte.
    EXPECT_EQ(steps.back().doneBytes, steps.back().totalBytes);
}

TEST_F(SyncTest, CancelDuringDownloadKeepsTheIndexTrue) {
    // Big blobs served slowly so that the cancel lands mid-transfer.
    std::map<std::string, std::string> big;
    // Six 600000-byte incompressible files, served at 2000 kbps, take long enough for the cancel
    // to land mid-transfer.
    for (int i = 0; i < 6; ++i)
        big["Game/big" + std::to_string(i) + ".bin"] = Noise(600000, 10 + i);
    big["Game/small.txt"] = "small";
    test::WriteTree(src_, big);
    ASSERT_TRUE(test::PublishTree(src_, tree_, "vornik", 4));
    files_.insert(big.begin(), big.end());
    ASSERT_TRUE(fake_->Control(R"({"throttle_kbps": 2000})"));

    Recorder rec;
    // The cancel is set once phase-2 bytes exceed 900000, which is inside the download of the big
    // files.
    rec.hook = [this](const UpProgress& p) {
        if (p.phase == 2 && p.doneBytes > 900000) cancel_ = true;
    };
    std::string error;
    bool unreachable = false;
    ASSERT_FALSE(Update(error, unreachable, &rec));
    EXPECT_EQ(error, "Отменено");
    // A cancelled run writes no version record.
    EXPECT_FALSE(PathExists(JoinPath(copy_, L"dklauncher.fastver")));

    // Every index line describes the file on disk exactly.
    std::string idx = ReadFile(JoinPath(copy_, L"dklauncher.fastidx"));
    // Each line is parsed as size|mtime|64 lowercase hex|path; a path is read up to 1023 bytes.
    size_t lines = 0, pos = 0;
    while (pos < idx.size()) {
        size_t nl = idx.find('\n', pos);
        std::string line = idx.substr(pos, nl - pos);
        pos = nl + 1;
        unsigned long long s = 0, t = 0;
        char hash[65] = {}, path[1024] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "%llu|%llu|%64[0-9a-f]|%1023[^\n]", &s, &t, hash, path),
                  4)
            << line;
        uint64_t size = 0, mtime = 0;
        // Each indexed file must exist and match its size, time and hash.
        ASSERT_TRUE(FileSizeMtime(Local(path), size, mtime)) << path;
        EXPECT_EQ(size, s) << path;
        EXPECT_EQ(mtime, t) << path;
        EXPECT_EQ(Sha256HexOfFile(Local(path)), hash) << path;
        ++lines;
    }
    EXPECT_GT(lines, 0u);
    // Files are whole or absent; no half-made new file is left beside them.
    size_t present = 0;
    for (const auto& [rel, data] : files_) {
        EXPECT_FALSE(PathExists(Local(rel) + L".dknew")) << rel;
        if (PathExists(Local(rel))) {
            EXPECT_EQ(ReadFile(Local(rel)), data) << rel;
            ++present;
        }
    }
    // At least one file is missing, showing that the cancel stopped the sync before the end.
    EXPECT_LT(present, files_.size());

    // With the cancel cleared and no throttle, a full run completes and records version 4.
    cancel_ = false;
    ASSERT_TRUE(fake_->Control(R"({"throttle_kbps": 0})"));
    ASSERT_TRUE(Update(error, unreachable)) << error;
    ExpectCopyMatchesSource();
    EXPECT_EQ(ReadFile(JoinPath(copy_, L"dklauncher.fastver")), "vornik 4\n");
}

TEST_F(SyncTest, RefusedAndUnreachableManifests) {
    std::string error;
    bool unreachable = false;
    // Version 3 is accepted and recorded; every case below must leave that record as it is.
    ASSERT_TRUE(Update(error, unreachable)) << error;  // accepted: vornik 3

    struct Case {
        const char* name;
        std::string control;
        std::string error;
        bool unreachable;
        const char* log;
    } cases[] = {
        {"HTTP 503", R"({"manifest_status": 503})", "раздача: HTTP 503", true, nullptr},
        {"older version", R"({"manifest_tree": ")" + Narrow(dir_ / L"old") + R"("})",
         "раздача отдала старую версию обновления — отклонено", false,
         "fast: vornik версия 2 < принятой 3"},
        {"other key", R"({"manifest_tree": ")" + Narrow(dir_ / L"foreign") + R"("})",
         "подпись обновления не сходится — обновление отклонено", false,
         "/vornik — подпись обновления не сходится — обновление отклонено"},
    };
    // "old" holds version 2 of the same channel; "foreign" holds version 9 signed with the
    // launcher's development key instead of the game's.
    ASSERT_TRUE(test::PublishTree(src_, dir_ / L"old", "vornik", 2));
    ASSERT_TRUE(test::PublishTree(src_, dir_ / L"foreign", "vornik", 9,
                                  "--key " + test::DevKeyPath("launcher")));
    for (const auto& c : cases) {
        fake_->Reset();
        ASSERT_TRUE(fake_->Control(c.control)) << c.name;
        // Deleting Client.exe means an accepted manifest would have to download it, which each
        // case checks did not happen.
        RemoveFile(Local("Client.exe"));
        bool gone = true;
        EXPECT_FALSE(Update(error, gone)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // Only the 503 case counts as unreachable; a manifest that arrives and is refused does
        // not.
        EXPECT_EQ(gone, c.unreachable) << c.name;
        EXPECT_FALSE(PathExists(Local("Client.exe"))) << c.name << ": nothing is downloaded";
        EXPECT_EQ(ReadFile(JoinPath(copy_, L"dklauncher.fastver")), "vornik 3\n") << c.name;
        if (c.log) {
            EXPECT_NE(test::LogText().find(c.log), std::string::npos) << c.name;
        }
    }
    // A newer version is accepted and recorded.
    fake_->Reset();
    // Republishing as version 4 into the served tree gives a newer version.
    ASSERT_TRUE(test::PublishTree(src_, tree_, "vornik", 4));
    ASSERT_TRUE(Update(error, unreachable)) << error;
    EXPECT_EQ(ReadFile(JoinPath(copy_, L"dklauncher.fastver")), "vornik 4\n");

    // Nobody listening: no HTTP answer at all.
    bool gone = false;
    FastManifest m;
    bool rejected = true;
    // Nothing listens on loopback port 1, so no HTTP answer comes; rejected stays false because no
    // manifest was refused.
    EXPECT_FALSE(
        FastFetchManifest("https://127.0.0.1:1", "vornik", KeyRole::Game, m, error, &rejected));
    EXPECT_FALSE(rejected);
    // rfind(prefix, 0) == 0 checks that the error starts with the prefix.
    EXPECT_EQ(error.rfind("раздача недоступна: ", 0), 0u) << error;
    EXPECT_FALSE(FastUpdate(
        copy_, "https://127.0.0.1:1", "vornik", {}, [](const UpProgress&) {}, cancel_, error,
        gone));
    // With no answer at all, FastUpdate marks the service unreachable.
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace dkl
