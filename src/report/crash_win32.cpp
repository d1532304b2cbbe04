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

// The thread writing the dump (0: none yet), and the sign that it is done.
std::atomic<DWORD> g_writer{0};
HANDLE g_dumpDone = nullptr;
// How long another faulting thread holds back the system's crash handling,
// which ends the process, while the first one writes its dump (seconds
// under Wine).
constexpr DWORD kOtherFaultWaitMs = 60000;
// Fixed at installation: the filter allocates as little as it can.
std::wstring g_crashDir;
std::wstring g_logPath;

bool WriteAll(HANDLE h, const char* p, size_t n) {
    DWORD done = 0;
    return WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr) && done == n;
}

// Log lines go straight to the file: the crashing thread may hold the log's
// lock.
void AppendLog(const SYSTEMTIME& st, const std::string& text) {
    if (g_logPath.empty()) return;
    HANDLE h = CreateFileW(g_logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    std::string line = std::string(stamp) + text + "\r\n";
    WriteAll(h, line.data(), line.size());
    CloseHandle(h);
}

void WriteLogLine(const SYSTEMTIME& st, const char* code, const std::wstring& dump) {
    AppendLog(st, std::string("лаунчер упал (исключение ") + code + "), дамп: " + Narrow(dump));
}

uint32_t CodeOf(const EXCEPTION_POINTERS* pointers) {
    return pointers && pointers->ExceptionRecord
               ? static_cast<uint32_t>(pointers->ExceptionRecord->ExceptionCode)
               : 0;
}

LONG WINAPI DumpFirstCrash(EXCEPTION_POINTERS* pointers);

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
    // Only the first crash of the process is written. A crash inside the
    // filter passes straight through; another thread's crash meanwhile is
    // logged and held back until the dump is done (or a while has passed),
    // since the system's handling that follows it ends the process.
    const DWORD self = GetCurrentThreadId();
    DWORD writer = 0;
    if (!g_writer.compare_exchange_strong(writer, self)) {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        char codeText[9];
        FormatCrashCode(codeText, CodeOf(pointers));
        AppendLog(st, std::string("ещё одно исключение ") + codeText + " (поток " +
                          std::to_string(self) + ", дамп пишет поток " + std::to_string(writer) +
                          ")");
        if (writer != self && g_dumpDone) WaitForSingleObject(g_dumpDone, kOtherFaultWaitMs);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    LONG result = DumpFirstCrash(pointers);
    if (g_dumpDone) SetEvent(g_dumpDone);
    return result;
}

LONG WINAPI DumpFirstCrash(EXCEPTION_POINTERS* pointers) {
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
    char codeText[9];
    FormatCrashCode(codeText, CodeOf(pointers));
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
    g_dumpDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetUnhandledExceptionFilter(CrashFilter);
}

}  // namespace dkl
