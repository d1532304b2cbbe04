// The crash handler on Windows: an unhandled-exception filter that writes a
// minidump through dbghelp.dll (loaded by name), the marker and one log line,
// and then lets the system's own crash handling go on.
#include <windows.h>
// after windows.h
#include <dbghelp.h>

#include <atomic>
#include <cstring>
#include <string>

#include "report/crash.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);
using SymGetOptionsFn = DWORD(WINAPI*)();
using SymSetOptionsFn = DWORD(WINAPI*)(DWORD);
using SymInitializeWFn = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);
using SymCleanupFn = BOOL(WINAPI*)(HANDLE);

template <typename Fn>
Fn Proc(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::atomic<int> g_once{0};
// Fixed at installation: the filter allocates as little as it can.
std::wstring g_crashDir;
std::wstring g_logPath;

bool WriteAll(HANDLE h, const char* p, size_t n) {
    DWORD done = 0;
    return WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr) && done == n;
}

// The log line goes straight to the file: the crashing thread may hold the
// log's lock.
void WriteLogLine(const SYSTEMTIME& st, const char* code, const std::wstring& dump) {
    if (g_logPath.empty()) return;
    HANDLE h = CreateFileW(g_logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    std::string line = std::string(stamp) + "лаунчер упал (исключение " + code +
                       "), дамп: " + Narrow(dump) + "\r\n";
    WriteAll(h, line.data(), line.size());
    CloseHandle(h);
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
    // Only the first crash of the process is written; a crash inside the
    // filter or on a second thread meanwhile passes straight through.
    if (g_once.exchange(1) != 0) return EXCEPTION_CONTINUE_SEARCH;
    CreateDirectoryW(g_crashDir.c_str(), nullptr);
    SYSTEMTIME st{};
    GetLocalTime(&st);
    char name[64];
    FormatDumpName(name, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    std::wstring path = JoinPath(g_crashDir, Widen(name));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return EXCEPTION_CONTINUE_SEARCH;
    bool ok = false;
    if (HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll")) {
        auto write = Proc<MiniDumpWriteDumpFn>(dbghelp, "MiniDumpWriteDump");
        auto getOptions = Proc<SymGetOptionsFn>(dbghelp, "SymGetOptions");
        auto setOptions = Proc<SymSetOptionsFn>(dbghelp, "SymSetOptions");
        auto init = Proc<SymInitializeWFn>(dbghelp, "SymInitializeW");
        auto cleanup = Proc<SymCleanupFn>(dbghelp, "SymCleanup");
        if (write) {
            // The writer sets the symbol handler up itself when it finds it
            // unset, and loads the symbols of every module first. The dump
            // needs none; under Wine, with the graphics driver's host
            // libraries loaded, that loading takes minutes. Set it up here
            // with loading deferred and no module visited: the dump's module
            // list comes from the loader either way.
            bool symbols = false;
            if (getOptions && setOptions && init && cleanup) {
                setOptions(getOptions() | SYMOPT_DEFERRED_LOADS);
                symbols = init(GetCurrentProcess(), nullptr, FALSE) != FALSE;
            }
            MINIDUMP_EXCEPTION_INFORMATION info{};
            info.ThreadId = GetCurrentThreadId();
            info.ExceptionPointers = pointers;
            info.ClientPointers = FALSE;
            auto type = static_cast<MINIDUMP_TYPE>(MiniDumpWithIndirectlyReferencedMemory |
                                                   MiniDumpWithThreadInfo);
            ok = write(GetCurrentProcess(), GetCurrentProcessId(), file, type, &info, nullptr,
                       nullptr) != FALSE;
            if (symbols) cleanup(GetCurrentProcess());
        }
    }
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(path.c_str());  // never leave half a dump behind
        return EXCEPTION_CONTINUE_SEARCH;
    }
    uint32_t code = pointers && pointers->ExceptionRecord
                        ? static_cast<uint32_t>(pointers->ExceptionRecord->ExceptionCode)
                        : 0;
    char codeText[9];
    FormatCrashCode(codeText, code);
    WriteFileAtomic(JoinPath(g_crashDir, L"pending.txt"),
                    Narrow(path) + "\n" + std::string(codeText) + "\n");
    WriteLogLine(st, codeText, path);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallCrashHandler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_crashDir = CrashDir();
    g_logPath = LogPath();
    SetUnhandledExceptionFilter(CrashFilter);
}

}  // namespace dkl
