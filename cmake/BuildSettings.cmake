# Deployment settings. The defaults are development values (.example host
# names, RFC 5737 addresses, the keys the local fakes use); release builds
# pass their own with -D.
set(DKL_AUTH_BASE "https://auth.draskel.example" CACHE STRING "Auth service base URL")
set(DKL_SITE_URL "https://draskel.example/" CACHE STRING "Game site root URL (ends with /)")
set(DKL_SERVER1_ADDR "192.0.2.10" CACHE STRING "IPv4 address of the first game server")
set(DKL_SERVER2_ADDR "192.0.2.20" CACHE STRING "IPv4 address of the second game server")
set(DKL_LAUNCHER_SERVER "192.0.2.5" CACHE STRING "IPv4 address of the launcher's own file server")
set(DKL_AUTH_SECRET "dev-challenge-secret-not-for-release" CACHE STRING "Challenge digest secret shared with the auth service")
set(DKL_ATTEST_KEY "dev-attestation-key-not-for-release" CACHE STRING "Key of the launcher attestation the auth service checks")
set(DKL_BUILD_NUMBER "33" CACHE STRING "Launcher build number sent to the auth service")
set(DKL_APP_KEY "dev_application_key_not_for_release1" CACHE STRING "Application key of the game login")
set(DKL_SESSION_ENTROPY "Quobra.Fennix.vaultcode.tzwq.r7" CACHE STRING "Additional data bound into the remembered sign-ins")
set(DKL_AUTOLOGIN_CALL_VA "0x0045A3C0" CACHE STRING "Virtual address of the CALL the launcher's own client build patches in")
set(DKL_AUTOLOGIN_CALL_REL "0x0001F3B0" CACHE STRING "32-bit relative target of that CALL in the patched client")
# Ed25519 public keys (64 hex digits). The defaults are the development key
# pairs under tests/fakes/keys, used by the fakes, the demo and the tests.
set(DKL_GAME_PUBKEY "3ce4b7bfde8c8596e2323e37e5f9e34def29042eaac391892f4dc7a1f3b62f1d" CACHE STRING "Ed25519 public key (hex) of the game channels")
set(DKL_LAUNCHER_PUBKEY "4020b2450267c15ffb7a162b4bfd0a81bf51b3e77c8a51cfed20b246519d3a29" CACHE STRING "Ed25519 public key (hex) of the launcher channel")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/dkl/build_settings.h @ONLY)
