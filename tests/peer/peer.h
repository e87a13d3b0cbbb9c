// The game's side of the channel, for end-to-end tests, benchmarks and the demo: creates
// the shared region, starts the real qvn-gpu binary with its descriptor, writes messages
// into the ring with the wrap and wake protocol, waits for replies and stops the process.
//
// One Peer drives one qvn-gpu process from one thread.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "peer/gif.h"

namespace qvnpeer {

// Path of the qvn-gpu binary this library was built with.
const char* DefaultExe();

struct Options {
  std::string exe;                     // empty: DefaultExe()
  std::vector<std::string> args;       // extra arguments, e.g. "--stream=/path"
  std::vector<std::pair<std::string, std::string>> env;  // extra environment (may replace QVN_CONFIG)
  // Text of the settings file the process reads (written to a private folder that also
  // becomes the cache folder). The default runs headless.
  std::string settings = "[debug]\nheadless = 1\n";
  uint32_t magic = kGpuMagic;
  uint32_t version = kGpuVersion;
  uint32_t start_pos = 0;  // initial ring position of both sides (tests the 32-bit wrap)
  uint32_t status = 0;     // initial gpu_status (anything but 1 and 2 means undecided)
  // Size of the shared region (the peer maps the whole layout all the same, and touches
  // only the header of a shorter one).
  uint32_t region_size = kShmSize;
  int fd = 3;              // descriptor number the process receives; -1 passes none
  bool echo_log = false;   // also copy the process's standard error to ours at the end
  // Starts the process through a middle process that the test can end (Orphan()), with
  // SIGTERM blocked so the parent-death signal stays pending and the loop's own parent
  // check is what notices. The caller becomes a child subreaper to still reap it.
  bool via_middle = false;
  // via_middle only: false leaves SIGTERM to the process, which the parent-death signal
  // then reaches as when the game dies.
  bool middle_blocks_term = true;
};

class Peer {
 public:
  Peer();
  ~Peer();  // kills the process if it still runs, removes the private folder
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Creates the region, writes the header and starts the process. False on a system error.
  bool Start(const Options& o = Options());
  // Waits until gpu_status is 1 or 2 (returned), or 0 when the process ended or the time
  // ran out first.
  uint32_t WaitStatus(int timeout_ms = 30000);
  // Start() and WaitStatus() == 1.
  bool StartReady(const Options& o = Options());

  // Writes one message (header and payload) into the ring, wrapping when it would not fit,
  // waiting while the ring is full, and wakes the reader. False when the message cannot
  // fit the ring, or the ring stayed full for timeout_ms (or the process ended).
  bool Send(uint32_t type, uint32_t a, uint32_t b, const void* payload = nullptr,
            uint32_t size = 0, int timeout_ms = 10000);
  // Writes a MsgWrap at the current position (the next message starts at ring offset 0).
  bool SendWrap(int timeout_ms = 10000);
  // Writes raw bytes at the current ring position and advances by size without any
  // wrap; used to feed the reader malformed messages.
  bool SendRaw(const void* bytes, uint32_t size, int timeout_ms = 10000);

  bool Gif(uint32_t path, const void* data, uint32_t size) { return Send(MsgGif, path, 0, data, size); }
  bool Gif(uint32_t path, const std::vector<uint64_t>& qw) {
    return Send(MsgGif, path, 0, qw.data(), static_cast<uint32_t>(qw.size() * 8));
  }
  bool PrivReg(uint32_t addr, uint64_t value) { return Send(MsgPrivReg, addr, 0, &value, 8); }
  // Display circuit 1 on, showing frame buffer 0 (512 wide, CT32) as a game's 512 x 448
  // mode (magnification 5: 2560 CRT units across); false when a write failed.
  bool ShowFrameBuffer() {
    return PrivReg(kPMODE, 1) && PrivReg(kDISPFB1, uint64_t{8} << 9) &&
           PrivReg(kDISPLAY1, uint64_t{4} << 23 | uint64_t{2559} << 32 | uint64_t{447} << 44);
  }
  // A 512 x 448 CT32 picture (rows top to bottom) uploaded into frame buffer 0 in bands (one
  // IMAGE tag carries at most 32767 quadwords), then shown as ShowFrameBuffer does.
  bool ShowPicture(const uint32_t* px) {
    for (uint32_t y = 0; y < 448; y += 112) {
      GifPacket g;
      g.Upload(0, 8, 0, 0, y, 512, 112, px + size_t{y} * 512, 512 * 112 * 4);
      if (!Gif(2, g.q)) return false;
    }
    return ShowFrameBuffer();
  }
  // The same with every pixel one colour.
  bool ShowColour(uint32_t abgr) {
    const std::vector<uint32_t> px(512 * 448, abgr);
    return ShowPicture(px.data());
  }
  // The game's vblank n: its counter in the channel header moves on to n (never back: a
  // test may have set it further ahead), then the message.
  bool Vsync(uint32_t n, uint32_t field = 0);
  bool Quit() { return Send(MsgQuit, 0, 0); }

  // A request with the next sequence number; waits for reply_seq to reach it.
  bool Request(uint32_t type, uint32_t b, const void* payload, uint32_t size,
               int timeout_ms = 30000);
  // MsgVramRead: copies the 4 MiB GS local memory out of the reply area into out.
  bool VramRead(std::vector<uint8_t>* out, int timeout_ms = 30000);
  // MsgFifoRead of qwords quadwords; copies min(qwords, 0x40000) * 16 bytes into out.
  bool FifoRead(uint32_t qwords, std::vector<uint8_t>* out, int timeout_ms = 30000);

  // Waits for the process to end: its exit code, 128 + signal when killed by a signal,
  // or -1 when it still runs after timeout_ms.
  int Wait(int timeout_ms = 30000);
  // Quit and Wait; kills it when it does not end. The exit code as Wait gives it.
  int Stop(int timeout_ms = 30000);
  void Kill(int sig);
  // via_middle only: ends the middle process, orphaning qvn-gpu.
  void Orphan();
  bool Running();

  uint8_t* Base() { return base_; }
  GpuHeader& Header() { return *reinterpret_cast<GpuHeader*>(base_); }
  const uint8_t* Reply() const { return base_ + kReplyOffset; }
  uint32_t WritePos() const { return wpos_; }
  // A consistent copy of the pad record (sequence-word protocol); false when none.
  bool ReadPad(GpuPad* out, int tries = 100);
  // The same for any record of size bytes at offset that begins with its sequence word.
  bool ReadRecord(uint32_t offset, void* out, size_t size, int tries = 100);
  // Writes a record the game owns as the game does: its sequence word (the first u32 at
  // offset) goes odd, the rest of data (size bytes, including a placeholder for the word)
  // is copied, the word goes even.
  void WriteRecord(uint32_t offset, const void* data, size_t size);
  // The process's standard error so far.
  std::string Log() const;
  // Private folder of this peer (holds settings.ini; also the cache folder), made in
  // $TMPDIR (/tmp when that is not set) and removed with the peer.
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  // Waiters of qvn-gpu that publishing woke (its reader sleeping on write_pos), and the
  // times this peer, waiting on a full ring, was woken through read_pos.
  uint64_t ReaderWakes() const { return reader_wakes_; }
  uint64_t WriterWoken() const { return writer_woken_; }
  // Longest a full-ring wait lasts before the peer looks again (default 20 ms).
  void SetFullWaitMs(int ms) { full_wait_ms_ = ms; }
  // A flag (set by a signal handler, say) that ends every wait of this peer early, as if
  // its time had run out, while it is non-zero.
  void SetCancel(const volatile sig_atomic_t* flag) { cancel_ = flag; }

 private:
  bool Cancelled() const { return cancel_ && *cancel_ != 0; }
  bool Reserve(uint32_t bytes, int timeout_ms);
  void Publish(uint32_t new_pos);

  uint8_t* base_ = nullptr;
  int memfd_ = -1;
  pid_t pid_ = -1;
  pid_t middle_ = -1;
  int middle_pipe_ = -1;
  int exit_code_ = -1;
  bool echo_ = false;
  uint32_t wpos_ = 0;
  uint32_t seq_ = 0;
  uint64_t reader_wakes_ = 0;
  uint64_t writer_woken_ = 0;
  int full_wait_ms_ = 20;
  const volatile sig_atomic_t* cancel_ = nullptr;
  std::string dir_;
};

}  // namespace qvnpeer
