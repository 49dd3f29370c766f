// Colours, client-side images and their transfer, and the key lookups.
#include <cstdlib>
#include <cstring>

#include "pixels.h"
#include "support.h"

TEST(Colours, AllocKeepsTheHighBytesAndQueryRepeatsThem) {
  XColor c = {};
  c.red = 0xffff;
  c.green = 0x8000;
  c.blue = 0x0001;
  c.flags = DoRed | DoGreen;
  ASSERT_EQ(XAllocColor(nullptr, 1, &c), 1);
  EXPECT_EQ(c.pixel, 0xff8000ul);
  EXPECT_EQ(c.green, 0x8000);  // the request is left as it was

  XColor back = {};
  back.pixel = c.pixel;
  back.flags = DoBlue;
  ASSERT_EQ(XQueryColor(nullptr, 1, &back), 1);
  EXPECT_EQ(back.red, 0xffff);
  EXPECT_EQ(back.green, 0x8080);
  EXPECT_EQ(back.blue, 0);
  EXPECT_EQ(back.flags, DoBlue);

  back.pixel = 0xff123456;  // the top byte is not a colour
  XQueryColor(nullptr, 1, &back);
  EXPECT_EQ(back.red, 0x1212);
  EXPECT_EQ(back.blue, 0x5656);
  EXPECT_EQ(XAllocColor(nullptr, 1, nullptr), 0);
  EXPECT_EQ(XQueryColor(nullptr, 1, nullptr), 0);
}

TEST(Colours, NamedColoursAreExactAndCaseSensitive) {
  struct {
    const char* name;
    Status found;
    unsigned long pixel;
  } cases[] = {
      {"black", 1, 0x000000},  {"white", 1, 0xffffff},
      {"orange", 1, 0xffa500}, {"purple", 1, 0x800080},
      {"gray", 1, 0x808080},   {"grey", 1, 0x808080},
      {"Red", 0, 0},           {"red ", 0, 0},
      {"#ff0000", 0, 0},       {"", 0, 0},
      {nullptr, 0, 0},         {"navy", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    XColor screen = {0xdead, 1, 2, 3, 0, 0}, exact = screen;
    EXPECT_EQ(XAllocNamedColor(nullptr, 1, c.name, &screen, &exact), c.found);
    for (const XColor& out : {screen, exact}) {
      EXPECT_EQ(out.pixel, c.pixel);
      EXPECT_EQ(out.red, ((c.pixel >> 16) & 0xff) * 257);
      EXPECT_EQ(out.green, ((c.pixel >> 8) & 0xff) * 257);
      EXPECT_EQ(out.blue, (c.pixel & 0xff) * 257);
    }
  }
  XColor only = {};
  EXPECT_EQ(XAllocNamedColor(nullptr, 1, "cyan", nullptr, &only), 1);
  EXPECT_EQ(only.pixel, 0x00ffffu);
}

namespace {

XImage* bitmap_image(unsigned width, unsigned height) {
  const unsigned stride = (width + 7) / 8;
  char* data = static_cast<char*>(calloc(stride * height, 1));
  return XCreateImage(nullptr, nullptr, 1, XYBitmap, 0, data, width, height, 8, 0);
}

XImage* pixel_image(unsigned width, unsigned height) {
  char* data = static_cast<char*>(calloc(width * height, 4));
  return XCreateImage(nullptr, nullptr, 24, ZPixmap, 0, data, width, height, 32, 0);
}

}  // namespace

TEST(Images, RecordsDescribeBitmapsAndPixelImages) {
  XImage* bits = bitmap_image(10, 3);
  EXPECT_EQ(bits->bits_per_pixel, 1);
  EXPECT_EQ(bits->bytes_per_line, 2);
  EXPECT_EQ(bits->bitmap_pad, 8);
  XImage* words = pixel_image(5, 2);
  EXPECT_EQ(words->bits_per_pixel, 32);
  EXPECT_EQ(words->bytes_per_line, 20);
  EXPECT_EQ(words->byte_order, LSBFirst);
  EXPECT_EQ(words->red_mask, 0xff0000ul);
  EXPECT_EQ(words->f.get_pixel, nullptr);
  XImage* padded =
      XCreateImage(nullptr, nullptr, 32, ZPixmap, 3, static_cast<char*>(malloc(64)), 2, 2, 0, 32);
  EXPECT_EQ(padded->bytes_per_line, 32);
  EXPECT_EQ(padded->bitmap_pad, 32);
  EXPECT_EQ(padded->xoffset, 3);
  for (XImage* image : {bits, words, padded}) EXPECT_EQ(XDestroyImage(image), 1);
  EXPECT_EQ(XDestroyImage(nullptr), 0);
}

TEST(Images, PixelAccessMasksAndStaysInside) {
  XImage* bits = bitmap_image(10, 2);
  EXPECT_EQ(XPutPixel(bits, 9, 1, 7), 1);  // any non-zero value sets the bit
  EXPECT_EQ(XPutPixel(bits, 0, 0, 1), 1);
  EXPECT_EQ(static_cast<unsigned char>(bits->data[3]), 0x02);  // x 9 is bit 1 of byte 1, row 1
  EXPECT_EQ(XGetPixel(bits, 9, 1), 1ul);
  EXPECT_EQ(XGetPixel(bits, 8, 1), 0ul);
  XPutPixel(bits, 9, 1, 0);
  EXPECT_EQ(XGetPixel(bits, 9, 1), 0ul);
  EXPECT_EQ(XGetPixel(bits, 0, 0), 1ul);

  XImage* words = pixel_image(3, 2);
  EXPECT_EQ(XPutPixel(words, 2, 1, 0xab123456), 1);
  uint32_t raw;
  memcpy(&raw, words->data + 1 * 12 + 2 * 4, 4);
  EXPECT_EQ(raw, 0xab123456u);                    // stored whole
  EXPECT_EQ(XGetPixel(words, 2, 1), 0x123456ul);  // read without the top byte

  for (auto [x, y] : {std::pair{-1, 0}, {3, 0}, {0, 2}, {0, -1}}) {
    EXPECT_EQ(XGetPixel(words, x, y), 0ul);
    EXPECT_EQ(XPutPixel(words, x, y, 1), 0);
  }
  EXPECT_EQ(XGetPixel(nullptr, 0, 0), 0ul);
  XDestroyImage(bits);
  XDestroyImage(words);
}

class Transfer : public WindowTest {
 protected:
  std::vector<uint32_t> row(int y, int x = 0, int w = 8) {
    return read_pixels(display, window, x, y, w, 1);
  }
  uint32_t at(int x, int y) { return read_pixels(display, window, x, y, 1, 1).at(0); }
};

TEST_F(Transfer, GetImagePastTheEdgeReadsZero) {
  XImage* image = XGetImage(display, window, kWidth - 3, -1, 6, 3, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 6);
  EXPECT_EQ(image->depth, 32);
  EXPECT_EQ(image->bytes_per_line, 24);
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(XGetPixel(image, x, 0), 0ul) << x;  // row -1
    EXPECT_EQ(XGetPixel(image, x, 1), x < 3 ? kBackground : 0ul) << x;
  }
  XDestroyImage(image);
  EXPECT_EQ(XGetImage(display, 9999, 0, 0, 1, 1, AllPlanes, ZPixmap), nullptr);
}

TEST_F(Transfer, BitmapImageWritesZeroAndOne) {
  XImage* bits = bitmap_image(4, 1);
  bits->data[0] = 0x05;
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, 0xff0000);
  XSetBackground(display, gc, 0x00ff00);
  EXPECT_EQ(XPutImage(display, window, gc, bits, 0, 0, 1, 0, 4, 1), 1);
  EXPECT_EQ(row(0, 0, 6),
            (std::vector<uint32_t>{uint32_t(kBackground), 1, 0, 1, 0, uint32_t(kBackground)}));
  XDestroyImage(bits);
}

TEST_F(Transfer, PutsIgnoreTheFunctionAndClipOnlyWhenAsked) {
  XImage* image = pixel_image(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) XPutPixel(image, x, y, 0x010101u * unsigned(16 * y + x + 1));
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetFunction(display, gc, GXxor);

  // Unclipped: copied straight over, from (1, 1) of the image, reading 0 past its edge.
  EXPECT_EQ(XPutImage(display, window, gc, image, 1, 1, 0, 0, 4, 2), 1);
  EXPECT_EQ(row(0, 0, 5),
            (std::vector<uint32_t>{0x121212, 0x131313, 0x141414, 0, uint32_t(kBackground)}));

  // Clipped: only the clip rectangle changes, and still by copying.
  XRectangle clip[] = {{11, 10, 2, 1}};
  XSetClipRectangles(display, gc, 0, 0, clip, 1, Unsorted);
  EXPECT_EQ(XPutImage(display, window, gc, image, 0, 0, 10, 10, 4, 4), 1);
  EXPECT_EQ(row(10, 10, 4), (std::vector<uint32_t>{uint32_t(kBackground), 0x020202, 0x030303,
                                                   uint32_t(kBackground)}));
  EXPECT_EQ(at(11, 11), kBackground);

  // Partly outside the window: the inside is written, nothing else.
  XSetClipMask(display, gc, None);
  EXPECT_EQ(XPutImage(display, window, gc, image, 0, 0, kWidth - 2, -2, 4, 4), 1);
  EXPECT_EQ(at(kWidth - 1, 1), 0x323232u);  // image (1, 3)
  EXPECT_EQ(XPutImage(display, 9999, gc, image, 0, 0, 0, 0, 1, 1), 0);
  EXPECT_EQ(XPutImage(display, window, gc, nullptr, 0, 0, 0, 0, 1, 1), 0);
  XDestroyImage(image);
}

TEST_F(WindowTest, LookupStringGivesTextOnPressAndKeysymOnBoth) {
  set_keys({});
  LPARAM scan = LPARAM(MapVirtualKeyW('A', MAPVK_VK_TO_VSC)) << 16;
  send(WM_KEYDOWN, 'A', 1 | scan);
  send(WM_KEYUP, 'A', 1 | scan | LPARAM(0xC0000000));
  std::vector<XEvent> events = drain_events(display);
  ASSERT_EQ(events.size(), 2u);

  char buffer[32];
  memset(buffer, 'x', sizeof buffer);
  KeySym keysym = 0;
  EXPECT_EQ(XLookupString(&events[0].xkey, buffer, 31, &keysym, nullptr), 1);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[1], 'x');  // no terminating NUL is written
  EXPECT_EQ(keysym, KeySym('a'));
  EXPECT_EQ(XLookupKeysym(&events[0].xkey, 0), KeySym('a'));

  keysym = 0;
  EXPECT_EQ(XLookupString(&events[1].xkey, buffer, 31, &keysym, nullptr), 0);
  EXPECT_EQ(keysym, KeySym('a'));
  EXPECT_EQ(XLookupKeysym(&events[1].xkey, 0), KeySym('a'));
}

TEST(Keys, LookupStringCutsTheTextToTheBuffer) {
  XKeyEvent event = {};
  event.serial = 0x7ffffff0;
  xwin32::g_key_text[0x7ffffff0] = "\xc3\xa9t\xc3\xa9";
  xwin32::g_key_text[0xfffffff0] = "233";
  char buffer[8] = {};
  KeySym keysym = 1;
  EXPECT_EQ(XLookupString(&event, buffer, 3, &keysym, nullptr), 3);
  EXPECT_EQ(std::string(buffer, 3), "\xc3\xa9t");
  EXPECT_EQ(keysym, KeySym(233));
  EXPECT_EQ(XLookupString(&event, buffer, 0, nullptr, nullptr), 0);
  EXPECT_EQ(XLookupString(&event, nullptr, 8, nullptr, nullptr), 0);

  event.serial = 12345678;  // nothing recorded for it
  keysym = 1;
  EXPECT_EQ(XLookupString(&event, buffer, 8, &keysym, nullptr), 0);
  EXPECT_EQ(keysym, KeySym(NoSymbol));
  EXPECT_EQ(XLookupKeysym(&event, 0), KeySym(NoSymbol));
}

TEST(Keys, KeysymNames) {
  struct {
    KeySym keysym;
    const char* name;
  } cases[] = {
      {0x20, " "},        {'a', "a"},          {0x7e, "~"},        {0xff08, "BackSpace"},
      {0xff0d, "Return"}, {0xff55, "Page_Up"}, {0xff63, "Insert"}, {0xffff, "Delete"},
      {0xffbe, "F1"},     {0xffc8, "F11"},     {0xffe0, "F35"},    {0xff0a, nullptr},
      {0x7f, nullptr},    {0x1f, nullptr},     {0xffe1, nullptr},  {0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.keysym);
    const char* name = XKeysymToString(c.keysym);
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
  // Every named key reads back through the reverse table, except " ", which is named "space".
  for (KeySym k : {0xff08ul, 0xff09ul, 0xff0dul, 0xff1bul, 0xffffu + 0ul, 0xff50ul, 0xff51ul,
                   0xff52ul, 0xff53ul, 0xff54ul, 0xff55ul, 0xff56ul, 0xff57ul, 0xff63ul})
    EXPECT_EQ(XStringToKeysym(XKeysymToString(k)), k) << k;
}

TEST(Keys, StringToKeysym) {
  struct {
    const char* name;
    KeySym keysym;
  } cases[] = {
      {"space", 0x20}, {"a", 'a'},    {"\xe9", 0xe9}, {"Page_Down", 0xff56},
      {"F1", 0},       {"return", 0}, {"", 0},        {nullptr, 0},
  };
  for (auto& c : cases) EXPECT_EQ(XStringToKeysym(c.name), c.keysym) << (c.name ? c.name : "");
}
