/*
 * Drives sign-in, account switching and the detached fetches that follow a login. The start
 * functions set g_phase and hand blocking auth requests either to the single sign-in worker
 * (RunAuth) or to detached flow threads. Each job publishes its outcome into shared application
 * state under g_mu. AcceptLogin is the common landing point for password, browser, restore and
 * switch sign-ins: it records the account, moves it to the front of g_known and starts the profile
 * fetch and the test-access probe. Profile, acceptance and probe results remember the device they
 * were started for and are dropped if g_device has changed meanwhile.
 */
#include "account/flows.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "account/site.h"
#include "account/web_signin.h"
#include "app/state.h"
#include "game/copies.h"
#include "update/self_update.h"
#include "util/background.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Pixel size that each of the first three news pictures is cover-decoded to: news item i uses
// kSlotW[i]. There are three entries, matching the loop bound in FetchFeedAsync.
constexpr int kSlotW[3] = {147, 140, 146};
constexpr int kSlotH = 56;
// Browser sign-in wait passed to RequestWebTicket: 300000 ms, the five minutes named in flows.h.
constexpr int kWebWaitMs = 300000;

// The detached flows (feed, profile, pictures, acceptance…).
BackgroundGroup g_flowThreads;

// Each detached job is wrapped in RunGuarded under the "flows" tag and started through
// g_flowThreads, which WaitDetachedFlows waits on.
void Detach(std::function<void()> fn) {
    g_flowThreads.Start([fn = std::move(fn)] { RunGuarded("flows", fn); });
}

// A saved entry counts as the same account when the login matches case-insensitively or the device
// is the same. AcceptLogin uses this to drop duplicates before inserting the account at the front.
bool SameAccount(const SavedAccount& a, const std::string& login, const std::string& device) {
    return SameLogin(a.login, login) || a.device == device;
}

// Caller must hold g_mu. Erases every g_known entry with this device, not just the first.
void RemoveDeviceLocked(const std::string& device) {
    std::erase_if(g_known, [&](const SavedAccount& a) { return a.device == device; });
}

// Zeroes the characters through a volatile pointer so the writes are not optimised away before
// clear() drops the length.
void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Phase after a refused password or browser sign-in.
void PhaseAfterRefusal(bool needUpdate) {
    // A refusal that asked for a newer launcher ends in Failed. Otherwise the user returns to the
    // signed-in screen only when adding an account while another is still signed in (g_addMode
    // with a device); in every other case they go to the login screen.
    if (needUpdate) {
        g_phase = Failed;
        return;
    }
    bool keep;
    {
        std::lock_guard lk(g_mu);
        keep = g_addMode && !g_device.empty();
    }
    g_phase = keep ? Authed : NeedLogin;
}

void CopyLogin(const std::string& login) {
    // Copies into the fixed g_login buffer, truncating to leave room for the terminator; with a
    // 64-byte buffer, a 70-character login keeps its first 63 bytes.
    size_t n = std::min(login.size(), sizeof g_login - 1);
    std::memcpy(g_login, login.data(), n);
    g_login[n] = 0;
}

}  // namespace

void RunAuth(std::function<void()> fn) {
    // Joining first keeps at most one sign-in job running; the caller blocks until the previous
    // job ends.
    if (g_authWorker.joinable()) g_authWorker.join();
    g_authWorker = std::thread(std::move(fn));
}

void JoinAuthWorker() {
    if (g_authWorker.joinable()) g_authWorker.join();
}

void WaitDetachedFlows() {
    g_flowThreads.Wait();
}

// Only ASCII letters fold; every other byte must match.
bool SameLogin(const std::string& a, const std::string& b) { return EqualsNoCaseAscii(a, b); }

// Returns a copy taken under g_mu, since workers rewrite g_account.
std::string AccountCopy() {
    std::lock_guard lk(g_mu);
    return g_account;
}

// A token with 60 seconds or less left is renewed before use.
bool TokenFresh(const ProfileToken& t, int64_t now) {
    // Requires an email, a signature and a positive expiry more than 60 s ahead: with now = 1000,
    // exp = 1060 is stale and exp = 1061 is fresh.
    return !t.email.empty() && !t.sig.empty() && t.exp > 0 && t.exp > now + 60;
}

void StartClear() {
    g_phase = Clearing;
    UpdateClientContext();
    std::string login = g_login;
    // Login and password are copied out of the UI buffers before the job starts. g_pass is zeroed
    // at once, and the copy is wiped on the worker after the request returns, on success or
    // failure.
    std::string password = g_pass;
    std::memset(g_pass, 0, sizeof g_pass);
    SetStatus("", false);
    RunAuth([login, password]() mutable {
        std::string canonical;
        ClearResult r = RequestClearance(login, password, canonical);
        KickIfVersionRefused(r.needUpdate);
        Wipe(password);
        if (r.ok) {
            // The service's spelling of the login wins when it sends one; otherwise the typed
            // login is kept.
            AcceptLogin(r.login.empty() ? login : r.login, r.device, r.profile, r.eula);
            return;
        }
        SetStatus(r.error);
        PhaseAfterRefusal(r.needUpdate);
    });
}

void StartWebClear() {
    g_phase = Clearing;
    UpdateClientContext();
    // g_webCancel is cleared before the job starts so a cancel left from an earlier wait does not
    // end this one at once. g_webWaiting stays true until RequestWebTicket returns.
    g_webCancel = false;
    g_webWaiting = true;
    SetStatus("", false);
    RunAuth([] {
        ClearResult r = RequestWebTicket(g_webCancel, kWebWaitMs);
        KickIfVersionRefused(r.needUpdate);
        g_webWaiting = false;
        if (r.ok) {
            AcceptLogin(r.login, r.device, r.profile, r.eula);
            return;
        }
        SetStatus(r.error);
        PhaseAfterRefusal(r.needUpdate);
    });
}

void StartRestore() {
    // Tries saved accounts front to back. Each refused one (relogin) is removed and the next is
    // tried. A connection failure stops the loop with the current account still selected. An empty
    // list leaves no account and ends in NeedLogin.
    for (;;) {
        std::string login, device;
        {
            std::lock_guard lk(g_mu);
            if (g_known.empty()) {
                g_device.clear();
                g_account.clear();
                break;
            }
            login = g_known.front().login;
            device = g_known.front().device;
            // While its session request is in flight, g_account and g_device name the entry being
            // tried.
            g_account = login;
            g_device = device;
        }
        SessionResult r = RequestSession(device, false);
        KickIfVersionRefused(r.needUpdate);
        if (r.ok) {
            AcceptLogin(r.login.empty() ? login : r.login, device, r.profile, r.eula);
            return;
        }
        if (r.relogin) {
            Log("сохранённый вход %s недействителен: %s", login.c_str(),
                EscapeForLog(r.error).c_str());
            std::lock_guard lk(g_mu);
            // Removes the front entry, the one just tried; the status keeps the refusal text while
            // the loop moves on.
            if (!g_known.empty()) g_known.erase(g_known.begin());
            g_knownDirty = true;
            g_status = r.error;
            g_statusIsError = true;
            continue;
        }
        SetStatus("нет связи с авторизатором: " + r.error);
        g_phase = r.needUpdate ? Failed : Authed;
        return;
    }
    g_phase = NeedLogin;
}

void StartSwitch(const SavedAccount& saved) {
    g_accMenu = false;
    // The login field is pre-filled with the saved login, so after a refusal only the password is
    // left to type.
    CopyLogin(saved.login);
    bool wasSignedIn;
    {
        std::lock_guard lk(g_mu);
        // Whether an account was signed in before the switch decides the phase after a failure and
        // whether the login screen opens in add mode.
        wasSignedIn = !g_device.empty();
    }
    g_phase = Boot;
    SetStatus("", false);
    RunAuth([saved, wasSignedIn] {
        SessionResult r = RequestSession(saved.device, false);
        KickIfVersionRefused(r.needUpdate);
        if (r.ok) {
            AcceptLogin(r.login.empty() ? saved.login : r.login, saved.device, r.profile, r.eula);
            return;
        }
        if (r.relogin) {
            Log("переключение: вход %s недействителен: %s", saved.login.c_str(),
                EscapeForLog(r.error).c_str());
            std::lock_guard lk(g_mu);
            RemoveDeviceLocked(saved.device);
            g_knownDirty = true;
            g_status = "вход в " + saved.login + " истёк — введите пароль";
            g_statusIsError = true;
            g_focusLogin = true;
            g_addMode = wasSignedIn;
        } else {
            SetStatus(r.error.empty() ? std::string("не удалось переключиться") : r.error);
        }
        g_phase = r.needUpdate ? Failed : (wasSignedIn ? Authed : NeedLogin);
    });
}

void AcceptLogin(const std::string& login, const std::string& device, const ProfileToken& token,
                 const EulaState& eula) {
    {
        // Resets per-account state (profile, test-server addresses, EULA message) and sets
        // g_eulaReset. The saved list is deduplicated and this account is put first, making it the
        // first one StartRestore tries.
        std::lock_guard lk(g_mu);
        g_account = login;
        g_device = device;
        g_ptok = token;
        g_profile = Profile();
        g_status.clear();
        g_testPort = 0;
        g_testHost.clear();
        g_testUpdHost.clear();
        g_testUpdPort = 0;
        g_eula = eula;
        g_eulaReset = true;
        g_eulaMsg.clear();
        std::erase_if(g_known, [&](const SavedAccount& a) { return SameAccount(a, login, device); });
        g_known.insert(g_known.begin(), SavedAccount{login, device});
        g_knownDirty = true;
        g_persistPending = true;
    }
    g_isAdmin = false;
    const std::string& admin = UserPrefs().adminLogin;
    // Admin status here is only a cached guess from the configured admin login; g_isAdmin stays
    // false until the probe confirms it.
    g_adminCached = !admin.empty() && SameLogin(admin, login);
    g_adminProbe = ProbeNone;
    g_addMode = false;
    g_phase = Authed;
    FetchProfileAsync();
    if (!g_shot) Detach(ProbeTestAccessAsync);
}

void ForgetLogin(const std::string& message) {
    std::string device;
    {
        // Drops the current account from memory and from the saved list. A non-empty message is
        // shown as an error.
        std::lock_guard lk(g_mu);
        device = g_device;
        if (!device.empty()) RemoveDeviceLocked(device);
        g_device.clear();
        g_knownDirty = true;
        g_account.clear();
        g_ptok = ProfileToken();
        g_profile = Profile();
        g_testHost.clear();
        g_testUpdHost.clear();
        g_testPort = 0;
        g_testUpdPort = 0;
        g_eula = EulaState();
        g_status = message;
        g_statusIsError = !message.empty();
    }
    g_isAdmin = false;
    g_adminCached = false;
    g_addMode = false;
    g_accMenu = false;
    // The logout request blocks, so it runs on a detached thread.
    if (!device.empty()) Detach([device] { RequestLogout(device); });
    g_phase = NeedLogin;
    g_focusLogin = true;
}

void ForgetSaved(const std::string& device) {
    {
        std::lock_guard lk(g_mu);
        RemoveDeviceLocked(device);
        g_knownDirty = true;
    }
    if (!device.empty()) Detach([device] { RequestLogout(device); });
}

void FetchFeedAsync() {
    // exchange turns overlapping calls into no-ops until the running fetch clears g_feedLoading.
    if (g_feedLoading.exchange(true)) return;
    g_feedAt = TickCount();
    Detach([] {
        Feed feed = FetchFeed();
        std::vector<std::string> urls;
        {
            std::lock_guard lk(g_mu);
            g_feedTried = true;
            if (feed.ok || !g_feed.ok) g_feed = std::move(feed);  // a failure never replaces a good feed
            // Image URLs are copied out under the lock so the downloads run without holding g_mu.
            for (const auto& n : g_feed.news) urls.push_back(n.image);
        }
        // The flag drops before the pictures download, so a new feed fetch may start while
        // pictures from this one are still loading.
        g_feedLoading = false;
        // Only the first three news items get pictures. Each is fetched with a 15000 ms timeout,
        // decoded to its slot size and queued in g_pendingImgs with its slot index.
        for (size_t i = 0; i < 3 && i < urls.size(); ++i) {
            if (urls[i].empty()) continue;
            std::string bytes = FetchBytes(urls[i], 15000);
            if (bytes.empty()) {
                Log("новости: картинка не загрузилась %s", urls[i].c_str());
                continue;
            }
            std::vector<uint8_t> px;
            if (!DecodeImageCover(bytes, kSlotW[i], kSlotH, px)) continue;
            std::lock_guard lk(g_mu);
            g_pendingImgs.push_back({static_cast<int>(i), urls[i], std::move(px)});
        }
    });
}

void FetchProfileAsync() {
    if (g_shot) return;
    if (g_profileLoading.exchange(true)) return;
    g_profileAt = TickCount();
    Detach([] {
        // A fetch belongs to the account it was started for. When the player
        // switches account meanwhile, its result is dropped and the new
        // account's profile is fetched instead (a start for the new account
        // found this fetch running and left it to it).
        for (;;) {
            ProfileToken token;
            std::string device;
            {
                std::lock_guard lk(g_mu);
                token = g_ptok;
                device = g_device;
            }
            // A stale token is renewed by a session request for the device; the renewed token is
            // stored only if the account has not changed.
            if (!TokenFresh(token, static_cast<int64_t>(std::time(nullptr))) && !device.empty()) {
                SessionResult r = RequestSession(device, false);
                KickIfVersionRefused(r.needUpdate);
                if (r.ok) {
                    token = r.profile;
                    std::lock_guard lk(g_mu);
                    if (g_device == device) g_ptok = token;
                }
            }
            Profile profile = FetchProfile(token);
            if (!profile.ok) Log("profile: %s", EscapeForLog(profile.error).c_str());
            std::lock_guard lk(g_mu);
            // If the account changed during the fetch, the loop runs again with the new device's
            // token. If the user signed out (empty device), the loop ends without storing
            // anything.
            if (g_device == device) {
                g_profile = std::move(profile);
                g_profileLoading = false;
                return;
            }
            if (g_device.empty()) {
                g_profileLoading = false;
                return;
            }
        }
    });
}

void FetchEulaAsync() {
    if (g_shot) return;
    if (g_eulaLoading.exchange(true)) return;
    Detach([] {
        EulaDoc doc = FetchEula();
        if (!doc.ok) Log("соглашение: %s", EscapeForLog(doc.error).c_str());
        {
            std::lock_guard lk(g_mu);
            g_eulaDoc = std::move(doc);
            // A failure without a message gets a generic one so there is always text to show.
            if (!g_eulaDoc.ok && g_eulaDoc.error.empty()) g_eulaDoc.error = "ошибка";
        }
        g_eulaLoading = false;
    });
}

void StartEulaAccept() {
    if (g_eulaBusy.exchange(true)) return;
    Detach([] {
        std::string device, version;
        {
            std::lock_guard lk(g_mu);
            device = g_device;
            version = g_eulaDoc.version;
            g_eulaMsg.clear();
        }
        EulaAcceptResult r = RequestEulaAccept(device, version);
        KickIfVersionRefused(r.needUpdate);
        // A refused session signs the user out with the service's message; g_eulaBusy is cleared
        // on this path too.
        if (r.relogin) {
            g_eulaBusy = false;
            ForgetLogin(r.error);
            return;
        }
        {
            std::lock_guard lk(g_mu);
            if (g_device == device) {  // an answer for an account that is no longer current is dropped
                if (r.ok) {
                    // The stored version and required flag change only when the reply carries EULA
                    // data; accepted is set either way.
                    if (r.eula.present) {
                        g_eula.present = true;
                        g_eula.version = r.eula.version;
                        g_eula.required = r.eula.required;
                    }
                    g_eula.accepted = true;
                } else if (r.changed) {
                    g_eulaMsg = r.error;
                    g_eulaDoc = EulaDoc();
                    g_eulaReset = true;
                } else {
                    g_eulaMsg = r.error.empty() ? std::string("не удалось сохранить принятие") : r.error;
                }
            }
        }
        g_eulaBusy = false;
    });
}

void ProbeTestAccessAsync() {
    std::string device, account;
    std::vector<std::string> via;
    {
        std::lock_guard lk(g_mu);
        device = g_device;
        account = g_account;
        // Every other saved device is sent as via; entries with an empty device or the current
        // device are left out.
        for (const auto& a : g_known)
            if (!a.device.empty() && a.device != device) via.push_back(a.device);
    }
    if (device.empty()) return;
    TestAccess r = RequestTestAccess(device, true, via);
    KickIfVersionRefused(r.needUpdate);
    // Rights belong to the account they were asked for: after a switch the
    // answer is dropped (the new account runs its own probe).
    std::lock_guard lk(g_mu);
    if (g_device != device) return;
    // Only a definite answer changes admin state. ok records the test-server addresses and
    // confirms, denied withdraws, and any other failure leaves the probe state as it was.
    if (r.ok) {
        g_testHost = r.host;
        g_testPort = r.port;
        g_testUpdHost = r.updateHost;
        g_testUpdPort = r.updatePort;
        g_isAdmin = true;
        g_adminProbeFor = account;
        g_adminProbe = ProbeConfirmed;
    } else if (r.denied) {
        g_adminProbeFor = account;
        g_adminProbe = ProbeWithdrawn;
    }
}

}  // namespace dkl
