// Machine facts of the device identifier as Windows keeps them, and file
// digests of files other programs hold.
#include <cpuid.h>
#include <windows.h>

#include <cstring>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

// Reads a REG_SZ value from the 64-bit registry view of HKLM. An unopenable key, a failed query or
// any other value type gives an empty string. The buffer starts zeroed, and size keeps one wchar_t
// back, so a value that fills the buffer still ends in a null.
std::string RegText(const wchar_t* key, const wchar_t* value) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return {};
    wchar_t buf[512] = {};
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    LONG rc = RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS && type == REG_SZ ? Narrow(buf) : std::string();
}

// Gathers the machine facts independently of the code under test: the registry GUID and product
// id, the serial of the volume holding the system directory, and the CPU vendor and signature. It
// then expects DeviceHwid to equal the SHA-256 of DeviceMaterial built from them.
TEST(Crypto, DeviceHwidIsTheDigestOfTheRegistryVolumeAndCpuFacts) {
    SetMachineFactsForTest({});
    const std::string guid = RegText(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    ASSERT_FALSE(guid.empty()) << "the system has a machine GUID";
    const std::string product =
        RegText(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductId");
    wchar_t sys[MAX_PATH] = {};
    ASSERT_GE(GetSystemDirectoryW(sys, MAX_PATH), 3u);
    // The first three characters of the system directory form its volume root; a directory on
    // drive C gives "C:\".
    wchar_t root[4] = {sys[0], sys[1], sys[2], 0};
    DWORD serial = 0;
    GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0);

    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(__get_cpuid(0, &a, &b, &c, &d));
    // CPUID leaf 0 returns the 12-byte vendor text in EBX, EDX, ECX order. Leaf 1 returns the
    // processor signature in EAX.
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));

    MachineFacts f;
    f.machineGuid = guid;
    f.productId = product;
    f.volumeSerial = serial;
    f.cpuVendor = vendor;
    f.cpuSignature = a;
    EXPECT_EQ(DeviceHwid(), Sha256Hex(DeviceMaterial(f)));
}

// The file stays open for writing, with read sharing, while Sha256HexOfFile runs. The digest must
// still succeed and match the bytes written.
TEST(Crypto, FileDigestReadsAFileAnotherProgramWrites) {
    test::TempDir t;
    std::wstring f = t / L"client.exe";
    test::WriteFile(f, "abc");
    HANDLE w = CreateFileW(f.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Sha256HexOfFile(f), Sha256Hex("abc"));
    CloseHandle(w);
}

}  // namespace
}  // namespace dkl
