// Windows queries of the system survey: registry, RtlGetVersion, memory and
// disk, locale, the security centre (WMI), compatibility layers, the
// WinHTTP proxy settings, Direct3D 9 adapters and ICMP echo.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <d3d9.h>
#include <iphlpapi.h>
// after iphlpapi.h
#include <icmpapi.h>
#include <shlobj.h>
#include <wbemidl.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>

#include "net/loopback.h"
#include "report/crash.h"
#include "report/survey.h"
#include "report/survey_platform.h"
#include "util/files.h"

namespace dkl {
namespace survey_platform {
namespace {

// Reads the 64-bit registry view whatever the process bitness. Returns empty when the key or value
// is missing, does not fit the 2046-byte buffer, or is neither a string nor a DWORD.
std::string RegStr(HKEY root, const wchar_t* key, const wchar_t* value) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) return {};
    BYTE buf[2046];
    DWORD type = 0, size = sizeof buf;
    std::string out;
    if (RegQueryValueExW(k, value, nullptr, &type, buf, &size) == ERROR_SUCCESS) {
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            // size is in bytes, so it is halved to get wide characters. The stored terminator, if
            // any, is trimmed so it does not end up in the UTF-8 text.
            std::wstring w(reinterpret_cast<const wchar_t*>(buf), size / sizeof(wchar_t));
            while (!w.empty() && w.back() == L'\0') w.pop_back();
            out = Narrow(w);
        } else if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD v = 0;
            std::memcpy(&v, buf, sizeof v);
            // DWORD values come back as decimal text, for example UBR as "1234".
            out = std::to_string(v);
        }
    }
    RegCloseKey(k);
    return out;
}

// Shorthand for HKEY_LOCAL_MACHINE, where all of OsText's and CpuName's keys live.
std::string RegStr(const wchar_t* key, const wchar_t* value) {
    return RegStr(HKEY_LOCAL_MACHINE, key, value);
}

}  // namespace

std::string OsText() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // RtlGetVersion is looked up at run time. If it is missing or fails, the version is zeroed and
    // prints as 0.0.0.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto get = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (!get || get(&v) != 0) v = OSVERSIONINFOW{};
    }
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // DisplayVersion falls back to ReleaseId, and any value that cannot be read simply drops out
    // of the text.
    std::string product = RegStr(key, L"ProductName");
    std::string display = RegStr(key, L"DisplayVersion");
    if (display.empty()) display = RegStr(key, L"ReleaseId");
    // rfind(..., 0) is a starts-with test. replace(8, 2, "11") swaps the two digits after "Windows
    // ", so "Windows 10 Pro" becomes "Windows 11 Pro".
    std::string ubr = RegStr(key, L"UBR");
    // The registry keeps calling Windows 11 "Windows 10".
    if (v.dwMajorVersion == 10 && v.dwBuildNumber >= 22000 && product.rfind("Windows 10", 0) == 0)
        product.replace(8, 2, "11");
    BOOL wow = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow);
    // For example, "Windows 10 Pro", "22H2", 10.0.19045 and UBR "1234" give "Windows 10 Pro 22H2
    // (10.0.19045.1234)" followed by the architecture word. Text beyond 255 characters is cut off
    // by snprintf.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s%s%s (%lu.%lu.%lu%s%s) %s",
                  product.empty() ? "Windows" : product.c_str(), display.empty() ? "" : " ",
                  display.c_str(), v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber,
                  ubr.empty() ? "" : ".", ubr.c_str(), wow ? "x64" : "x86");
    return buf;
}

std::string CpuName() {
    // Reads the first processor's name. An empty result makes SystemInfo leave out "cpu".
    return RegStr(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString");
}

int CpuThreads() {
    SYSTEM_INFO si{};
    // The native variant counts every logical processor even in a WOW64 process. A count of 0 is
    // reported as 1.
    GetNativeSystemInfo(&si);
    return si.dwNumberOfProcessors > 0 ? int(si.dwNumberOfProcessors) : 1;
}

bool Memory(uint64_t& total, uint64_t& available) {
    MEMORYSTATUSEX m{};
    // GlobalMemoryStatusEx requires dwLength to be set before the call.
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m)) return false;
    total = m.ullTotalPhys;
    available = m.ullAvailPhys;
    return true;
}

bool DiskSpace(const std::wstring& dir, uint64_t& freeForUser, uint64_t& volume) {
    ULARGE_INTEGER avail{}, size{};
    // avail is the free space the current user may use, which quotas can make smaller than the
    // volume's free space.
    if (!GetDiskFreeSpaceExW(dir.c_str(), &avail, &size, nullptr)) return false;
    freeForUser = avail.QuadPart;
    volume = size.QuadPart;
    return true;
}

std::string LocaleName() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    // The name is cut to 85 characters, as on Linux.
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 0) return {};
    return Narrow(name).substr(0, 85);
}

int UtcOffsetMinutes() {
    TIME_ZONE_INFORMATION tz{};
    GetTimeZoneInformation(&tz);
    // Bias is UTC minus local time in minutes, so it is negated. For example, a bias of −180 gives
    // +180.
    return -int(tz.Bias);
}

uint64_t UptimeMs() {
    // Milliseconds since boot, from the 64-bit counter.
    return GetTickCount64();
}

bool IsAdmin() {
    return IsUserAnAdmin() != FALSE;
}

bool IsNetworkDrive(const std::wstring& dir) {
    // The first three characters are taken as the root, for example "C:\". Shorter paths count as
    // local.
    if (dir.size() < 3) return false;
    return GetDriveTypeW(dir.substr(0, 3).c_str()) == DRIVE_REMOTE;
}

nlohmann::json Antivirus() {
    nlohmann::json list = nlohmann::json::array();
    // CoUninitialize runs only when this call succeeded, which includes S_FALSE on a thread
    // already in the multithreaded apartment. That keeps the COM initialisation count balanced.
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* items = nullptr;
    BSTR ns = SysAllocString(L"ROOT\\SecurityCenter2");
    BSTR lang = SysAllocString(L"WQL");
    BSTR query = SysAllocString(L"SELECT displayName, productState FROM AntiVirusProduct");
    // The && chain stops at the first failing step. Whatever was obtained before it is still
    // released below.
    if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, reinterpret_cast<void**>(&locator))) &&
        SUCCEEDED(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                         &services)) &&
        SUCCEEDED(CoSetProxyBlanket(services, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, nullptr,
                                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                    EOAC_NONE)) &&
        SUCCEEDED(services->ExecQuery(
            lang, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &items))) {
        // At most eight products are read. Each Next waits up to 3000 ms, and a failure, timeout
        // or end of the list stops the loop.
        for (int n = 0; n < 8; ++n) {
            IWbemClassObject* obj = nullptr;
            ULONG got = 0;
            if (FAILED(items->Next(3000, 1, &obj, &got)) || got == 0 || !obj) break;
            std::string text;
            VARIANT name, state;
            VariantInit(&name);
            VariantInit(&state);
            if (SUCCEEDED(obj->Get(L"displayName", 0, &name, nullptr, nullptr)) &&
                name.vt == VT_BSTR && name.bstrVal)
                text = Narrow(name.bstrVal);
            if (SUCCEEDED(obj->Get(L"productState", 0, &state, nullptr, nullptr)) &&
                (state.vt == VT_I4 || state.vt == VT_UI4)) {
                // The code reads bits 12–15 equal to 1 as "on" and bits 4–7 equal to 1 as
                // "definitions out of date". A product with a state but no name still yields an
                // entry.
                const unsigned long s = static_cast<unsigned long>(state.lVal);
                text += ((s >> 12) & 0xF) == 1 ? " (включён" : " (выключен";
                text += ((s >> 4) & 0xF) == 1 ? ", базы устарели)" : ")";
            }
            VariantClear(&name);
            VariantClear(&state);
            obj->Release();
            if (!text.empty()) list.push_back(text);
        }
    }
    // Releases happen in reverse order of creation, and the three BSTRs are freed whether or not
    // the query ran.
    if (items) items->Release();
    if (services) services->Release();
    if (locator) locator->Release();
    SysFreeString(ns);
    SysFreeString(lang);
    SysFreeString(query);
    if (SUCCEEDED(init)) CoUninitialize();
    return list;
}

nlohmann::json CompatLayers() {
    nlohmann::json out = nlohmann::json::object();
    const wchar_t* key = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
    // Both hives are read, and each entry's key is prefixed "HKCU " or "HKLM " so that equal
    // program paths from the two do not collide.
    const std::pair<HKEY, const char*> roots[] = {{HKEY_CURRENT_USER, "HKCU "},
                                                  {HKEY_LOCAL_MACHINE, "HKLM "}};
    for (const auto& [root, label] : roots) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(root, key, 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) continue;
        // The index is capped at 4000. Entries whose name or data does not fit the buffers fail
        // the call and are skipped, as are values that are not strings.
        for (DWORD i = 0; i < 4000; ++i) {
            wchar_t name[1024];
            BYTE data[1022];
            DWORD nameLen = 1024, dataLen = sizeof data, type = 0;
            LONG rc = RegEnumValueW(k, i, name, &nameLen, nullptr, &type, data, &dataLen);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
            std::string n = Narrow(std::wstring(name, nameLen));
            std::string l = Lower(n);
            // Value names are program paths. Only those whose lower-cased form contains one of
            // these four substrings are kept.
            if (l.find("client.exe") == std::string::npos &&
                l.find("dklauncher") == std::string::npos &&
                l.find("runner.exe") == std::string::npos && l.find("draskel") == std::string::npos)
                continue;
            std::wstring v(reinterpret_cast<const wchar_t*>(data), dataLen / sizeof(wchar_t));
            while (!v.empty() && v.back() == L'\0') v.pop_back();
            out[label + n] = Narrow(v);
        }
        RegCloseKey(k);
    }
    return out;
}

bool SystemProxy(std::string& out) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&cfg)) return false;
    // An explicit proxy wins over auto-detection or a configuration script. Only a failing query
    // returns false; no proxy at all gives "нет".
    if (cfg.lpszProxy && *cfg.lpszProxy)
        out = Narrow(cfg.lpszProxy);
    else if (cfg.fAutoDetect || (cfg.lpszAutoConfigUrl && *cfg.lpszAutoConfigUrl))
        out = "авто";
    else
        out = "нет";
    // WinHTTP allocates these strings, and the caller must release them with GlobalFree.
    if (cfg.lpszProxy) GlobalFree(cfg.lpszProxy);
    if (cfg.lpszProxyBypass) GlobalFree(cfg.lpszProxyBypass);
    if (cfg.lpszAutoConfigUrl) GlobalFree(cfg.lpszAutoConfigUrl);
    return true;
}

}  // namespace survey_platform

nlohmann::json GpuInfo(std::string& text) {
    using CreateFn = IDirect3D9*(WINAPI*)(UINT);
    // d3d9.dll is loaded at run time, so a missing library or a failed Direct3DCreate9 gives the
    // same single error entry and fixed text as on Linux.
    HMODULE lib = LoadLibraryW(L"d3d9.dll");
    auto create = lib ? reinterpret_cast<CreateFn>(
                            reinterpret_cast<void*>(GetProcAddress(lib, "Direct3DCreate9")))
                      : nullptr;
    IDirect3D9* d3d = create ? create(D3D_SDK_VERSION) : nullptr;
    if (!d3d) {
        text = "Direct3D 9 недоступен";
        return nlohmann::json::array({{{"error", "Direct3DCreate9 failed"}}});
    }
    nlohmann::json list = nlohmann::json::array();
    const UINT count = d3d->GetAdapterCount();
    // At most six adapters are listed, and one whose identifier cannot be read is skipped. A
    // failed display-mode or caps call leaves its zeroed struct, which prints as "0x0@0" or "0.0".
    for (UINT a = 0; a < count && a < 6; ++a) {
        D3DADAPTER_IDENTIFIER9 id{};
        if (FAILED(d3d->GetAdapterIdentifier(a, 0, &id))) continue;
        D3DDISPLAYMODE mode{};
        d3d->GetAdapterDisplayMode(a, &mode);
        D3DCAPS9 caps{};
        d3d->GetDeviceCaps(a, D3DDEVTYPE_HAL, &caps);
        const auto ver = static_cast<uint64_t>(id.DriverVersion.QuadPart);
        char driverVersion[64], pci[16];
        // The 64-bit driver version is four 16-bit fields, highest first. For example,
        // 0x001F000F000D1234 prints as 31.15.13.4660.
        std::snprintf(driverVersion, sizeof driverVersion, "%u.%u.%u.%u", unsigned(ver >> 48),
                      unsigned((ver >> 32) & 0xFFFF), unsigned((ver >> 16) & 0xFFFF),
                      unsigned(ver & 0xFFFF));
        std::snprintf(pci, sizeof pci, "%04X:%04X", unsigned(id.VendorId), unsigned(id.DeviceId));
        // The adapter's strings come in the system code page, as they are.
        list.push_back(
            {{"name", std::string(id.Description)},
             {"driver", std::string(id.Driver)},
             {"driver_version", driverVersion},
             {"pci", pci},
             {"mode", std::to_string(mode.Width) + "x" + std::to_string(mode.Height) + "@" +
                          std::to_string(mode.RefreshRate)},
             {"vs", std::to_string(D3DSHADER_VERSION_MAJOR(caps.VertexShaderVersion)) + "." +
                        std::to_string(D3DSHADER_VERSION_MINOR(caps.VertexShaderVersion))},
             {"ps", std::to_string(D3DSHADER_VERSION_MAJOR(caps.PixelShaderVersion)) + "." +
                        std::to_string(D3DSHADER_VERSION_MINOR(caps.PixelShaderVersion))}});
        // Only adapter 0 supplies the summary text.
        if (a == 0) text = std::string(id.Description) + " (драйвер " + driverVersion + ")";
    }
    d3d->Release();
    return list;
}

int PingHost(const std::string& host) {
    uint32_t ip = 0;
    in_addr addr{};
    // A literal IPv4 address needs no lookup. A name needs Winsock, so NetInit must succeed first,
    // and either failure returns −2.
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
        ip = addr.s_addr;
    } else {
        if (!NetInit()) return -2;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return -2;
        ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
    }
    HANDLE icmp = IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE) return -3;
    // The payload is "dk-report" zero-padded to 16 bytes, and all 16 are sent.
    char payload[16] = "dk-report";
    int best = -1;
    // Three echoes are sent with a 1500 ms limit each. Failed or non-success replies are skipped,
    // and the smallest round trip wins.
    for (int i = 0; i < 3; ++i) {
        // The 92-byte buffer is aligned for the reply record and leaves room for the record, the
        // echoed payload and the extra bytes IcmpSendEcho requires.
        alignas(ICMP_ECHO_REPLY) unsigned char reply[92];
        DWORD n =
            IcmpSendEcho(icmp, ip, payload, sizeof payload, nullptr, reply, sizeof reply, 1500);
        if (n == 0) continue;
        const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
        if (r->Status != IP_SUCCESS) continue;
        const int ms = int(r->RoundTripTime);
        if (best < 0 || ms < best) best = ms;
    }
    IcmpCloseHandle(icmp);
    return best;
}

}  // namespace dkl
