// The desktop message on Windows: a system message box with the title and
// text, which returns once the player closes it.
#include <windows.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/desktop_message.h"
#include "util/files.h"

namespace dkl {
namespace {

TEST(DesktopMessageWin32, ShowsTitleAndTextUntilClosed) {
    const std::string title = "Лаунчер — ошибка графики", text = "Direct3D 9 недоступен";
    std::atomic<bool> seen{false};
    std::wstring shownText;
    // The player: finds the box by its title, waits for its text (the box's
    // controls come after the box itself) and presses OK; a box whose text
    // never shows is closed all the same once the bound has passed.
    std::thread player([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        HWND box = nullptr;
        while (std::chrono::steady_clock::now() < end) {
            if ((box = FindWindowW(L"#32770", Widen(title).c_str()))) {
                seen = true;
                wchar_t buf[256] = {};
                for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                    GetWindowTextW(c, buf, 256);
                    if (Widen(text) == buf) shownText = buf;
                }
                if (!shownText.empty()) break;
            }
            Sleep(50);
        }
        if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    EXPECT_TRUE(ShowDesktopMessage(title, text));
    player.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(Narrow(shownText), text);
}

// Nobody will click in an unattended run: no box, and the call returns at
// once instead of waiting for the test's time limit.
TEST(DesktopMessageWin32, UnattendedRunShowsNoBox) {
    ASSERT_EQ(_putenv_s("DKL_UNATTENDED", "1"), 0);
    const bool shown = ShowDesktopMessage("Лаунчер — без игрока", "Direct3D 9 недоступен");
    _putenv_s("DKL_UNATTENDED", "");
    EXPECT_FALSE(shown);
    EXPECT_EQ(FindWindowW(L"#32770", L"Лаунчер — без игрока"), nullptr);
}

}  // namespace
}  // namespace dkl
