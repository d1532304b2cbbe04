// The report service of the game site: its settings and consent texts (GET
// on the report URL) and the upload of one report (multipart POST). Both
// block for the network exchange and never throw.
#pragma once

#include <string>
#include <vector>

#include "report/bundle.h"

namespace dkl {

// Service settings and the consent texts; the built-in defaults stand until
// a reply has been parsed.
struct ReportInfo {
    bool fetched = false;  // a 2xx reply parsed as JSON
    bool enabled = true;
    int consentVersion = 1;
    std::string title;
    std::string text;
    std::vector<std::string> points;
    std::string accept;
    std::string decline;
    std::string manualText;
    std::string policyUrl;

    ReportInfo();  // the built-in defaults
};

struct ReportSendResult {
    bool ok = false;
    std::string code;   // report code the service assigned
    std::string error;  // player-facing reason when !ok
};

// GET on the report URL; defaults when it is empty, unreachable or refuses.
ReportInfo FetchReportInfo();
// Builds the archive and uploads it. progress (may be empty) gets short
// Russian stage texts.
ReportSendResult SendReport(const ReportRequest& request, const ReportProgress& progress = {});

// The pieces above, apart from the network (tests).
// Applies a settings reply body on top of info.
void ApplyReportInfo(ReportInfo& info, const std::string& body);
// "----dkreport" + tick and process id, 8 lower-case hex digits each.
std::string ReportBoundary(uint32_t tick, uint32_t pid);
// The multipart/form-data body: meta, comment and contact (when not empty),
// then the archive (when not empty) and the closing line.
std::string ReportBody(const std::string& boundary, const std::string& meta,
                       const std::string& comment, const std::string& contact,
                       const std::string& zip);
// The player's text for a refusal: known service codes, else the status or
// the transport error.
std::string ReportRefusalText(int status, const std::string& body, const std::string& transport);

}  // namespace dkl
