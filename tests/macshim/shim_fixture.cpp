/*
 * Gives each macshim test a known environment and a scratch folder. The constructor records and
 * removes every variable in kVariables and creates a fresh temporary directory. The destructor
 * puts the recorded values back and deletes that directory. Set, Unset and Get act directly on the
 * process environment, so a change made during a test is undone only for names listed in
 * kVariables. The free helpers supply the hand-written handshake messages and read, write or copy
 * files that tests place in the folder.
 */
#include "shim_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dkx87test {
namespace {

// Every name here is saved before a test and put back after it; a variable missing from this list
// would carry its value from one test into the next.
const char* const kVariables[] = {
    "WINELOADERNOEXEC", "X87_SIDECAR_BOOTSTRAP", "X87_LOGS",
    "DK_X87",           "DK_X87_STAGE",          "DK_X87_DEBUG",
    "DK_X87_SIDECAR",   "FAKE_SIDECAR_MODE",     "FAKE_SIDECAR_OUT",
};

}  // namespace

ShimTest::ShimTest() {
    for (const char* name : kVariables) {
        // Get runs before unsetenv so the saved value is the one the test started with; nullopt
        // records that the variable was absent, so the destructor unsets it rather than setting it
        // to an empty string.
        saved_[name] = Get(name);
        unsetenv(name);
    }
    // mkdtemp replaces the trailing XXXXXX in place, which is why base must be a writable
    // std::string; on failure dir_ stays empty and the destructor removes nothing.
    std::string base = std::filesystem::temp_directory_path() / "dkx87-XXXXXX";
    if (mkdtemp(base.data())) dir_ = base;
}

ShimTest::~ShimTest() {
    for (auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void ShimTest::Set(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

void ShimTest::Unset(const char* name) {
    unsetenv(name);
}

std::optional<std::string> ShimTest::Get(const char* name) {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::vector<uint8_t> GoldenRequest() {
    return {
        0x13, 0x15, 0x00, 0x80,  // bits: complex, remote copy-send, local make-send-once
        0x34, 0x00, 0x00, 0x00,  // size 52
        0x03, 0x0a, 0x00, 0x00,  // remote: the sidecar's service port 0xa03
        0x03, 0x1b, 0x00, 0x00,  // local: the reply port 0x1b03
        0x00, 0x00, 0x00, 0x00,  // voucher
        0x21, 0x37, 0x38, 0x78,  // id 0x78383721
        0x02, 0x00, 0x00, 0x00,  // two descriptors
        0x03, 0x01, 0x00, 0x00,  // task port 0x103
        0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x13, 0x00,  // copy-send, port descriptor
        0x03, 0x16, 0x00, 0x00,  // thread port 0x1603
        0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x13, 0x00,  // copy-send, port descriptor
    };
}

std::vector<uint8_t> GoldenReply() {
    return {
        0x12, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00,  // bits, size 56
        0x03, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // remote, local
        0x00, 0x00, 0x00, 0x00, 0x22, 0x37, 0x38, 0x78,  // voucher, id 0x78383722
        0x00, 0x10, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00,  // first start
        0x00, 0x50, 0x34, 0x12, 0xf8, 0x7f, 0x00, 0x00,  // second start
        0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // first length
        0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // second length
    };
}

// Reads the whole file as raw bytes; a missing file gives an empty string, because the unopened
// stream's buffer yields nothing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // chmod runs after the stream has closed and sets the exact mode whatever umask applied when
    // ofstream created the file, so for example 0600 really gives 0600.
    chmod(path.c_str(), mode);
}

void CopyFakeSidecar(const std::string& path) {
    std::filesystem::copy_file(DKX87_FAKE_SIDECAR, path,
                               std::filesystem::copy_options::overwrite_existing);
    // The copy is made executable with 0755 whatever mode copy_file left on it, so a test can
    // launch it.
    chmod(path.c_str(), 0755);
}

}  // namespace dkx87test
