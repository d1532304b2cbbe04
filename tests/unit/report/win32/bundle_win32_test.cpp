// The error-report archive on Windows: logs the game still holds open for
// writing are read, Windows paths with the user's name are scrubbed, the
// system's crash extract goes in, and the loader's DLL search answers.
#include <windows.h>

#include <zip.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "report/bundle.h"
#include "report/report_platform.h"
#include "support/report_fixture.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

using nlohmann::json;

// Every entry of an archive with its bytes, read back with the ZIP library.
std::map<std::string, std::string> Entries(const std::string& zipBytes) {
    std::map<std::string, std::string> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &err);
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    EXPECT_NE(z, nullptr) << zip_error_strerror(&err);
    if (!z) {
        if (src) zip_source_free(src);
        zip_error_fini(&err);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0) continue;
        std::string data(size_t(st.size), '\0');
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        EXPECT_NE(f, nullptr) << st.name;
        if (!f) continue;
        EXPECT_EQ(zip_fread(f, data.data(), st.size), zip_int64_t(st.size)) << st.name;
        zip_fclose(f);
        out[st.name] = data;
    }
    zip_close(z);
    zip_error_fini(&err);
    return out;
}

class BundleWin32Test : public test::ReportFixture {
  protected:
    void SetUp() override {
        SetUpHome(L"Users\\vasya.k", L"AppData\\Roaming\\Draskel", L"Games\\Draskel");
    }
};

TEST_F(BundleWin32Test, ArchiveHoldsLogsStillOpenForWritingAndScrubsWindowsPaths) {
    test::WriteFile(JoinPath(data_, L"launcher.log"),
                    "start\r\nкопия: " + Narrow(exe_) + "\\vornik\r\nпользователь vasya.k\r\n");
    const std::wstring copy = JoinPath(exe_, L"vornik");
    test::WriteFile(JoinPath(copy, L"Game\\ClientConfig.xml"),
                    "<Config><Client><Address Value=\"10.0.0.5\"/></Client></Config>\r\n");
    // The running client keeps its log open for writing, sharing reads.
    const std::wstring gameLog = JoinPath(copy, L"Game\\client.log");
    HANDLE h = CreateFileW(gameLog.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string line = "world joined from C:\\Users\\vasya.k\\Desktop\r\n";
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(h, line.data(), DWORD(line.size()), &wrote, nullptr));

    ReportRequest req;
    req.kind = "manual";
    req.summary = "не запускается";
    req.server = 0;
    req.copies = {{Cfg().servers[0].id, copy, false}};
    req.checkNetwork = false;
    req.gameDumps = false;
    std::string zip, meta;
    ASSERT_TRUE(BuildReportZipImpl(req, zip, meta));
    CloseHandle(h);

    const auto files = Entries(zip);
    const std::string prefix = "game-" + Cfg().servers[0].id + "/";
    for (const std::string& name :
         {std::string("launcher/launcher.log"), prefix + "Game/ClientConfig.xml",
          prefix + "Game/client.log", std::string("windows/crash-events.txt"),
          std::string("report.json")})
        EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_NE(files.at(prefix + "Game/client.log").find("world joined from "), std::string::npos);
    EXPECT_NE(files.at(prefix + "Game/ClientConfig.xml").find("10.0.0.5"), std::string::npos);
    EXPECT_FALSE(files.at("windows/crash-events.txt").empty());
    for (const auto& [name, data] : files) {
        EXPECT_EQ(name.find("vasya.k"), std::string::npos) << name;
        EXPECT_EQ(data.find("vasya.k"), std::string::npos) << name;
    }

    const json summary = json::parse(files.at("report.json"));
    EXPECT_EQ(summary["kind"], "manual");
    EXPECT_EQ(summary["server"], Cfg().servers[0].id);
    EXPECT_FALSE(summary["system"]["os"].get<std::string>().empty());
    ASSERT_EQ(summary["copies"].size(), 1u);
    EXPECT_EQ(json::parse(meta)["kind"], "manual");
}

TEST(ReportPlatformWin32, TailsDllSearchAndEnvironment) {
    test::TempDir t;
    const std::wstring path = t / L"big.log";
    test::WriteFile(path, std::string(3000000, 'a') + "END");
    std::string out;
    bool fromStart = true;
    ASSERT_TRUE(report_platform::ReadTail(path, 1000, out, fromStart));
    EXPECT_FALSE(fromStart);
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out.substr(997), "END");
    ASSERT_TRUE(report_platform::ReadTail(path, 10000000, out, fromStart));
    EXPECT_TRUE(fromStart);
    EXPECT_EQ(out.size(), 3000003u);
    EXPECT_FALSE(report_platform::ReadTail(t / L"missing.log", 1000, out, fromStart));
    EXPECT_FALSE(report_platform::ReadTail(t.path(), 1000, out, fromStart));  // a folder

    EXPECT_TRUE(report_platform::SystemFindsDll("kernel32.dll"));
    EXPECT_FALSE(report_platform::SystemFindsDll("dkl_no_such_library.dll"));

    test::SetEnv("DKL_REPORT_TEST_DIR", "C:\\Games\\Draskel");
    EXPECT_EQ(report_platform::EnvPath("DKL_REPORT_TEST_DIR"), L"C:\\Games\\Draskel");
    test::UnsetEnv("DKL_REPORT_TEST_DIR");
    EXPECT_EQ(report_platform::EnvPath("DKL_REPORT_TEST_DIR"), L"");
    EXPECT_FALSE(report_platform::SystemCrashDumpsDir().empty());
}

}  // namespace
}  // namespace dkl
