// The disc-image check: a table of images written as sparse files, the file layer's
// errors, the size text, and a seeded mutation loop over the pure check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>

#include "menu/disc_check.h"
#include "setup/disc_fixture.h"

namespace {

using discfix::Image;
using discfix::Spec;
using qvnmenu::DiscVerdict;

// Owns a fresh folder under the system temp path for the fixture's lifetime; if mkdtemp fails,
// path_ stays empty and the later writes into it fail the test rather than anything here.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "qvndisc-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  // Removes the folder and all written into it; the error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes the image as a sparse file.
bool WriteImage(const std::string& path, const Image& img) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The first ftruncate fixes the length up front, so every byte no chunk covers reads back as
  // zero, matching Image::Read.
  bool ok = ftruncate(fd, off_t(img.size)) == 0;
  for (const auto& [at, bytes] : img.chunks)
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
  // Chunks past the size would have grown the file: keep the size the image says.
  ok = ok && ftruncate(fd, off_t(img.size)) == 0;
  close(fd);
  return ok;
}

// One table row: change edits the Spec before Build, poke edits the built Image, and status is the
// code CheckDiscPath must return.
struct Case {
  const char* name;
  std::function<void(Spec&)> change;
  std::function<void(Image&)> poke;  // applied after the image is built
  int status;
  std::string message;  // when not empty, the message must contain it
};

// A root folder of 4096 bytes whose first sector holds records up to `zero_at`, then a
// record length of 0; the two files lie in the first sector (files_first) or from 2048.
void ZeroLengthRoot(Image& img, const Spec& s, size_t zero_at, bool files_first) {
  std::vector<uint8_t> dir = discfix::DotRecords(s.root_extent, 4096);
  std::vector<uint8_t> files;
  discfix::Append(files, discfix::Record(s.cnf_name, s.cnf_extent, uint32_t(s.cnf.size())));
  discfix::Append(files, discfix::Record(s.boot_name, s.boot_extent, s.boot_len));
  if (files_first) discfix::Append(dir, files);
  // Filler records (longer than 33 bytes, so the walk goes on) up to the zero byte.
  while (zero_at - dir.size() > 255) discfix::Append(dir, discfix::Record("X", 30, 10, 200));
  // For zero_at 1000 with the files at 2048: the dot records take 68 bytes, four 200-byte fillers
  // reach 868, and this "Y" record of 132 bytes ends at 1000, so byte 1000 is the first zero that
  // resize adds. The record length is one byte, which is why the loop leaves at most 255 for it.
  discfix::Append(dir, discfix::Record("Y", 30, 10, zero_at - dir.size()));
  dir.resize(4096, 0);
  // The files go only into the second sector, so they are found only if the walk moves from the
  // zero byte on to sector two.
  if (!files_first) std::copy(files.begin(), files.end(), dir.begin() + 2048);
  img.Put(uint64_t(s.root_extent) * 2048, dir);
  // Rewrites the little-endian length of the root record (at 156 in the descriptor, length at +10)
  // to 4096 so both sectors are read; the Put above replaced the root Build wrote at the same
  // extent.
  std::vector<uint8_t>& pvd = *img.At(0x8000);
  discfix::Le32(pvd, 156 + 10, 4096);
}

std::vector<Case> Cases() {
  std::vector<Case> c;
  // The default Spec is 300 sectors, 614,400 bytes, which prints as 600 KB.
  c.push_back({"base", nullptr, nullptr, 0, "Found: ok.iso (600 KB)"});
  // 612352 is 299 * 2048, one sector less than the 300 the volume field claims.
  c.push_back({"one sector short", [](Spec& s) { s.size = 612352; }, nullptr, 9,
               "ok.iso is Quorvane Book One but incomplete (truncated, or a bad dump)"});
  // 2,300,000 sectors of 2048 bytes are 4,710,400,000 bytes, shown as 4.4 GB (about 4.39 GiB); the
  // folder and both files lie past 4 GiB, so their offsets need 64 bits.
  c.push_back({"over 4 GiB, files past 4 GiB",
               [](Spec& s) {
                 s.volume = 2300000;
                 s.size = 4710400000ull;
                 s.root_extent = 2200000;
                 s.cnf_extent = 2200002;
                 s.boot_extent = 2200004;
               },
               nullptr, 0, "Found: ok.iso (4.4 GB)"});
  // 2,300,000 sectors are 415,432,704 bytes when the product wraps at 32 bits.
  c.push_back({"over 4 GiB, cut at 1 GB",
               [](Spec& s) {
                 s.volume = 2300000;
                 s.size = 1000000000ull;
               },
               nullptr, 9, "incomplete"});
  c.push_back({"no BOOT2", [](Spec& s) { s.cnf = "VER = 1.00\nVMODE = NTSC\n"; }, nullptr, 7,
               "ok.iso is not a PlayStation 2 disc (no SYSTEM.CNF)"});
  // This case and the next show that a lower-case key or a missing '=' give 7, the same as no
  // BOOT2 line at all.
  c.push_back({"boot2 in lower case", [](Spec& s) { s.cnf = "boot2 = cdrom0:\\SLUS_277.13;1\n"; },
               nullptr, 7, ""});
  c.push_back({"BOOT2 without '='", [](Spec& s) { s.cnf = "BOOT2 cdrom0:\\SLUS_277.13;1\n"; },
               nullptr, 7, ""});
  c.push_back({"another game", [](Spec& s) { s.cnf = "BOOT2 = cdrom0:\\SLES_123.45;1\n"; }, nullptr,
               8, "This is not Quorvane Book One (SLUS-27713): it boots SLES_123.45"});
  // Control bytes in the boot name come back as '?', so the message carries neither the escape
  // sequence nor the bell.
  c.push_back({"boot name with control bytes",
               [](Spec& s) { s.cnf = "BOOT2 = cdrom0:\\\x1b[2J\x07" "EVIL\x7f_1;1\n"; }, nullptr, 8,
               "This is not Quorvane Book One (SLUS-27713): it boots ?[2J?EVIL?_1"});
  c.push_back({"boot name with C1 controls, raw and UTF-8",
               [](Spec& s) { s.cnf = "BOOT2 = cdrom0:\\\x9b" "2J\xc2\x9b" "0m\xe9X;1\n"; }, nullptr, 8,
               "This is not Quorvane Book One (SLUS-27713): it boots ?2J??0m?X"});
  // An empty name after '=' is reported with the words "something else".
  c.push_back({"empty boot name", [](Spec& s) { s.cnf = "BOOT2 = \nVER = 1\n"; }, nullptr, 8,
               "This is not Quorvane Book One (SLUS-27713): it boots something else"});
  // Passes: tabs around '=', an upper-case device, mixed slashes, a lower-case name and a space
  // before ";1" are all taken as the expected game.
  c.push_back({"BOOT2 with slashes, tabs, lower case",
               [](Spec& s) { s.cnf = "BOOT2\t=\tCDROM0:/\\/slus_277.13 ;1"; }, nullptr, 0, ""});
  // "SYSTEM.CNF" has 10 characters, so its record needs 33 + 10 = 43 bytes; at 42, Record writes
  // only "SYSTEM.CN" and the file is not found, while 44, the next even length, holds the whole
  // name.
  c.push_back({"SYSTEM.CNF record too short for its name",
               [](Spec& s) {
                 s.cnf_name = "SYSTEM.CNF";
                 s.cnf_rec_len = 42;
               },
               nullptr, 7, ""});
  c.push_back({"SYSTEM.CNF record just long enough",
               [](Spec& s) {
                 s.cnf_name = "SYSTEM.CNF";
                 s.cnf_rec_len = 44;
               },
               nullptr, 0, ""});
  // A longer name that merely starts with SYSTEM.CNF is not taken for it.
  c.push_back({"SYSTEM.CNF with another suffix", [](Spec& s) { s.cnf_name = "SYSTEM.CNFX"; }, nullptr,
               7, ""});
  // Status 9 both when the boot file named in SYSTEM.CNF is absent from the folder and when its
  // length is 0.
  c.push_back({"boot file missing", [](Spec& s) { s.boot_name = "SLUS_277.14;1"; }, nullptr, 9,
               ""});
  c.push_back({"boot file empty", [](Spec& s) { s.boot_len = 0; }, nullptr, 9, ""});
  // Overwrites the first "." record's length byte, 34 for a one-byte name, with 33; the expected
  // verdict is 7, as when SYSTEM.CNF is not found.
  c.push_back({"a record of length 33 first", nullptr,
               [](Image& img) {
                 std::vector<uint8_t>& dir = *img.At(20 * 2048);
                 dir[0] = 33;
               },
               7, ""});
  // 120 is less than the 160 bytes the four records fill (68 + 46 + 46), so the boot record runs
  // past the folder's end.
  c.push_back({"a record past the folder's end", [](Spec& s) { s.root_len = 120; }, nullptr, 9,
               ""});
  c.push_back({"zero length byte inside a sector", nullptr,
               [](Image& img) { ZeroLengthRoot(img, Spec(), 1000, false); }, 0, ""});
  c.push_back({"zero length byte at a sector boundary", nullptr,
               [](Image& img) { ZeroLengthRoot(img, Spec(), 2048, true); }, 0, ""});
  // Root and SYSTEM.CNF extents of 0 or at V (sector 300, the volume's end) are refused with 7, as
  // are root lengths of 0 or over 1 MiB.
  c.push_back({"root extent 0", [](Spec& s) { s.root_extent = 0; }, nullptr, 7, ""});
  c.push_back({"root extent at V", [](Spec& s) { s.root_extent = 300; }, nullptr, 7, ""});
  c.push_back({"root length 0", [](Spec& s) { s.root_len = 0; }, nullptr, 7, ""});
  c.push_back({"root length over 1 MiB", [](Spec& s) { s.root_len = 0x100001; }, nullptr, 7, ""});
  // The file ends 100 bytes into the root's sector, so its 2048 bytes cannot all be read.
  c.push_back({"root past the file's end", [](Spec& s) { s.size = 20 * 2048 + 100; }, nullptr, 7,
               ""});
  c.push_back({"SYSTEM.CNF extent at V", [](Spec& s) { s.cnf_extent = 300; }, nullptr, 7, ""});
  c.push_back({"SYSTEM.CNF extent 0", [](Spec& s) { s.cnf_extent = 0; }, nullptr, 7, ""});
  c.push_back({"SYSTEM.CNF past the file's end",
               [](Spec& s) {
                 // Sector 250 lies inside V, but the file ends 10 bytes into it, short of the
                 // SYSTEM.CNF text.
                 s.cnf_extent = 250;
                 s.size = 250 * 2048 + 10;
               },
               nullptr, 7, ""});
  // Byte 6 is the descriptor's version, 1 in Pvd; 2 makes the image count as having no ISO9660
  // volume.
  c.push_back({"volume descriptor version 2", nullptr, [](Image& img) { (*img.At(0x8000))[6] = 2; },
               5, "ok.iso is not a disc image (no ISO9660 volume)"});
  // Sector 16 of a raw image starts at 16 * 2352 = 0x9300; the identifier sits 16 bytes in for
  // mode 1 and 24 for mode 2, after the sync, header and (mode 2) subheader, with no 2048-byte
  // descriptor at 0x8000.
  c.push_back({"raw sectors, mode 1", nullptr,
               [](Image& img) {
                 img.chunks.clear();
                 img.Put(0x9300 + 16, {1, 'C', 'D', '0', '0', '1'});
               },
               6,
               "ok.iso has raw 2352-byte sectors (.bin/.cue): convert it to an .iso with 2048-byte "
               "sectors"});
  c.push_back({"raw sectors, mode 2", nullptr,
               [](Image& img) {
                 img.chunks.clear();
                 img.Put(0x9300 + 24, {1, 'C', 'D', '0', '0', '1'});
               },
               6, ""});
  // A 5000-byte file of 'a' with nothing at 0x8000 gives 5, whose detail is the advice text
  // checked below.
  c.push_back({"a text file", [](Spec& s) { s.size = 5000; },
               [](Image& img) {
                 img.chunks.clear();
                 img.Put(0, std::vector<uint8_t>(5000, 'a'));
               },
               5, ""});
  return c;
}

class DiscTable : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(DiscTable, SparseImages) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Spec s;
    if (c.change) c.change(s);
    Image img = discfix::Build(s);
    if (c.poke) c.poke(img);
    // Every case reuses one path; WriteImage truncates, so nothing of the previous case remains.
    std::string path = dir_.path() + "/ok.iso";
    ASSERT_TRUE(WriteImage(path, img));
    // With false the path counts as not saved before, which changes only the wording for a missing
    // file (see FileLayer).
    DiscVerdict v = qvnmenu::CheckDiscPath(path, false);
    EXPECT_EQ(v.status, c.status) << v.message;
    if (!c.message.empty()) {
      EXPECT_NE(v.message.find(c.message), std::string::npos) << v.message;
    }
    // Only a passing verdict asks for focus.
    EXPECT_EQ(v.focus, c.status == 0);
    if (c.status == 5) {
      EXPECT_EQ(v.detail,
                "A disc image is an .iso (or a .bin / .img with 2048-byte sectors) dumped from the "
                "game disc.");
    } else {
      EXPECT_EQ(v.detail, path);
    }
  }
}

TEST_F(DiscTable, FileLayer) {
  // d is the fixture's folder; given as the path itself it counts as not a file (4).
  const std::string& d = dir_.path();
  // Folder and FIFO: not files; the FIFO must not block.
  EXPECT_EQ(qvnmenu::CheckDiscPath(d, false).status, 4);
  ASSERT_EQ(mkfifo((d + "/pipe.iso").c_str(), 0644), 0);
  // No writer ever comes: a check that waits for one is let go after a minute by opening
  // the other end, and fails.
  auto check = std::async(std::launch::async, [&] { return qvnmenu::CheckDiscPath(d + "/pipe.iso", false); });
  // The check runs on its own thread so a blocking open can be timed out instead of hanging the
  // test.
  if (check.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the check blocks on a FIFO";
    // Opening the write end lets a reader stuck in open() return; O_NONBLOCK keeps this open from
    // waiting for a reader itself.
    const int w = open((d + "/pipe.iso").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
    check.wait();
  }
  DiscVerdict fifo = check.get();
  EXPECT_EQ(fifo.status, 4);
  EXPECT_EQ(fifo.message, "pipe.iso is not a file");

  // A link to itself: opening it fails with ELOOP, whose strerror text follows "Cannot read".
  ASSERT_EQ(symlink("loop.iso", (d + "/loop.iso").c_str()), 0);
  DiscVerdict loop = qvnmenu::CheckDiscPath(d + "/loop.iso", false);
  EXPECT_EQ(loop.status, 3);
  EXPECT_EQ(loop.message, "Cannot read loop.iso: Too many levels of symbolic links");
  EXPECT_EQ(loop.detail, d + "/loop.iso");

  std::string gone = d + "/gone.iso";
  // The same missing path twice: true gives the "set before" wording with advice, false the plain
  // one with the path as detail.
  DiscVerdict remembered = qvnmenu::CheckDiscPath(gone, true);
  EXPECT_EQ(remembered.status, 2);
  EXPECT_EQ(remembered.message, "The disc image set before is gone");
  EXPECT_EQ(remembered.detail, gone + " was moved or deleted. Choose it again.");
  DiscVerdict dropped = qvnmenu::CheckDiscPath(gone, false);
  EXPECT_EQ(dropped.status, 2);
  EXPECT_EQ(dropped.message, "No such file");
  EXPECT_EQ(dropped.detail, gone);

  ASSERT_TRUE(WriteImage(d + "/f.txt", discfix::Build(Spec())));
  // A path through a regular file as if it were a folder also counts as missing (2).
  EXPECT_EQ(qvnmenu::CheckDiscPath(d + "/f.txt/x.iso", false).status, 2);

  DiscVerdict empty = qvnmenu::CheckDiscPath("", true);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.message, "No disc image found");
  EXPECT_EQ(empty.detail, "");

  // A path without any '/' names itself.
  std::string cwd = std::filesystem::current_path();
  // chdir changes the whole process, so it is undone right after the one call, before the
  // expectations.
  ASSERT_EQ(chdir(d.c_str()), 0);
  DiscVerdict relative = qvnmenu::CheckDiscPath("f.txt", false);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(relative.status, 0);
  EXPECT_EQ(relative.message, "Found: f.txt (600 KB)");

  // No permission to read (root reads anything, so only checked as a user).
  if (geteuid() != 0) {
    // Mode 0 clears every permission bit, so a non-root open fails with EACCES.
    ASSERT_EQ(chmod((d + "/f.txt").c_str(), 0), 0);
    DiscVerdict denied = qvnmenu::CheckDiscPath(d + "/f.txt", false);
    EXPECT_EQ(denied.status, 3);
    EXPECT_EQ(denied.message, "Cannot read f.txt: Permission denied");
  }
}

// A 100-character boot name appears in the message cut to its first 63.
TEST_F(DiscTable, BootNameCutAt63) {
  Spec s;
  s.cnf = "BOOT2=" + std::string(100, 'A') + "\n";
  std::string path = dir_.path() + "/long.iso";
  ASSERT_TRUE(WriteImage(path, discfix::Build(s)));
  EXPECT_EQ(qvnmenu::CheckDiscPath(path, false).message,
            "This is not Quorvane Book One (SLUS-27713): it boots " + std::string(63, 'A'));
}

// Under 1 MiB in whole KB, never rounded down (1 byte is 1 KB, 1,048,575 is 1024 KB); under 1 GiB
// in MB with one decimal (700,000,000 / 1,048,576 is about 667.57, so 667.6; 0x3FFFFFFF stays
// 1024.0 MB); from 1 GiB in GB.
TEST(DiscSizeText, Table) {
  struct {
    uint64_t bytes;
    const char* text;
  } rows[] = {{700000000, "667.6 MB"}, {5000, "5 KB"},       {1048575, "1024 KB"},
              {1048576, "1.0 MB"},     {1ull << 30, "1.0 GB"}, {0, "0 KB"},
              {1, "1 KB"},             {0x3FFFFFFF, "1024.0 MB"}, {4710400000ull, "4.4 GB"}};
  for (const auto& r : rows) EXPECT_EQ(qvnmenu::DiscSizeText(r.bytes), r.text) << r.bytes;
}

// In-memory source that records every request outside [0, size) and hands out short
// reads now and then.
struct MemSource {
  const Image* img;
  uint64_t size;
  // Once set by any bad request, stays set for the run; reads counts every call.
  bool outside = false;
  std::mt19937* rng;
  uint64_t reads = 0;
};

int64_t MemRead(void* ctx, uint64_t offset, void* buf, size_t n) {
  MemSource& m = *static_cast<MemSource*>(ctx);
  m.reads++;
  // Zero bytes, or any byte at or past size, counts as outside; comparing n with size - offset
  // avoids overflow in offset + n.
  if (n == 0 || offset >= m.size || n > m.size - offset) {
    m.outside = true;
    return -1;
  }
  // One request in eight over 64 bytes is cut to between 1 and n - 1 bytes, so the check must keep
  // reading after a short read.
  if (n > 64 && (*m.rng)() % 8 == 0) n = 1 + (*m.rng)() % (n - 1);
  m.img->Read(offset, static_cast<uint8_t*>(buf), n);
  return int64_t(n);
}

uint32_t Wild(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return rng();                    // anything up to 0xFFFFFFFF
    case 1: return rng() % 400;              // near the fixture's sectors
    case 2: return 0xFFFFFFFFu - rng() % 4;  // the top
    default: return rng() % 0x1001;          // small lengths
  }
}

TEST(DiscMutation, StatusAlwaysKnownAndReadsInside) {
  // A fixed seed makes every run, and any failing run number, repeat.
  std::mt19937 rng(0x51a7u);
  std::vector<Image> seeds;
  seeds.push_back(discfix::Build(Spec()));
  Spec big;
  big.volume = 2300000;
  big.size = 4710400000ull;
  big.root_extent = 2200000;
  big.cnf_extent = 2200002;
  big.boot_extent = 2200004;
  seeds.push_back(discfix::Build(big));
  Image zero = discfix::Build(Spec());
  ZeroLengthRoot(zero, Spec(), 1000, false);
  seeds.push_back(zero);

  int seen[10] = {};
  const int kRuns = 100000;
  for (int run = 0; run < kRuns; run++) {
    Image img = seeds[rng() % seeds.size()];
    std::vector<uint8_t>& pvd = *img.At(0x8000);
    // The big seed is known by its size, still untouched since truncation comes later; the
    // zero-length seed uses the default Spec's extents, so At finds the folder and SYSTEM.CNF
    // chunks for each.
    const Spec s = img.size == big.size ? big : Spec();
    std::vector<uint8_t>& dir = *img.At(uint64_t(s.root_extent) * 2048);
    std::vector<uint8_t>& cnf = *img.At(uint64_t(s.cnf_extent) * 2048);
    int changes = 1 + int(rng() % 3);
    for (int k = 0; k < changes; k++) {
      switch (rng() % 8) {
        case 0: discfix::Le32(pvd, 80, Wild(rng)); break;                   // V
        case 1: discfix::Le32(pvd, 156 + 2, Wild(rng)); break;              // root extent
        case 2: discfix::Le32(pvd, 156 + 10, Wild(rng)); break;             // root length
        // Two 34-byte dot records put SYSTEM.CNF's record at 68, and "system.cnf;1" makes it (33 +
        // 12 + 1) & ~1 = 46 bytes, so the boot record starts at 114; +2 and +10 are their
        // little-endian extent and length.
        case 3: discfix::Le32(dir, 68 + 2 + 46 * (rng() % 2), Wild(rng)); break;   // extents
        case 4: discfix::Le32(dir, 68 + 10 + 46 * (rng() % 2), Wild(rng)); break;  // lengths
        case 5: dir[rng() % 200] = uint8_t(rng()); break;                   // record bytes
        case 6: cnf[rng() % cnf.size()] = uint8_t(rng()); break;            // SYSTEM.CNF text
        default:  // truncation
          // Half the time, or for an image under 4096 bytes, any size from 0 to the full one;
          // otherwise up to 4095 bytes off the end.
          img.size = rng() % 2 || img.size < 4096 ? rng() % (img.size + 1) : img.size - rng() % 4096;
          break;
      }
    }
    // The source takes the mutated size, so a read past the cut is flagged.
    MemSource m{&img, img.size, false, &rng};
    qvnmenu::DiscSource src{&m, MemRead};
    // CheckDiscImage gets the reader callback and size directly; no file is involved.
    DiscVerdict v = qvnmenu::CheckDiscImage(src, img.size, "m.iso");
    ASSERT_GE(v.status, 0) << run;
    ASSERT_LE(v.status, 9) << run;
    ASSERT_FALSE(v.message.empty()) << run;
    ASSERT_FALSE(m.outside) << "read outside the image in run " << run;
    // seen is indexed by status, which the asserts above keep within 0..9.
    seen[v.status]++;
  }
  // The mutations reach every verdict the image's bytes can give.
  for (int st : {0, 5, 7, 8, 9}) EXPECT_GT(seen[st], 0) << "status " << st;
}

}  // namespace
