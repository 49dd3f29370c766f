// The PNG writer's bytes, its failures, and window capture on a real X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <quorvel/png.h>

#include "png_read.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace {

// Exercises the PNG writer at three levels: the exact bytes of its files, the pixels libpng
// decodes from them, and the errors and directory contents after a failure. The writer tests work
// in a TempDir of their own, mostly through write_and_decode; one then splits the file into chunks
// and walks the zlib stream by hand. The window tests share a fixture that opens a real X window,
// paints known colours and compares the captured file with them. Big-endian fields, which PNG and
// the Adler-32 trailer use, are read by the helper below, whose caller must ensure four bytes
// remain.
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

// Pixels that differ from their neighbours, so a swapped channel or a shifted row shows.
std::vector<uint8_t> pattern(int width, int height) {
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  // Neighbouring channels differ by 7 and the same channel of the next pixel by 22, modulo 256:
  // pixel 0 is 0, 7, 14 and pixel 1 is 22, 29, 36.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 3);
  return rgb;
}

struct Chunk {
  std::string type, data;
};

// Splits a PNG file into its chunks, checking each CRC against zlib's.
std::vector<Chunk> chunks(const std::string& file) {
  std::vector<Chunk> out;
  EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The 12 bytes are a chunk's fixed cost: length, type and CRC, four each. The scan starts after
  // the 8-byte signature and stops when too little is left for even an empty chunk.
  for (size_t at = 8; at + 12 <= file.size();) {
    uint32_t length = be32(file, at);
    Chunk c{file.substr(at + 4, 4), file.substr(at + 8, length)};
    // A chunk's CRC covers its type and data but not its length field, hence the start at +4 and
    // the four extra bytes.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4);
    EXPECT_EQ(be32(file, at + 8 + length), crc) << "CRC of " << c.type;
    out.push_back(c);
    at += 12 + length;
  }
  return out;
}

// Writes `rgb` and checks that libpng reads back exactly those pixels.
void write_and_decode(const std::string& path, int width, int height,
                      const std::vector<uint8_t>& rgb) {
  std::string error;
  // A fatal assertion returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(qv_write_png_rgb(path, width, height, rgb, error)) << error;
  DecodedPng png = read_png(path);
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_EQ(png.width, width);
  EXPECT_EQ(png.height, height);
  EXPECT_TRUE(png.rgb == rgb);
}

TEST(PngWriter, OneWhitePixelIsTheSmallestFile) {
  TempDir dir;
  std::string path = dir.file("white.png");
  write_and_decode(path, 1, 1, {255, 255, 255});
  const unsigned char expected[] = {
      0x89, 'P',  'N',  'G',  0x0D, 0x0A, 0x1A, 0x0A,  // signature
      0,    0,    0,    13,   'I',  'H',  'D',  'R',  0,    0,    0,    1,   0, 0, 0, 1,  // 1 x 1
      8,    2,    0,    0,    0,    0x90, 0x77, 0x53, 0xDE,  // RGB8, CRC
      0,    0,    0,    15,   'I',  'D',  'A',  'T',         //
      0x78, 0x01,                                            // zlib header
      0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0xFF, 0xFF, 0xFF,  // final stored
      0x05, 0xFE, 0x02, 0xFE,                                // Adler-32
      0x49, 0x66, 0x6E, 0x2B,                                // CRC
      0,    0,    0,    0,    'I',  'E',  'N',  'D',  0xAE, 0x42, 0x60, 0x82};
  std::string file = read_file(path);
  // 8 for the signature, 25 for IHDR, 27 for IDAT and 12 for IEND. IDAT's 15 data bytes are 2 of
  // zlib header, 5 of block header, 4 raw (a filter byte and one pixel) and 4 of Adler-32.
  ASSERT_EQ(file.size(), 72u);
  EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(PngWriter, RawDataIsSplitIntoStoredBlocksOfAtMost65535Bytes) {
  // The sizes sit on the block limit: 771 * 85 is exactly 65535 and must not be followed by an
  // empty block, 4096 * 16 is one byte more, and 32768 * 4 = 131072 needs two full blocks and 2
  // bytes.
  struct {
    int width, height;  // raw size is height * (1 + 3 * width)
    std::vector<size_t> blocks;
  } cases[] = {
      {28, 771, {65535}},
      {5, 4096, {65535, 1}},
      {1, 32768, {65535, 65535, 2}},
      {3, 2, {20}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The name is the same for each case, so from the second one on the writer also has to replace
    // an existing file.
    std::string path = dir.file("blocks.png");
    std::vector<uint8_t> rgb = pattern(c.width, c.height);
    write_and_decode(path, c.width, c.height, rgb);

    std::vector<Chunk> parts = chunks(read_file(path));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].type, "IHDR");
    EXPECT_EQ(parts[1].type, "IDAT");
    EXPECT_EQ(parts[2].type, "IEND");
    const std::string& z = parts[1].data;
    ASSERT_GE(z.size(), 6u);
    EXPECT_EQ(z.substr(0, 2), "\x78\x01");

    std::string raw;
    std::vector<size_t> blocks;
    size_t at = 2;
    // Each stored block has a 5-byte header: a flag byte, 1 on the final block, then the length
    // and its complement. Starting at 2 skips the zlib header.
    for (bool last = false; !last && at + 5 <= z.size();) {
      last = z[at] == 1;
      EXPECT_TRUE(z[at] == 0 || z[at] == 1) << "block header byte";
      // Deflate stores these lengths low byte first, unlike PNG's own fields, so be32's order does
      // not apply.
      size_t n = uint8_t(z[at + 1]) | size_t(uint8_t(z[at + 2])) << 8;
      size_t complement = uint8_t(z[at + 3]) | size_t(uint8_t(z[at + 4])) << 8;
      // The second field is the one's complement of the first, so a length of 4 comes with 0xFFFB
      // and the two XOR to 0xFFFF.
      EXPECT_EQ(n ^ complement, 0xFFFFu);
      raw += z.substr(at + 5, n);
      blocks.push_back(n);
      at += 5 + n;
    }
    EXPECT_EQ(blocks, c.blocks);
    // After the final block only the four checksum bytes may remain; this also keeps the be32 call
    // below within the string.
    ASSERT_EQ(at + 4, z.size());
    // Adler-32 starts from 1 and runs over the uncompressed bytes, filter bytes included, across
    // all blocks.
    EXPECT_EQ(be32(z, at), adler32(1, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));

    std::string expected_raw;
    for (int y = 0; y < c.height; ++y) {
      // Every row is preceded by filter type 0, meaning its bytes are stored unchanged.
      expected_raw += '\0';
      expected_raw.append(reinterpret_cast<const char*>(rgb.data()) + size_t(y) * c.width * 3,
                          size_t(c.width) * 3);
    }
    EXPECT_TRUE(raw == expected_raw);
  }
}

TEST(PngWriter, CreatesMissingParentDirectories) {
  TempDir dir;
  // The relative cases resolve against the working directory, so it has to be the temporary one
  // for the listing at the end to see them.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct {
    std::string path, directory;
  } cases[] = {
      {"shot.png", "."},
      {"./a/shot.png", "a"},
      {"b/c/shot.png", "b/c"},
      {dir.file("d/e/shot.png"), dir.file("d/e")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    write_and_decode(c.path, 2, 2, pattern(2, 2));
    EXPECT_TRUE(std::filesystem::is_directory(c.directory));
  }
  // The exact list also shows that no temporary file stayed behind at the top level.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b", "d", "shot.png"}));
}

TEST(PngWriter, UnwritablePathsFailAndLeaveNothingBehind) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "not a directory"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("a_directory")));
  // A parent that is a plain file fails with the system's text for ENOTDIR; an existing target
  // that is not a regular file gets a message of the writer's own.
  struct {
    std::string path, reason;
  } cases[] = {
      {dir.file("plain/shot.png"), "Not a directory"},
      {dir.file("a_directory"), "it exists and is a directory, not a regular file"},
      {"/dev/null", "it exists and is a device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(qv_write_png_rgb(c.path, 1, 1, {1, 2, 3}, error));
    EXPECT_EQ(error, "cannot write screenshot " + c.path + ": " + c.reason);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a_directory", "plain"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("a_directory")));
}

TEST(PngWriter, ParentDirectoriesOfNativePaths) {
  using Dirs = std::vector<std::string>;
  // Directories come outermost first, so they can be created in that order, and the file name is
  // left out. Roots are left out too: "/", "C:\" and a server with its share. A drive without a
  // slash stays attached to the first name, as in "c:vt", and doubled separators are kept. The
  // flag selects the rules, so the Windows ones can be tested on any system.
  struct {
    std::string path;
    bool windows;
    Dirs dirs;
  } cases[] = {
      {"shot.png", false, {}},
      {"a/b/shot.png", false, {"a", "a/b"}},
      {"/abs/a/shot.png", false, {"/abs", "/abs/a"}},
      {"a//b/shot.png", false, {"a", "a//b"}},
      {"S\\a\\shot.png", false, {}},  // on Linux a backslash is part of a name
      {"S\\a\\b\\shot.png", true, {"S", "S\\a", "S\\a\\b"}},
      {"C:\\vt\\sub\\vram.csv", true, {"C:\\vt", "C:\\vt\\sub"}},
      {"C:/vt/vram.csv", true, {"C:/vt"}},
      {"c:vt\\vram.csv", true, {"c:vt"}},
      {"C:\\vram.csv", true, {}},
      {"\\\\server\\share\\a\\b\\x.png", true, {"\\\\server\\share\\a", "\\\\server\\share\\a\\b"}},
      {"//server/share/x.png", true, {}},
      {"\\a/b\\x.png", true, {"\\a", "\\a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.windows ? " (Windows)" : ""));
    EXPECT_EQ(qv_parent_directories(c.path, c.windows), c.dirs);
  }
}

// Nothing planted at a temporary name is ever written through: not a link, dangling or not.
TEST(PngWriter, TheTemporaryFileIsNewAndNeverALink) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("victim"), "precious"));
  ASSERT_EQ(symlink("victim", dir.file(".vtlink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file(".vtdangling").c_str()), 0);
  for (const char* name : {".vtlink", ".vtdangling", "victim"}) {
    SCOPED_TRACE(name);
    // Cleared so that an EEXIST left by the previous name cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(qv_os::create_exclusive(dir.file(name)), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(read_file(dir.file("victim")), "precious");
  // Following the dangling link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
  // A new one is 0644 less the umask.
  const mode_t old = umask(027);
  const int fd = qv_os::create_exclusive(dir.file("new"));
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(old);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  // 0644 with the bits of 027 removed is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A disk that fills up part way: the earlier good picture stays, and no temporary file is left.
TEST(PngWriter, AFailedWriteKeepsTheEarlierFile) {
  TempDir dir;
  std::string path = dir.file("shot.png");
  write_and_decode(path, 4, 4, pattern(4, 4));
  std::string before = read_file(path);

  // The file size limit and the ignored signal are confined to a child, so the test process and
  // later tests keep their own settings.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The 100 x 100 picture has 100 * 301 = 30100 raw bytes, stored uncompressed, so it passes
    // 4096 part way through the write.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing us
    std::string error;
    bool ok = qv_write_png_rgb(path, 100, 100, pattern(100, 100), error);
    // _exit ends the child here, without running the remaining tests a second time or the
    // destructor of its copy of dir.
    _exit(ok ? 1 : error == "cannot write screenshot " + path + ": File too large" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success; 2: wrong message";
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"shot.png"});
}

// Holds one window per test. Whatever a test stores in window_ is destroyed in TearDown, while the
// display connection is left open.
class Screenshot : public testing::Test {
 protected:
  void SetUp() override {
    display_ = test_display();
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (window_) XDestroyWindow(display_, window_);
    // Waits until the server has processed the destroy request.
    XSync(display_, False);
  }

  // A mapped window with this background, its first Expose already seen.
  Window open_window(int width, int height, unsigned long background) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0,
                                  background);
    // Exposure events must be selected before mapping; otherwise the first one could be missed and
    // the wait below would never return.
    XSelectInput(display_, window_, ExposureMask);
    XMapWindow(display_, window_);
    XEvent e;
    XWindowEvent(display_, window_, ExposureMask, &e);
    return window_;
  }

  void fill(unsigned long pixel, int x, int y, int w, int h) {
    GC gc = DefaultGC(display_, DefaultScreen(display_));
    // The default GC is shared across the display and keeps its foreground, so each fill sets its
    // own. Pixels go in raw, and the 0xRRGGBB comparisons rely on the visual using that layout.
    XSetForeground(display_, gc, pixel);
    XFillRectangle(display_, window_, gc, x, y, w, h);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  TempDir dir_;
};

TEST_F(Screenshot, WritesTheWindowsPixelsAtItsOwnSize) {
  Window w = open_window(64, 48, 0x204060);
  fill(0xFF0000, 0, 0, 32, 24);
  fill(0x00FF00, 32, 0, 32, 24);
  fill(0x0000FF, 0, 24, 32, 24);
  // The bottom-right quarter keeps the background except for this last pixel, which would expose a
  // lost final row or column.
  fill(0x123456, 63, 47, 1, 1);
  std::string path = dir_.file("shot.png"), error;
  // The 5 and 5 are not the window's size; the picture must still come out as 64 x 48.
  ASSERT_TRUE(qv_screenshot_window(display_, w, 5, 5, path, error)) << error;
  DecodedPng png = read_png(path);
  ASSERT_TRUE(png.ok) << png.error;
  ASSERT_EQ(png.width, 64);
  ASSERT_EQ(png.height, 48);
  EXPECT_EQ(png.pixel(0, 0), 0xFF0000u);
  EXPECT_EQ(png.pixel(33, 1), 0x00FF00u);
  EXPECT_EQ(png.pixel(5, 30), 0x0000FFu);
  EXPECT_EQ(png.pixel(40, 30), 0x204060u);
  EXPECT_EQ(png.pixel(63, 47), 0x123456u);
}

TEST_F(Screenshot, ASolidBlackWindowIsCapturedThreeTimesThenRefused) {
  Window w = open_window(32, 32, 0x000000);
  std::string path = dir_.file("black.png"), error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qv_screenshot_window(display_, w, 0, 0, path, error));
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "screenshot is solid black after retries");
  // Only a lower bound, since a loaded machine may take longer.
  EXPECT_GE(spent.count(), 0.9);  // three pauses of 300 ms
  EXPECT_TRUE(dir_.entries().empty());
}

// Without an error handler of the test's own: libX11's default one would end the process.
TEST_F(Screenshot, AWindowReachingPastTheScreenFailsWithoutAnXError) {
  const int screen_width = DisplayWidth(display_, DefaultScreen(display_));
  // XGetImage requires the requested part of a window to lie on the screen, so reading the full
  // width of this one is a BadMatch error.
  Window w = open_window(screen_width + 100, 40, 0x336699);
  std::string path = dir_.file("wide.png"), error;
  EXPECT_FALSE(qv_screenshot_window(display_, w, 0, 0, path, error));
  EXPECT_EQ(error, "XGetImage failed");
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(Screenshot, AWindowThatCannotBeReadFails) {
  // An unmapped window also gives BadMatch, and this handler ignores it. Handlers are
  // process-wide, so the old one is restored at the end; the checks between are non-fatal and
  // cannot skip that.
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // Created directly because open_window would map it; storing it in window_ still lets TearDown
  // destroy it.
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 16, 16, 0, 0, 0);
  std::string path = dir_.file("unmapped.png"), error;
  EXPECT_FALSE(qv_screenshot_window(display_, window_, 0, 0, path, error));  // never mapped
  EXPECT_EQ(error, "XGetImage failed");
  EXPECT_TRUE(dir_.entries().empty());
  XSetErrorHandler(previous);
}

}  // namespace
