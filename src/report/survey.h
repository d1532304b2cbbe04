// What a report says about the machine (SystemInfo) and about the way to the
// launcher's services (NetworkCheck). Neither fails as a whole: a fact that
// cannot be had leaves its key out or gets a fixed fallback text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dkl {

// The "system" object; gpuText gets the summary of the first adapter.
nlohmann::json SystemInfo(const std::wstring& launcherDir, std::string& gpuText);
// The "gpus" array; text gets the summary of the first adapter.
nlohmann::json GpuInfo(std::string& text);
// The "network" object; text gets the lines of "network.txt".
nlohmann::json NetworkCheck(const std::vector<std::string>& hosts, std::string& text);

// Flags about where the launcher lives (program files, OneDrive, desktop or
// downloads, non-ASCII path, network drive); both separators count.
nlohmann::json GameRootFlags(const std::wstring& dir, bool networkDrive);
// The time of a "Date:" header ("date:" when there is none) in raw headers.
bool ParseDateHeader(const std::string& headers, int64_t& unixSeconds);
// Best round trip of three ICMP echoes in ms; -1 no reply, -2 the host could
// not be resolved, -3 no ICMP socket could be opened.
int PingHost(const std::string& host);

}  // namespace dkl
