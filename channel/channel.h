// The records shared with the game process in the 0x4480000-byte region it hands us.
// Every record lies at a fixed offset, little-endian, and is checked here against its
// layout. Nothing else belongs in this header: no functions, no state.
//
// Words that both sides touch concurrently (positions, waiting flags, sequence and status
// words) must be accessed through std::atomic_ref (see channel/seqword.h); everything else
// read from the region is copied out and bounded before use.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Region layout ----------------------------------------------------------------------
inline constexpr uint32_t kShmSize = 0x4480000;
inline constexpr uint32_t kPadOffset = 0x400;        // GpuPad
inline constexpr uint32_t kPointerOffset = 0x600;    // pointer record, 0x1A0 bytes
inline constexpr uint32_t kSettingsOffset = 0x800;   // GpuSettings
inline constexpr uint32_t kDialogOffset = 0xA00;     // dialog record, 672 bytes
inline constexpr uint32_t kPartyOffset = 0xD00;      // party record, 212 bytes
inline constexpr uint32_t kCommandOffset = 0xE00;    // command record, 128 bytes
inline constexpr uint32_t kDamageOffset = 0xE80;     // damage record, 340 bytes
inline constexpr uint32_t kKeyGuideOffset = 0x1000;  // four key-guide records
inline constexpr uint32_t kKeyGuideSize = 4368;
inline constexpr uint32_t kKeyGuideCount = 4;
inline constexpr uint32_t kMenuListOffset = 0x8000;  // menu list, 0x2A020 bytes
inline constexpr uint32_t kMenuListSize = 0x2A020;
inline constexpr uint32_t kRingOffset = 0x40000;
inline constexpr uint32_t kRingSize = 0x4000000;
inline constexpr uint32_t kRingMask = kRingSize - 1;
inline constexpr uint32_t kReplyOffset = 0x4040000;
inline constexpr uint32_t kReplySize = 0x400000;
inline constexpr uint32_t kAudioOffset = 0x4440000;  // GpuAudioRing

static_assert(kRingOffset + kRingSize == kReplyOffset);
static_assert(kReplyOffset + kReplySize == kAudioOffset);
static_assert(kKeyGuideOffset + kKeyGuideCount * kKeyGuideSize <= kMenuListOffset);
static_assert(kMenuListOffset + kMenuListSize <= kRingOffset);
static_assert((kRingSize & kRingMask) == 0, "the ring size is a power of two");

// ---- Channel header (offset 0) ----------------------------------------------------------
inline constexpr uint32_t kGpuMagic = 0x55504751;  // "QGPU"
inline constexpr uint32_t kGpuVersion = 9;

// gpu_status values.
inline constexpr uint32_t kStatusReady = 1;
inline constexpr uint32_t kStatusFailed = 2;

struct GpuHeader {
  uint32_t magic;           // 0x00 game
  uint32_t version;         // 0x04 game
  uint32_t unused0[14];     // 0x08
  uint32_t write_pos;       // 0x40 game: free-running byte count
  uint32_t reader_waiting;  // 0x44 us: 1 while we sleep on write_pos
  uint32_t game_vsync;      // 0x48 game: its latest vblank number
  uint32_t unused1[13];     // 0x4C
  uint32_t read_pos;        // 0x80 us: free-running byte count
  uint32_t writer_waiting;  // 0x84 game: non-zero while it sleeps on read_pos
  uint32_t unused2[14];     // 0x88
  uint32_t reply_seq;       // 0xC0 us: word a of the last completed request
  uint32_t unused3;         // 0xC4
  uint32_t gpu_status;      // 0xC8 us: 1 ready, 2 start-up failed
  uint32_t gpu_vsync;       // 0xCC us: vblanks processed
};
static_assert(sizeof(GpuHeader) == 0xD0);
static_assert(offsetof(GpuHeader, magic) == 0x00);
static_assert(offsetof(GpuHeader, version) == 0x04);
static_assert(offsetof(GpuHeader, write_pos) == 0x40);
static_assert(offsetof(GpuHeader, reader_waiting) == 0x44);
static_assert(offsetof(GpuHeader, game_vsync) == 0x48);
static_assert(offsetof(GpuHeader, read_pos) == 0x80);
static_assert(offsetof(GpuHeader, writer_waiting) == 0x84);
static_assert(offsetof(GpuHeader, reply_seq) == 0xC0);
static_assert(offsetof(GpuHeader, gpu_status) == 0xC8);
static_assert(offsetof(GpuHeader, gpu_vsync) == 0xCC);
static_assert(sizeof(GpuHeader) <= kPadOffset);

// ---- Message ring (offset 0x40000) ------------------------------------------------------
enum GpuMsgType : uint32_t {
  MsgWrap = 0,       // continue at ring offset 0
  MsgGif = 1,        // a = GIF path 1..3; payload = GIF packet
  MsgPrivReg = 2,    // a = privileged register address; payload = u64 value
  MsgVsync = 3,      // a = game vblank number, b = field
  MsgVramRead = 4,   // a = request sequence
  MsgFifoRead = 5,   // a = request sequence, b = quadwords wanted
  MsgQuit = 6,
  MsgBatch = 7,      // a = batch kind, b = passed on
  MsgArtTexset = 8,  // a = art set, b = number of GpuArtUpload records
  MsgArtImage = 9,   // a = image number, b = width | height << 16
  MsgSetup = 10,     // a = request sequence; payload = GpuSetupRequest
  MsgTypeCount = 11,
};

// One message header; the payload follows it directly, unpadded and unaligned.
struct GpuMsg {
  uint32_t type;
  uint32_t size;  // payload bytes
  uint32_t a;
  uint32_t b;
};
static_assert(sizeof(GpuMsg) == 16);
static_assert(offsetof(GpuMsg, type) == 0 && offsetof(GpuMsg, size) == 4);
static_assert(offsetof(GpuMsg, a) == 8 && offsetof(GpuMsg, b) == 12);

// Largest number of transfer-FIFO quadwords one MsgFifoRead answers (the reply area).
inline constexpr uint32_t kFifoReadMaxQwords = kReplySize / 16;

// ---- Art set upload (MsgArtTexset payload: b of these, then the pixel words) ----------
// Each upload's rows are `width` PSMCT32 words (red lowest, alpha 0x80 full) written from
// the top-left of the buffer (bp, bw); the next upload's words start `words` words on.
struct GpuArtUpload {
  uint32_t bp;     // 0x00 destination base block (256-byte units)
  uint32_t bw;     // 0x04 destination buffer width (64-pixel units)
  uint32_t width;  // 0x08 pixels per row
  uint32_t rows;   // 0x0C
  uint32_t words;  // 0x10 words this upload occupies in the data area
};
static_assert(sizeof(GpuArtUpload) == 20);
static_assert(offsetof(GpuArtUpload, width) == 8 && offsetof(GpuArtUpload, words) == 0x10);

// ---- Setup request and reply ------------------------------------------------------------
struct GpuSetupRequest {
  uint32_t reason;           // 0x00
  uint32_t unused[3];        // 0x04
  char disc_image[4096];     // 0x10; NUL-terminated unless full
  char game_folder[4096];    // 0x1010; same rule
};
static_assert(sizeof(GpuSetupRequest) == 0x2010);
static_assert(offsetof(GpuSetupRequest, disc_image) == 0x10);
static_assert(offsetof(GpuSetupRequest, game_folder) == 0x1010);

// setup reply status values.
inline constexpr uint32_t kSetupQuit = 0;
inline constexpr uint32_t kSetupChosen = 1;
inline constexpr uint32_t kSetupNoWindow = 2;

struct GpuSetupReply {
  uint32_t status;     // 0x00
  uint32_t unused[3];  // 0x04
  char path[4096];     // 0x10; NUL-terminated (status 1 only)
};
static_assert(sizeof(GpuSetupReply) == 0x1010);
static_assert(offsetof(GpuSetupReply, path) == 0x10);
static_assert(sizeof(GpuSetupReply) <= kReplySize);

// ---- Pad record (offset 0x400), written by us ------------------------------------------
struct GpuPad {
  uint32_t seq;           // 0x00 odd while a publish is in progress
  uint32_t active;        // 0x04 1 after the first publish
  uint32_t buttons;       // 0x08 PS2 button mask, active-high
  uint32_t rx, ry;        // 0x0C, 0x10
  uint32_t lx, ly;        // 0x14, 0x18
  uint32_t pressure[12];  // 0x1C RIGHT LEFT UP DOWN TRIANGLE CIRCLE CROSS SQUARE L1 R1 L2 R2
  uint32_t pad_count;     // 0x4C open real gamepads
  uint32_t frame;         // 0x50 publish counter
  uint32_t zero[11];      // 0x54
};
static_assert(sizeof(GpuPad) == 128);
static_assert(offsetof(GpuPad, buttons) == 0x08);
static_assert(offsetof(GpuPad, rx) == 0x0C && offsetof(GpuPad, ly) == 0x18);
static_assert(offsetof(GpuPad, pressure) == 0x1C);
static_assert(offsetof(GpuPad, pad_count) == 0x4C);
static_assert(offsetof(GpuPad, frame) == 0x50);
static_assert(kPadOffset + sizeof(GpuPad) <= kPointerOffset);

// ---- Pointer record (offset 0x600): our half 0x00-0x67, the game's half 0x68-0x19F ------
// Counters are running totals (wrapping); the game works with differences between copies.
struct GpuUiPointer {
  // Written by us under seq.
  uint32_t seq;           // 0x00 odd while a publish is in progress
  uint32_t active;        // 0x04 mouse on, pointer in the window, overlay menu closed
  int32_t x_left;         // 0x08 pointer x in 1/16 game pixel, left anchor
  int32_t x_centre;       // 0x0C centre anchor
  int32_t x_right;        // 0x10 right anchor
  int32_t y;              // 0x14 pointer y in 1/16 game pixel
  uint32_t held;          // 0x18 bit 0 left, 1 right, 2 middle, 3 and 4 the extra buttons
  uint32_t presses[5];    // 0x1C per button bit
  uint32_t releases[5];   // 0x30 per button bit
  int32_t wheel;          // 0x44 whole wheel steps, positive away from the user
  uint32_t moves;         // 0x48 pointer-move events
  uint32_t field_mode;    // 0x4C 0 off, 1 hold, 2 click
  uint32_t over_ui;       // 0x50 the pointer is over the rebuilt UI
  uint32_t flags;         // 0x54 bit 0 hover, bit 1 click advances
  int32_t pick;           // 0x58 object id under the pointer, -1 none, 0 over the UI
  int32_t run_radius;     // 0x5C game pixels
  int32_t hit_group;      // 0x60 UI hit area under the pointer (0 none)
  int32_t hit_id;         // 0x64
  // Written by the game under game_seq.
  uint32_t game_seq;      // 0x68 odd while the game writes
  uint32_t hot;           // 0x6C something clickable under the pointer
  int32_t selected;       // 0x70 outline id of the selected object (0 none)
  int32_t hovered;        // 0x74 outline id of the hovered object (0 none)
  uint32_t hoverable[8];  // 0x78 bit k: object id k + 1 may be hovered
  uint32_t skip;          // 0x98 skip-panel word
  uint32_t caption_len;   // 0x9C bytes of caption; above 256 counts as 0
  char caption[256];      // 0xA0 UTF-8, lines split by line feeds, no terminator
};
static_assert(sizeof(GpuUiPointer) == 0x1A0);
static_assert(offsetof(GpuUiPointer, active) == 0x04 && offsetof(GpuUiPointer, x_left) == 0x08);
static_assert(offsetof(GpuUiPointer, x_centre) == 0x0C && offsetof(GpuUiPointer, x_right) == 0x10);
static_assert(offsetof(GpuUiPointer, y) == 0x14 && offsetof(GpuUiPointer, held) == 0x18);
static_assert(offsetof(GpuUiPointer, presses) == 0x1C && offsetof(GpuUiPointer, releases) == 0x30);
static_assert(offsetof(GpuUiPointer, wheel) == 0x44 && offsetof(GpuUiPointer, moves) == 0x48);
static_assert(offsetof(GpuUiPointer, field_mode) == 0x4C && offsetof(GpuUiPointer, over_ui) == 0x50);
static_assert(offsetof(GpuUiPointer, flags) == 0x54 && offsetof(GpuUiPointer, pick) == 0x58);
static_assert(offsetof(GpuUiPointer, run_radius) == 0x5C && offsetof(GpuUiPointer, hit_group) == 0x60);
static_assert(offsetof(GpuUiPointer, hit_id) == 0x64 && offsetof(GpuUiPointer, game_seq) == 0x68);
static_assert(offsetof(GpuUiPointer, hot) == 0x6C && offsetof(GpuUiPointer, selected) == 0x70);
static_assert(offsetof(GpuUiPointer, hovered) == 0x74 && offsetof(GpuUiPointer, hoverable) == 0x78);
static_assert(offsetof(GpuUiPointer, skip) == 0x98 && offsetof(GpuUiPointer, caption_len) == 0x9C);
static_assert(offsetof(GpuUiPointer, caption) == 0xA0);
static_assert(kPadOffset + 128 <= kPointerOffset);
static_assert(kPointerOffset + sizeof(GpuUiPointer) <= kSettingsOffset);

// ---- Settings record (offset 0x800), written by us but the last word ---------------------
struct GpuSettings {
  uint32_t seq;              // 0x00
  uint32_t valid;            // 0x04
  uint32_t frame_us;         // 0x08
  uint32_t audio_enabled;    // 0x0C
  uint32_t audio_master;     // 0x10
  uint32_t audio_music;      // 0x14
  uint32_t audio_effects;    // 0x18
  uint32_t audio_voice;      // 0x1C
  uint32_t restart_request;  // 0x20
  uint32_t menu_open;        // 0x24
  uint32_t open_request;     // 0x28 written by the game only
};
static_assert(sizeof(GpuSettings) == 44);
static_assert(offsetof(GpuSettings, restart_request) == 0x20);
static_assert(offsetof(GpuSettings, open_request) == 0x28);
static_assert(kSettingsOffset + sizeof(GpuSettings) <= kDialogOffset);

// ---- Dialog record (offset 0xA00), written by the game ------------------------------------
struct GpuUiDialog {
  uint32_t seq;         // 0x00 odd while the game writes
  uint32_t stamp;       // 0x04 the game's vblank number of its last write; 0 = no dialog
  int32_t x;            // 0x08 text area in game pixels (512 x 448 frame)
  int32_t y;            // 0x0C
  int32_t w;            // 0x10 0 or less = no dialog
  int32_t h;            // 0x14
  int32_t state;        // 0x18 the game's window state; 8, 11, 17 wait for the player
  uint32_t line_count;  // 0x1C lines in use; only the first three are read
  char name[64];        // 0x20 speaker, game text, NUL-terminated unless full; "" = none
  char line[3][192];    // 0x60 game text, each NUL-terminated unless full
};
static_assert(sizeof(GpuUiDialog) == 672);
static_assert(offsetof(GpuUiDialog, stamp) == 0x04 && offsetof(GpuUiDialog, x) == 0x08);
static_assert(offsetof(GpuUiDialog, y) == 0x0C && offsetof(GpuUiDialog, w) == 0x10);
static_assert(offsetof(GpuUiDialog, h) == 0x14 && offsetof(GpuUiDialog, state) == 0x18);
static_assert(offsetof(GpuUiDialog, line_count) == 0x1C && offsetof(GpuUiDialog, name) == 0x20);
static_assert(offsetof(GpuUiDialog, line) == 0x60);
static_assert(kDialogOffset + sizeof(GpuUiDialog) <= kPartyOffset);

// ---- Battle records (offsets 0xD00, 0xE00, 0xE80, 0x1000), written by the game -----------
// Stamps are the game's vblank number of the entry's last update; 0 = not shown.
// Coordinates are game pixels of the 512 x 448 frame.
struct GpuUiPartyEntry {
  uint32_t stamp;    // 0x00
  uint32_t id;       // 0x04 the member; keys the panel's animation state
  int32_t x;         // 0x08 panel origin
  int32_t y;         // 0x0C
  int32_t highlight;  // 0x10 not 0: the acting member
  int32_t hp;        // 0x14
  int32_t hp_max;    // 0x18
  int32_t ep;        // 0x1C
  int32_t ep_max;    // 0x20
  int32_t ap;        // 0x24 lit AP pips (of six)
  int32_t bg_value;  // 0x28
  int32_t bg_gauge;  // 0x2C 0..60
  int32_t warn;      // 0x30 not 0: HP in the warning colour
};
static_assert(sizeof(GpuUiPartyEntry) == 52);
static_assert(offsetof(GpuUiPartyEntry, highlight) == 0x10 && offsetof(GpuUiPartyEntry, hp) == 0x14);
static_assert(offsetof(GpuUiPartyEntry, ap) == 0x24 && offsetof(GpuUiPartyEntry, bg_gauge) == 0x2C);
static_assert(offsetof(GpuUiPartyEntry, warn) == 0x30);

struct GpuUiParty {
  uint32_t seq;                  // 0x00 odd while the game writes
  GpuUiPartyEntry entry[4];      // 0x04
};
static_assert(sizeof(GpuUiParty) == 212 && offsetof(GpuUiParty, entry) == 0x04);
static_assert(kPartyOffset + sizeof(GpuUiParty) <= kCommandOffset);

struct GpuUiCommandEntry {
  uint32_t label;     // 0x00 index into the command labels
  uint32_t unused;    // 0x04
  int32_t enabled;    // 0x08 0 = greyed out
  int32_t x;          // 0x0C row origin
  int32_t y;          // 0x10
};
static_assert(sizeof(GpuUiCommandEntry) == 20 && offsetof(GpuUiCommandEntry, enabled) == 0x08);
static_assert(offsetof(GpuUiCommandEntry, x) == 0x0C && offsetof(GpuUiCommandEntry, y) == 0x10);

struct GpuUiCommand {
  uint32_t seq;                   // 0x00
  uint32_t stamp;                 // 0x04 the whole menu
  uint32_t unused0[2];            // 0x08
  int32_t selected;               // 0x10 highlighted row, 0..4
  uint32_t unused1[2];            // 0x14
  GpuUiCommandEntry entry[5];     // 0x1C top to bottom
};
static_assert(sizeof(GpuUiCommand) == 128);
static_assert(offsetof(GpuUiCommand, stamp) == 0x04 && offsetof(GpuUiCommand, selected) == 0x10);
static_assert(offsetof(GpuUiCommand, entry) == 0x1C);
static_assert(kCommandOffset + sizeof(GpuUiCommand) <= kDamageOffset);

struct GpuUiDamageEntry {
  uint32_t stamp;  // 0x00
  uint32_t id;     // 0x04 keys the number's pop
  int32_t x;       // 0x08 centre
  int32_t y;       // 0x0C
  int32_t value;   // 0x10 shown signed
  int32_t kind;    // 0x14 colour class
  int32_t life;    // 0x18 fades out from 6 to 0
};
static_assert(sizeof(GpuUiDamageEntry) == 28 && offsetof(GpuUiDamageEntry, life) == 0x18);
static_assert(offsetof(GpuUiDamageEntry, value) == 0x10 && offsetof(GpuUiDamageEntry, kind) == 0x14);

struct GpuUiDamage {
  uint32_t seq;                  // 0x00
  GpuUiDamageEntry entry[12];    // 0x04
};
static_assert(sizeof(GpuUiDamage) == 340 && offsetof(GpuUiDamage, entry) == 0x04);
static_assert(kDamageOffset + sizeof(GpuUiDamage) <= kKeyGuideOffset);

// One op of a key guide. Several fields change meaning with the type (see ui/keyguide.h);
// tex0 is a 64-bit GS register kept as two words since it is not 8-aligned.
struct GpuUiKgOp {
  int32_t type;      // 0x00
  int32_t x;         // 0x04
  int32_t y;         // 0x08
  int32_t a;         // 0x0C
  int32_t b;         // 0x10
  uint32_t tex0[2];  // 0x14 low word, high word
  int16_t u, v;      // 0x1C texel origin
  int16_t tw, th;    // 0x20 texel size
  int16_t w, h;      // 0x24 size on screen
  uint32_t colour;   // 0x28 PS2 colour word
  char text[24];     // 0x2C game text, NUL-terminated unless full; or per-type data
};
static_assert(sizeof(GpuUiKgOp) == 68 && alignof(GpuUiKgOp) == 4);
static_assert(offsetof(GpuUiKgOp, tex0) == 0x14 && offsetof(GpuUiKgOp, u) == 0x1C);
static_assert(offsetof(GpuUiKgOp, v) == 0x1E && offsetof(GpuUiKgOp, tw) == 0x20);
static_assert(offsetof(GpuUiKgOp, w) == 0x24 && offsetof(GpuUiKgOp, colour) == 0x28);
static_assert(offsetof(GpuUiKgOp, text) == 0x2C);

inline constexpr uint32_t kKgOps = 64;
struct GpuUiKeyGuide {
  uint32_t seq;            // 0x00
  uint32_t stamp;          // 0x04
  uint32_t count;          // 0x08 ops in use; at most 64 are read
  uint32_t unused;         // 0x0C
  GpuUiKgOp op[kKgOps];    // 0x10 in drawing order
};
static_assert(sizeof(GpuUiKeyGuide) == kKeyGuideSize);
static_assert(offsetof(GpuUiKeyGuide, count) == 0x08 && offsetof(GpuUiKeyGuide, op) == 0x10);

// ---- Menu list (offset 0x8000), written by the game ---------------------------------------
// Everything the game draws for a menu, shop, save screen, the title screen or the pause
// screen, as draw operations in its 512 x 448 frame, in its drawing order.
inline constexpr uint32_t kMenuMaxOps = 2048;
inline constexpr uint32_t kMenuPoolSize = 0x8000;

// Op kinds.
enum GpuMenuKind : uint32_t {
  MenuText = 3,
  MenuNumber = 4,
  MenuSprite = 6,
  MenuBar = 7,
  MenuClip = 8,
  MenuLine = 10,
  MenuWindow = 11,
  MenuLabel = 12,
  MenuDot = 13,
  MenuPause = 14,
  MenuCursorRow = 15,
  MenuTitle = 17,
  MenuFramedBox = 18,
};

// One draw operation. The record is 4-byte aligned inside the list, so the 64-bit TEX0
// is held as two words.
struct GpuUiMenuOp {
  uint32_t kind;     // 0x00
  int32_t x;         // 0x04 game pixels
  int32_t y;         // 0x08
  int32_t z;         // 0x0C layer, lower first (title screen: the selected entry)
  uint32_t word;     // 0x10 per kind: text pool offset, value, second colour, style, variant, set
  uint32_t tex0_lo;  // 0x14 GS TEX0 of a sprite, low word
  uint32_t tex0_hi;  // 0x18 high word
  int16_t a;         // 0x1C text length, digit count or the first corner's u
  int16_t b;         // 0x1E number style or the first corner's v
  int16_t c;         // 0x20 label alignment or the second corner's u
  int16_t d;         // 0x22 the second corner's v
  int16_t w;         // 0x24 width (a dot's radius)
  int16_t h;         // 0x26 height
  uint32_t colour;   // 0x28 PS2 colour word, alpha in the top byte (0x80 full)
  uint8_t hidden;    // 0x2C sprites: 1 = an inline icon of the list's texts, not drawn
  uint8_t icon;      // 0x2D its icon index
  uint8_t cls;       // 0x2E sprite class
  uint8_t sub;       // 0x2F sprite sub-id
  uint8_t unused[20];  // 0x30
};
static_assert(sizeof(GpuUiMenuOp) == 68);
static_assert(offsetof(GpuUiMenuOp, word) == 0x10 && offsetof(GpuUiMenuOp, tex0_lo) == 0x14);
static_assert(offsetof(GpuUiMenuOp, a) == 0x1C && offsetof(GpuUiMenuOp, d) == 0x22);
static_assert(offsetof(GpuUiMenuOp, w) == 0x24 && offsetof(GpuUiMenuOp, colour) == 0x28);
static_assert(offsetof(GpuUiMenuOp, hidden) == 0x2C && offsetof(GpuUiMenuOp, sub) == 0x2F);

struct GpuUiMenu {
  uint32_t seq;         // 0x00 odd while the game writes
  uint32_t frame;       // 0x04 the game's vblank number of the list; 0 = never written
  uint32_t count;       // 0x08 ops; at most 2048 are used
  uint32_t fade;        // 0x0C PS2 colour the game fades the whole screen to
  uint32_t unused0;     // 0x10
  uint32_t unused1;     // 0x14
  uint32_t pool_bytes;  // 0x18 string-pool bytes in use; at most 0x8000 are used
  uint32_t fade_frame;  // 0x1C list frame at which the fade colour was last set
  GpuUiMenuOp ops[kMenuMaxOps];  // 0x20
  char pool[kMenuPoolSize];      // 0x22020 the ops' texts, game encoding, not terminated
};
static_assert(sizeof(GpuUiMenu) == kMenuListSize);
static_assert(offsetof(GpuUiMenu, pool_bytes) == 0x18 && offsetof(GpuUiMenu, fade_frame) == 0x1C);
static_assert(offsetof(GpuUiMenu, ops) == 0x20 && offsetof(GpuUiMenu, pool) == 0x22020);

// ---- Audio ring (offset 0x4440000) ------------------------------------------------------
inline constexpr uint32_t kAudioFrames = 32768;
inline constexpr uint32_t kAudioFrameMask = kAudioFrames - 1;

struct GpuAudioRing {
  uint32_t enabled;             // 0x00 game
  uint32_t rate;                // 0x04 game; 0 means 48000
  uint32_t write_pos;           // 0x08 game: frames written, free-running
  uint32_t read_pos;            // 0x0C us: frames consumed, free-running
  uint32_t underruns;           // 0x10 us
  uint32_t frames_played[2];    // 0x14 us: u64, low word first
  uint32_t unused[9];           // 0x1C
  int16_t samples[kAudioFrames][2];  // 0x40 interleaved L/R; frame p at p & 0x7FFF
};
static_assert(offsetof(GpuAudioRing, read_pos) == 0x0C);
static_assert(offsetof(GpuAudioRing, frames_played) == 0x14);
static_assert(offsetof(GpuAudioRing, samples) == 0x40);
static_assert(kAudioOffset + sizeof(GpuAudioRing) <= kShmSize);

// ---- Native draw batches (MsgBatch: a = kind, b = count or object id) --------------------
// Payloads are unaligned inside the ring: copy them out before reading fields.
enum GpuBatchKind : uint32_t {
  kBatchNone = 0,
  kBatchStrip = 1,      // GpuNativeBatch, count x GpuNativeVertex, optional ADC words
  kBatchSkinned = 2,    // skinned or lit draw: kSkinHeaderSize header, count x 80-byte vertices, ADC words
  kBatchPalette = 3,    // bone palette, kPaletteBytes
  kBatchEnvRedraw = 4,  // no payload: draw the pending environment draw again
  kBatchCamera = 5,     // kCameraBytes: matrix, viewport scale, viewport offset
  kBatchLit = 6,        // lit set-0 draw, laid out as kBatchSkinned
  kBatchObject = 7,     // no payload: b is the current object id
};

struct GpuNativeBatch {
  float matrix[16];           // 0 four rows of four
  float viewport_scale[4];    // 64
  float viewport_offset[4];   // 80
  float colour_scale[4];      // 96
  float uv_offset[4];         // 112
  float fog[4];               // 128 minimum, maximum, offset, scale
  uint32_t gif_tag[4];        // 144 the tag the game drew with (PRE/PRIM name the context)
  uint32_t frame;             // 160 the game's frame the batch was made in
  uint32_t unused;            // 164
  uint32_t key_hi;            // 168 object key
  uint32_t key_lo;            // 172
};
static_assert(sizeof(GpuNativeBatch) == 176);
static_assert(offsetof(GpuNativeBatch, viewport_scale) == 64);
static_assert(offsetof(GpuNativeBatch, viewport_offset) == 80);
static_assert(offsetof(GpuNativeBatch, colour_scale) == 96);
static_assert(offsetof(GpuNativeBatch, uv_offset) == 112);
static_assert(offsetof(GpuNativeBatch, fog) == 128);
static_assert(offsetof(GpuNativeBatch, gif_tag) == 144);
static_assert(offsetof(GpuNativeBatch, frame) == 160);
static_assert(offsetof(GpuNativeBatch, key_hi) == 168);
static_assert(offsetof(GpuNativeBatch, key_lo) == 172);

struct GpuNativeVertex {
  float pos[3];     // 0
  float u;          // 12
  float colour[4];  // 16 R, G, B, A, 0 to 255
  float v;          // 32
  float prev[3];    // 36 previous position (rewritten from the object's motion history)
};
static_assert(sizeof(GpuNativeVertex) == 48);
static_assert(offsetof(GpuNativeVertex, u) == 12);
static_assert(offsetof(GpuNativeVertex, colour) == 16);
static_assert(offsetof(GpuNativeVertex, v) == 32);
static_assert(offsetof(GpuNativeVertex, prev) == 36);

inline constexpr uint32_t kCameraBytes = 96;      // f32[16] matrix, f32[4] scale, f32[4] offset
inline constexpr uint32_t kPaletteBytes = 3680;   // 230 quadwords of VU1 memory from quadword 732
inline constexpr uint32_t kSkinHeaderSize = 528;  // skinned and lit draws
inline constexpr uint32_t kSkinVertexSize = 80;
// Fields of the skinned/lit header the batch intake reads.
inline constexpr uint32_t kSkinLoopId = 0;         // u32
inline constexpr uint32_t kSkinCount = 4;          // u32, equals the message's b
inline constexpr uint32_t kSkinViewportScale = 96;  // f32[4]
inline constexpr uint32_t kSkinTagEnv = 448;       // GIF tag of the environment redraw pass
inline constexpr uint32_t kSkinTagPass = 464;      // GIF tag of the draw's pass
inline constexpr uint32_t kSkinTagPass2 = 480;     // GIF tag of the second pass
