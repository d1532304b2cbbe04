// Removes personal data from every text that goes into an error report:
// the profile folder, user and computer names, known logins, values of
// secret-looking fields and e-mail addresses.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dkl {

class Scrubber {
  public:
    // Rules from this machine's identity and the given logins.
    explicit Scrubber(const std::vector<std::string>& logins);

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
