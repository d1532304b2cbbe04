// Machine facts behind the system survey (private to report/).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace dkl::survey_platform {

std::string OsText();
std::string CpuName();
int CpuThreads();
bool Memory(uint64_t& total, uint64_t& available);
bool DiskSpace(const std::wstring& dir, uint64_t& freeForUser, uint64_t& volume);
std::string LocaleName();
int UtcOffsetMinutes();  // east of UTC, without daylight saving
uint64_t UptimeMs();
bool IsAdmin();
bool IsNetworkDrive(const std::wstring& dir);
nlohmann::json Antivirus();     // array of product texts
nlohmann::json CompatLayers();  // object: "HKCU path" -> layers
// The user's system-wide proxy setting; false when it cannot be read.
bool SystemProxy(std::string& out);

}  // namespace dkl::survey_platform
