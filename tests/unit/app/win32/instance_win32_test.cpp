// The single-instance claim on Windows: the named mutex refuses a second
// claim until released, and a second start brings the first launcher's
// window up from the taskbar.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/instance.h"

namespace dkl {
namespace {

TEST(InstanceWin32, ASecondClaimIsRefusedUntilTheFirstIsReleased) {
    ASSERT_TRUE(InstanceClaim());
    // Any other opener of the name, in this process or another, sees it taken.
    EXPECT_FALSE(InstanceClaim());
    EXPECT_FALSE(InstanceClaim());
    EXPECT_FALSE(InstanceTakeShowRequest());
    InstanceRelease();
    EXPECT_TRUE(InstanceClaim());
    InstanceRelease();
    InstanceRelease();  // twice is harmless
}

LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(w, m, wp, lp);
}

TEST(InstanceWin32, ASecondStartRestoresTheFirstWindow) {
    // No launcher window: nothing to reach.
    EXPECT_FALSE(InstanceSignalOther());

    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DKLauncherWnd";
    ASSERT_NE(RegisterClassW(&wc), 0);
    HWND w = CreateWindowW(L"DKLauncherWnd", L"launcher", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240,
                           nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(w, nullptr);
    struct Case {
        const char* what;
        int show;  // state before the second start
    } cases[] = {{"minimized to the taskbar", SW_MINIMIZE}, {"hidden", SW_HIDE}};
    for (const Case& c : cases) {
        ShowWindow(w, c.show);
        EXPECT_TRUE(InstanceSignalOther()) << c.what;
        EXPECT_TRUE(IsWindowVisible(w)) << c.what;
        EXPECT_FALSE(IsIconic(w)) << c.what;
    }
    DestroyWindow(w);
    UnregisterClassW(L"DKLauncherWnd", wc.hInstance);
    EXPECT_FALSE(InstanceSignalOther());
}

}  // namespace
}  // namespace dkl
