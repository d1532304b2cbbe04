// The error-report archive: launcher and game logs, configuration, file
// listings, the system and network survey, crash dumps and "report.json",
// packed into a ZIP in memory. Every text is scrubbed before it goes in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/crash.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace dkl {

class Scrubber;

// One game copy to describe.
struct ReportCopy {
    std::string slug;  // id of the game server the copy belongs to
    std::wstring dir;  // the copy's root folder
    bool classic = false;
};

// Everything the builder needs; the caller fills it from the launcher state.
struct ReportRequest {
    std::string kind;  // "manual", "crash" or "auto"
    std::string errorCode;
    std::string summary;
    std::string comment;
    std::string contact;
    std::string installId;
    int server = -1;  // copy index concerned; -1 for none
    std::vector<ReportCopy> copies;
    std::vector<std::string> logins;     // scrubbed wherever they appear
    std::vector<std::string> secrets;    // tokens and tickets, scrubbed the same way
    std::vector<std::string> pingHosts;  // for the network check
    std::wstring launcherDump;
    bool gameDumps = true;
    bool checkNetwork = true;
    std::string stateText;
};

// Short Russian status texts while the report is built.
using ReportProgress = std::function<void(const std::string&)>;

// Builds the archive into zip and the compact summary into meta (set just
// before packing). False when the ZIP writer fails; zip is set only on success.
bool BuildReportZipImpl(const ReportRequest& req, std::string& zip, std::string& meta,
                        const ReportProgress& progress = {});
// The same, written to path with WritePrivateFileAtomic.
bool BuildReportZip(const ReportRequest& req, const std::wstring& path, std::string& meta);

// Archive size limit: entries that would take the archive past it stay out.
inline constexpr uint64_t kBundleLimit = 52428800;
inline constexpr uint64_t kMaxDumpBytes = 50331648;

// The archive being built.
class Bundle {
  public:
    Bundle();
    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    // Adds one entry at deflate level 6; false when it was left out.
    bool Add(const std::string& name, std::string_view data);
    // Writes the archive into out. The bundle is finished either way.
    bool Finish(std::string& out);

    bool ok = false;
    uint64_t archiveSize = 0;  // size of the archive with the entries so far
    nlohmann::json files = nlohmann::json::array();

  private:
    zip_source_t* src_ = nullptr;
    zip_t* zip_ = nullptr;
    std::vector<zip_t*> parts_;  // one compressed entry each, read at Finish
    uint64_t payload_ = 0;       // local headers and compressed data
    uint64_t central_ = 22;      // central directory and its end record
};

// The tail (at most limit bytes) of a file, scrubbed, as entry name.
void AddText(Bundle& b, const Scrubber& s, const std::string& name, const std::wstring& path,
             uint64_t limit);
// Logs, configuration, listing and facts of one copy; its entry goes to arr.
void AddCopy(Bundle& b, const Scrubber& s, const ReportCopy& copy, nlohmann::json& arr);
// Game crash dumps of the last 7 days, newest first.
std::vector<FoundFile> FindDumps(const std::vector<ReportCopy>& copies);
// DLL names of a PE file's import table, as written there.
std::vector<std::string> PeImports(std::string_view file);

}  // namespace dkl
