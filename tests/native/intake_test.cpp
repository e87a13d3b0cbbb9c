// The native renderer's front end in one process, on the device with the software GS:
// turning it on and off, the batch store, the camera and object id, and the state snapshot
// with its texture cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "cfg/cfg.h"
#include "gsmem/clut.h"
#include "gsmem/mirror.h"
#include "native/intake.h"
#include "native/native.h"
#include "native/store.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "platform/gs/gs_interface.h"

namespace {

using qvnnative::Frames;
using qvnnative::Stored;
using qvnpeer::GifPacket;
using qvnpeer::NVert;

// True when what occurs anywhere in log, so the tests can look for one line without depending on
// the lines around it.
bool Has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

// Texture and context register values.
uint64_t Tex0(uint32_t tbp, uint32_t psm, uint32_t log2w, uint32_t cbp = 0, uint32_t cld = 0) {
  // Builds a TEX0 value the way the tests need it: tbp in the low bits, buffer width field 1 at
  // bit 14, psm at bit 20, log2w at both bit 26 and bit 30 so every texture is square (log2w 3
  // gives the 8 x 8 uploads below), bit 34 always set, cbp at bit 37 and cld at bit 61.
  return uint64_t{tbp} | uint64_t{1} << 14 | uint64_t{psm} << 20 | uint64_t{log2w} << 26 | uint64_t{log2w} << 30 |
         uint64_t{1} << 34 | uint64_t{cbp} << 37 | uint64_t{cld} << 61;
}
// A FRAME value with base fbp, buffer width field 8 at bit 16 and pixel format 0.
uint64_t Frame(uint32_t fbp) { return uint64_t{fbp} | uint64_t{8} << 16; }

// PRIM bit 4; the snapshot tests set it to ask for a textured draw.
constexpr uint64_t kTme = 1 << 4;
// PRIM bit 9; with it set the batch takes the second set of context registers and is filed under
// FRAME_2's buffer.
constexpr uint64_t kCtxt = 1 << 9;

// Gives each test a fresh settings file, its own Vulkan device and software GS, and clears the
// native module's process-wide state, so no test sees what an earlier one left behind.
class Native : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps separate test processes from sharing one settings directory.
    dir_ = testing::TempDir() + "qvn_native_" + std::to_string(getpid());
    qvncfg::ResetForTest(dir_ + "/settings.ini");
    ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
    ctx_ = std::make_unique<Vulkan::Context>(1u);
    ASSERT_TRUE(ctx_->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    dev_ = std::make_unique<Vulkan::Device>();
    dev_->set_context(*ctx_);
    dev_->init_frame_contexts(4);
    qvngs::GSOptions opt;
    ASSERT_TRUE(gs_.init(dev_.get(), opt));
    // Control, intake, snapshot and stream-domain state live for the whole process, so each is
    // reset here; without this a renderer turned on in one test would still be on in the next.
    qvnnative::ControlResetForTest();
    qvnnative::IntakeResetForTest();
    qvnnative::SnapResetForTest();
    qvnnative::StreamDomainResetForTest();
  }
  void TearDown() override {
    // Waits for the GPU before teardown; members are destroyed in reverse order, gs_ first, then
    // dev_, then ctx_, and none of them may go while work is still in flight.
    if (dev_) dev_->wait_idle();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  // Turns the renderer on as at start-up.
  void On() {
    // Captures stderr around Init so log_ holds the start-up lines that the tests look for with
    // Has.
    qvncfg::Set("renderer.native", "1");
    testing::internal::CaptureStderr();
    const bool on = qvnnative::Init(dev_.get());
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(on) << log_;
  }
  // A packet through the renderer's GIF entry (mirror and GS).
  void Gif(GifPacket& g) {
    // Goes through the renderer's own entry, so the mirror sees the packet as well as the GS; the
    // queue is then cleared so the same GifPacket can be filled again.
    qvnnative::Gif(2, reinterpret_cast<const uint8_t*>(g.q.data()), g.Bytes(), gs_);
    g.q.clear();
  }
  void Regs(std::initializer_list<std::pair<uint64_t, uint64_t>> regs) {
    GifPacket g;
    g.Regs(regs);
    Gif(g);
  }
  void Upload(uint32_t tbp, uint32_t psm, uint32_t w, uint32_t h, const std::vector<uint32_t>& px) {
    GifPacket g;
    // Format 0x13 takes one byte per pixel, every other format used here takes four; a 16 x 16
    // upload is 256 bytes or 1024 bytes.
    const uint32_t bytes = psm == 0x13 ? w * h : w * h * 4;
    g.Upload(tbp, 1, psm, 0, 0, w, h, px.data(), bytes);
    Gif(g);
  }
  // A strip batch of four vertices drawn with prim; the stored record it became (or null).
  const Stored* Strip(uint64_t prim, uint32_t count = 4) {
    std::vector<NVert> v(count);
    for (uint32_t i = 0; i < count; ++i) {
      // Lays the vertices out two to a row, 32 apart: four give (0,0), (32,0), (0,32), (32,32).
      v[i].x = static_cast<float>(i % 2 * 32);
      v[i].y = static_cast<float>(i / 2 * 32);
      v[i].z = 1000;
    }
    const auto payload = qvnpeer::StripPayload(qvnpeer::IdentityBatch(prim), v);
    Batch(kBatchStrip, count, payload);
    return Last();
  }
  void Batch(uint32_t kind, uint32_t b, const std::vector<uint8_t>& payload) {
    qvnnative::Batch(kind, b, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  // The last batch of any frame buffer stamped with the current vblank, or null when nothing was
  // filed during it, which is how the tests tell a dropped or unfiled batch from a stored one.
  const Stored* Last() const {
    const Stored* last = nullptr;
    for (const auto& [fbp, f] : Frames())
      if (f.vsync == qvnnative::NativeVsyncs() && !f.batches.empty()) last = &f.batches.back();
    return last;
  }
  // All batches stored, over every frame buffer and every vblank.
  size_t Filed() const {
    size_t n = 0;
    for (const auto& [fbp, f] : Frames()) n += f.batches.size();
    return n;
  }
  void Vsync(uint32_t v) { qvnnative::Vsync(v, gs_, true); }

  std::string dir_, log_;
  std::unique_ptr<Vulkan::Context> ctx_;
  std::unique_ptr<Vulkan::Device> dev_;
  qvngs::GSInterface gs_;
};

// ---- Control ----

TEST_F(Native, ApplySeedsTheMirrorFromTheGsThenTurnsOff) {
  // GS memory the mirror never saw: drawn while the renderer was off and the UI not rebuilt.
  std::vector<uint32_t> px(64 * 64);
  // These pixels go straight to the GS, not through qvnnative::Gif, so the mirror never sees them
  // and only seeding can copy them.
  std::mt19937 rng(5);
  for (uint32_t& p : px) p = rng();
  GifPacket g;
  g.Upload(0x2000, 1, 0, 0, 0, 64, 64, px.data(), px.size() * 4);
  gs_.gif_transfer(2, g.q.data(), g.Bytes());
  qvncfg::Set("renderer.native", "0");
  ASSERT_FALSE(qvnnative::Init(dev_.get()));  // off at start

  // Seeding must raise the generation by exactly one, for the mirror as a whole and for every
  // page.
  const uint32_t gen0 = qvnnative::MirrorGen();
  qvncfg::Set("renderer.native", "1");
  testing::internal::CaptureStderr();
  qvnnative::Apply(gs_);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(qvnnative::On()) << log;
  EXPECT_TRUE(Has(log, "[native] on: set-0 strip batches, scale 2x, live on, 0 shot vsyncs -> /tmp/qvn_native\n"))
      << log;
  EXPECT_TRUE(Has(log, "[native] on (menu): scale 2x, state seeded from the GS\n")) << log;

  gs_.flush();
  const uint8_t* vram = static_cast<const uint8_t*>(gs_.map_vram_read(0, 0x400000));
  ASSERT_NE(vram, nullptr);
  // The whole 4 MiB, 0x400000 bytes, of the mirror must equal VRAM byte for byte after seeding.
  EXPECT_EQ(std::memcmp(qvnnative::MirrorData(), vram, 0x400000), 0);
  EXPECT_EQ(qvnnative::MirrorGen(), gen0 + 1);
  // 512 pages of 8192 bytes each cover the 4 MiB.
  for (uint32_t p = 0; p < 512; ++p) ASSERT_EQ(qvnnative::PageGen(p), gen0 + 1) << "page " << p;
  EXPECT_TRUE(qvnnative::Following());

  // From now on the mirror follows what goes to the GS.
  for (uint32_t& p : px) p = rng();
  // This upload goes through the renderer's entry, so the mirror must match VRAM again with no new
  // seeding.
  Upload(0x3000, 0, 64, 64, px);
  gs_.flush();
  vram = static_cast<const uint8_t*>(gs_.map_vram_read(0, 0x400000));
  EXPECT_EQ(std::memcmp(qvnnative::MirrorData(), vram, 0x400000), 0);

  qvncfg::Set("renderer.native", "0");
  // A scale of 12 is above the range and comes back as 8.
  qvncfg::Set("renderer.native_scale", "12");
  testing::internal::CaptureStderr();
  qvnnative::Apply(gs_);
  log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(qvnnative::On());
  EXPECT_EQ(log, "[native] off (menu)\n");
  EXPECT_EQ(qvnnative::Scale(), 8u);
  // Start at 1 so the test can see that LiveImage writes zero into all three when the renderer is
  // off.
  uint32_t w = 1, h = 1, m = 1;
  EXPECT_FALSE(qvnnative::LiveImage(&w, &h, &m).image);
  EXPECT_EQ(w + h + m, 0u);
}

TEST_F(Native, OffIsOffAtStartAsLater) {
  // The switch allows 0 and 1: "off" reads as 0 at start as everywhere, and a scale
  // below the range as its lowest.
  qvncfg::Set("renderer.native", "off");
  qvncfg::Set("renderer.native_scale", "-3");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qvnnative::Init(dev_.get()));
  // Staying off at start writes nothing to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(qvnnative::On());
  EXPECT_EQ(qvnnative::Scale(), 1u);
  qvnnative::Apply(gs_);
  EXPECT_FALSE(qvnnative::On());
}

TEST_F(Native, ZeroAtStartStaysOffAndBuildsNothing) {
  qvncfg::Set("renderer.native", "0");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qvnnative::Init(dev_.get()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // While off, no draw program is built at all.
  EXPECT_EQ(qvnnative::DrawProgram(), nullptr);
}

TEST_F(Native, FailedSetupIsRememberedNotRetried) {
  qvncfg::Set("renderer.native", "1");
  // Makes resource setup fail so the failure path can be seen.
  qvnnative::BreakProgramsForTest(true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qvnnative::Init(dev_.get()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(log, "[native] cannot turn on: resource setup failed\n")) << log;
  EXPECT_FALSE(Has(log, "[native] on:")) << log;

  // Even with working programs now, set-up is not attempted again.
  qvnnative::BreakProgramsForTest(false);
  qvncfg::Set("renderer.native_scale", "3");
  testing::internal::CaptureStderr();
  qvnnative::Apply(gs_);
  log = testing::internal::GetCapturedStderr();
  qvnnative::BreakProgramsForTest(false);
  EXPECT_EQ(log, "[native] cannot turn on: resource setup failed\n");
  EXPECT_FALSE(qvnnative::On());
  EXPECT_EQ(qvnnative::DrawProgram(), nullptr);
}

TEST_F(Native, ProgramsExistOnce) {
  On();
  EXPECT_NE(qvnnative::DrawProgram(), nullptr);
  EXPECT_NE(qvnnative::CompositeProgram(), nullptr);
  EXPECT_TRUE(Has(log_, "[native] on: set-0 strip batches, scale 2x")) << log_;
}

TEST_F(Native, AHundredShotVblanksPlanTheFirst64AndSaySoOnce) {
  std::string list;
  // Vblanks 10, 20, up to 1000: the first 64 are kept, so the last one planned is 640, and 100 -
  // 64 = 36 are reported as ignored.
  for (int v = 1; v <= 100; ++v) list += std::to_string(v * 10) + ",";
  qvncfg::Set("debug.native_shot", list);
  On();
  EXPECT_EQ(qvnnative::ShotVsyncs().size(), 64u);
  EXPECT_EQ(*qvnnative::ShotVsyncs().rbegin(), 640u);
  const std::string line = "[native] debug.native_shot: 36 vsyncs beyond the first 64 ignored\n";
  EXPECT_TRUE(Has(log_, line)) << log_;
  // The line is written once: its first and last positions in the log are the same.
  EXPECT_EQ(log_.find(line), log_.rfind(line));
  // Off and on again: the plan stands, nothing more is said.
  for (const char* on : {"0", "1"}) {
    qvncfg::Set("renderer.native", on);
    testing::internal::CaptureStderr();
    qvnnative::Apply(gs_);
    EXPECT_FALSE(Has(testing::internal::GetCapturedStderr(), "ignored"));
  }
  EXPECT_TRUE(qvnnative::On());
  EXPECT_EQ(qvnnative::ShotVsyncs().size(), 64u);
}

TEST_F(Native, DebugKeysAreReadWhenTurnedOn) {
  qvncfg::Set("debug.native_live", "0");
  qvncfg::Set("debug.native_thr", "20");
  qvncfg::Set("debug.native_dir", "/tmp/elsewhere");
  // Comma and semicolon both separate vblanks: three vblanks in all.
  qvncfg::Set("debug.native_shot", "100,200;300");
  qvncfg::Set("renderer.native_scale", "4");
  On();
  EXPECT_TRUE(Has(log_, "[native] on: set-0 strip batches, scale 4x, live off, 3 shot vsyncs -> /tmp/elsewhere\n"))
      << log_;
  EXPECT_FALSE(qvnnative::LiveOn());
  EXPECT_EQ(qvnnative::Threshold(), 20);
  EXPECT_EQ(qvnnative::ShotVsyncs(), (std::set<uint32_t>{100, 200, 300}));

  // Without live redraw a batch is filed only just before a shot vblank.
  Regs({{qvnpeer::FRAME_1, Frame(0)}, {qvnpeer::PRMODECONT, 1}});
  // With a shot at 100, a strip in vblank 96 is not filed, one in 97 is, and one in 100 is not;
  // BatchCount still counts all three.
  Vsync(96);
  EXPECT_EQ(Strip(qvnpeer::kTriStrip), nullptr);
  Vsync(97);
  EXPECT_NE(Strip(qvnpeer::kTriStrip), nullptr);
  Vsync(100);
  EXPECT_EQ(Strip(qvnpeer::kTriStrip), nullptr);
  EXPECT_EQ(qvnnative::BatchCount(), 3u);
}

TEST_F(Native, StreamDomainFollowsTheHeapAndTheOverride) {
  const VkPhysicalDeviceMemoryProperties& mp = dev_->get_memory_properties();
  // The expected choice: the largest heap of any memory type that is both device local and host
  // visible, taken as Resizable BAR when above 0x40000000 bytes (1 GiB).
  VkDeviceSize heap = 0;
  const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
    if ((mp.memoryTypes[i].propertyFlags & want) == want)
      heap = std::max(heap, mp.memoryHeaps[mp.memoryTypes[i].heapIndex].size);
  const bool bar = heap > 0x40000000ull;
  const std::string line = "[native] host-visible VRAM heap " + std::to_string(heap >> 20) + " MiB: streamed buffers in " +
                           (bar ? "VRAM (Resizable BAR)" : "host memory (no Resizable BAR)") + "\n";

  qvnnative::StreamDomainResetForTest();
  testing::internal::CaptureStderr();
  const auto d1 = qvnnative::StreamDomain(*dev_, false);
  const auto d2 = qvnnative::StreamDomain(*dev_, true);
  // Two calls after a reset write the heap line only once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);  // logged once
  EXPECT_EQ(d1, bar ? Vulkan::BufferDomain::LinkedDeviceHost : Vulkan::BufferDomain::Host);
  EXPECT_EQ(d2, bar ? Vulkan::BufferDomain::LinkedDeviceHostPreferDevice : Vulkan::BufferDomain::Host);

  // debug.rebar overrides what the heap size suggests, both ways; each round resets first so the
  // choice is made and logged again.
  for (const char* rebar : {"0", "1"}) {
    qvncfg::Set("debug.rebar", rebar);
    qvnnative::StreamDomainResetForTest();
    testing::internal::CaptureStderr();
    const auto d = qvnnative::StreamDomain(*dev_, true);
    const std::string log = testing::internal::GetCapturedStderr();
    if (rebar[0] == '1') {
      EXPECT_EQ(d, Vulkan::BufferDomain::LinkedDeviceHostPreferDevice);
      EXPECT_TRUE(Has(log, "streamed buffers in VRAM (Resizable BAR)")) << log;
    } else {
      EXPECT_EQ(d, Vulkan::BufferDomain::Host);
      EXPECT_TRUE(Has(log, "streamed buffers in host memory (no Resizable BAR)")) << log;
    }
  }
}

// ---- Intake ----

TEST_F(Native, StripSizesAreCheckedBeforeAnythingCounts) {
  On();
  Regs({{qvnpeer::FRAME_1, Frame(0)}, {qvnpeer::PRMODECONT, 1}});
  std::vector<NVert> v(4);
  auto payload = qvnpeer::StripPayload(qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v);
  // 368 bytes for four vertices: a 176-byte header plus 48 bytes a vertex.
  ASSERT_EQ(payload.size(), 368u);
  // One byte short: the batch is refused before anything is counted.
  qvnnative::Batch(kBatchStrip, 4, payload.data(), 367);
  EXPECT_EQ(qvnnative::BatchCount(), 0u);
  EXPECT_EQ(qvnnative::VertexCount(), 0u);
  EXPECT_EQ(Filed(), 0u);
  // Counts whose byte need wraps in 32 bits, with that little payload.
  payload.resize(208);
  // 0x05555556 * 48 wraps in 32 bits to 32, and 176 + 32 is exactly the 208 bytes passed;
  // 0xFFFFFFFF * 48 wraps to 2^32 - 48, and adding 176 wraps to 128. Both must still be refused.
  qvnnative::Batch(kBatchStrip, 0x05555556u, payload.data(), 208);
  qvnnative::Batch(kBatchStrip, 0xFFFFFFFFu, payload.data(), 176);
  EXPECT_EQ(qvnnative::BatchCount(), 0u);
  EXPECT_EQ(Filed(), 0u);
  payload.resize(368);
  Batch(kBatchStrip, 4, payload);
  EXPECT_EQ(qvnnative::BatchCount(), 1u);
  EXPECT_EQ(qvnnative::VertexCount(), 4u);
  EXPECT_EQ(Filed(), 1u);
  // No vertices at all: a batch with nothing to draw.
  qvnnative::Batch(kBatchStrip, 0, payload.data(), 176);
  EXPECT_EQ(qvnnative::BatchCount(), 2u);
  ASSERT_EQ(Filed(), 2u);
  EXPECT_TRUE(Last()->verts.empty());
}

TEST_F(Native, AdcWordsTurnTheStripIntoAList) {
  On();
  Regs({{qvnpeer::FRAME_1, Frame(0)}, {qvnpeer::PRMODECONT, 1}});
  std::vector<NVert> v(6);
  for (int i = 0; i < 6; ++i) v[i].x = static_cast<float>(i);
  const auto hdr = qvnpeer::IdentityBatch(qvnpeer::kTriStrip);
  // Words with bits 3 and 5 set: of the strip triangles (0,1,2), (1,2,3), (2,3,4) and (3,4,5),
  // only the two ending at vertices 2 and 4 remain, which gives the list order 0, 1, 2, 2, 3, 4
  // checked below.
  const auto with = qvnpeer::StripPayload(hdr, v, {(1u << 3) | (1u << 5)});
  Batch(kBatchStrip, 6, with);
  const Stored* s = Last();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->list);
  ASSERT_EQ(s->verts.size(), 6u);
  const float order[6] = {0, 1, 2, 2, 3, 4};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s->verts[i].pos[0], order[i]);

  // One word short: the words are not used.
  std::vector<uint8_t> short_adc = with;
  short_adc.pop_back();
  Batch(kBatchStrip, 6, short_adc);
  EXPECT_FALSE(Last()->list);
  EXPECT_EQ(Last()->verts.size(), 6u);

  // The setting off (read once per process) keeps every strip.
  qvncfg::Set("debug.native_adc", "0");
  qvnnative::IntakeResetForTest();
  Batch(kBatchStrip, 6, with);
  EXPECT_FALSE(Last()->list);
}

TEST_F(Native, BatchesOfOneFrameBufferLiveUntilTheNextVblankBringsNew) {
  On();
  // All strips go to frame buffer 0x40, whose batches are kept until the first batch of a later
  // vblank replaces them.
  Regs({{qvnpeer::FRAME_1, Frame(0x40)}, {qvnpeer::PRMODECONT, 1}});
  Vsync(1);
  Strip(qvnpeer::kTriStrip, 3);
  Strip(qvnpeer::kTriStrip, 5);
  ASSERT_EQ(Frames().count(0x40), 1u);
  ASSERT_EQ(Frames()[0x40].batches.size(), 2u);
  EXPECT_EQ(Frames()[0x40].batches[0].verts.size(), 3u);
  EXPECT_EQ(Frames()[0x40].batches[1].verts.size(), 5u);
  Vsync(2);
  EXPECT_EQ(Frames()[0x40].batches.size(), 2u);  // kept over the vblank
  Strip(qvnpeer::kTriStrip, 7);
  ASSERT_EQ(Frames()[0x40].batches.size(), 1u);
  EXPECT_EQ(Frames()[0x40].batches[0].verts.size(), 7u);
  // The frame is stamped with the current vblank, which Last relies on.
  EXPECT_EQ(Frames()[0x40].vsync, qvnnative::NativeVsyncs());
}

TEST_F(Native, ANinthFrameBufferEmptiesTheStoreAtTheVblank) {
  On();
  Regs({{qvnpeer::PRMODECONT, 1}});
  // Eight distinct frame buffers, 0 to 56 in steps of 8, all kept over vblank 1.
  for (uint32_t i = 0; i < 8; ++i) {
    Regs({{qvnpeer::FRAME_1, Frame(i * 8)}});
    Strip(qvnpeer::kTriStrip);
  }
  Vsync(1);
  EXPECT_EQ(Frames().size(), 8u);
  // A ninth buffer is stored at once; the next vblank then empties the whole store.
  Regs({{qvnpeer::FRAME_1, Frame(100)}});
  Strip(qvnpeer::kTriStrip);
  EXPECT_EQ(Frames().size(), 9u);
  Vsync(2);
  EXPECT_TRUE(Frames().empty());
}

TEST_F(Native, CameraAndObjectFollowTheGame) {
  On();
  Regs({{qvnpeer::FRAME_1, Frame(0)}, {qvnpeer::PRMODECONT, 1}});
  // Diagonal 2, 4, 8 with 1, 2, 3 in elements 12 to 14: element 12 of the inverse is -1 / 2 =
  // -0.5.
  const float m[16] = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 1, 2, 3, 1};
  const float s[4] = {1, 2, 3, 4}, o[4] = {5, 6, 7, 8};
  auto cam = qvnpeer::CameraPayload(m, s, o);
  Batch(kBatchCamera, 0, cam);
  auto c = qvnnative::CurrentCamera();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->has_inverse);
  EXPECT_EQ(c->inverse[12], -0.5f);
  EXPECT_EQ(c->viewport_offset[3], 8.0f);

  // The object id comes from the count argument; no payload is needed.
  qvnnative::Batch(kBatchObject, 77, nullptr, 0);
  EXPECT_EQ(Strip(qvnpeer::kTriStrip)->obj, 77);
  // The batch holds the same camera the intake holds, not a copy of its own.
  EXPECT_EQ(Last()->cam, c);

  // 95 bytes: the object id resets, the camera stays.
  qvnnative::Batch(kBatchCamera, 0, cam.data(), 95);
  EXPECT_EQ(qvnnative::CurrentObject(), 0);
  EXPECT_EQ(qvnnative::CurrentCamera(), c);

  // Singular: no camera; batches after it have none.
  const float z[16] = {};
  Batch(kBatchCamera, 0, qvnpeer::CameraPayload(z, s, o));
  EXPECT_EQ(qvnnative::CurrentCamera(), nullptr);
  EXPECT_EQ(Strip(qvnpeer::kTriStrip)->cam, nullptr);

  // A vblank resets the object id.
  qvnnative::Batch(kBatchObject, 5, nullptr, 0);
  Vsync(1);
  EXPECT_EQ(qvnnative::CurrentObject(), 0);
}

TEST_F(Native, NothingIsFiledWhileOffButCameraAndObjectFollow) {
  qvncfg::Set("renderer.native", "0");
  EXPECT_FALSE(qvnnative::Init(dev_.get()));
  // While off, none of these kinds is filed or counted, but camera and object keep up so they are
  // right when the renderer is turned on.
  std::vector<NVert> v(4);
  Batch(kBatchStrip, 4, qvnpeer::StripPayload(qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v));
  Batch(kBatchPalette, 0, qvnpeer::PalettePayload());
  Batch(kBatchSkinned, 4, qvnpeer::SkinPayload(qvnpeer::kSkinLoop[0], 4, qvnpeer::kTriStrip));
  qvnnative::Batch(kBatchEnvRedraw, 0, nullptr, 0);
  EXPECT_EQ(Filed(), 0u);
  EXPECT_EQ(qvnnative::BatchCount(), 0u);
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(qvnpeer::CameraPayload(m, m, m).size() == kCameraBytes);
  Batch(kBatchCamera, 0, qvnpeer::CameraPayload(m, m, m));
  EXPECT_NE(qvnnative::CurrentCamera(), nullptr);
  qvnnative::Batch(kBatchObject, 9, nullptr, 0);
  EXPECT_EQ(qvnnative::CurrentObject(), 9);
}

TEST_F(Native, AFullStoreCountsButDoesNotFile) {
  On();
  Regs({{qvnpeer::FRAME_1, Frame(0)}, {qvnpeer::PRMODECONT, 1}});
  // Room for exactly three records of 100 vertices each, so the fourth and fifth strips are
  // dropped.
  qvnnative::SetStoreCapForTest(3 * (sizeof(Stored) + 100 * sizeof(GpuNativeVertex)));
  Vsync(1);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) Strip(qvnpeer::kTriStrip, 100);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Filed(), 3u);
  EXPECT_EQ(qvnnative::BatchCount(), 5u);
  EXPECT_EQ(qvnnative::DroppedCount(), 2u);
  // One line for the first drop only; the cap is so small that it shows as 0 MiB.
  EXPECT_EQ(log, "[native] vsync 1: batch store full (0 MiB); batches dropped until the next vsync\n");
  // The next vblank's batches for the same frame buffer replace the old ones.
  Vsync(2);
  testing::internal::CaptureStderr();
  Strip(qvnpeer::kTriStrip, 100);
  Strip(qvnpeer::kTriStrip, 100);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  EXPECT_EQ(Filed(), 2u);
  // The cap is process-wide, so it is put back for the tests that follow.
  qvnnative::SetStoreCapForTest(qvnnative::kStoreBytes);
}

TEST_F(Native, VblankReportEvery600) {
  On();
  Regs({{qvnpeer::FRAME_1, Frame(0)}, {qvnpeer::PRMODECONT, 1}});
  Strip(qvnpeer::kTriStrip, 4);
  Strip(qvnpeer::kTriStrip, 6);
  testing::internal::CaptureStderr();
  Vsync(599);
  Vsync(600);
  Vsync(601);
  // Vblank 599 composites the two strips; 600 and 601 reuse that composite.
  const std::string log = testing::internal::GetCapturedStderr();
  // The report comes only on vblank 600: two batches with 4 + 6 = 10 vertices.
  EXPECT_NE(log.find("[native] vsync 600: 2 batches, 10 vertices, 1 live composites so far\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("vsync 599:"), std::string::npos) << log;
  EXPECT_EQ(log.find("vsync 601:"), std::string::npos) << log;
}

// ---- Snapshot ----

class Snap : public Native {
 protected:
  // Every snapshot test starts with the renderer on, frame buffer 0, PRMODECONT 1 and TEXA 0x80 in
  // both of its fields.
  void SetUp() override {
    Native::SetUp();
    // Stops if the base setup already failed, so On is not called on a broken device.
    if (HasFatalFailure()) return;
    On();
    Regs({{qvnpeer::FRAME_1, Frame(0)}, {qvnpeer::PRMODECONT, 1}, {qvnpeer::TEXA, 0x80ull << 32 | 0x80}});
  }
  std::vector<uint32_t> Pixels(uint32_t n, uint32_t seed) {
    std::vector<uint32_t> p(n);
    std::mt19937 rng(seed);
    // The top bit is set in every pixel.
    for (uint32_t& x : p) x = rng() | 0x80000000u;
    return p;
  }
  const Stored* Textured(uint64_t tex0, uint64_t extra = 0) {
    Regs({{qvnpeer::TEX0_1, tex0}});
    return Strip(qvnpeer::kTriStrip | kTme | extra);
  }
};

TEST_F(Snap, UntexturedGetsWhite) {
  // An untextured strip gets a shared 1 x 1 white texture with no decode and no palette.
  const Stored* s = Strip(qvnpeer::kTriStrip);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->tex, nullptr);
  EXPECT_EQ(s->tex->width, 1u);
  EXPECT_EQ(s->tex->height, 1u);
  EXPECT_EQ(s->tex->texels, std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(s->clut, nullptr);
  EXPECT_EQ(qvnnative::TexDecodes(), 0u);
}

TEST_F(Snap, SameTextureOneDecodeChangedBytesANewOne) {
  const auto a = Pixels(64, 1);
  Upload(0x1000, 0, 8, 8, a);
  const uint64_t t = Tex0(0x1000, 0, 3);
  EXPECT_EQ(Textured(t)->reg[qvnnative::kRegTex0], t);
  const auto t1 = Last()->tex;
  // The same TEX0 over the same bytes shares one decoded texture: one decode, one pointer.
  const auto t2 = Textured(t)->tex;
  EXPECT_EQ(qvnnative::TexDecodes(), 1u);
  EXPECT_EQ(t1, t2);
  ASSERT_EQ(t1->width, 8u);
  EXPECT_EQ(t1->texels[9], a[9]);

  // Same bytes again: new generation, same content, no decode.
  Upload(0x1000, 0, 8, 8, a);
  EXPECT_EQ(Textured(t)->tex, t1);
  EXPECT_EQ(qvnnative::TexDecodes(), 1u);

  // Changed bytes: a new decode; the earlier batch keeps what it snapshotted.
  const auto b = Pixels(64, 2);
  Upload(0x1000, 0, 8, 8, b);
  const auto t3 = Textured(t)->tex;
  EXPECT_EQ(qvnnative::TexDecodes(), 2u);
  EXPECT_NE(t3, t1);
  EXPECT_EQ(t3->texels[9], b[9]);
  // The first batch still holds the texture decoded from the first upload.
  EXPECT_EQ(Frames()[0].batches[0].tex->texels[9], a[9]);
}

TEST_F(Snap, CldIsSharedTexaIsNot) {
  Upload(0x1000, 0, 8, 8, Pixels(64, 3));
  const auto t1 = Textured(Tex0(0x1000, 0, 3, 0x200, 0))->tex;
  // A CLD difference alone shares the decode; a TEXA change gives a new one.
  const auto t2 = Textured(Tex0(0x1000, 0, 3, 0x200, 2))->tex;
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(qvnnative::TexDecodes(), 1u);
  Regs({{qvnpeer::TEXA, 0x40ull << 32 | 0x40}});
  const auto t3 = Textured(Tex0(0x1000, 0, 3, 0x200, 0))->tex;
  EXPECT_NE(t3, t1);
  EXPECT_EQ(qvnnative::TexDecodes(), 2u);
}

TEST_F(Snap, PaletteChangeDecodesPalettedTexturesOnly) {
  // An 8-bit texture (16 x 16) with a 32-bit palette at CBP 0x2000, and a 32-bit texture.
  std::vector<uint32_t> idx(64);
  // Each word packs four indices in a row, so the 16 x 16 texture's 256 bytes hold 0 to 255 and
  // texel n uses palette entry n.
  for (uint32_t i = 0; i < 64; ++i) idx[i] = (i * 4) | (i * 4 + 1) << 8 | (i * 4 + 2) << 16 | (i * 4 + 3) << 24;
  Upload(0x1000, 0x13, 16, 16, idx);
  Upload(0x2000, 0, 16, 16, Pixels(256, 4));
  Upload(0x3000, 0, 8, 8, Pixels(64, 5));
  const uint64_t t8 = Tex0(0x1000, 0x13, 4, 0x2000, 1);
  const uint64_t ct32 = Tex0(0x3000, 0, 3);
  const auto a = Textured(t8)->tex;
  EXPECT_EQ(Last()->clut, nullptr);  // not rendered by the GS: no palette copy
  Textured(ct32);
  EXPECT_EQ(qvnnative::TexDecodes(), 2u);

  // A new palette, loaded by the next TEX0 write (CLD 1).
  const auto pal2 = Pixels(256, 6);
  Upload(0x2000, 0, 16, 16, pal2);
  const auto b = Textured(t8)->tex;
  EXPECT_EQ(qvnnative::TexDecodes(), 3u);
  EXPECT_NE(a, b);
  // Texel 5 holds index 5, so it takes entry 5 of the new palette.
  EXPECT_EQ(b->texels[5], pal2[5]);
  Textured(ct32);
  // The 32-bit texture has no palette and is not decoded again.
  EXPECT_EQ(qvnnative::TexDecodes(), 3u);
}

TEST_F(Snap, PrmodeContClearTakesAttributesFromPrmode) {
  Upload(0x1000, 0, 8, 8, Pixels(64, 7));
  // With PRMODECONT 0 the attributes come from register 0x1B (TME and bit 6) rather than from the
  // tag.
  Regs({{qvnpeer::TEX0_1, Tex0(0x1000, 0, 3)}, {qvnpeer::PRMODECONT, 0}, {0x1B, kTme | (1 << 6)}});
  const Stored* s = Strip(qvnpeer::kTriStrip);  // the tag has no TME, PRMODE has
  EXPECT_EQ(s->reg[qvnnative::kRegPrim], qvnpeer::kTriStrip | kTme | (1 << 6));
  EXPECT_EQ(s->tex->width, 8u);
  EXPECT_EQ(qvnnative::TexDecodes(), 1u);
}

TEST_F(Snap, ContextTwoTakesTheSecondRegisters) {
  Upload(0x1000, 0, 8, 8, Pixels(64, 8));
  const uint64_t t2 = Tex0(0x1000, 0, 3);
  // Distinct values in the second-context registers, so each stored slot can be traced to its
  // source.
  Regs({{0x07, t2}, {0x09, 0x11}, {0x15, 0x22}, {0x19, 0x33}, {0x41, 0x44}, {0x43, 0x55}, {0x48, 0x66},
        {0x4D, Frame(0x77)}, {0x4F, 0x88}, {0x3D, 0x99}});
  const Stored* s = Strip(qvnpeer::kTriStrip | kTme | kCtxt);
  ASSERT_NE(s, nullptr);
  const uint64_t want[qvnnative::kRegCount] = {qvnpeer::kTriStrip | kTme | kCtxt, t2, 0x11, 0x22, 0x33,
                                               0x80ull << 32 | 0x80, 0x99, 0x44, 0x55, 0x66, Frame(0x77), 0x88};
  for (int i = 0; i < qvnnative::kRegCount; ++i) EXPECT_EQ(s->reg[i], want[i]) << "register " << i;
  EXPECT_EQ(Frames().count(0x77), 1u);  // filed under FRAME_2's buffer
}

TEST_F(Snap, CacheEmptiedAbove1024Entries) {
  // 1 x 1 textures at distinct bases.
  for (uint32_t i = 0; i < 1024; ++i) Textured(Tex0(0x100 + i * 4, 0, 0));
  EXPECT_EQ(qvnnative::TexCacheSizeForTest(), 1024u);
  EXPECT_EQ(qvnnative::TexDecodes(), 1024u);
  Textured(Tex0(0x100, 0, 0));  // 1024 entries: kept, a hit
  EXPECT_EQ(qvnnative::TexDecodes(), 1024u);
  // The 1025th entry still goes in; the cache is emptied only at the next lookup.
  Textured(Tex0(0x100 + 1024 * 4, 0, 0));
  EXPECT_EQ(qvnnative::TexCacheSizeForTest(), 1025u);
  // Found over 1024 entries, so the cache is emptied before the lookup: decoded again, leaving one
  // entry.
  Textured(Tex0(0x100, 0, 0));  // 1025: emptied first, decoded again
  EXPECT_EQ(qvnnative::TexDecodes(), 1026u);
  EXPECT_EQ(qvnnative::TexCacheSizeForTest(), 1u);
}

TEST_F(Snap, CacheEmptiedAboveItsByteBudget) {
  // A budget of three 64 x 64 textures, 49152 bytes; the fourth still goes in, past the budget.
  qvnnative::SetTexCacheBudgetForTest(3 * 64 * 64 * 4);
  for (uint32_t i = 0; i < 4; ++i) Textured(Tex0(0x1000 + i * 0x100, 0, 6));  // 64 x 64 each
  EXPECT_EQ(qvnnative::TexCacheSizeForTest(), 4u);
  // Over budget at this lookup, so the cache is emptied and the texture decoded again: five
  // decodes, one entry.
  const Stored* s = Textured(Tex0(0x1000, 0, 6));
  EXPECT_EQ(qvnnative::TexCacheSizeForTest(), 1u);
  EXPECT_EQ(qvnnative::TexDecodes(), 5u);
  EXPECT_EQ(s->tex->width, 64u);
  // The budget is process-wide and is put back for later tests.
  qvnnative::SetTexCacheBudgetForTest(512ull << 20);
}

}  // namespace
