/*
 * Puts the launcher's process-wide settings into a known state for one test and restores them
 * afterwards; the destructor waits for background work before anything is reset.
 */
#include "support/app_scope.h"

#include "account/flows.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "report/triggers.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl::test {
namespace {

void ResetAll() {
    ResetConfigForTest();
    ResetAppStateForTest();
    ResetPrefsForTest();
}

}  // namespace

AppScope::AppScope(const std::wstring& exeDir, const std::wstring& dataDir,
                   const std::wstring& logDir) {
    ResetAll();
    SetExeDirForTest(exeDir);
    SetAppDataDirForTest(dataDir);
    LogResetForTest();
    if (!logDir.empty()) LogInit(logDir);
}

AppScope::~AppScope() {
    // Settle runs first so that no worker is still using the log or the folders while they are
    // cleared below.
    Settle();
    LogResetForTest();
    SetAppDataDirForTest(L"");
    SetExeDirForTest(L"");
    ResetAll();
}

void AppScope::Settle() {
    JoinAuthWorker();
    // The update worker is joined only when it is joinable, so Settle also works when no update
    // was started.
    if (g_updWorker.joinable()) g_updWorker.join();
    WaitDetachedFlows();
    WaitReportWorkers();
}

}  // namespace dkl::test
