// The system survey on Windows: the facts read from the registry, the
// memory, disk, locale and time zone calls, and the compatibility layers
// set on the game's programs.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/survey.h"
#include "report/survey_platform.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

using nlohmann::json;
namespace sp = survey_platform;

TEST(SurveyWin32, SystemFactsComeBackFilledAndSane) {
    test::TempDir t;
    std::string gpu;
    // A fresh temporary folder is passed as the path argument; the checks below test shape and
    // ranges only, since every value comes from the running machine.
    const json o = SystemInfo(t.path(), gpu);
    const std::string os = o["os"].get<std::string>();
    // "<product> (<major>.<minor>.<build>) x64|x86"
    EXPECT_NE(os.find(" ("), std::string::npos) << os;
    EXPECT_NE(os.find('.'), std::string::npos) << os;
    EXPECT_TRUE(os.ends_with(") x64") || os.ends_with(") x86")) << os;
    // A version that reads as all zeros fails the test.
    EXPECT_EQ(os.find("(0.0.0"), std::string::npos) << os;
    EXPECT_GE(o["cpu_threads"].get<int>(), 1);
    EXPECT_NE(o["ram"].get<std::string>().find(" (свободно "), std::string::npos) << o["ram"];
    EXPECT_NE(o["disk_free"].get<std::string>().find(" из "), std::string::npos);
    EXPECT_FALSE(o["locale"].get<std::string>().empty());
    // Real UTC offsets run from −12:00 to +14:00, which is −720 to 840 minutes.
    EXPECT_GE(o["utc_offset_min"].get<int>(), -12 * 60);
    EXPECT_LE(o["utc_offset_min"].get<int>(), 14 * 60);
    EXPECT_TRUE(o["admin"].is_boolean());
    EXPECT_TRUE(o["antivirus"].is_array());
    EXPECT_TRUE(o["compat_layers"].is_object());
    EXPECT_TRUE(o["system_proxy"].is_string());
    EXPECT_TRUE(o["gpus"].is_array());
    EXPECT_FALSE(o["gpu"].get<std::string>().empty());
    ASSERT_EQ(o["game_root_flags"].size(), 5u);

    uint64_t total = 0, avail = 0;
    // Memory reports success and fills both totals through its out parameters; available memory
    // can never exceed the total.
    ASSERT_TRUE(sp::Memory(total, avail));
    EXPECT_GT(total, 0u);
    EXPECT_LE(avail, total);
    uint64_t freeBytes = 0, volume = 0;
    ASSERT_TRUE(sp::DiskSpace(t.path(), freeBytes, volume));
    EXPECT_GT(volume, 0u);
    EXPECT_LE(freeBytes, volume);
    // A path on a drive that does not exist must make DiskSpace fail.
    EXPECT_FALSE(sp::DiskSpace(L"Q:\\no\\such\\drive", freeBytes, volume));
    EXPECT_FALSE(sp::IsNetworkDrive(t.path()));
    EXPECT_FALSE(sp::IsNetworkDrive(L"C:"));
    // Uptime counts on: a later reading is never smaller.
    const uint64_t up = sp::UptimeMs();
    EXPECT_GE(sp::UptimeMs(), up);
}

// Layers set on the game's programs are reported by path; others stay out.
TEST(SurveyWin32, CompatibilityLayersOfTheGameOnly) {
    // Windows keeps per-user compatibility modes here, one value per program, named by its full
    // path, with the layer string as its data.
    const wchar_t* key = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    HKEY k = nullptr;
    // KEY_WOW64_64KEY makes a 32-bit test build write to the 64-bit registry view, not the
    // redirected one.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::wstring ours = L"C:\\Games\\Draskel\\vornik\\Client.exe";
    const std::wstring other = L"C:\\Tools\\editor.exe";
    const std::wstring layers = L"~ WINXPSP3 RUNASADMIN";
    for (const std::wstring* name : {&ours, &other})
        ASSERT_EQ(RegSetValueExW(k, name->c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(layers.c_str()),
                                 DWORD((layers.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    const json got = sp::CompatLayers();
    // The values are removed before any expectation runs, so a failing check leaves nothing behind
    // in the user's registry.
    for (const std::wstring* name : {&ours, &other}) RegDeleteValueW(k, name->c_str());
    RegCloseKey(k);

    // Each key in the result is the hive prefix "HKCU " followed by the program's path in UTF-8.
    EXPECT_EQ(got.value("HKCU " + Narrow(ours), ""), "~ WINXPSP3 RUNASADMIN") << got.dump();
    EXPECT_FALSE(got.contains("HKCU " + Narrow(other))) << got.dump();
}

}  // namespace
}  // namespace dkl
