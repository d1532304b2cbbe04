#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

TEST(Log, RotationBoundary) {
    for (auto [size, rotated] : {std::pair<size_t, bool>{1048576, false}, {1048577, true}}) {
        TempDir t;
        test::WriteFile(t / L"launcher.log", std::string(size, 'x'));
        test::WriteFile(t / L"launcher.log.1", "older");
        LogInit(t.path());
        EXPECT_EQ(LogPath(), t / L"launcher.log");
        EXPECT_EQ(PathExists(t / L"launcher.log"), !rotated) << size;
        EXPECT_EQ(test::ReadFile(t / L"launcher.log.1").size(), rotated ? size : 5u) << size;
        LogResetForTest();
    }
}

TEST(Log, LineFormatAndCut) {
    TempDir t;
    LogInit(t / L"logs");
    Log("запуск %s %d", "лаунчера", 7);
    Log("%s", std::string(5000, 'y').c_str());
    std::string text = test::LogText();
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} запуск лаунчера 7\r\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text.substr(0, 80);
    size_t second = text.find("\r\n") + 2;
    // 23 characters of time stamp, a space, 2047 bytes of message, CR LF.
    EXPECT_EQ(text.size() - second, 24u + 2047u + 2u);
    LogResetForTest();
}

TEST(Log, NothingBeforeInit) {
    LogResetForTest();
    Log("dropped");  // must not crash or create anything
    EXPECT_EQ(LogPath(), L"");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
    TempDir t;
    LogInit(t.path());
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; ++i)
        th.emplace_back([i] {
            for (int k = 0; k < kLines; ++k) Log("thread %d line %d %s", i, k, std::string(100, 'a' + i).c_str());
        });
    for (auto& x : th) x.join();
    std::istringstream in(test::LogText());
    std::regex shape(R"(\S+ \S+ thread (\d) line (\d+) ([a-z])\3{99}\r)");
    int count = 0;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1].str()));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    LogResetForTest();
}

}  // namespace
}  // namespace dkl
