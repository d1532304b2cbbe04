// Auth service protocol: challenge-signed JSON requests over HTTPS. Every
// operation blocks (worker threads) and returns a result record; nothing
// throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dkl {

inline constexpr char kLauncherVersion[] = "0.1.0";

struct ProfileToken {
    std::string email;
    int64_t exp = 0;
    std::string sig;
};

struct EulaState {
    bool present = false;
    std::string version;
    bool accepted = true;
    bool required = false;
};

struct ClearResult {
    bool ok = false;
    std::string error;
    bool needUpdate = false;
    std::string ticket;
    std::string login;
    std::string device;
    ProfileToken profile;
    EulaState eula;
};

struct SessionResult {
    bool ok = false;
    bool relogin = false;
    bool needUpdate = false;
    std::string error;
    bool eulaRequired = false;
    std::string login;
    std::string ticket;
    ProfileToken profile;
    EulaState eula;
};

struct EulaAcceptResult {
    bool ok = false;
    bool relogin = false;
    bool needUpdate = false;  // the service wants a newer launcher
    bool changed = false;
    std::string error;
    EulaState eula;
};

struct TestAccess {
    bool ok = false;
    bool denied = false;
    bool needUpdate = false;  // the challenge asked for a newer launcher
    std::string error;
    std::string login;
    std::string ticket;
    std::string host;
    int32_t port = 0;
    std::string updateHost;
    int32_t updatePort = 0;
};

int BuildNumber();
// Auth service base URL without trailing '/'.
std::string AuthBase();

bool GetChallenge(std::string& nonce, std::string& error, bool& needUpdate);
ClearResult RequestClearance(const std::string& login, const std::string& password, std::string& canonicalLogin);
SessionResult RequestSession(const std::string& device, bool wantTicket);
EulaAcceptResult RequestEulaAccept(const std::string& device, const std::string& version);
TestAccess RequestTestAccess(const std::string& device, bool checkOnly, const std::vector<std::string>& via);
void RequestLogout(const std::string& device);

// Selected game server id and the MD5 of its client executable, sent with
// sign-ins. Written by the UI thread, read by workers.
void SetClientContext(const std::string& server, const std::string& hash);

// The challenge digest: keyed with the build-time secret over
// nonce|subject|hwid|version.
std::string ChallengeResponse(const std::string& nonce, const std::string& subject);
// Attestation members "ab" and "tc" for a request.
void Attestation(const std::string& nonce, const std::string& hwid, std::string& ab, std::string& tc);
// The "ab" value for a given time text "tc".
std::string AttestationDigest(const std::string& nonce, const std::string& hwid,
                              const std::string& tc);

// Reply readers (shared with the browser sign-in).
std::string JsonText(const nlohmann::json& obj, const char* key, const std::string& def);
int64_t JsonInt(const nlohmann::json& obj, const char* key);
ProfileToken ParseProfile(const nlohmann::json& reply);
EulaState ParseEula(const nlohmann::json& reply);

}  // namespace dkl
