// The Windows form of the remembered sign-ins: DPAPI for the current user,
// bound to the entropy text, with no key file.
#include <windows.h>
// after windows.h
#include <dpapi.h>

#include <gtest/gtest.h>

#include "config/prefs.h"
#include "dkl/build_settings.h"
#include "support/prefs_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

using PrefsTest = test::PrefsFixture;

// What the system itself reads from session.bin with the entropy text.
bool SystemUnprotect(const std::string& blob, const std::string& entropy, std::string& plain,
                     std::wstring& description) {
    // DATA_BLOB holds a non-const byte pointer, hence the const_cast on the strings' data.
    DATA_BLOB in{static_cast<DWORD>(blob.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    LPWSTR desc = nullptr;
    // CRYPTPROTECT_UI_FORBIDDEN keeps the call from prompting; wrong entropy or a damaged blob
    // makes it return false.
    if (!CryptUnprotectData(&in, &desc, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    // Both the plain bytes and the description are allocated by the system, copied into the
    // caller's strings first and then released with LocalFree.
    plain.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    description = desc ? desc : L"";
    LocalFree(out.pbData);
    LocalFree(desc);
    return true;
}

TEST_F(PrefsTest, SessionIsDpapiWithTheEntropyText) {
    ASSERT_TRUE(
        SessionSave({{"first@draskel.example", "dev-token-1"}, {"второй@draskel.example", "t2"}}));
    // On Windows no key file is made.
    EXPECT_FALSE(PathExists(data / L"session.key"));
    std::string blob = test::ReadFile(SessionPath()), plain;
    std::wstring desc;
    // Opening the blob with the system call alone shows that the file is plain DPAPI for this user
    // with the session entropy.
    ASSERT_TRUE(SystemUnprotect(blob, build::kSessionEntropy, plain, desc));
    // The same plain text as the other platform's form.
    EXPECT_EQ(plain, "DKL2\nfirst@draskel.example\tdev-token-1\nвторой@draskel.example\tt2\n");
    // The description stored inside the blob must match the saver's text exactly.
    EXPECT_EQ(desc, L"Draskel launcher");
    // The entropy is bound in, so any other entropy text fails.
    EXPECT_FALSE(SystemUnprotect(blob, "other entropy", plain, desc));
}

// Each damaged form must fail to load, return an empty list and log the refusal line.
TEST_F(PrefsTest, DamagedSessionIsRefused) {
    ASSERT_TRUE(SessionSave({{"a@draskel.example", "tok"}}));
    const std::string good = test::ReadFile(SessionPath());
    struct Case {
        const char* name;
        std::string blob;
    } cases[] = {
        {"flipped-byte",
         [&] {
             std::string b = good;
             // Flips one bit ten bytes from the end of the blob.
             b[b.size() - 10] ^= 1;
             return b;
         }()},
        {"truncated", good.substr(0, good.size() - 5)},
        {"empty", ""},
        {"plain-text", "DKL2\na@draskel.example\ttok\n"},
    };
    for (const auto& c : cases) {
        test::WriteFile(SessionPath(), c.blob);
        LogInit(data.path());
        // Deleting the log right after LogInit means the refusal line below was written by this
        // case.
        RemoveFile(LogPath());
        std::vector<SavedAccount> out;
        EXPECT_FALSE(SessionLoad(out)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_NE(test::LogText().find("session: сохранённый вход не расшифрован (err="),
                  std::string::npos)
            << c.name;
    }
}

}  // namespace
}  // namespace dkl
