// Request heads and queries as the loopback servers (login proxy, SOCKS
// bridge, browser sign-in) read them, the login rewrite of the proxy, and
// the kernel's TCP table the proxy reads to find a peer's owner.
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/login_proxy.h"
#include "fuzz_support.h"
#include "net/loopback.h"

using namespace dkl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto parts = fuzz::Split(in, "\n--\n", 3);

    std::string head(parts[0]), method, target;
    if (ParseRequestLine(head, method, target)) {
        if (method.empty() || target.empty()) std::abort();
        if (method.find(' ') != std::string::npos || target.find(' ') != std::string::npos)
            std::abort();
    }
    size_t q = target.find('?');
    QueryPairs pairs = ParseQuery(q == std::string::npos ? std::string_view()
                                                         : std::string_view(target).substr(q + 1));
    (void)QueryGet(pairs, "login");
    if (UrlDecode(UrlEncode(in)) != in) std::abort();

    // The rewritten target carries the given login and ticket, whatever
    // the client's query held.
    std::string login(parts.size() > 1 ? parts[1] : "player@example.test");
    std::string ticket(parts.size() > 2 ? parts[2].substr(0, 64) : "T-1");
    std::string out = RewriteLoginPath(target, login, ticket);
    size_t oq = out.find('?');
    if (oq == std::string::npos || out.compare(0, oq, target.substr(0, q)) != 0) std::abort();
    QueryPairs rewritten = ParseQuery(std::string_view(out).substr(oq + 1));
    if (QueryGet(rewritten, "login") != login || QueryGet(rewritten, "passw") != ticket ||
        QueryGet(rewritten, "akey").size() != 32)
        std::abort();
    for (size_t i = oq; i < out.size(); ++i)
        if (static_cast<unsigned char>(out[i]) <= 0x20 || out[i] == 0x7F) std::abort();

    (void)TcpTableOwnerUid(in, "0100007F:1F90", "0100007F:D431");
    if (parts.size() > 2) (void)TcpTableOwnerUid(parts[0], parts[1], parts[2]);
    return 0;
}
