// The theme catalogue and the design record it drives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <quorvel/contrast.h>
#include <quorvel/themes.h>

namespace {

bool same(Rgb8 c, uint32_t hex) {
  return c.r == (hex >> 16) && c.g == ((hex >> 8) & 255) && c.b == (hex & 255);
}

TEST(Themes, CatalogueOrderKindsAndLookup) {
  const char* keys[] = {"github-dark",  "one-dark",         "dracula",
                        "monokai",      "tokyo-night",      "catppuccin-mocha",
                        "nord",         "solarized-dark",   "gruvbox-dark",
                        "github-light", "catppuccin-latte", "solarized-light"};
  ASSERT_EQ(kQvThemeCount, 12);
  for (int i = 0; i < 12; ++i) {
    EXPECT_STREQ(kQvThemes[i].key, keys[i]);
    EXPECT_EQ(kQvThemes[i].dark, i < 9) << keys[i];
    EXPECT_EQ(qv_find_theme(keys[i]), &kQvThemes[i]);
  }
  EXPECT_EQ(qv_find_theme("dark"), nullptr);
  EXPECT_EQ(qv_find_theme("Nord"), nullptr);
  EXPECT_EQ(qv_find_theme(""), nullptr);
  EXPECT_EQ(qv_find_theme(nullptr), nullptr);
}

TEST(Themes, ColoursLandInTheRightFields) {
  const QvTheme& t = *qv_find_theme("catppuccin-latte");
  EXPECT_STREQ(t.title, "Catppuccin Latte");
  EXPECT_TRUE(same(t.bg, 0xeff1f5));
  EXPECT_TRUE(same(t.fg, 0x4c4f69));
  EXPECT_TRUE(same(t.surface, 0xe6e9ef));
  EXPECT_TRUE(same(t.accent, 0x8839ef));
  EXPECT_TRUE(same(t.selection, 0xccd0da));
  EXPECT_TRUE(same(t.border, 0xbcc0cc));
  EXPECT_TRUE(same(t.muted, 0x5c5f77));
  EXPECT_TRUE(same(t.success, 0x2f8a20));
  EXPECT_TRUE(same(t.warning, 0xdf8e1d));
  EXPECT_TRUE(same(t.danger, 0xd20f39));
  EXPECT_TRUE(same(t.palette[0], 0x1e66f5));
  EXPECT_TRUE(same(t.palette[7], 0xea76cb));
  EXPECT_TRUE(same(qv_find_theme("solarized-dark")->selection, 0x073642));
  EXPECT_TRUE(same(qv_find_theme("gruvbox-dark")->palette[6], 0xfe8019));
}

class DesignTest : public testing::Test {
 protected:
  void SetUp() override {
    xf::design_ref() = Design{};
    unsetenv("QUORVEL_ROUNDED");
  }
};

TEST_F(DesignTest, InitialValuesAreGithubDarkSwitchedOff) {
  const Design& d = xf::design_ref();
  EXPECT_FALSE(d.enabled);
  qv_apply_design(nullptr);
  EXPECT_FALSE(d.enabled);
  qv_apply_design(qv_find_theme("github-dark"));
  EXPECT_TRUE(d.enabled);
  EXPECT_DOUBLE_EQ(d.card_radius_scale, 1.1);
  EXPECT_DOUBLE_EQ(d.control_radius_scale, 0.5);
  EXPECT_DOUBLE_EQ(d.inset_scale, 0.9);
  EXPECT_EQ(d.radius_base, 16);
  EXPECT_EQ(d.card_border, 1);
  EXPECT_EQ(d.shadow_dy, 6);
  EXPECT_EQ(d.shadow_blur, 16);
  EXPECT_DOUBLE_EQ(d.shadow_alpha, 0.45);
  EXPECT_DOUBLE_EQ(d.lighten, 0.07);
  EXPECT_DOUBLE_EQ(d.darken, 0.05);
  EXPECT_EQ(d.bg.r, 13);
  EXPECT_EQ(d.bg.g, 17);
  EXPECT_EQ(d.bg.b, 23);
}

TEST_F(DesignTest, LightAndDarkShadowsAndBackground) {
  qv_apply_design(qv_find_theme("solarized-light"));
  EXPECT_DOUBLE_EQ(xf::design_ref().shadow_alpha, 0.18);
  EXPECT_EQ(xf::design_ref().bg.r, 0xfd);
  EXPECT_EQ(xf::design_ref().bg.b, 0xe3);
  qv_apply_design(qv_find_theme("nord"));  // a second call overwrites
  EXPECT_DOUBLE_EQ(xf::design_ref().shadow_alpha, 0.45);
  EXPECT_EQ(xf::design_ref().bg.r, 0x2e);
}

TEST_F(DesignTest, RoundedSettingSwitchesOffOnlyForZeroAndOff) {
  struct {
    const char* value;
    bool enabled;
  } cases[] = {{"0", false}, {"off", false}, {"1", true}, {"OFF", true},
               {"no", true}, {"", true},     {"0 ", true}};
  for (const auto& c : cases) {
    xf::design_ref() = Design{};
    setenv("QUORVEL_ROUNDED", c.value, 1);
    qv_apply_design(qv_find_theme("github-light"));
    SCOPED_TRACE(std::string("QUORVEL_ROUNDED='") + c.value + "'");
    EXPECT_EQ(xf::design_ref().enabled, c.enabled);
    EXPECT_DOUBLE_EQ(xf::design_ref().shadow_alpha, c.enabled ? 0.18 : 0.45);  // untouched when off
  }
}

TEST(Themes, KeysAreUnique) {
  std::set<std::string> keys;
  for (const QvTheme& t : kQvThemes) keys.insert(t.key);
  EXPECT_EQ(keys.size(), 12u);
}

}  // namespace

namespace {

Srgb srgb_of(Rgb8 c) { return Srgb{c.r, c.g, c.b}; }

TEST(Contrast, RatiosAsWcagMeasuresThem) {
  EXPECT_NEAR(xf::contrast_ratio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(xf::contrast_ratio({255, 255, 255}, {255, 255, 255}), 1.0, 1e-9);
  // solarized-light's text on its surface, the figure that read too faint.
  EXPECT_NEAR(xf::contrast_ratio({0x58, 0x6e, 0x75}, {0xee, 0xe8, 0xd5}), 4.39, 0.01);
  const Srgb kept{10, 10, 10};
  const Srgb same = xf::with_contrast(kept, {255, 255, 255}, 4.5);
  EXPECT_EQ(same.r + same.g + same.b, 30) << "enough already: unchanged";
}

// Every theme, and the flat look's colours, as the table gets them: the band stands 3:1 from the
// rows, text 4.5:1 from both, the focus mark 3:1 from the rows.
TEST(Contrast, TableColoursInEveryThemeAndTheFlatLook) {
  struct Look {
    std::string name;
    Srgb rows, selection, text, accent;
  };
  std::vector<Look> looks = {
      {"flat", {255, 255, 255}, {180, 205, 240}, {20, 20, 20}, {60, 120, 200}}};
  for (const QvTheme& t : kQvThemes)
    looks.push_back(
        {t.key, srgb_of(t.surface), srgb_of(t.selection), srgb_of(t.fg), srgb_of(t.accent)});
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    const xf::TableColours c = xf::table_colours(look.rows, look.selection, look.text, look.accent);
    EXPECT_GE(xf::contrast_ratio(c.band, look.rows), 3.0);
    EXPECT_GE(xf::contrast_ratio(c.text, look.rows), 4.5);
    EXPECT_GE(xf::contrast_ratio(c.band_text, c.band), 4.5);
    EXPECT_GE(xf::contrast_ratio(c.focus, look.rows), 3.0);
  }
}

}  // namespace
