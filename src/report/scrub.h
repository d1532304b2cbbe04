// Removes personal data from every text that goes into an error report:
// the profile folder, user and computer names, known logins, values of
// secret-looking fields, e-mail addresses and this machine's own secrets
// (device id, tokens, the current ticket).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dkl {

class Scrubber {
  public:
    // Rules from this machine's identity and device id, the given logins and
    // the given secrets (tokens, tickets: replaced by "***" as free text).
    explicit Scrubber(const std::vector<std::string>& logins,
                      const std::vector<std::string>& secrets = {});

    // Secrets shorter than this are left alone.
    static constexpr size_t kMinSecret = 8;
    void AddSecret(const std::string& secret);

    // Adds one case-insensitive rule; the first rule for a text wins and
    // longer texts are replaced first.
    void Add(const std::string& search, const std::string& replacement);
    std::string Apply(const std::string& text) const;

    // (lower-cased search text, replacement), longest first.
    const std::vector<std::pair<std::string, std::string>>& rules() const { return rules_; }

  private:
    std::vector<std::pair<std::string, std::string>> rules_;
};

// Masks the values that follow secret-looking keys ("password=…",
// "token": "…", <akey>…) with "***".
void MaskSecrets(std::string& text);
// Replaces e-mail addresses by "<email>", except the service's own ones.
void MaskEmails(std::string& text);

// One-shot form: Apply of a Scrubber built from logins.
std::string ScrubText(const std::string& text, const std::vector<std::string>& logins);

}  // namespace dkl
