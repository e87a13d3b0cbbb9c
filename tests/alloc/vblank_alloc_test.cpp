// The per-vblank path at steady state allocates nothing: the real process's start-up in
// this process (settings, device or window, GS, native renderer, overlay, rebuilt UI), the
// GS fed through the message handler with the peer's packets, then every allocation of
// the vblanks after a warm-up counted (count.h), with where it came from.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <imgui/imgui.h>

#include "alloc/count.h"
#include "own_x.h"
#include "cfg/cfg.h"
#include "menu/host.h"
#include "menu/menu.h"
#include "menu/toolkit.h"
#include "native/native.h"
#include "peer/gif.h"
#include "platform/sdl/sdl.h"
#include "channel/channel.h"
#include "shell/loop.h"
#include "shell/platform.h"
#include "shell/renderer.h"
#include "ui/art.h"
#include "ui/dialog.h"
#include "ui/glyph.h"
#include "ui/menu.h"
#include "ui/pointer.h"

namespace {


constexpr int kWarm = 40;   // vblanks before counting: pools, caches and rings fill up
constexpr int kCount = 60;  // vblanks counted

uint32_t PixelAt(uint32_t x, uint32_t y) {
  const uint32_t bx = x / 32, by = y / 32;
  return (bx * 15) | ((by * 17) << 8) | (((bx + by) * 7 & 0xFF) << 16) | 0x80000000u;
}

class VblankAlloc : public testing::Test {
 protected:
  static void SetUpTestSuite() { ImGui::SetAllocatorFunctions(qvnalloc::ImGuiAlloc, qvnalloc::ImGuiFree); }

  void SetUp() override {
    dir_ = testing::TempDir() + "qvn_alloc_" + std::to_string(getpid());
    qvncfg::ResetForTest(dir_ + "/settings.ini");
    qvncfg::Set("display.fullscreen", "0");
    qvncfg::Set("display.window_scale", "1");
    void* m = mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    shm = static_cast<uint8_t*>(m);
    ring = shm + kRingOffset;
    reply = shm + kReplyOffset;
    Header().magic = kGpuMagic;
    Header().version = kGpuVersion;
    g_parent = getppid();
  }

  void TearDown() override {
    if (r_ && r_->device) r_->device->wait_idle();
    qvnmenu::ResetForTest();
    g_r = nullptr;
    r_.reset();
    if (window_) qvnsdl::Quit();
    munmap(shm, kShmSize);
    shm = ring = reply = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  // The process's start-up, as main does it.
  void Start(bool window) {
    window_ = window;
    r_ = std::make_unique<Renderer>();
    ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
    if (window) {
      // A server of this test's own: the window cases need not run alone.
      const std::string display = x_.Start();
      ASSERT_FALSE(display.empty()) << "Xvfb did not start";
      setenv("DISPLAY", display.c_str(), 1);
      ASSERT_TRUE(qvnplatform::BringUpWindow(*r_));
    } else {
      r_->ctx = std::make_unique<Vulkan::Context>(1u);
      ASSERT_TRUE(r_->ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
      r_->own_device = std::make_unique<Vulkan::Device>();
      r_->own_device->set_context(*r_->ctx);
      r_->own_device->init_frame_contexts(4);
      r_->device = r_->own_device.get();
    }
    qvngs::GSOptions opt;
    const int ssaa = qvncfg::GetInt("renderer.ssaa");
    opt.super_sampling = ssaa == 2 || ssaa == 4 || ssaa == 8 || ssaa == 16 ? static_cast<uint32_t>(ssaa) : 1;
    opt.vram_size = 0x400000;
    opt.dynamic_super_sampling = true;
    opt.ordered_super_sampling = true;
    opt.super_sampled_textures = opt.super_sampling >= 2 && qvncfg::GetBool("renderer.ssaa_textures");
    r_->hires = opt.super_sampling >= 4 && qvncfg::GetBool("renderer.hires_scanout");
    ASSERT_TRUE(r_->gs.init(r_->device, opt));
    qvnnative::Init(r_->device);
    g_r = r_.get();
    qvnmenu::Init(r_->device, r_->platform ? r_->platform->window : nullptr, shm + kSettingsOffset,
                  qvnplatform::MenuHost());
    r_->InitCrt();
    qvnglyph::Init();
    qvnglyph::SetGs(&r_->gs);
    qvnui::ArtInit(&r_->gs);
    qvnui::ArtSetNativeQuery(&qvnnative::On);
    qvnui::Init(shm);
    qvnui::MenuInit(shm);
    qvnui::PointerInit(shm);
    Picture();
  }

  void Send(uint32_t type, uint32_t a, uint32_t b, const void* payload = nullptr, uint32_t size = 0) {
    GpuMsg m{};
    m.type = type;
    m.a = a;
    m.b = b;
    m.size = size;
    qvnloop::Handle(*r_, m, static_cast<const uint8_t*>(payload));
  }
  void Gif(const qvnpeer::GifPacket& g) { Send(MsgGif, 2, 0, g.q.data(), static_cast<uint32_t>(g.q.size() * 8)); }
  void Priv(uint32_t addr, uint64_t v) { Send(MsgPrivReg, addr, 0, &v, 8); }

  // A 512 x 448 32-bit frame buffer at block 0, shown by circuit 1.
  void Picture() {
    std::vector<uint32_t> px(512 * 448);
    for (uint32_t y = 0; y < 448; ++y) {
      for (uint32_t x = 0; x < 512; ++x) px[y * 512 + x] = PixelAt(x, y);
    }
    for (uint32_t y = 0; y < 448; y += 112) {
      qvnpeer::GifPacket g;
      g.Upload(0, 8, 0, 0, y, 512, 112, &px[y * 512], 512 * 112 * 4);
      Gif(g);
    }
    Priv(qvnpeer::kPMODE, 1);
    Priv(qvnpeer::kDISPFB1, 8ull << 9);
    Priv(qvnpeer::kDISPLAY1, (4ull << 23) | (2559ull << 32) | (447ull << 44));
  }

  // One vblank as the game sends it, after what the game sent before it (prepared outside
  // the counted window).
  void Vblank(const qvnpeer::GifPacket* change, bool news) {
    if (change) Gif(*change);
    if (news) Priv(qvnpeer::kBGCOLOR, static_cast<uint64_t>(n_ & 0xFF));
    ++n_;
    Header().game_vsync = n_;
    Send(MsgVsync, n_, n_ & 1);
  }

  // Packets that change part of the picture, one per vblank (made before counting).
  std::vector<qvnpeer::GifPacket> Changes(int n) {
    std::vector<qvnpeer::GifPacket> v(static_cast<size_t>(n));
    std::vector<uint32_t> band(128 * 32);
    for (int i = 0; i < n; ++i) {
      for (uint32_t& p : band) p = 0x80000000u | static_cast<uint32_t>(i * 0x010305);
      v[i].Upload(0, 8, 0, (i * 64) % 384, (i * 32) % 416, 128, 32, band.data(), band.size() * 4);
    }
    return v;
  }

  // kWarm vblanks, then kCount counted; changes (if any) go one per vblank. A window in
  // which our code allocated is printed and followed by a second one, which is returned: a
  // list that takes one more entry once because the device fell behind (a loaded machine)
  // shows in one window only, an allocation per vblank in both.
  qvnalloc::Counts Run(bool change, bool news) {
    std::vector<qvnpeer::GifPacket> ch = change ? Changes(kWarm + 2 * kCount) : std::vector<qvnpeer::GifPacket>();
    for (int i = 0; i < kWarm; ++i) Vblank(change ? &ch[i] : nullptr, news);
    qvnalloc::Counts c;
    for (int w = 0; w < 2; ++w) {
      qvnalloc::Begin();
      for (int i = 0; i < kCount; ++i) Vblank(change ? &ch[kWarm + w * kCount + i] : nullptr, news);
      c = qvnalloc::End();
      const std::vector<const qvnalloc::Site*> ours = c.Ours();
      if (ours.empty()) break;
      if (w == 0) std::printf("first counted window, counting again:\n%s", qvnalloc::Describe(c, ours).c_str());
    }
    return c;
  }

  // None of the counted allocations came from our code; ImGui's own are allowed only when
  // imgui_ok.
  void ExpectNoneOurs(const qvnalloc::Counts& c, bool imgui_ok = false, int vblanks = kCount) {
    ASSERT_LT(c.recorded, qvnalloc::kCap) << "too many allocations to sort: " << qvnalloc::Describe(c, c.Ours());
    const std::vector<const qvnalloc::Site*> ours = c.Ours();
    EXPECT_TRUE(ours.empty()) << qvnalloc::Describe(c, ours);
    if (!imgui_ok) {
      EXPECT_EQ(c.imgui, 0u);
    }
    // What the system libraries allocated for themselves, for the record.
    const std::vector<const qvnalloc::Site*> sys = c.System();
    if (!sys.empty()) std::printf("system libraries: %zu allocations in %d vblanks\n%s", sys.size(), vblanks,
                                  qvnalloc::Describe(c, sys, 3).c_str());
  }

  qvntest::OwnX x_;
  std::string dir_;
  std::unique_ptr<Renderer> r_;
  bool window_ = false;
  uint32_t n_ = 0;
};

struct Case {
  const char* name;
  bool window;
  std::vector<std::pair<const char*, const char*>> settings;
  bool change;     // a part of the picture is uploaded again before every vblank
  bool news;       // a counted message before every vblank (so a window presents each one)
  bool menu_open;  // the settings menu is open (ImGui's own allocations allowed)
  bool imgui_ok;
  size_t chain = 0;  // half-size steps the present takes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

#ifndef QVN_ALLOC_WINDOW
const Case kCases[] = {
    {"HeadlessStaticPicture", false, {}, false, false, false, false},
    {"HeadlessChangingPicture", false, {}, true, true, false, false},
    // The GS mirror follows the stream for the rebuilt UI; no UI record is fresh.
    {"HeadlessRebuiltUiNothingShown", false, {{"display.ui", "rebuilt"}}, true, true, false, false},
    // The native renderer on with no batches: its vblank runs, nothing is composited. The
    // ownership GS is fed inline: a threaded owner that falls behind (a loaded machine) takes
    // fresh byte buffers once its four kept ones are queued, which is by design.
    {"HeadlessNativeNothingDrawn", false, {{"renderer.native", "1"}, {"debug.owner_thread", "0"}}, true, true,
     false, false},
};
#else
const Case kCases[] = {
    {"WindowedPresent", true, {}, false, true, false, false},
    {"WindowedChangingPicture", true, {{"display.scale_mode", "integer"}, {"display.window_scale", "2"}}, true, true,
     false, false},
    {"WindowedCrt", true, {{"display.crt", "trinitron"}}, false, true, false, false},
    // A 1024 x 896 scan-out into a 512 x 384 picture: one half-size step before the blit.
    {"WindowedDownscaleChain", true,
     {{"renderer.ssaa", "4"}, {"renderer.hires_scanout", "1"}, {"display.window_scale", "1"}}, true, true, false,
     false, 1},
    // The performance overlay draws through ImGui every vblank.
    {"WindowedPerformanceOverlay", true, {{"overlay.mode", "full"}}, false, true, false, true},
};
#endif

class VblankAllocCase : public VblankAlloc, public testing::WithParamInterface<Case> {};

TEST_P(VblankAllocCase, SteadyStateAllocatesNothingOfOurs) {
  const Case& c = GetParam();
  for (const auto& [k, v] : c.settings) ASSERT_TRUE(qvncfg::Set(k, v)) << k;
  qvncfg::SaveNow();  // the settings written above are not saved inside the counted vblanks
  Start(c.window);
  if (IsSkipped()) return;
  if (c.window) {
    ASSERT_TRUE(r_->windowed);
  }
  if (c.menu_open) qvnmenu::SetOpen(true);
  const qvnalloc::Counts counts = Run(c.change, c.news);
  if (c.window) {
    // The window did present: the counted path is the present path.
    EXPECT_GE(r_->presents, static_cast<uint64_t>(kCount));
    EXPECT_EQ(r_->chain.size(), c.chain);
  }
  ExpectNoneOurs(counts, c.imgui_ok);
}

#ifndef QVN_ALLOC_WINDOW
// The sorting the menu case relies on, on a context of its own: an allocation of ours is
// ours even with ImGui on the stack (a callback ImGui makes), a container of ImGui's that
// our code grows is not ImGui's own, and ImGui growing its own windows is.
__attribute__((noinline)) void SizeCallbackThatAllocates(ImGuiSizeCallbackData* d) {
  auto* v = new std::vector<int>(64, 1);
  d->DesiredSize.x += static_cast<float>((*v)[0] - 1);
  delete v;
}

TEST(AllocAttribution, TellsImGuisOwnFromOursAroundIt) {
  ImGui::SetAllocatorFunctions(qvnalloc::ImGuiAlloc, qvnalloc::ImGuiFree);
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(640, 480);
  io.IniFilename = nullptr;
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  ImGui::NewFrame();
  ImGui::Render();

  ImVector<int> held;
  qvnalloc::Begin();
  ImGui::NewFrame();
  ImGui::SetNextWindowSizeConstraints(ImVec2(10, 10), ImVec2(400, 400), SizeCallbackThatAllocates);
  ImGui::Begin("fresh window");  // first seen: ImGui makes the window and its draw list
  ImGui::TextUnformatted("text");
  held.resize(1000);             // ImGui's container, grown by us
  ImGui::End();
  ImGui::Render();
  const qvnalloc::Counts c = qvnalloc::End();
  ImGui::DestroyContext(ctx);

  ASSERT_LT(c.recorded, qvnalloc::kCap);
  auto under = [](const std::vector<const qvnalloc::Site*>& v, const char* f) {
    return std::count_if(v.begin(), v.end(), [&](const qvnalloc::Site* s) { return s->Under(f); });
  };
  const std::vector<const qvnalloc::Site*> ours = c.Ours(), stray = c.ImGuiNotInside();
  EXPECT_GE(under(ours, "SizeCallbackThatAllocates"), 1) << qvnalloc::Describe(c, ours);
  EXPECT_EQ(stray.size(), 1u) << qvnalloc::Describe(c, stray);
  EXPECT_EQ(under(stray, "TellsImGuisOwnFromOursAroundIt"), 1) << qvnalloc::Describe(c, stray);
  // ImGui's own: everything else through its hooks, the new window among them.
  EXPECT_GT(c.imgui, 1u);
  size_t window = 0;
  for (const qvnalloc::Site& s : c.sites) window += s.kind == qvnalloc::Kind::ImGui && s.Under("CreateNewWindow");
  EXPECT_GT(window, 0u) << qvnalloc::Describe(c, stray);
}
#endif

#ifdef QVN_ALLOC_WINDOW
// The settings window open, each of its six pages in turn: every allocation of the counted
// vblanks is Dear ImGui's own (through its allocator, made by its code) or a system
// library's. The pages are all warm first (first visits make ImGui's windows and the pages'
// kept buffers), then all six are counted, switching pages inside the window.
TEST_F(VblankAlloc, MenuOpenAllocatesOnlyInsideImGui) {
  constexpr int kTabs = 6, kPerTab = 8;
  Start(true);
  if (IsSkipped()) return;
  ASSERT_TRUE(r_->windowed);
  ASSERT_TRUE(qvnmenu::Ready());
  qvnmenu::SetOpen(true);
  size_t desc[kTabs] = {};
  auto Tour = [&] {
    for (int t = 0; t < kTabs; ++t) {
      qvnmenu::g_tab_req = t;
      for (int i = 0; i < kPerTab; ++i) Vblank(nullptr, true);
      // The page was drawn: it is the one shown, and its focused first row put its own text
      // in the description panel (hashed: nothing is allocated here).
      ASSERT_EQ(qvnmenu::g_tab, t);
      desc[t] = std::hash<std::string>()(qvnmenu::DescShown());
    }
  };
  Tour();  // warm
  qvnalloc::Counts c;
  for (int w = 0; w < 2; ++w) {
    const uint64_t frames = qvnmenu::ImGuiFramesForTest();
    const uint64_t presents = r_->presents;
    qvnalloc::Begin();
    Tour();
    c = qvnalloc::End();
    // Every counted vblank built an ImGui frame with the menu in it and presented it.
    EXPECT_EQ(qvnmenu::ImGuiFramesForTest() - frames, static_cast<uint64_t>(kTabs * kPerTab));
    EXPECT_GE(r_->presents - presents, static_cast<uint64_t>(kTabs * kPerTab));
    EXPECT_TRUE(qvnmenu::IsOpen());
    for (int t = 0; t < kTabs; ++t)
      for (int u = 0; u < t; ++u) EXPECT_NE(desc[t], desc[u]) << "pages " << u << " and " << t;
    if (c.Ours().empty() && c.ImGuiNotInside().empty()) break;
    if (w == 0) std::printf("first counted window, counting again:\n%s", qvnalloc::Describe(c, c.Ours()).c_str());
  }
  ExpectNoneOurs(c, true, kTabs * kPerTab);
  const std::vector<const qvnalloc::Site*> stray = c.ImGuiNotInside();
  EXPECT_TRUE(stray.empty()) << "ImGui's allocator called from our code:\n" << qvnalloc::Describe(c, stray);
  std::printf("menu open: %llu allocations by ImGui in %d vblanks\n", static_cast<unsigned long long>(c.imgui),
              kTabs * kPerTab);
}
#endif

INSTANTIATE_TEST_SUITE_P(Vblank, VblankAllocCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
