// Player preferences (settings.ini) and remembered sign-ins (session.bin),
// both in the per-user data folder.
#pragma once

#include <string>
#include <vector>

namespace dkl {

struct Prefs {
    bool remember = true;
    bool minimizeOnPlay = true;
    std::string server = "vornik";
    std::string lastLogin;
    bool useSocks = false;
    std::string socks;
    int uiScale = 0;
    bool dpiFix = false;
    bool classicVornik = false;
    bool classicZerkal = false;
    std::string adminLogin;
    bool adminNoUpdates = false;
    int reports = 0;
    int reportsConsentVer = 0;
    std::string installId;
    // Download limit in KiB per second, 0 for none; applies at once.
    int downloadLimitKb = 0;
};

struct SavedAccount {
    std::string login;   // the account's e-mail
    std::string device;  // device token issued by the auth service
};

// The one preferences record (UI thread).
Prefs& UserPrefs();
void ResetPrefsForTest();

// Demonstration runs leave the player's stored files alone: while this is
// on, PrefsSave, SessionSave and SessionClear change nothing on disk and
// return false.
void PrefsSetReadOnly(bool on);

void PrefsLoad();
bool PrefsSave();
// Serialised form of the preferences: every key, in order.
std::string PrefsText(const Prefs& p);

// An empty list deletes session.bin.
bool SessionSave(const std::vector<SavedAccount>& list);
// True when at least one account was read.
bool SessionLoad(std::vector<SavedAccount>& list);
void SessionClear();

std::wstring PrefsPath();
std::wstring SessionPath();

}  // namespace dkl
