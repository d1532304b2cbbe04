// When error reports are made: automatic reports after a launcher crash, a
// game client crash, a failed update or a failed client start (with the
// player's consent and rate-limited), the manual report of the report
// window, and the command-line report mode. Building and uploading run on
// detached threads; at most one report runs at a time (g_repBusy).
#pragma once

#include <cstdint>
#include <string>

#include "report/bundle.h"

namespace dkl {

// A request filled from the application state: copies, logins to scrub,
// hosts to ping and the state text. server -1 means all copies.
ReportRequest MakeReportRequest(const std::string& kind, int server);

// Starts an automatic report, or does nothing: demonstration mode, no
// consent, no report URL, another report running, or the rate limit.
void SendAutoReport(const std::string& kind, int server, const std::string& errorCode,
                    const std::string& summary, const std::wstring& launcherDump);
// Turns the queued client exits, update and launch failures into automatic
// reports. Every frame, outside demonstration mode.
void ProcessAutoReports();
// Refreshes g_repInfo in the background (one fetch at a time).
void FetchReportInfoAsync();
// Starts the manual report from the report window's form.
void StartManualReport();

// The command-line report mode: builds the archive into path, or sends it
// when send is set. Returns the process exit code (0 or 1).
int AppReportCli(const std::wstring& path, bool send);

// Error code and summary of a game client crash.
std::string GameCrashCode(uint32_t exitCode);
std::string GameCrashSummary(const std::string& serverId, uint32_t exitCode, uint32_t seconds);

// Waits until the report and fetch threads have returned (tests).
void WaitReportWorkers();

}  // namespace dkl
