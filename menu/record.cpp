// The settings record the game reads (frame period, audio switch and levels, menu open,
// restart request) and the F10 performance overlay: a frames-per-second box, or a panel
// with frame-time statistics, a frame-time graph and the renderer's counters.
#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "menu/host.h"
#include "platform/vk/vulkan.h"

namespace qvnmenu {

namespace {

// Packed ImGui colours: kAccent for the panel title and the FPS box brackets, kText for the FPS
// figure, and kLabel for row labels.
constexpr ImU32 kAccent = 0xFFFFD676;
constexpr ImU32 kText = 0xFFFCEEE8;
constexpr ImU32 kLabel = 0xFF999171;

// The GPU's name and its largest device-local heap, read once.
bool g_gpu_read = false;
// Filled by ReadGpu and shown in the panel's GPU and VRAM rows.
std::string g_gpu_name;
double g_vram_gb = 0;

// Scratch for the statistics and the graph (no allocation per frame once grown).
std::vector<float> g_scratch;

// The flag is set before the device check, so a first call made without a device leaves the name
// empty and VRAM at 0 on every later call.
void ReadGpu() {
  if (g_gpu_read) return;
  g_gpu_read = true;
  Vulkan::Device* dev = HostDevice();
  if (!dev) return;
  const char* name = dev->get_device_name();
  g_gpu_name = name ? name : "";
  const VkPhysicalDeviceMemoryProperties& mem = dev->get_memory_properties();
  VkDeviceSize best = 0;
  for (uint32_t i = 0; i < mem.memoryHeapCount; i++)
    if (mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) best = std::max(best, mem.memoryHeaps[i].size);
  // Converts bytes to GiB; for example, a heap of 8589934592 bytes shows as 8.0.
  g_vram_gb = static_cast<double>(best) / double(1ull << 30);
}

// Drawn straight into the given list, with no ImGui window, pinned to the top right. With s = 1, a
// text width of 60 and W = 1920, the box spans x 1832 to 1906, because the 14 px margin and 7 px
// padding on each side frame the text.
void FpsBox(ImDrawList* list, float s) {
  char t[48];
  std::snprintf(t, sizeof t, "%.0f FPS", g_fps_shown);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, t);
  const float W = ImGui::GetIO().DisplaySize.x;
  const float p = 7 * s, m = 14 * s;
  const ImVec2 a(W - m - ts.x - 2 * p, m), b(W - m, m + ts.y + 2 * p);
  list->AddRectFilled(a, b, 0xBE2C0D0E);
  list->AddRect(a, b, 0x78EBB496, 0.0f, 0, 1.0f);
  DrawBrackets(list, a, b, kAccent, 6 * s, 1.5f * s);
  list->AddText(font, size, ImVec2(a.x + p, a.y + p), kText, t);
}

// The value starts 150*s from the window's content start whatever the label's width, so values
// line up in one column.
void Row(const char* label, float s, const char* value) {
  ImGui::PushStyleColor(ImGuiCol_Text, kLabel);
  ImGui::TextUnformatted(label);
  ImGui::PopStyleColor();
  ImGui::SameLine(ImGui::GetCursorStartPos().x + 150 * s);
  ImGui::TextUnformatted(value);
}

// The panel's rows below the graph and above it: label and value text.
struct PanelRow {
  const char* label;
  // snprintf truncates any value longer than 127 characters.
  char value[128];
};

// Every text is formatted before Begin, because its width sets the window size, and
// SetNextWindowSize has to come before Begin.
void FullPanel(float s) {
  ReadGpu();
  float avg = 0, low1 = 0, low01 = 0, mx = 0;
  // Percentiles fills g_scratch with sorted frame times. The graph below then overwrites it, so
  // the statistics must be taken first.
  Percentiles(&avg, &low1, &low01, &mx);
  PanelRow top[2] = {{"FPS", {}}, {"FRAME", {}}};
  std::snprintf(top[0].value, sizeof top[0].value, "%.1f    vblanks %.1f    1%% low %.1f    0.1%% low %.1f", g_fps_shown,
                g_vps_shown, low1, low01);
  std::snprintf(top[1].value, sizeof top[1].value, "%.2f ms avg    %.1f ms max", avg, mx);
  const Stats& st = g_st;
  PanelRow rows[8] = {{"WINDOW", {}}, {"IMAGE", {}}, {"PRESENT", {}}, {"GPU", {}},
                      {"VRAM", {}},   {"RING", {}},  {"VSYNCS", {}},  {"NATIVE", {}}};
  std::snprintf(rows[0].value, sizeof rows[0].value, "%u x %u", st.win_w, st.win_h);
  std::snprintf(rows[1].value, sizeof rows[1].value, "%u x %u   (scanout %u x %u)", st.src_w, st.src_h, st.scan_w,
                st.scan_h);
  std::snprintf(rows[2].value, sizeof rows[2].value, "%s", st.present ? st.present : "");
  std::snprintf(rows[3].value, sizeof rows[3].value, "%s", g_gpu_name.c_str());
  std::snprintf(rows[4].value, sizeof rows[4].value, "%.1f GB", g_vram_gb);
  // A ring size of 0 shows as 0% instead of dividing by zero.
  const double pct = st.ring_size ? double(st.ring_used) * 100.0 / double(st.ring_size) : 0.0;
  std::snprintf(rows[5].value, sizeof rows[5].value, "%.2f MB / %u MB (%.1f%%)",
                double(st.ring_used) / double(1u << 20), st.ring_size >> 20, pct);
  std::snprintf(rows[6].value, sizeof rows[6].value, "%llu   presents %llu", static_cast<unsigned long long>(st.vsyncs),
                static_cast<unsigned long long>(st.presents));
  if (st.native)
    std::snprintf(rows[7].value, sizeof rows[7].value, "%u batches/frame   frames native %llu / VU1+GS %llu",
                  st.batches, static_cast<unsigned long long>(st.native_presents),
                  static_cast<unsigned long long>(st.presents - st.native_presents));
  else
    std::snprintf(rows[7].value, sizeof rows[7].value, "off (all 3D through VU1 + the software GS)");

  // 420 units wide, wider when a value needs it (long counts, a long GPU name), up to the
  // display's width less the margins.
  const ImGuiIO& io = ImGui::GetIO();
  // This must be the same font that is pushed before the rows are drawn; otherwise the measured
  // width would not fit the drawn text.
  ImFont* font = g_small ? g_small : ImGui::GetFont();
  const float px = font->FontSize * font->Scale * io.FontGlobalScale;
  float widest = 0;
  for (const PanelRow& r : top) widest = std::max(widest, font->CalcTextSizeA(px, FLT_MAX, 0.0f, r.value).x);
  for (const PanelRow& r : rows) widest = std::max(widest, font->CalcTextSizeA(px, FLT_MAX, 0.0f, r.value).x);
  const ImVec2 display = io.DisplaySize;
  const float width = std::max(420 * s, std::min(2 * 14 * s + 150 * s + widest + 4 * s, display.x - 28 * s));

  // The pivot (1, 0) anchors the window's top-right corner 14*s from the display's top-right
  // corner.
  ImGui::SetNextWindowPos(ImVec2(display.x - 14 * s, 14 * s), ImGuiCond_Always, ImVec2(1, 0));
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 10 * s));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                                 ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  // The flags stop the panel from ever taking the mouse, focus or navigation.
  const bool shown = ImGui::Begin("##perf", nullptr, flags);
  ImGui::PopStyleVar();
  if (ImGuiWindow* w = ImGui::GetCurrentWindow()) {
    // While the menu is open, the panel moves behind the menu's windows; otherwise it is drawn
    // above everything.
    if (IsOpen())
      ImGui::BringWindowToDisplayBack(w);
    else
      ImGui::BringWindowToDisplayFront(w);
  }
  if (shown) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    // Drawn before any widget, so the frame lies under the text: a smaller scale, slightly
    // translucent, and without the grid.
    Panel(list, pos, ImVec2(pos.x + size.x, pos.y + size.y), 0.6f * s, 0.9f, false);
    if (g_small) ImGui::PushFont(g_small);

    ImGui::PushStyleColor(ImGuiCol_Text, kAccent);
    ImGui::TextUnformatted("QVN-GPU  PERFORMANCE");
    ImGui::PopStyleColor();
    for (const PanelRow& r : top) Row(r.label, s, r.value);

    // The last frame times, oldest first.
    const int n = static_cast<int>(g_ft.size());
    const int count = std::min(240, n);
    g_scratch.resize(static_cast<size_t>(count));
    // If g_ft_pos is the slot after the newest entry, then with n = 600, pos = 10 and count = 240,
    // indices run from 370 up to 9. The last one is the newest frame.
    for (int i = 0; i < count; i++) g_scratch[i] = g_ft[static_cast<size_t>((g_ft_pos + n - count + i) % n)];
    // The graph's top is at least 34 ms; a slower worst frame raises it to that frame's time.
    ImGui::PlotLines("##ft", g_scratch.data(), count, 0, nullptr, 0.0f, std::max(34.0f, mx),
                     ImVec2(ImGui::GetContentRegionAvail().x, 54 * s));

    for (const PanelRow& r : rows) Row(r.label, s, r.value);
    if (g_small) ImGui::PopFont();
  }
  // End is called whether Begin returned true or false, as ImGui requires.
  ImGui::End();
}

}  // namespace

// Example: "60" gives 1000000 / 60 = 16666 microseconds. Both "uncapped" and a null pointer (read
// as an empty string, which parses as 0) take the early paths.
uint32_t FrameUs(const char* fps_limit) {
  if (!fps_limit) fps_limit = "";
  if (std::strcmp(fps_limit, "uncapped") == 0) return 0;
  // Base 10 in 64 bits: leading white space and a sign, up to the first non-digit, 0
  // without digits; out of range saturates (and so gives 0 or invalid below).
  const long long limit = std::strtoll(fps_limit, nullptr, 10);
  if (limit <= 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(1000000 / limit);
}

// Does nothing until the shared region exists.
void Publish(bool restart) {
  if (!g_shared) return;
  GpuSettings& r = *reinterpret_cast<GpuSettings*>(g_shared);
  const uint32_t frame_us = FrameUs(qvncfg::Get("game.fps_limit").c_str());
  const uint32_t enabled = qvncfg::GetBool("audio.enabled") ? 1 : 0;
  const uint32_t master = static_cast<uint32_t>(qvncfg::GetInt("audio.master"));
  const uint32_t music = static_cast<uint32_t>(qvncfg::GetInt("audio.music"));
  const uint32_t effects = static_cast<uint32_t>(qvncfg::GetInt("audio.effects"));
  const uint32_t voice = static_cast<uint32_t>(qvncfg::GetInt("audio.voice"));
  // Every value is read from the config before SeqWrite, so only stores happen while the sequence
  // word is odd.
  const uint32_t open = IsOpen() ? 1 : 0;
  // The word may have been left odd (the region is also the game's): the helper makes it
  // odd from any value and even after.
  qvnshm::SeqWrite(r.seq, [&] {
    constexpr auto o = std::memory_order_relaxed;
    qvnshm::Store(r.frame_us, frame_us, o);
    qvnshm::Store(r.audio_enabled, enabled, o);
    qvnshm::Store(r.audio_master, master, o);
    qvnshm::Store(r.audio_music, music, o);
    qvnshm::Store(r.audio_effects, effects, o);
    qvnshm::Store(r.audio_voice, voice, o);
    qvnshm::Store(r.menu_open, open, o);
    // Only ever set to 1 here; when restart is false, the field is left as it was.
    if (restart) qvnshm::Store(r.restart_request, 1, o);
    qvnshm::Store(r.valid, 1, o);
  });
}

// "full" gives 2 and "fps" gives 1; any other value, including an empty one, turns the overlay
// off.
int OverlayMode() {
  const std::string_view m = qvncfg::View("overlay.mode");
  if (m == "full") return 2;
  if (m == "fps") return 1;
  return 0;
}

// All four outputs are 0 when there are no frame times. The lows are FPS figures taken from the
// mean of the slowest 1% and 0.1% of frames.
void Percentiles(float* avg_ms, float* low1_fps, float* low01_fps, float* max_ms) {
  *avg_ms = *low1_fps = *low01_fps = *max_ms = 0;
  const size_t n = g_ft.size();
  if (n == 0) return;
  double sum = 0;
  for (float v : g_ft) sum += v;
  // Example: n = 1000 gives k1 = 10 and k01 = 1. Since k01 never exceeds k1, the sorted prefix
  // covers both sums.
  const size_t k1 = std::max<size_t>(1, n / 100), k01 = std::max<size_t>(1, n / 1000);
  if (g_scratch.capacity() < static_cast<size_t>(kFrameRing)) g_scratch.reserve(kFrameRing);  // once
  g_scratch.assign(g_ft.begin(), g_ft.end());
  // Sorts only the k1 slowest frames, slowest first; that prefix also holds the max at index 0.
  std::partial_sort(g_scratch.begin(), g_scratch.begin() + static_cast<ptrdiff_t>(k1), g_scratch.end(),
                    std::greater<float>());
  double top1 = 0, top01 = 0;
  for (size_t i = 0; i < k1; i++) top1 += g_scratch[i];
  for (size_t i = 0; i < k01; i++) top01 += g_scratch[i];
  *avg_ms = static_cast<float>(sum / double(n));
  *low1_fps = top1 > 0 ? static_cast<float>(1000.0 / (top1 / double(k1))) : 0.0f;
  *low01_fps = top01 > 0 ? static_cast<float>(1000.0 / (top01 / double(k01))) : 0.0f;
  *max_ms = g_scratch[0];
}

// g_overlay uses the same codes as OverlayMode; 0 draws nothing.
void PerfOverlay(ImDrawList* list, float s) {
  if (g_overlay == 1)
    FpsBox(list, s);
  else if (g_overlay == 2)
    FullPanel(s);
}

}  // namespace qvnmenu
