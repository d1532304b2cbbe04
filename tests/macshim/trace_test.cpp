// The trace file named by DK_X87_DEBUG: its line format, appending, and what
// it refuses to write into.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dkx87.h"
#include "fake_mach.h"
#include "shim_fixture.h"

namespace dkx87test {
namespace {

class Trace : public ShimTest {};

TEST_F(Trace, LineFormatAndAppending) {
    const std::string trace = PathIn("trace.log");
    const std::string id = std::to_string(getpid());
    WriteFile(trace, "earlier line\n", 0600);
    Set("DK_X87_DEBUG", trace);
    FakeSystem f;
    f.args = {"wine", "a b", "", "[x]", "Client.exe", "sixth"};

    // Without the loader flag only the constructor's line is written.
    dkx87_handshake(f.sys());
    // Another process's second stage: nothing but the line, with the marker.
    Set("WINELOADERNOEXEC", "");
    Set("DK_X87_STAGE", "1");
    Set("X87_SIDECAR_BOOTSTRAP", "com.example.x87sidecar.1");
    f.args = {"wine"};
    dkx87_handshake(f.sys());

    EXPECT_EQ(ReadFile(trace),
              "earlier line\n" + id +
                  " ctor noexec=- coop=- stage=- argv: [wine] [a b] [] [[x]] [Client.exe]\n" + id +
                  " ctor noexec=1 coop=com.example.x87sidecar.1 stage=1 argv: [wine]\n");
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.translated_queries + f.mach_calls, 0);
}

TEST_F(Trace, NewFileIsPrivate) {
    const std::string trace = PathIn("new.log");
    Set("DK_X87_DEBUG", trace);
    FakeSystem f;
    dk_dbg(f.sys(), "ctor");
    struct stat st {};
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Trace, WritesOnlyIntoAPlainFile) {
    // A link planted at the trace path, a FIFO nobody reads (opening it for
    // writing would block the game) and a folder are all left alone.
    const std::string victim = PathIn("victim");
    WriteFile(victim, "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), PathIn("link").c_str()), 0);
    ASSERT_EQ(mkfifo(PathIn("fifo").c_str(), 0600), 0);
    mkdir(PathIn("folder").c_str(), 0755);
    for (const char* name : {"link", "fifo", "folder"}) {
        SCOPED_TRACE(name);
        Set("DK_X87_DEBUG", PathIn(name));
        FakeSystem f;
        dk_dbg(f.sys(), "ctor");
    }
    EXPECT_EQ(ReadFile(victim), "keep\n");
    struct stat st {};
    ASSERT_EQ(lstat(PathIn("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace dkx87test
