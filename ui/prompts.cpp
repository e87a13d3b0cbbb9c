#include "ui/prompts.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg/cfg.h"
#include "overlay/render.h"
#include "platform/sdl/sdl.h"
#include "ui/alpha.h"
#include "ui/png.h"

namespace qvnui {
namespace {

constexpr int kFamilies = 4;
constexpr int kButtons = 10;
constexpr const char* kFamily[kFamilies] = {"xbox", "playstation", "nintendo", "keyboard"};
constexpr const char* kButton[kButtons] = {"south", "east", "west", "north", "lb",
                                           "rb",    "lt",   "rt",   "back",  "start"};
// The values display.prompt_style allows (its key-table row); anything else is "default".
constexpr int kStyles = 6;
constexpr const char* kStyle[kStyles] = {"default", "light", "retro", "alt", "alt2", "drawn"};
constexpr int kDrawn = 5;
// Larger icons are refused from their header, before they are decoded.
constexpr int kMaxIconSide = 1024;

bool g_have_pad = false;

// Icons by family, style and button: every path is tried once per process and its
// result, failures included (id 0), kept to the end.
struct Icon {
  bool tried;
  uint64_t id;
};
Icon g_cache[kFamilies][kStyles][kButtons];

bool g_dir_found = false;
std::string g_dir;  // the prompt icon folder; empty when none was found
PromptUpload g_upload = nullptr;

std::string FindFolder() {
  const char* app = std::getenv("APPDIR");
  if (app && *app) return std::string(app) + "/usr/share/qvn/prompts";
  const std::string base = qvnsdl::GetBasePath();
  if (base.empty()) return std::string();
  for (const char* sub : {"../share/qvn/prompts", "share/qvn/prompts", "prompts"}) {
    std::string path = base + sub;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return std::string();
}

uint64_t LoadFile(const std::string& path) {
  PngImage img;
  if (LoadPng(path, kMaxIconSide, &img) != PngStatus::kOk) return 0;
  return g_upload ? g_upload(0, img.rgba.data(), img.width, img.height)
                  : qvnmenu::RenderTexture(0, img.rgba.data(), img.width, img.height);
}

uint64_t Load(int family, int style, int button) {
  Icon& icon = g_cache[family][style][button];
  if (icon.tried) return icon.id;
  if (!g_dir_found) {
    g_dir = FindFolder();
    g_dir_found = true;
  }
  icon.tried = true;
  icon.id = 0;
  if (!g_dir.empty()) {
    std::string path = g_dir;
    path += '/';
    path += kFamily[family];
    path += '/';
    path += kStyle[style];
    path += '/';
    path += kButton[button];
    path += ".png";
    icon.id = LoadFile(path);
  }
  return icon.id;
}

int StyleIndex() {
  const char* s = qvncfg::CStr("display.prompt_style");
  if (!s) return 0;
  for (int i = 0; i < kStyles; ++i)
    if (std::strcmp(s, kStyle[i]) == 0) return i;
  return 0;
}

bool Is(const char* value, const char* text) { return value && std::strcmp(value, text) == 0; }

}  // namespace

void PromptsFrame(bool pad) { g_have_pad = pad; }

int PromptFamily() {
  const char* p = qvncfg::CStr("display.prompts");
  for (int i = 0; i < kFamilies; ++i)
    if (Is(p, kFamily[i])) return i;
  if (!g_have_pad) return 3;
  const char* layout = qvncfg::CStr("gamepad.layout");
  if (Is(layout, "playstation")) return 1;
  if (Is(layout, "nintendo")) return 2;
  return 0;
}

uint64_t PromptIcon(int button) {
  if (static_cast<unsigned>(button) >= static_cast<unsigned>(kButtons)) return 0;
  const int style = StyleIndex();
  if (style == kDrawn) return 0;
  const int family = PromptFamily();
  if (family == 1 && button >= 8) return 0;  // no back or start icons for the PlayStation pad
  uint64_t id = Load(family, style, button);
  if (id == 0 && style != 0) id = Load(family, 0, button);
  return id;
}

bool PromptDraw(ImDrawList* list, int button, ImVec2 centre, float size, float alpha) {
  const uint64_t id = PromptIcon(button);
  if (id == 0) return false;
  const float half = size * 0.5f;
  list->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(id)), ImVec2(centre.x - half, centre.y - half),
                 ImVec2(centre.x + half, centre.y + half), ImVec2(0, 0), ImVec2(1, 1),
                 WithAlpha(0xFFFFFFu, AlphaByte(255.0f, alpha)));
  return true;
}

const char* PromptLabel(int button) {
  // The family's name for each prompt button, as the player's controller or keyboard
  // shows it; the keyboard's are the default key bindings.
  static constexpr const char* kLabel[kFamilies][kButtons] = {
      {"A", "B", "X", "Y", "LB", "RB", "LT", "RT", "VIEW", "MENU"},
      {"\xC3\x97", "\xE2\x97\x8B", "\xE2\x96\xA1", "\xE2\x96\xB3", "L1", "R1", "L2", "R2", "SHARE",
       "OPTIONS"},                                                               // U+00D7, U+25CB, U+25A1, U+25B3
      {"B", "A", "Y", "X", "L", "R", "ZL", "ZR", "\xE2\x88\x92", "+"},      // U+2212
      {"K", "L", "J", "I", "Q", "E", "1", "3", "BKSP", "ENTER"}};
  if (static_cast<unsigned>(button) >= static_cast<unsigned>(kButtons)) return "";
  return kLabel[PromptFamily()][button];
}

void PromptsResetForTest() {
  g_dir_found = false;
  g_dir.clear();
  std::memset(g_cache, 0, sizeof(g_cache));
}

void PromptsSetUploadForTest(PromptUpload upload) { g_upload = upload; }

}  // namespace qvnui
