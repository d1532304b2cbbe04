// The account panel of the main page (login form or signed-in card, with
// the accounts link in its header) and the account menu overlay. The Draw…
// functions run on the UI thread once per frame with the frame's phase
// snapshot; the text, layout and availability choices are plain functions
// below them so they can be checked without a window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/prefs.h"

namespace dkl {

// --- Drawing (UI thread) -------------------------------------------------
// Inside the frame driver's root window.
void DrawLoginGuest(int phase);
void DrawLoginAuthed(int phase);
void DrawAccountsLink(int phase);
// Its own overlay window; the frame driver calls it while g_accMenu is set
// and the main page shows.
void DrawAccountMenu(int phase);

// One row of the account menu.
struct AccRow {
    std::string login;
    std::string device;
    bool current = false;  // the signed-in account
    int inGame = 0;        // running clients started for this login
};

// Rows from g_known, g_account and g_running (read under g_mu), the
// current one first.
std::vector<AccRow> AccountRows();
// The same from copies of that state. runningLogins holds the login of
// every running client.
std::vector<AccRow> BuildAccountRows(const std::vector<SavedAccount>& known,
                                     const std::string& account,
                                     const std::vector<std::string>& runningLogins);

// --- Choices -------------------------------------------------------------
// Boot, Clearing and Launching: the accounts link and menu do not react.
bool IsBusyPhase(int phase);
// The login form's fields are usable (not Boot or Clearing).
bool LoginFieldsUsable(int phase);

const char* LoginTitle(bool addMode);
// The title the form's header shows: the short form ("ВХОД", "ДОБАВИТЬ")
// when the full one would reach the accounts link starting at linkLeft.
const char* LoginHeaderTitle(bool addMode, float linkLeft);
const char* LoginButtonLabel(int phase, bool webWaiting);
bool LoginButtonEnabled(int phase, std::string_view login, std::string_view pass);
// Drawn dimmed only when unusable while no sign-in runs, so that the button
// keeps its look during a sign-in.
bool LoginButtonDimmed(int phase, std::string_view login, std::string_view pass);

// What the platform reports about the keyboard while the password is typed.
struct KeyboardState {
    bool capsLock = false;
    bool russianLayout = false;
};
// Platform layer (account_screens_posix.cpp).
KeyboardState QueryKeyboardState();
// Empty when there is nothing to warn about.
const char* KeyboardHint(const KeyboardState& k);

enum class MsgKind { None, Hint, Error, Info };
struct MessageLine {
    MsgKind kind = MsgKind::None;
    std::string text;
};
// The keyboard hint wins over the status line.
MessageLine LoginMessage(std::string_view hint, const std::string& status, bool statusIsError);

// The signed-in card's note in the second field frame.
const char* CardNote(bool remember);

// Empty when no link is drawn.
std::string AccountsLinkText(int phase, bool addMode, size_t rowCount);
// Left end of the accounts link (its click zone) in the panel header; the
// header's right end when no link shows. Uses the UI fonts.
float AccountsLinkLeft(int phase, bool addMode, size_t rowCount);

// Account menu geometry.
int MenuShownRows(size_t rowCount);
float MenuBottom(size_t rowCount);
// Top of the "add" entry.
float MenuAddTop(size_t rowCount);

// First character of a login for its avatar: one whole UTF-8 sequence, ASCII
// letters in capitals, "?" for an empty login.
std::string AvatarLetter(std::string_view login);
// "в игре" or "в игре ×N"; empty for no running client.
std::string InGameText(int count);

}  // namespace dkl
