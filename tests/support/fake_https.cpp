/*
 * Helpers for checking the fake services' output: the expected bytes of generated bodies, and
 * header lookup in logged requests.
 */
#include "support/fake_https.h"

#include "util/strings.h"

namespace dkl::test {

std::string FakePattern(uint64_t offset, size_t n) {
    std::string out(n, '\0');
    // The sum is reduced modulo 251 before it is narrowed, so offset 250 with n = 3 gives bytes
    // 250, 0, 1.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + i) % 251);
    return out;
}

std::string LoggedHeader(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request.at("headers"))
        if (EqualsNoCaseAscii(h.at(0).get<std::string>(), name)) return h.at(1).get<std::string>();
    return {};
}

}  // namespace dkl::test
