// The overlay host with a real window (Xvfb in CI): ImGui's display follows the window,
// and the OS cursor shows while the pointer or the menu wants it.
#include <gtest/gtest.h>

#include <imgui/imgui.h>

#include "cfg/cfg.h"
#include "menu/host.h"
#include "overlay/render.h"
#include "platform/sdl/sdl.h"
#include "platform/vk/vulkan.h"

namespace {

bool g_pointer_visible = true;

TEST(HostWindow, DisplayFollowsTheWindowAndTheCursorTheMenuAndPointer) {
  if (!qvnsdl::Init(qvnsdl::kInitVideo)) GTEST_SKIP() << "no display: " << qvnsdl::GetError();
  qvnsdl::Window* win = qvnsdl::CreateWindow("qvn menu test", 400, 300, 0);
  ASSERT_NE(nullptr, win);
  ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
  Vulkan::Context ctx(1);
  ASSERT_TRUE(ctx.init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
  {
    Vulkan::Device dev;
    dev.set_context(ctx);
    dev.init_frame_contexts(4);
    qvncfg::ResetForTest();
    qvnmenu::ResetForTest();
    qvnmenu::Init(&dev, win, nullptr, qvnmenu::Host());
    qvnmenu::UiCalls calls = qvnmenu::RealUiCalls();
    calls.pointer_visible = [] { return g_pointer_visible; };
    calls.skip_active = [] { return true; };  // something shown: frames run
    qvnmenu::SetUiCallsForTest(calls);

    qvnmenu::Stats st;
    st.real_window = true;
    // The surface the overlay draws into counts (here larger than the window, as after a
    // fullscreen switch the window system has not reported yet); the window gives only the
    // pixel density.
    st.win_w = 640;
    st.win_h = 360;
    qvnmenu::Frame(1, st);
    int w = 0, h = 0, pw = 0, ph = 0;
    qvnsdl::GetWindowSize(win, &w, &h);
    qvnsdl::GetWindowSizeInPixels(win, &pw, &ph);
    const float d = h > 0 && ph > 0 ? float(ph) / float(h) : 1.0f;
    ImGuiIO& io = ImGui::GetIO();
    EXPECT_EQ(640.0f / d, io.DisplaySize.x);
    EXPECT_EQ(360.0f / d, io.DisplaySize.y);
    EXPECT_EQ(d, io.DisplayFramebufferScale.y);
    EXPECT_GT(io.DeltaTime, 0.0f);
    EXPECT_EQ(1u, qvnmenu::ImGuiFramesForTest());
    EXPECT_STREQ("qvn_menu_sdl", io.BackendPlatformName);
    EXPECT_TRUE(qvnsdl::CursorVisible());

    g_pointer_visible = false;  // the idle pointer hides the cursor while the menu is closed
    qvnmenu::Frame(2, st);
    EXPECT_FALSE(qvnsdl::CursorVisible());
    qvnmenu::SetOpen(true);  // the open menu always shows it
    qvnmenu::Frame(3, st);
    EXPECT_TRUE(qvnsdl::CursorVisible());
    qvnmenu::SetOpen(false);
    qvnmenu::Frame(4, st);
    EXPECT_FALSE(qvnsdl::CursorVisible());
    qvnmenu::ResetForTest();
    qvnmenu::RenderInit(nullptr);
    dev.wait_idle();
  }
  qvnsdl::DestroyWindow(win);
  qvnsdl::Quit();
}

}  // namespace
