// Repainting unchanged widgets must not go back to the server for colours or fonts.
#include "widget_fixture.h"

#include "widget_scene.h"

namespace {

class WidgetRequests : public WidgetScene {
 protected:
  WidgetRequests() {
    win_w = 960;
    win_h = 640;
  }
  // Protocol requests that one call of draw makes, the closing XSync included.
  template <typename F>
  unsigned long requests(F draw) {
    const unsigned long before = NextRequest(d);
    draw();
    XSync(d, False);
    return NextRequest(d) - before;
  }
};

TEST_F(WidgetRequests, SecondDrawOfUnchangedWidgetsAsksForNothingNew) {
  for (const char* theme : {"", "github-dark"}) {
    SCOPED_TRACE(std::string("theme ") + theme);
    reset_look();
    if (*theme) use_theme(theme);
    AppWidgets scene(d, screen, win, gc, &styles);
    scene.top.set_text(std::string(40, '7'));
    scene.top.focused = true;
    const unsigned long first = requests([&] { scene.draw_all(); });
    const unsigned long second = requests([&] { scene.draw_all(); });
    const unsigned long third = requests([&] { scene.draw_all(); });
    EXPECT_EQ(second, third);
    EXPECT_LT(second, first) << "the widgets' own colours are new at the first draw";

    // With the caches off every colour is asked for again: the count shows they went through
    // the cache before.
    xf::no_cache() = 1;
    const unsigned long uncached = requests([&] { scene.draw_all(); });
    xf::no_cache() = 0;
    EXPECT_GT(uncached, second);
  }
}

}  // namespace
