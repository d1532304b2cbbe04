// The licence agreement screen: an overlay with the agreement text, a check
// box that can be ticked only after the text was seen to its end, and the
// accept and decline buttons. Layout and text choices are plain functions
// below DrawEula so they can be checked without a window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "account/site.h"

namespace dkl {

// Called by the frame driver every frame with its phase snapshot.
void DrawEula(int phase);

enum EulaLineKind : int {
    EulaBody = 0,    // introduction or clause
    EulaTitle = 1,   // section title
    EulaBullet = 2,  // bullet point
};

// One laid-out line of the agreement text.
struct EulaLine {
    EulaLineKind kind = EulaBody;
    std::string text;
    std::string label;  // clause number on a clause's first line, drawn apart
    float indent = 0;   // from the text area's left edge
    float gap = 0;      // extra space above the line
};

// Screen state kept between frames (UI thread only).
extern std::vector<EulaLine> g_eulaLines;
extern std::string g_eulaLinesKey;
extern bool g_eulaReadEnd;
extern bool g_eulaChecked;
void ResetEulaScreenForTest();

inline constexpr float kEulaTextW = 668;
inline constexpr float kEulaTextH = 346;

// "<version>|668"
std::string EulaLayoutKey(const std::string& version);
// Lines of the document in order; needs the UI fonts (wrapping).
std::vector<EulaLine> LayoutEula(const EulaDoc& doc);
// The clause number of an item ("2.1." of "2.1. Текст"), or empty.
std::string EulaClauseLabel(std::string_view item);
// 10 + the sum over all lines of (gap + 20).
float EulaContentHeight(const std::vector<EulaLine>& lines);
// The text counts as read when it fits, or when the scroll position is
// within 4 pixels of the end of a scrollable area.
bool EulaSeenToEnd(float contentHeight, float scrollY, float scrollMaxY);
// The bottom fade shows while more text lies below.
bool EulaFadeShown(float contentHeight, float scrollY, float scrollMaxY);

// Header texts.
std::string EulaSubtitle(const EulaDoc& doc);
std::string EulaInfoLine(const std::string& date, const std::string& login);

}  // namespace dkl
