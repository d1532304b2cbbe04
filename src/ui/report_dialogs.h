// The two report windows: the consent window, shown while the player has
// not decided about automatic reports, and the manual report window opened
// from the launcher settings (form, sending, sent with the code, failed).
#pragma once

#include <string>

namespace dkl {

// Called by the frame driver every frame with its phase snapshot; draws the
// consent window when it is due.
void DrawReportConsent(int phase);
// Draws the report window while g_repDlg is not 0.
void DrawReportDialog();
// The settings page's "Отправить отчёт": opens the form (when no report runs).
void OpenReportDialog();

// Whether the consent window is due (apart from the service's answer).
bool ConsentDue(int phase);
// The page after the sending page once the worker has finished: 3 sent, 4
// failed; the comment is emptied on success. Otherwise the page stays.
void SettleReportPage();

}  // namespace dkl
