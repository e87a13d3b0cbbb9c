// The effects layer's GIF parser on the native renderer's road (parse once, the mirror's
// hooks, the software GS) against the road with the renderer off (the mirror's own
// tracker, then the software GS) on the same bytes: 256 x 256 CT32 uploads, and sprites
// outside the scissor (the GS draws nothing) while a post phase records every one of them.
// road 0: renderer off; road 1: effects parser.
// QVN_BENCH_LIBS: qvn_native
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gsmem/gif_stream.h"
#include "gsmem/mirror.h"
#include "native/fx/fx.h"
#include "native/fx/records.h"
#include "platform/gs/gs_interface.h"

namespace {

using gsmem_test::Stream;

void Feed(bool fx, qvngs::GSInterface& gs, const Stream& s) {
  const uint32_t n = static_cast<uint32_t>(s.b.size());
  if (fx) {
    qvnfx::Gif(2, s.b.data(), n, gs, qvnnative::TrackQword, qvnnative::TrackPath(2), qvnnative::TrackImage);
    qvnnative::XferFlush();
  } else {
    qvnnative::Track(2, s.b.data(), n);
    gs.gif_transfer(2, s.b.data(), n);
  }
}

void BM_Upload(benchmark::State& state) {
  const bool fx = state.range(0) != 0;
  std::vector<uint8_t> px(256 * 256 * 4);
  std::mt19937 rng(1);
  for (uint8_t& b : px) b = static_cast<uint8_t>(rng());
  std::vector<Stream> packets(4);
  for (uint32_t i = 0; i < 4; ++i) {
    packets[i].StartUpload(0, i * 0x400, 4, 0, 0, 256, 256);
    packets[i].Image(px);
  }
  qvngs::GSInterface gs;
  if (!gs.init(nullptr, {})) return state.SkipWithError("init failed");
  qvnfx::ResetForTest();
  qvnnative::TrackRestart();
  uint32_t i = 0;
  for (auto _ : state) {
    Feed(fx, gs, packets[i++ & 3]);
    benchmark::ClobberMemory();
  }
  gs.flush();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packets[0].b.size()));
}
BENCHMARK(BM_Upload)->ArgName("road")->Arg(0)->Arg(1)->UseRealTime();

void Ad(Stream& s, std::initializer_list<std::pair<uint32_t, uint64_t>> w) { s.AD(w); }

void BM_ScissoredSprites(benchmark::State& state) {
  const bool fx = state.range(0) != 0;
  // The frame buffer's context, a native batch and the effect that starts the phase.
  Stream ctx, nat, trigger, sprites;
  Ad(ctx, {{0x4C, 8ull << 16}, {0x4E, 0x100 | 1ull << 32}, {0x47, 3ull << 16}, {0x40, 511ull << 16 | 447ull << 48},
           {0x42, 0x44}});
  nat.Tag(1, qvngif::kPacked, 1, 0x5, true, true, 0x03);
  nat.Q(0, 0);
  Ad(trigger, {{0x06, 0x264020000ull}, {0x00, 0x156}, {0x03, 8 | 8ull << 16}, {0x05, 0}, {0x03, 8200 | 7176ull << 16},
               {0x05, 8192 | 7168ull << 16}});
  // 1000 sprites of a PACKED tag (PRE), right of the scissor.
  const uint32_t n = 1000;
  sprites.Tag(n, qvngif::kPacked, 3, 0x551, true, false, 0x46);
  for (uint32_t i = 0; i < n; ++i) {
    sprites.Q(0x80 | 0x40ull << 32, 0x20 | 0x80ull << 32);
    sprites.Q((9000 + i % 64 * 16) | uint64_t(i % 400 * 16) << 32, 0);
    sprites.Q((9160 + i % 64 * 16) | uint64_t(i % 400 * 16 + 160) << 32, 0);
  }
  // One GS and one effects state for every run: a record's arrays keep their memory from
  // frame to frame, as they do in the game.
  static qvngs::GSInterface gs;
  static bool ready = false;
  if (!ready) {
    if (!gs.init(nullptr, {})) return state.SkipWithError("init failed");
    qvnfx::ResetForTest();
    qvnnative::TrackRestart();
    ready = true;
  }
  static uint32_t v = 0;
  uint32_t recorded = 32;
  for (auto _ : state) {
    if (fx && recorded == 32) {
      // A record holds at most 32768 draws: a new frame and phase before it is full.
      state.PauseTiming();
      qvnfx::Vsync(++v, gs);
      Feed(true, gs, ctx);
      qvnfx::NativeFbp(0, 0x100);
      qvnfx::NativeNext(1);
      qvnfx::Gif(1, nat.b.data(), static_cast<uint32_t>(nat.b.size()), gs, qvnnative::TrackQword,
                 qvnnative::TrackPath(1), qvnnative::TrackImage);
      Feed(true, gs, trigger);
      recorded = 0;
      state.ResumeTiming();
    }
    Feed(fx, gs, sprites);
    ++recorded;
    benchmark::ClobberMemory();
  }
  gs.flush();
  const qvnfx::PostFrame* rec = qvnfx::PostOf(0);
  if (fx && (!rec || rec->prims.empty())) state.SkipWithError("nothing recorded");
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sprites.b.size()));
}
BENCHMARK(BM_ScissoredSprites)->ArgName("road")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
