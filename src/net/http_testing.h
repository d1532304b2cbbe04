// Hooks for the tests of the HTTPS client and of its callers. The launcher
// itself never includes this header.
#pragma once

namespace dkl {

// The platform trust store is loaded once per process, while every test's
// fake service makes a new CA: the next request loads the store afresh.
// Not synchronised with requests in flight.
void HttpForgetTrustStoreForTest();

}  // namespace dkl
