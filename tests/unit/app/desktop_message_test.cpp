// The desktop message for failures without a window: which tool is used and
// that the text reaches it as one argument, never through a shell.
#include "app/desktop_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

class DesktopMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        LogInit(dir_ / L"data");
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        LogResetForTest();
    }
    // A stand-in tool that writes its arguments, one per line, and ends.
    void Tool(const std::wstring& bin, const std::string& name) {
        test::WriteExecutable(JoinPath(bin, Widen(name)),
                              "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > '" +
                                  Narrow(dir_ / L"args.txt") + "'\n");
    }

    test::TempDir dir_;
    std::string oldPath_;
};

TEST_F(DesktopMessageTest, FirstToolOnPathGetsTheTextAsOneArgument) {
    const std::string text = "Не удалось; $(touch pwned) `id` \"q\" 'a'\nвторая строка";
    struct Case {
        std::vector<std::string> tools;
        std::string want;  // arguments, one per line; empty when nothing shows
    } cases[] = {
        {{"zenity", "kdialog", "xmessage"},
         "zenity\n--error\n--no-markup\n--title=Draskel\n--text=" + text + "\n"},
        {{"kdialog", "xmessage"}, "kdialog\n--title\nDraskel\n--error\n" + text + "\n"},
        {{"xmessage"},
         "xmessage\n-xrm\n*international: true\n-center\n-title\nDraskel\n-buttons\nOK\n" + text +
             "\n"},
        {{}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::wstring bin = dir_ / Widen("bin" + std::to_string(n++));
        EnsureDir(bin);
        for (const auto& t : c.tools) Tool(bin, t);
        // A relative entry is never searched, even when it holds a tool.
        ::setenv("PATH", ("tools:" + Narrow(bin)).c_str(), 1);
        RemoveFile(dir_ / L"args.txt");
        EXPECT_EQ(ShowDesktopMessage("Draskel", text), !c.want.empty()) << c.want;
        EXPECT_EQ(PathExists(dir_ / L"args.txt") ? test::ReadFile(dir_ / L"args.txt") : "", c.want);
    }
    EXPECT_FALSE(PathExists(L"pwned"));
    EXPECT_NE(test::LogText().find("сообщение на рабочем столе: нет zenity, kdialog или xmessage"),
              std::string::npos);
}

}  // namespace
}  // namespace dkl
