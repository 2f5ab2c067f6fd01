// Theme schemes and the appearance holders: perceptual colour arithmetic, seed-generated colour
// roles, the two builders, the theme of every scheme in light and dark, the app bar's bottom
// line, the holders' stored choices (round trips, bad stored values, failures, a late load), the
// tonal button's colours, and pictures of a sample window in every scheme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <map>

#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"
#include "ui/providers.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/appearance_notifiers.h"
#include "ui/theme/color_scheme.h"
#include "ui/theme/hct.h"

namespace varnel::ui {
namespace {

using test::drainEvents;
using test::MemoryBox;
using test::runTask;

// The byte is returned as int so that differences between channels can go below zero, where
// subtracting Argb values would wrap. For 0xFF4089F0 a shift of 16 gives 0x40, which is 64.
int channel(Argb c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }
// The result is the largest difference in a single channel, alpha included, not the sum. Two
// colours that are one unit apart in red, green and blue at once are still at distance 1, which is
// why the tests below can allow 1 for rounding.
int channelDistance(Argb a, Argb b) {
  int d = 0;
  for (int s : {0, 8, 16, 24}) d = std::max(d, std::abs(channel(a, s) - channel(b, s)));
  return d;
}
// Hues lie on a circle, so the shorter way round counts: for 359 and 1 the plain difference is 358
// and the result is 2. Both hues must be within 0 to 360, because a difference above 360 would
// come out negative and slip under any upper bound.
double hueDistance(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, 360.0 - d);
}
// The name goes into failure messages and into the file names of the sample pictures, so the two
// brightnesses must keep different names or one picture would overwrite the other.
const char* brightnessName(Brightness b) { return b == Brightness::light ? "light" : "dark"; }

// ---- Colour arithmetic ------------------------------------------------------------------------

TEST(HctTest, PrimariesHaveTheirKnownHueChromaAndTone) {
  struct Case {
    Argb color;
    double hue, chroma, tone;
  };
  // White is in the table because it is not neutral in this colour space: it has a small chroma of
  // 2.869 and therefore a hue. Code that treats white as having zero chroma fails here.
  const Case cases[] = {
      {0xFFFF0000, 27.408, 113.358, 53.233},
      {0xFF00FF00, 142.140, 108.410, 87.737},
      {0xFF0000FF, 282.788, 87.231, 32.303},
      {0xFFFFFFFF, 209.492, 2.869, 100.0},
  };
  for (const Case& c : cases) {
    const Hct h = Hct::fromArgb(c.color);
    EXPECT_NEAR(h.hue(), c.hue, 0.01) << std::hex << c.color;
    EXPECT_NEAR(h.chroma(), c.chroma, 0.01) << std::hex << c.color;
    EXPECT_NEAR(h.tone(), c.tone, 0.01) << std::hex << c.color;
  }
  // For black the tone alone is compared, and exactly: it has to be 0.0, with no rounding
  // remainder. Its hue and chroma are left open.
  EXPECT_EQ(Hct::fromArgb(0xFF000000).tone(), 0.0);
}

TEST(HctTest, EveryColourSurvivesTheRoundTrip) {
  int worst = 0;
  Argb worstColor = 0;
  // A step of 2053 takes 8173 samples from the 16.7 million colours. As 2053 is 8 * 256 + 5, a
  // step adds 5 to blue and 8 to green, and the carries move red, so all three channels vary
  // instead of one running through alone.
  for (uint32_t v = 0; v < 0x1000000; v += 2053) {
    const Argb c = 0xFF000000u | v;
    const Hct h = Hct::fromArgb(c);
    // The colour goes to hue, chroma and tone and is then solved back from these three numbers
    // alone, so the distance measures the error of both directions together.
    const int d = channelDistance(c, Hct::from(h.hue(), h.chroma(), h.tone()).toArgb());
    // The loop records the worst colour and leaves the check to the end, so a broken conversion
    // gives one failure with a colour to start from rather than thousands. With the strict
    // comparison the first of several equally bad colours is kept.
    if (d > worst) {
      worst = d;
      worstColor = c;
    }
  }
  // Near white the last step of rounding may land one unit away.
  EXPECT_LE(worst, 1) << std::hex << worstColor;
  // Including the corners of the cube, where CAM16's neutral axis leaves the gamut.
  for (Argb c : {0xFFFFFFFFu, 0xFFFFFFF7u, 0xFF000000u, 0xFFFFFF00u, 0xFF00FFFFu}) {
    const Hct h = Hct::fromArgb(c);
    EXPECT_LE(channelDistance(c, Hct::from(h.hue(), h.chroma(), h.tone()).toArgb()), 1)
        << std::hex << c;
  }
}

TEST(HctTest, PaletteTonesKeepTheirToneAndHueAndStayInGamut) {
  for (double hue : {0.0, 27.0, 90.0, 142.0, 209.0, 282.0, 299.0, 350.0}) {
    // The chroma of 36 is a request, not a promise: very dark and very light tones cannot hold
    // that much colour. The loop therefore checks the tone in each case but the hue just where
    // enough chroma is left.
    const TonalPalette p(hue, 36.0);
    for (double tone :
         {1.0, 4.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 80.0, 90.0, 95.0, 98.0, 99.0}) {
      const Hct got = Hct::fromArgb(p.tone(tone));
      EXPECT_NEAR(got.tone(), tone, 0.5) << "hue " << hue << " tone " << tone;
      // Enough colour to have a hue: it is the palette's, up to rounding. At the very ends
      // some hues do not exist at all.
      if (got.chroma() > 8.0 && tone > 2.0 && tone < 98.5) {
        // The difference is taken on the circle because one palette sits at hue 0, where a result
        // of 359.5 is half a degree off and not 359.5.
        EXPECT_LT(hueDistance(got.hue(), hue), 3.0) << hue << "/" << tone;
      }
    }
  }
  // A hue that tone 99 cannot show gives a near-neutral colour, not a tint of another hue.
  for (double hue : {0.0, 25.0, 40.0}) {
    // A chroma of 84 is far more than tone 99 can show at these hues. The tone has to be kept and
    // the chroma given up, down to below 2.
    const Hct got = Hct::fromArgb(TonalPalette(hue, 84.0).tone(99));
    EXPECT_NEAR(got.tone(), 99.0, 0.5);
    EXPECT_LT(got.chroma(), 2.0) << hue;
  }
}

TEST(HctTest, PurplePaletteMatchesTheReferenceTones) {
  // The seed of the reference purple scheme and tones of its primary palette (chroma 36).
  const TonalPalette p(Hct::fromArgb(0xFF6750A4).hue(), 36.0);
  // The ends of the scale are included on purpose: tone 0 must come out as black and tone 100 as
  // white whatever the hue, with the same tolerance of one unit per channel as the tones between
  // them.
  const std::pair<double, Argb> tones[] = {{0, 0xFF000000},  {10, 0xFF201047}, {30, 0xFF4D3D75},
                                           {40, 0xFF65558F}, {80, 0xFFCFBDFE}, {90, 0xFFE9DDFF},
                                           {95, 0xFFF6EEFF}, {99, 0xFFFFFBFF}, {100, 0xFFFFFFFF}};
  for (const auto& [tone, expected] : tones) {
    // Tone 99 has no colour of exactly this hue: it is the nearest one on the gamut's edge,
    // not grey.
    EXPECT_LE(channelDistance(p.tone(tone), expected), 1)
        << "tone " << tone << ": " << std::hex << p.tone(tone);
  }
}

TEST(ColorMathTest, MixAndOpacity) {
  // Each channel moves by the given share and is rounded to the nearest unit. Red goes from 11
  // towards 64: 11 + 53 * 0.32 = 27.96, so 28 or 0x1C. Green gives 59.48, so 59 or 0x3B, and blue
  // 108.76, so 109 or 0x6D.
  EXPECT_EQ(mixArgb(0xFF0B172F, 0xFF4089F0, 0.32), 0xFF1C3B6Du);
  EXPECT_EQ(mixArgb(0xFF0B172F, 0xFF000000, 0.3), 0xFF081021u);
  // Alpha is mixed like the other channels, and a half is rounded up: the middle of 0 and 255 is
  // 127.5, which becomes 128 or 0x80. The colour bytes are mixed without being weighted by alpha.
  EXPECT_EQ(mixArgb(0x00000000, 0xFFFFFFFF, 0.5), 0x80808080u);
  // The two ends of the range have to return the inputs exactly, without a rounding step that
  // shifts a channel.
  EXPECT_EQ(mixArgb(0xFF123456, 0xFF654321, 0.0), 0xFF123456u);
  EXPECT_EQ(mixArgb(0xFF123456, 0xFF654321, 1.0), 0xFF654321u);
  // An opacity of 0.4 is 0.4 * 255 = 102, or 0x66, in the alpha byte, and the colour bytes stay as
  // they are. The card colour of the themes relies on this value.
  EXPECT_EQ(withOpacity(0xFF232329, 0.4), 0x66232329u);
  // The contrast ratio adds 0.05 to both luminances before dividing, so black on white gives 1.05
  // / 0.05 = 21, the highest value there is.
  EXPECT_NEAR(color_math::contrastRatio(0xFF000000, 0xFFFFFFFF), 21.0, 1e-9);
}

// ---- Seed-generated schemes -------------------------------------------------------------------

// The tone of each role in the tonal-spot scheme, light and dark, and its palette's chroma.
struct RoleTone {
  // A pointer to member names the role, so one loop can read s.*role for the whole table. A new
  // role is covered by adding a row, with no further code.
  Argb ColorScheme::*role;
  double light, dark;
  double chroma;  // 36 primary, 16 secondary, 24 tertiary, 84 error, 6 neutral, 8 variant
  // Degrees added to the hue of the seed: 60 for the tertiary palette, 0 for those that keep the
  // seed's hue. A negative value is a mark and not an angle: the role then has the fixed hue 25
  // whatever the seed, as the error roles do.
  double hueShift;
};

TEST(ColorSchemeTest, TonalSpotRolesSitAtTheirTones) {
  const RoleTone roles[] = {
      {&ColorScheme::primary, 40, 80, 36, 0},
      {&ColorScheme::onPrimary, 100, 20, 36, 0},
      {&ColorScheme::primaryContainer, 90, 30, 36, 0},
      {&ColorScheme::onPrimaryContainer, 30, 90, 36, 0},
      {&ColorScheme::primaryFixed, 90, 90, 36, 0},
      {&ColorScheme::onPrimaryFixedVariant, 30, 30, 36, 0},
      {&ColorScheme::secondary, 40, 80, 16, 0},
      {&ColorScheme::secondaryContainer, 90, 30, 16, 0},
      {&ColorScheme::tertiary, 40, 80, 24, 60},
      {&ColorScheme::tertiaryContainer, 90, 30, 24, 60},
      {&ColorScheme::error, 40, 80, 84, -1},
      {&ColorScheme::onErrorContainer, 30, 90, 84, -1},
      {&ColorScheme::surface, 98, 6, 6, 0},
      {&ColorScheme::onSurface, 10, 90, 6, 0},
      {&ColorScheme::surfaceDim, 87, 6, 6, 0},
      {&ColorScheme::surfaceBright, 98, 24, 6, 0},
      {&ColorScheme::surfaceContainerLowest, 100, 4, 6, 0},
      {&ColorScheme::surfaceContainerLow, 96, 10, 6, 0},
      {&ColorScheme::surfaceContainer, 94, 12, 6, 0},
      {&ColorScheme::surfaceContainerHigh, 92, 17, 6, 0},
      {&ColorScheme::surfaceContainerHighest, 90, 22, 6, 0},
      {&ColorScheme::onSurfaceVariant, 30, 80, 8, 0},
      {&ColorScheme::outline, 50, 60, 8, 0},
      {&ColorScheme::outlineVariant, 80, 30, 8, 0},
      {&ColorScheme::inverseSurface, 20, 90, 6, 0},
      {&ColorScheme::onInverseSurface, 95, 20, 6, 0},
      {&ColorScheme::inversePrimary, 80, 40, 36, 0},
  };
  // The seeds include a near-grey one, 0xFF5C6470, whose own chroma is low. The roles must still
  // take their hue from it, while their chroma is bounded by the palette.
  for (Argb seed : {0xFFE91E8Cu, 0xFF5C6470u, 0xFF00707Au, 0xFF4089F0u, 0xFFC5A253u}) {
    const double seedHue = Hct::fromArgb(seed).hue();
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      const ColorScheme s = ColorScheme::fromSeed(seed, b);
      EXPECT_EQ(s.brightness, b);
      for (const RoleTone& r : roles) {
        const double tone = b == Brightness::light ? r.light : r.dark;
        const Hct got = Hct::fromArgb(s.*r.role);
        EXPECT_NEAR(got.tone(), tone, 0.5) << std::hex << seed << " " << brightnessName(b);
        // A shifted hue can pass 360 and has to be brought back into the circle before it is
        // compared: a seed at 350 with a shift of 60 belongs at 50, not at 410.
        const double hue =
            r.hueShift < 0 ? 25.0 : color_math::sanitizeDegrees(seedHue + r.hueShift);
        // With little chroma, rounding to whole channel values can turn the hue a long way, so
        // weakly coloured results are not held to one. The neutral roles, with chroma 6 and 8, are
        // kept below this limit by the next check and are never tested for hue here.
        if (got.chroma() > 10.0) EXPECT_LT(hueDistance(got.hue(), hue), 4.0) << std::hex << seed;
        // Chroma is bounded from above only, as a light or dark tone may not be able to reach it.
        // White for onPrimary at tone 100 is an example: it has a chroma of about 2.9 where the
        // palette asks for 36.
        EXPECT_LE(got.chroma(), r.chroma + 1.0) << std::hex << seed;
      }
      EXPECT_EQ(s.shadow, 0xFF000000u);
      EXPECT_EQ(s.scrim, 0xFF000000u);
      EXPECT_EQ(s.surfaceTint, s.primary);
    }
  }
}

TEST(ColorSchemeTest, RetroLightPrimaryIsThePinkAtToneForty) {
  const ColorScheme s = ColorScheme::fromSeed(0xFFE91E8C, Brightness::light);
  const Hct p = Hct::fromArgb(s.primary);
  // This is stricter than the table test above, which would accept a primary with too little
  // colour. Here the chroma has a lower bound as well, 35, and the hue may be off by less than 1
  // degree instead of 4.
  EXPECT_NEAR(p.chroma(), 36.0, 1.0);
  EXPECT_NEAR(p.tone(), 40.0, 0.5);
  EXPECT_LT(hueDistance(p.hue(), Hct::fromArgb(0xFFE91E8C).hue()), 1.0);
}

// ---- The two builders --------------------------------------------------------------------------

TEST(BuilderTest, BrandBuilderSetsItsRolesOverTheSeedsDarkScheme) {
  const ColorScheme s = AppTheme::brandColorScheme();
  // The comparison scheme must be built from the same blue and in dark, since the roles checked
  // against it at the end are the ones the builder is expected to leave untouched.
  const ColorScheme base = ColorScheme::fromSeed(0xFF4089F0, Brightness::dark);
  // Expected values are literals or calls of mixArgb with the same two ends and share. The mixing
  // itself is pinned down by literals in MixAndOpacity, so an error in mixArgb shows there and
  // cannot hide by appearing on both sides here.
  const std::pair<Argb ColorScheme::*, Argb> roles[] = {
      {&ColorScheme::primary, 0xFF4089F0},
      {&ColorScheme::onPrimary, 0xFF0B172F},
      {&ColorScheme::primaryContainer, 0xFF1C3B6D},  // 0.32 of the way to the blue
      {&ColorScheme::onPrimaryContainer, 0xFFB7EEFA},
      {&ColorScheme::secondary, 0xFF18C39D},
      {&ColorScheme::onSecondary, 0xFF0B172F},
      {&ColorScheme::secondaryContainer, mixArgb(0xFF0B172F, 0xFF18C39D, 0.26)},
      {&ColorScheme::onSecondaryContainer, 0xFFB7EEFA},
      {&ColorScheme::tertiary, 0xFFB7EEFA},
      {&ColorScheme::onTertiary, 0xFF0B172F},
      {&ColorScheme::surface, 0xFF0B172F},
      {&ColorScheme::onSurface, 0xFFB7C6E0},
      {&ColorScheme::onSurfaceVariant, mixArgb(0xFFB7C6E0, 0xFF0B172F, 0.22)},
      {&ColorScheme::outline, mixArgb(0xFF0B172F, 0xFFB7C6E0, 0.42)},
      {&ColorScheme::outlineVariant, mixArgb(0xFF0B172F, 0xFFB7C6E0, 0.18)},
      {&ColorScheme::surfaceContainerLowest, 0xFF081021},  // 0.3 of the way to black
      {&ColorScheme::surfaceContainerLow, mixArgb(0xFF0B172F, 0xFFB7C6E0, 0.035)},
      {&ColorScheme::surfaceContainer, mixArgb(0xFF0B172F, 0xFFB7C6E0, 0.065)},
      {&ColorScheme::surfaceContainerHigh, mixArgb(0xFF0B172F, 0xFFB7C6E0, 0.095)},
      {&ColorScheme::surfaceContainerHighest, mixArgb(0xFF0B172F, 0xFFB7C6E0, 0.13)},
      {&ColorScheme::inverseSurface, 0xFFB7C6E0},
      {&ColorScheme::onInverseSurface, 0xFF0B172F},
      {&ColorScheme::inversePrimary, mixArgb(0xFF4089F0, 0xFF0B172F, 0.45)},
      {&ColorScheme::shadow, 0xFF000000},
      {&ColorScheme::scrim, 0xFF000000},
  };
  for (const auto& [role, expected] : roles) EXPECT_EQ(s.*role, expected) << std::hex << expected;
  // What the builder leaves comes from the seed's dark scheme.
  EXPECT_EQ(s.brightness, Brightness::dark);
  EXPECT_EQ(s.error, base.error);
  EXPECT_EQ(s.tertiaryContainer, base.tertiaryContainer);
  EXPECT_EQ(s.surfaceBright, base.surfaceBright);
}

TEST(BuilderTest, TacticalBuilderSetsItsRolesOverTheSeedsDarkScheme) {
  const ColorScheme s = AppTheme::tacticalColorScheme();
  // Unlike the brand table, these roles are literal colours and not mixes, so changing the surface
  // colour does not move the containers or outlines along with it. They have to be changed one by
  // one.
  const std::pair<Argb ColorScheme::*, Argb> roles[] = {
      {&ColorScheme::primary, 0xFFC5A253},
      {&ColorScheme::onPrimary, 0xFF16150F},
      {&ColorScheme::primaryContainer, 0xFF2E2712},
      {&ColorScheme::onPrimaryContainer, 0xFFE8D9A8},
      {&ColorScheme::secondary, 0xFF7C8592},
      {&ColorScheme::onSecondary, 0xFF0B0C0E},
      {&ColorScheme::secondaryContainer, 0xFF23262B},
      {&ColorScheme::onSecondaryContainer, 0xFFC7CBD1},
      {&ColorScheme::error, 0xFFC1443C},
      {&ColorScheme::onError, 0xFF16110F},
      {&ColorScheme::errorContainer, 0xFF3A1613},
      {&ColorScheme::onErrorContainer, 0xFFF2C4BE},
      {&ColorScheme::shadow, 0xFF000000},
      {&ColorScheme::scrim, 0xFF000000},
      {&ColorScheme::surface, 0xFF0D0D0F},
      {&ColorScheme::onSurface, 0xFFEDEDEF},
      {&ColorScheme::onSurfaceVariant, 0xFFA8A8B3},
      {&ColorScheme::outline, 0xFF56565F},
      {&ColorScheme::outlineVariant, 0xFF2E2E36},
      {&ColorScheme::surfaceContainerLowest, 0xFF08080A},
      {&ColorScheme::surfaceContainerLow, 0xFF121214},
      {&ColorScheme::surfaceContainer, 0xFF17171B},
      {&ColorScheme::surfaceContainerHigh, 0xFF1C1C21},
      {&ColorScheme::surfaceContainerHighest, 0xFF232329},
      {&ColorScheme::inverseSurface, 0xFFEDEDEF},
      {&ColorScheme::onInverseSurface, 0xFF0D0D0F},
      {&ColorScheme::inversePrimary, 0xFF6B5A1E},
  };
  for (const auto& [role, expected] : roles) EXPECT_EQ(s.*role, expected) << std::hex << expected;
  EXPECT_EQ(s.brightness, Brightness::dark);
  // Tertiary is not among the roles set above, so it must still be the one generated from the gold
  // seed in dark.
  EXPECT_EQ(s.tertiary, ColorScheme::fromSeed(0xFFC5A253, Brightness::dark).tertiary);
}

// ---- Themes of the five schemes ----------------------------------------------------------------

TEST(SchemeTest, NamesOrderAndDerivedValues) {
  // The list is indexed by position in kAllThemeSchemes, so it has to keep that order and have an
  // entry for each scheme. A scheme added there needs its name added here, or the loop reads past
  // the end. The names are also what is stored in the settings, so renaming one loses the stored
  // choice.
  const char* names[] = {"modern", "retro", "minimal", "ocean", "tactical"};
  for (size_t i = 0; i < kAllThemeSchemes.size(); ++i) {
    EXPECT_STREQ(themeSchemeName(kAllThemeSchemes[i]), names[i]);
    EXPECT_EQ(themeSchemeFromName(names[i]), kAllThemeSchemes[i]);
  }
  // Names are compared with their case, and an unknown or empty one gives no value instead of a
  // default. Falling back to modern is left to the holder, as BadStoredValuesFallBack shows.
  EXPECT_EQ(themeSchemeFromName("Modern"), std::nullopt);
  EXPECT_EQ(themeSchemeFromName(""), std::nullopt);
  EXPECT_EQ(previewFontFamily(AppThemeScheme::retro), "Boogaloo");
  EXPECT_EQ(previewFontFamily(AppThemeScheme::tactical), "Black Ops One");
  EXPECT_EQ(previewFontFamily(AppThemeScheme::modern), std::nullopt);
  EXPECT_EQ(accentLetterSpacing(AppThemeScheme::tactical), 1.6);
  for (AppThemeScheme s : {AppThemeScheme::modern, AppThemeScheme::retro, AppThemeScheme::minimal,
                           AppThemeScheme::ocean}) {
    EXPECT_EQ(accentLetterSpacing(s), std::nullopt);
  }
}

TEST(SchemeTest, SpecsCarryTheirSeedsBackgroundsFontsAndRadii) {
  // The light and dark columns are page backgrounds. They are equal for modern and tactical, which
  // stay dark in both modes, and differ for the other three.
  struct Row {
    AppThemeScheme scheme;
    Argb seed, light, dark;
    double radius;
  };
  const Row rows[] = {
      {AppThemeScheme::modern, 0xFF4089F0, 0xFF0B172F, 0xFF0B172F, 12},
      {AppThemeScheme::retro, 0xFFE91E8C, 0xFFFFF3D6, 0xFF241129, 16},
      {AppThemeScheme::minimal, 0xFF5C6470, 0xFFFAFAFA, 0xFF121212, 8},
      {AppThemeScheme::ocean, 0xFF00707A, 0xFFF0FAFA, 0xFF0A1F22, 16},
      {AppThemeScheme::tactical, 0xFFC5A253, 0xFF0D0D0F, 0xFF0D0D0F, 3},
  };
  for (const Row& r : rows) {
    const SchemeSpec& spec = schemeSpec(r.scheme);
    EXPECT_EQ(spec.seedColor, r.seed);
    EXPECT_EQ(lightTheme(r.scheme).pageBackground, r.light);
    EXPECT_EQ(darkTheme(r.scheme).pageBackground, r.dark);
    EXPECT_EQ(spec.cornerRadius, r.radius);
    // The text field takes the corner radius of the scheme directly. For tactical this is 3,
    // although the base shape of that theme is a bevel of 10, so the two must not be derived from
    // one another.
    EXPECT_EQ(lightTheme(r.scheme).input.borderRadius, r.radius);
  }
}

TEST(SchemeTest, EveryRoleIsSetAndTextIsReadableInEveryTheme) {
  // Content on its container: the pairs a screen draws text with.
  const std::pair<Argb ColorScheme::*, Argb ColorScheme::*> pairs[] = {
      {&ColorScheme::onPrimary, &ColorScheme::primary},
      {&ColorScheme::onPrimaryContainer, &ColorScheme::primaryContainer},
      {&ColorScheme::onSecondary, &ColorScheme::secondary},
      {&ColorScheme::onSecondaryContainer, &ColorScheme::secondaryContainer},
      {&ColorScheme::onTertiary, &ColorScheme::tertiary},
      {&ColorScheme::onError, &ColorScheme::error},
      {&ColorScheme::onErrorContainer, &ColorScheme::errorContainer},
      {&ColorScheme::onSurface, &ColorScheme::surface},
      {&ColorScheme::onSurface, &ColorScheme::surfaceContainerHighest},
      {&ColorScheme::onSurfaceVariant, &ColorScheme::surface},
      {&ColorScheme::onInverseSurface, &ColorScheme::inverseSurface},
  };
  // Reading the themes through themeFor checks the colours a window really gets, including those
  // the builders put over the generated ones. Generated tones alone would not show a hand-set
  // colour that is too close to its background.
  for (AppThemeScheme scheme : kAllThemeSchemes) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      const ThemeData t = themeFor(scheme, b);
      const std::string where = std::string(themeSchemeName(scheme)) + " " + brightnessName(b);
      for (const ColorRole& role : kColorRoles) {
        // The top byte is alpha and must be 0xFF, so a role left at zero fails here by name. The
        // contrast checks below also need opaque colours, as the contrast of a translucent one
        // would depend on what lies under it.
        EXPECT_EQ((t.colorScheme.*role.member) >> 24, 0xFFu) << where << " " << role.name;
      }
      for (const auto& [on, under] : pairs) {
        // The tactical error colours are given as they are; they reach the large-text level.
        const bool givenPair = scheme == AppThemeScheme::tactical && on == &ColorScheme::onError;
        // Normal text needs 4.5 and large text 3.0. The lower limit applies to one pair in one
        // scheme: tactical onError on error. Its onErrorContainer pair has to meet 4.5 like the
        // rest.
        EXPECT_GE(color_math::contrastRatio(t.colorScheme.*on, t.colorScheme.*under),
                  givenPair ? 3.0 : 4.5)
            << where;
      }
      // The page and app bar carry on-surface text too.
      EXPECT_GE(color_math::contrastRatio(t.colorScheme.onSurface, t.pageBackground), 4.5) << where;
      // A filled button may bring its own colours; where it has none, primary and onPrimary apply.
      // Tactical does bring them, gold on near-black, so checking the primary pair alone would
      // miss the colours that button is drawn with.
      const Argb filledBg = t.filledButton.background.value_or(t.colorScheme.primary);
      const Argb filledFg = t.filledButton.foreground.value_or(t.colorScheme.onPrimary);
      EXPECT_GE(color_math::contrastRatio(filledFg, filledBg), 4.5) << where;
    }
  }
}

TEST(SchemeTest, ModernAndTacticalStayDarkWhileTheOthersFollowTheMode) {
  for (AppThemeScheme scheme : kAllThemeSchemes) {
    const ThemeData light = lightTheme(scheme);
    const ThemeData dark = darkTheme(scheme);
    const bool fixedDark = scheme == AppThemeScheme::modern || scheme == AppThemeScheme::tactical;
    EXPECT_EQ(dark.brightness, Brightness::dark) << themeSchemeName(scheme);
    EXPECT_EQ(light.brightness, fixedDark ? Brightness::dark : Brightness::light)
        << themeSchemeName(scheme);
    if (fixedDark) {
      // The whole colour scheme is compared, not just the background, so a single role that
      // follows the mode in a fixed dark scheme is enough to fail.
      EXPECT_EQ(light.colorScheme, dark.colorScheme);
      // The limits are perceived lightness on a scale from 0 for black to 100 for white. Below 15
      // counts as a dark page and above 90 as a light one, which leaves a wide gap that no page
      // may fall into.
      EXPECT_LT(color_math::lstarFromArgb(light.pageBackground), 15.0);
    } else {
      EXPECT_NE(light.colorScheme, dark.colorScheme);
      EXPECT_GT(color_math::lstarFromArgb(light.pageBackground), 90.0);
      EXPECT_LT(color_math::lstarFromArgb(dark.pageBackground), 15.0);
    }
  }
}

TEST(SchemeTest, ThemePartsFollowTheSpec) {
  for (AppThemeScheme scheme : kAllThemeSchemes) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      const ThemeData t = themeFor(scheme, b);
      const SchemeSpec& spec = schemeSpec(scheme);
      const ColorScheme& cs = t.colorScheme;
      const bool tactical = scheme == AppThemeScheme::tactical;
      SCOPED_TRACE(std::string(themeSchemeName(scheme)) + " " + brightnessName(b));

      // Base shape.
      if (tactical) {
        // The bevel is 10 whatever the scheme's corner radius says, which is 3 for tactical. The
        // other schemes use their radius for the base shape.
        EXPECT_EQ(t.baseShape, (ShapeSpec{ShapeSpec::Kind::bevelled, 10}));
      } else {
        EXPECT_EQ(t.baseShape, (ShapeSpec{ShapeSpec::Kind::rounded, spec.cornerRadius}));
      }
      // Text styles only with a font family.
      ASSERT_EQ(t.textStyles.has_value(), spec.fontFamily.has_value());
      if (t.textStyles) {
        const TextStyleSpec* styles[] = {
            &t.textStyles->headlineLarge, &t.textStyles->headlineMedium,
            &t.textStyles->headlineSmall, &t.textStyles->titleLarge, &t.textStyles->titleMedium};
        // The sizes are matched to the styles by position, from headlineLarge at 32 to titleMedium
        // at 16. Both arrays and the loop bound of 5 have to change together when a style is
        // added.
        const double sizes[] = {32, 28, 24, 22, 16};
        for (int i = 0; i < 5; ++i) {
          EXPECT_EQ(styles[i]->size, sizes[i]);
          EXPECT_EQ(styles[i]->family, spec.fontFamily);
          EXPECT_EQ(styles[i]->letterSpacing, spec.letterSpacing);
        }
      }
      // App bar.
      EXPECT_EQ(t.appBar.background, t.pageBackground);
      EXPECT_EQ(t.appBar.foreground, cs.onSurface);
      EXPECT_EQ(t.appBar.elevation, 0);
      EXPECT_TRUE(t.appBar.centerTitle);
      EXPECT_EQ(t.appBar.titleStyle.color, cs.onSurface);
      // A scheme with a font of its own shows its title larger and at normal weight, 22 and 400.
      // Without one the title is smaller and semi-bold, 18 and 600.
      EXPECT_EQ(t.appBar.titleStyle.size, spec.fontFamily ? 22 : 18);
      EXPECT_EQ(t.appBar.titleStyle.weight, spec.fontFamily ? 400 : 600);
      EXPECT_EQ(t.appBar.titleStyle.family, spec.fontFamily);
      EXPECT_EQ(t.appBar.titleStyle.letterSpacing, spec.letterSpacing);
      // Only the tactical bar has a bottom line.
      EXPECT_EQ(t.appBar.bottomBorder.has_value(), tactical);
      if (tactical) EXPECT_EQ(*t.appBar.bottomBorder, BottomLineBorder(0x8CC5A253, 1));
      // Cards: the highest container at 40 %.
      EXPECT_EQ(t.card.color, withOpacity(cs.surfaceContainerHighest, 0.4));
      // This checks the alpha by its number, independently of withOpacity: 0.4 * 255 = 102 = 0x66.
      // It holds because the container colour under it is opaque.
      EXPECT_EQ(t.card.color >> 24, 0x66u);
      EXPECT_EQ(t.card.shape, t.baseShape);
      EXPECT_EQ(t.card.elevation, 0);
      // Text fields.
      EXPECT_TRUE(t.input.filled);
      EXPECT_EQ(t.input.fillColor, cs.surfaceContainerHighest);
      EXPECT_FALSE(t.input.borderVisible);
      EXPECT_EQ(t.input.paddingHorizontal, 16);
      EXPECT_EQ(t.input.paddingVertical, 14);
      // Buttons.
      for (const ThemeData::Button* button : {&t.elevatedButton, &t.filledButton}) {
        // Buttons, cards and list rows share the base shape, so a scheme changes its corners in
        // one place. Text fields, whose radius comes from the spec, and the floating button are
        // the exceptions.
        EXPECT_EQ(button->shape, t.baseShape);
        EXPECT_EQ(button->label.size, 16);
        EXPECT_EQ(button->label.weight, 600);
        EXPECT_EQ(button->label.letterSpacing, spec.letterSpacing);
      }
      EXPECT_EQ(t.filledButton.paddingHorizontal, 24);
      EXPECT_EQ(t.filledButton.paddingVertical, 14);
      if (tactical) {
        EXPECT_EQ(t.filledButton.background, 0xFF15151Au);
        EXPECT_EQ(t.filledButton.foreground, 0xFFC5A253u);
        EXPECT_EQ(t.filledButton.outline, 0xFFC5A253u);
        EXPECT_EQ(t.filledButton.outlineWidth, 1.3);
      } else {
        // Unset is meaningful here: with no colours of its own the button follows primary and
        // onPrimary of the scheme. The three are joined by or, so one that is set is enough to
        // fail.
        EXPECT_FALSE(t.filledButton.background || t.filledButton.foreground ||
                     t.filledButton.outline);
      }
      EXPECT_EQ(t.outlinedButtonShape, t.baseShape);
      EXPECT_EQ(t.textButtonShape, t.baseShape);
      // Floating action button.
      EXPECT_EQ(t.fab.background, cs.primary);
      EXPECT_EQ(t.fab.foreground, cs.onPrimary);
      // The floating button does not take the base shape of a rounded scheme: it is a circle
      // there, and follows the bevel only in tactical.
      EXPECT_EQ(t.fab.shape.kind, tactical ? ShapeSpec::Kind::bevelled : ShapeSpec::Kind::circle);
      // List rows.
      EXPECT_EQ(t.listRow.shape, t.baseShape);
      EXPECT_EQ(t.listRow.paddingHorizontal, 16);
      EXPECT_EQ(t.listRow.paddingVertical, 4);
      // Dividers.
      EXPECT_EQ(t.divider.color, tactical ? 0x40C5A253u : withOpacity(cs.outlineVariant, 0.5));
      EXPECT_EQ(t.divider.thickness, 0.5);
    }
  }
}

TEST(SchemeTest, BevelledShapeCutsEachCornerByTen) {
  const QPainterPath p = ShapeSpec{ShapeSpec::Kind::bevelled, 10}.path(QRectF(0, 0, 100, 40));
  // A bevel of 10 cuts off the triangle where the distances to the two edges add up to less than
  // 10. At (2, 2) the sum is 4, so the point is outside, as is (98, 38) at the opposite corner. At
  // (11, 1) it is 12, so that point is inside.
  EXPECT_FALSE(p.contains(QPointF(2, 2)));
  EXPECT_FALSE(p.contains(QPointF(98, 38)));
  EXPECT_TRUE(p.contains(QPointF(11, 1)));
  EXPECT_TRUE(p.contains(QPointF(50, 20)));
  EXPECT_EQ(p.boundingRect(), QRectF(0, 0, 100, 40));
  // A rounded rectangle keeps corner pixels only outside its radius.
  const QPainterPath r = ShapeSpec{ShapeSpec::Kind::rounded, 12}.path(QRectF(0, 0, 100, 40));
  // With a radius of 12 the corner arc is centred on (12, 12). The point (1, 1) is about 15.6 away
  // and outside the shape, while (12, 1) is 11 away and inside.
  EXPECT_FALSE(r.contains(QPointF(1, 1)));
  EXPECT_TRUE(r.contains(QPointF(12, 1)));
}

TEST(BottomLineBorderTest, DrawsOneLineInsideTheBottomEdge) {
  const BottomLineBorder border(0x8CC5A253, 1);
  // Only the bottom edge takes space from the content, by the width of the line. The outer path
  // stays the full rectangle, as the line is drawn inside it.
  EXPECT_EQ(border.insets(), QMarginsF(0, 0, 0, 1));
  EXPECT_EQ(border.outerPath(QRectF(0, 0, 40, 10)).boundingRect(), QRectF(0, 0, 40, 10));
  // Scaling changes the width alone, from 1 to 2. The colour has to keep its alpha, or a scaled
  // line would look lighter or darker.
  const BottomLineBorder doubled = border.scale(2);
  EXPECT_EQ(doubled.width(), 2);
  EXPECT_EQ(doubled.color(), 0x8CC5A253u);

  // The format stores colours without multiplying them by alpha, so the red of the translucent
  // line can be read back as 0xC5. The transparent fill matters too: over any other ground the
  // line would be blended and neither its alpha nor its red would match.
  QImage img(40, 10, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  {
    // The painter has a scope of its own so that it has finished with the image before the pixels
    // are read.
    QPainter painter(&img);
    border.paint(painter, QRectF(0, 0, 40, 10));
  }
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 40; ++x) {
      const QColor c = img.pixelColor(x, y);
      if (y == 9) {
        EXPECT_EQ(c.alpha(), 0x8C) << x;
        EXPECT_EQ(c.red(), 0xC5) << x;
      } else {
        EXPECT_EQ(c.alpha(), 0) << x << "," << y;
      }
    }
  }
}

TEST(PaletteTest, WidgetPaletteCarriesTheThemeColours) {
  const ThemeData t = lightTheme(AppThemeScheme::ocean);
  const QPalette p = t.palette();
  // The window colour is the page background of the theme, given here as the literal for light
  // ocean, and not the surface role of its colour scheme.
  EXPECT_EQ(p.color(QPalette::Window), toQColor(0xFFF0FAFA));
  EXPECT_EQ(p.color(QPalette::WindowText), toQColor(t.colorScheme.onSurface));
  EXPECT_EQ(p.color(QPalette::Highlight), toQColor(t.colorScheme.primary));
  EXPECT_EQ(p.color(QPalette::Base), toQColor(t.colorScheme.surfaceContainerHighest));
  const QString sheet = t.styleSheet();
  EXPECT_TRUE(sheet.contains("QPushButton[buttonStyle=\"filled\"]"));
  EXPECT_TRUE(sheet.contains("border-radius: 16px"));
  EXPECT_FALSE(sheet.contains("border-bottom"));
  const QString tactical = darkTheme(AppThemeScheme::tactical).styleSheet();
  // The sheet writes the colour 0x8CC5A253 in decimal: C5, A2 and 53 are 197, 162 and 83, and the
  // alpha 0x8C is 140 / 255 = 0.549. The text is compared as it stands, so a different number of
  // decimals or spaces fails too.
  EXPECT_TRUE(tactical.contains("border-bottom: 1px solid rgba(197, 162, 83, 0.549)"));
  EXPECT_TRUE(tactical.contains("letter-spacing: 1.6px"));
  EXPECT_TRUE(tactical.contains("font-family: \"Black Ops One\""));
}

// ---- Mode switching ----------------------------------------------------------------------------

TEST(ThemeModeTest, ModeChoosesTheBrightnessAndTheWindowFollows) {
  // In these two lines the system's brightness is the opposite of the chosen mode, so passing it
  // through by mistake would show. Only the system mode may look at it.
  EXPECT_EQ(resolveBrightness(ThemeMode::light, Brightness::dark), Brightness::light);
  EXPECT_EQ(resolveBrightness(ThemeMode::dark, Brightness::light), Brightness::dark);
  EXPECT_EQ(resolveBrightness(ThemeMode::system, Brightness::dark), Brightness::dark);
  EXPECT_EQ(resolveBrightness(ThemeMode::system, Brightness::light), Brightness::light);

  // applyTheme also changes the palette of the whole application, which outlives this test. It is
  // kept here and set back at the end so that later tests do not start with the last scheme's
  // colours.
  const QPalette appPalette = QApplication::palette();
  QWidget window;
  for (AppThemeScheme scheme : kAllThemeSchemes) {
    applyTheme(window, themeFor(scheme, resolveBrightness(ThemeMode::light, Brightness::dark)));
    const QColor light = window.palette().color(QPalette::Window);
    applyTheme(window, themeFor(scheme, resolveBrightness(ThemeMode::dark, Brightness::light)));
    const QColor dark = window.palette().color(QPalette::Window);
    const bool fixedDark = scheme == AppThemeScheme::modern || scheme == AppThemeScheme::tactical;
    // The colours must be equal for the fixed dark schemes and different for the others. One
    // comparison therefore catches both a dark-only scheme that turns light and a scheme that
    // ignores the mode.
    EXPECT_EQ(light == dark, fixedDark) << themeSchemeName(scheme);
    EXPECT_EQ(dark, toQColor(schemeSpec(scheme).pageBackgroundDark));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), dark);
  }
  QApplication::setPalette(appPalette);
}

// ---- The holders and their settings -----------------------------------------------------------

// A settings store whose reads fail or wait until released.
class ScriptedStore final : public StorageBackend {
 public:
  // The flag is looked at after the gate has been passed, so a held read can still be made to fail
  // while it waits.
  bool failReads = false;
  // Without a gate, reads do not wait. With one, all reads started meanwhile wait on the same
  // completer, and completing it once releases them together.
  std::shared_ptr<async::Completer<void>> gate;
  std::map<std::string, std::string> values;

  // The value is taken when the read starts; a held read hands it over when released.
  Task<std::optional<std::string>> read(std::string key) override {
    // The value is copied into the frame before the wait, so a write during the wait does not
    // change what the read returns. That makes it possible to play a load that brings an outdated
    // value after the user has chosen.
    std::optional<std::string> value;
    if (auto it = values.find(key); it != values.end()) value = it->second;
    if (gate) co_await gate->task();
    if (failReads) throw std::runtime_error("read failed");
    co_return value;
  }
  Task<void> write(std::string key, std::string value) override {
    // Writes neither wait for the gate nor fail, so a choice can reach the store while a load is
    // still held.
    values[key] = value;
    co_return;
  }
  Task<void> remove(std::string key) override {
    values.erase(key);
    co_return;
  }
  Task<std::vector<std::string>> listKeys(std::string) override {
    co_return std::vector<std::string>{};
  }
};

// The keys are written out here instead of being taken from the holders. A key changed in the
// holders then fails these tests; in use it would make the choices already stored unreachable.
constexpr const char* kSchemeKey = "messenger/settings/theme_scheme";
constexpr const char* kModeKey = "messenger/settings/theme_mode";
constexpr const char* kLocaleKey = "messenger/settings/locale";

class AppearanceHolderTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryBox> settings = std::make_shared<MemoryBox>();
  std::shared_ptr<MemoryBox> secure = std::make_shared<MemoryBox>();
  // The service is built from the two boxes above it. Members are initialised in the order they
  // are declared, so it has to stay below them or it would be given boxes that do not exist yet.
  std::shared_ptr<StorageService> storage = std::make_shared<StorageService>(settings, secure);

  // This looks into the box itself, past the storage service and the holders, to see the text that
  // was really written. A missing key gives no value, which is different from a stored empty text.
  std::optional<std::string> stored(const char* key) {
    auto it = settings->live().find(key);
    if (it == settings->live().end()) return std::nullopt;
    return it->second;
  }
  // The text goes straight into the box, so values the holders would never write themselves, such
  // as unknown names, can be put in place.
  void store(const char* key, std::string value) {
    runTask(settings->write(key, std::move(value)));
  }
};

TEST_F(AppearanceHolderTest, ChoicesAreStoredByNameAndLoadAgain) {
  for (AppThemeScheme scheme : kAllThemeSchemes) {
    ThemeSchemeNotifier holder(storage);
    runTask(holder.setScheme(scheme));
    EXPECT_EQ(holder.state(), scheme);
    EXPECT_EQ(stored(kSchemeKey), themeSchemeName(scheme));
    // A second holder stands for the next start of the program. It begins as modern until it has
    // loaded, so the expected scheme can have come only from the storage and not from the first
    // holder's state.
    ThemeSchemeNotifier next(storage);
    EXPECT_EQ(next.state(), AppThemeScheme::modern);
    runTask(next.loadFromStorage());
    EXPECT_EQ(next.state(), scheme);
  }
  // System comes last so that the check after the loop can see its text. Choosing it stores the
  // word and does not delete the key, unlike the locale, where the system's language means that no
  // key is left.
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark, ThemeMode::system}) {
    ThemeModeNotifier holder(storage);
    runTask(holder.setThemeMode(mode));
    EXPECT_EQ(stored(kModeKey), themeModeName(mode));
    ThemeModeNotifier next(storage);
    runTask(next.loadFromStorage());
    EXPECT_EQ(next.state(), mode);
  }
  EXPECT_EQ(stored(kModeKey), "system");

  LocaleNotifier locale(storage);
  EXPECT_EQ(locale.state(), std::nullopt);
  // Only the language is kept: the country goes.
  runTask(locale.setLocale(Locale{"fr", "CA"}));
  // The full locale stays in effect in the running holder although only the language is stored.
  // The country is lost no sooner than the next load, which gives fr with an empty country.
  EXPECT_EQ(locale.state(), (Locale{"fr", "CA"}));
  EXPECT_EQ(stored(kLocaleKey), "fr");
  LocaleNotifier next(storage);
  runTask(next.loadFromStorage());
  EXPECT_EQ(next.state(), (Locale{"fr", ""}));
  // "System" deletes the code; the next start follows the system again.
  runTask(next.setLocale(std::nullopt));
  EXPECT_EQ(next.state(), std::nullopt);
  // The key has to be gone, not empty. A holder loading afterwards then finds nothing and keeps
  // its initial state.
  EXPECT_EQ(stored(kLocaleKey), std::nullopt);
  LocaleNotifier third(storage);
  runTask(third.loadFromStorage());
  EXPECT_EQ(third.state(), std::nullopt);
}

TEST_F(AppearanceHolderTest, BadStoredValuesFallBack) {
  struct SchemeCase {
    std::string text;
    AppThemeScheme expected;
  };
  for (const SchemeCase& c :
       {SchemeCase{"neon", AppThemeScheme::modern}, SchemeCase{"Tactical", AppThemeScheme::modern},
        SchemeCase{"", AppThemeScheme::modern}, SchemeCase{"ocean", AppThemeScheme::ocean}}) {
    store(kSchemeKey, c.text);
    ThemeSchemeNotifier holder(storage);
    runTask(holder.setScheme(AppThemeScheme::retro));
    // The text is stored again because setScheme has just replaced it with retro. The load starts
    // after that choice and so may override it: a bad value turns the holder from retro to modern,
    // which shows that it falls back to the default instead of keeping what it had.
    store(kSchemeKey, c.text);
    runTask(holder.loadFromStorage());
    EXPECT_EQ(holder.state(), c.expected) << c.text;
  }
  struct ModeCase {
    std::string text;
    ThemeMode expected;
  };
  for (const ModeCase& c : {ModeCase{"Dark", ThemeMode::system}, ModeCase{"", ThemeMode::system},
                            ModeCase{"auto", ThemeMode::system}, ModeCase{"dark", ThemeMode::dark},
                            ModeCase{"light", ThemeMode::light}}) {
    // This holder's choice puts a valid value under the key first. The next line replaces it, so
    // the fresh holder has to judge the text it finds.
    ThemeModeNotifier holder(storage);
    runTask(holder.setThemeMode(ThemeMode::light));
    store(kModeKey, c.text);
    ThemeModeNotifier fresh(storage);
    runTask(fresh.loadFromStorage());
    EXPECT_EQ(fresh.state(), c.expected) << c.text;
  }
  // An empty language code names no language.
  store(kLocaleKey, "");
  LocaleNotifier locale(storage);
  runTask(locale.loadFromStorage());
  EXPECT_EQ(locale.state(), std::nullopt);
}

TEST_F(AppearanceHolderTest, NothingStoredKeepsTheInitialState) {
  ThemeSchemeNotifier scheme(storage);
  ThemeModeNotifier mode(storage);
  LocaleNotifier locale(storage);
  runTask(scheme.loadFromStorage());
  runTask(mode.loadFromStorage());
  runTask(locale.loadFromStorage());
  EXPECT_EQ(scheme.state(), AppThemeScheme::modern);
  EXPECT_EQ(mode.state(), ThemeMode::system);
  EXPECT_EQ(locale.state(), std::nullopt);
}

TEST_F(AppearanceHolderTest, FailedWriteReachesTheCallerAndKeepsTheNewState) {
  // The failure is armed again before each holder's write, as each of the three must pass its own
  // failure on to the caller.
  settings->failAtStep(1);
  ThemeSchemeNotifier scheme(storage);
  auto t = scheme.setScheme(AppThemeScheme::tactical);
  EXPECT_THROW(runTask(t), test::InjectedFailure);
  // The new state is kept although it was not stored: the choice stays visible for this run, and
  // the caller learns from the exception that it will not be there at the next start. A holder
  // that writes first and changes its state afterwards would fail here.
  EXPECT_EQ(scheme.state(), AppThemeScheme::tactical);

  settings->failAtStep(1);
  ThemeModeNotifier mode(storage);
  auto m = mode.setThemeMode(ThemeMode::dark);
  EXPECT_THROW(runTask(m), test::InjectedFailure);
  EXPECT_EQ(mode.state(), ThemeMode::dark);

  settings->failAtStep(1);
  LocaleNotifier locale(storage);
  auto l = locale.setLocale(Locale{"es", ""});
  EXPECT_THROW(runTask(l), test::InjectedFailure);
  EXPECT_EQ(locale.state(), (Locale{"es", ""}));
}

TEST(AppearanceProviderTest, FailedReadAtStartLeavesTheInitialState) {
  auto store = std::make_shared<ScriptedStore>();
  store->values = {{kSchemeKey, "ocean"}, {kModeKey, "dark"}, {kLocaleKey, "en"}};
  // The stored values are good and differ from the initial ones, so the unchanged states below
  // come from the failing reads and not from an empty store.
  store->failReads = true;
  ProviderContainer c({storageBackendProvider.overrideWithValue(store),
                       secureStorageBackendProvider.overrideWithValue(store)});
  EXPECT_EQ(c.read(themeSchemeProvider), AppThemeScheme::modern);
  EXPECT_EQ(c.read(themeModeProvider), ThemeMode::system);
  EXPECT_EQ(c.read(localeProvider), std::nullopt);
  // The loads run and fail here. Nobody is waiting for them, so the failure must end inside the
  // provider: it may neither reach this test nor change a state.
  drainEvents();
  EXPECT_EQ(c.read(themeSchemeProvider), AppThemeScheme::modern);
  EXPECT_EQ(c.read(themeModeProvider), ThemeMode::system);
  EXPECT_EQ(c.read(localeProvider), std::nullopt);
}

TEST(AppearanceProviderTest, ProvidersLoadTheStoredChoiceShortlyAfterCreation) {
  auto store = std::make_shared<ScriptedStore>();
  store->values = {{kSchemeKey, "tactical"}, {kModeKey, "light"}, {kLocaleKey, "es"}};
  // The gate has to be in place before the first read of a provider, since creating the holder
  // starts the load. Set later, it would no longer hold that load back.
  store->gate = std::make_shared<async::Completer<void>>();
  ProviderContainer c({storageBackendProvider.overrideWithValue(store),
                       secureStorageBackendProvider.overrideWithValue(store)});
  std::vector<AppThemeScheme> seen;
  auto sub = c.listen(themeSchemeProvider, [&](const AppThemeScheme&, const AppThemeScheme& next) {
    seen.push_back(next);
  });
  // Creation does not wait for the settings.
  EXPECT_EQ(c.read(themeSchemeProvider), AppThemeScheme::modern);
  EXPECT_EQ(c.read(themeModeProvider), ThemeMode::system);
  EXPECT_EQ(c.read(localeProvider), std::nullopt);
  store->gate->complete();
  drainEvents();
  EXPECT_EQ(c.read(themeSchemeProvider), AppThemeScheme::tactical);
  EXPECT_EQ(c.read(themeModeProvider), ThemeMode::light);
  EXPECT_EQ(c.read(localeProvider), (Locale{"es", ""}));
  // There is exactly one notice, from modern to tactical. Reading the initial state does not count
  // as a change, and the load must not report its value twice or pass through another one.
  EXPECT_EQ(seen, std::vector<AppThemeScheme>{AppThemeScheme::tactical});

  // A choice through the holder reaches the watchers and the store.
  runTask(c.notifier(themeSchemeProvider)->setScheme(AppThemeScheme::minimal));
  EXPECT_EQ(c.read(themeSchemeProvider), AppThemeScheme::minimal);
  EXPECT_EQ(store->values[kSchemeKey], "minimal");
  EXPECT_EQ(seen.back(), AppThemeScheme::minimal);
}

TEST(AppearanceProviderTest, ALoadFinishingAfterAChoiceDoesNotUndoIt) {
  auto store = std::make_shared<ScriptedStore>();
  // Each stored value differs from the choice made below, so a load that wins over a choice can be
  // seen in the state.
  store->values = {{kSchemeKey, "retro"}, {kModeKey, "dark"}, {kLocaleKey, "de"}};
  store->gate = std::make_shared<async::Completer<void>>();
  ProviderContainer c({storageBackendProvider.overrideWithValue(store),
                       secureStorageBackendProvider.overrideWithValue(store)});
  (void)c.read(themeSchemeProvider);
  (void)c.read(themeModeProvider);
  (void)c.read(localeProvider);
  // The user chooses while the stored values are still on their way.
  auto s = c.notifier(themeSchemeProvider)->setScheme(AppThemeScheme::ocean);
  auto m = c.notifier(themeModeProvider)->setThemeMode(ThemeMode::light);
  // Choosing the system's language leaves the state as it was, because it is still empty. It must
  // count as a choice all the same: a holder that only compares states would take this for no
  // choice and let the late load set de.
  auto l = c.notifier(localeProvider)->setLocale(std::nullopt);
  // The loads are released after all three choices were made, which is the order that matters
  // here. The holders now receive values that are older than the choices and have to drop them.
  store->gate->complete();
  drainEvents();
  runTask(s);
  runTask(m);
  runTask(l);
  EXPECT_EQ(c.read(themeSchemeProvider), AppThemeScheme::ocean);
  EXPECT_EQ(c.read(themeModeProvider), ThemeMode::light);
  EXPECT_EQ(c.read(localeProvider), std::nullopt);
  EXPECT_EQ(store->values[kSchemeKey], "ocean");
  // The stored language is deleted as well. If only the state were protected, de would come back
  // at the next start.
  EXPECT_EQ(store->values.count(kLocaleKey), 0u);
}

// ---- Pictures
// ------------------------------------------------------------------------------------

// A small window with the themed parts: app bar, headline, card, text field, buttons, list,
// divider, floating button.
std::unique_ptr<QWidget> sampleWindow(AppThemeScheme scheme) {
  // The caller owns the window, and the window owns the rest: widgets become its children through
  // the layouts they are added to. That is why nothing made with new is deleted here.
  auto window = std::make_unique<QWidget>();
  // The style sheet finds its widgets by properties such as themeRole, textStyle and buttonStyle.
  // They are set before the theme is applied, and a misspelt value gives no error, just a widget
  // without its style.
  window->setProperty("themeRole", "page");
  window->setAttribute(Qt::WA_StyledBackground, true);
  // The size is fixed because the picture test reads pixels at given places. A window that
  // followed its content would change with the font of the scheme.
  window->setFixedSize(360, 560);
  auto* layout = new QVBoxLayout(window.get());
  // There is no margin at the top and sides, so the app bar reaches the window's edges. The 12 at
  // the bottom keep a strip of bare page free, where the picture test reads the page colour.
  layout->setContentsMargins(0, 0, 0, 12);
  layout->setSpacing(10);

  auto* bar = new QFrame;
  bar->setProperty("themeRole", "appBar");
  // At a height of 56 the bar covers rows 0 to 55. The picture test looks for the bottom line in
  // row 55, so both numbers have to change together.
  bar->setFixedHeight(56);
  auto* barLayout = new QVBoxLayout(bar);
  auto* title = new QLabel(QStringLiteral("Varnel — %1").arg(themeSchemeName(scheme)));
  title->setProperty("themeRole", "appBarTitle");
  barLayout->addWidget(title);
  layout->addWidget(bar);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 0, 16, 0);
  body->setSpacing(10);
  auto* heading = new QLabel(QStringLiteral("Headline"));
  heading->setProperty("textStyle", "headlineMedium");
  body->addWidget(heading);

  auto* card = new QFrame;
  card->setProperty("themeRole", "card");
  auto* cardLayout = new QVBoxLayout(card);
  auto* cardTitle = new QLabel(QStringLiteral("Card title"));
  cardTitle->setProperty("textStyle", "titleMedium");
  auto* cardText = new QLabel(QStringLiteral("Body text on the card"));
  auto* caption = new QLabel(QStringLiteral("A caption"));
  caption->setProperty("textStyle", "caption");
  cardLayout->addWidget(cardTitle);
  cardLayout->addWidget(cardText);
  cardLayout->addWidget(caption);
  body->addWidget(card);

  auto* field = new QLineEdit;
  field->setPlaceholderText(QStringLiteral("E-mail"));
  body->addWidget(field);

  auto* filled = new QPushButton(QStringLiteral("Sign in"));
  filled->setProperty("buttonStyle", "filled");
  body->addWidget(filled);
  auto* elevated = new QPushButton(QStringLiteral("Elevated"));
  // This button has no buttonStyle on purpose: a button without the property gets the elevated
  // look.
  body->addWidget(elevated);
  auto* row = new QHBoxLayout;
  auto* outlined = new QPushButton(QStringLiteral("Outlined"));
  outlined->setProperty("buttonStyle", "outlined");
  auto* text = new QPushButton(QStringLiteral("Text"));
  text->setProperty("buttonStyle", "text");
  auto* tonal = new QPushButton(QStringLiteral("Tonal"));
  tonal->setProperty("buttonStyle", "tonal");
  row->addWidget(outlined);
  row->addWidget(text);
  row->addWidget(tonal);
  body->addLayout(row);

  auto* divider = new QFrame;
  divider->setProperty("themeRole", "divider");
  body->addWidget(divider);

  auto* list = new QListWidget;
  list->addItems({QStringLiteral("Alice"), QStringLiteral("Bob")});
  // A selected row is needed for the picture to show the selection colours as well as those of an
  // ordinary row.
  list->setCurrentRow(0);
  list->setFixedHeight(64);
  body->addWidget(list);

  auto* fab = new QPushButton(QStringLiteral("+"));
  fab->setProperty("buttonStyle", "fab");
  // The alignment keeps the button at its own size at the right edge. Without it the layout would
  // stretch it across the whole width like the buttons above.
  body->addWidget(fab, 0, Qt::AlignRight);
  layout->addLayout(body);
  layout->addStretch();

  return window;
}

QString artifactsDir() {
  // Beside the other test artifacts, in the build folder.
  const QString dir = QDir(QStringLiteral(VARNEL_TEST_ARTIFACTS_DIR))
                          .absoluteFilePath(QStringLiteral("../artifacts/themes"));
  // Missing parent folders are made as well, and a folder that exists already is fine. The result
  // is not looked at here: if the folder could not be made, saving the first picture fails and the
  // message names the path.
  QDir().mkpath(dir);
  return QDir::cleanPath(dir);
}

// applyTheme sets the application's palette; a test puts the one it found back.
struct RestoreAppPalette {
  // The palette is taken when the object is made, so the object must be declared before the first
  // applyTheme. As the destructor puts it back, this also works when a failed ASSERT leaves the
  // test early.
  QPalette palette = QApplication::palette();
  ~RestoreAppPalette() { QApplication::setPalette(palette); }
};

// A tonal button lies on the secondary container in its text colour, in every scheme and
// brightness; disabled it looks like any other disabled button.
TEST(ButtonStyleTest, TonalButtonsTakeTheSecondaryContainerColours) {
  const RestoreAppPalette restore;
  for (AppThemeScheme scheme : kAllThemeSchemes) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      SCOPED_TRACE(std::string(themeSchemeName(scheme)) + " " + brightnessName(b));
      const ThemeData theme = themeFor(scheme, b);
      const ColorScheme& cs = theme.colorScheme;
      QWidget window;
      auto* column = new QVBoxLayout(&window);
      auto* tonal = new QPushButton(QStringLiteral("Retry"));
      tonal->setProperty("buttonStyle", "tonal");
      auto* disabledTonal = new QPushButton(QStringLiteral("Retry"));
      disabledTonal->setProperty("buttonStyle", "tonal");
      disabledTonal->setEnabled(false);
      auto* disabledFilled = new QPushButton(QStringLiteral("Retry"));
      disabledFilled->setProperty("buttonStyle", "filled");
      disabledFilled->setEnabled(false);
      for (QPushButton* button : {tonal, disabledTonal, disabledFilled}) column->addWidget(button);
      applyTheme(window, theme);
      // The window is never shown, so the style and the layout would otherwise not have been
      // worked out yet. Both calls are needed before grab, or the buttons would be pictured
      // without their style or at a wrong size.
      window.ensurePolished();
      window.adjustSize();
      // The pixel is read from the middle of the width, away from rounded or bevelled corners, and
      // 3 rows down, where it lies above the text.
      const QImage shot = tonal->grab().toImage();
      // Above the label, inside every scheme's corners.
      EXPECT_EQ(shot.pixelColor(shot.width() / 2, 3).name().toStdString(),
                toQColor(cs.secondaryContainer).name().toStdString());
      EXPECT_EQ(tonal->palette().color(QPalette::ButtonText).name().toStdString(),
                toQColor(cs.onSecondaryContainer).name().toStdString());
      const QImage off = disabledTonal->grab().toImage();
      const QImage offFilled = disabledFilled->grab().toImage();
      // The disabled colours are compared with their alpha, which the plain name used above leaves
      // out. Two translucent colours that differ in opacity alone would otherwise pass as equal.
      auto argb = [](const QColor& c) { return c.name(QColor::HexArgb).toStdString(); };
      EXPECT_EQ(argb(off.pixelColor(off.width() / 2, 3)),
                argb(offFilled.pixelColor(offFilled.width() / 2, 3)));
      EXPECT_EQ(argb(disabledTonal->palette().color(QPalette::Disabled, QPalette::ButtonText)),
                argb(disabledFilled->palette().color(QPalette::Disabled, QPalette::ButtonText)));
    }
  }
}

TEST(ThemePictureTest, SampleWindowInEverySchemeAndBrightness) {
  const QString dir = artifactsDir();
  const RestoreAppPalette restore;
  for (AppThemeScheme scheme : kAllThemeSchemes) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      const ThemeData theme = themeFor(scheme, b);
      auto window = sampleWindow(scheme);
      applyTheme(*window, theme);
      window->ensurePolished();
      window->adjustSize();
      const QImage img = window->grab().toImage();
      // The three parts are put in by one call, so a percent sign in the folder's path is not
      // taken for a placeholder. Light ocean becomes ocean_light.png, and a later run overwrites
      // it.
      const QString file =
          QStringLiteral("%1/%2_%3.png")
              .arg(dir, QLatin1String(themeSchemeName(scheme)), QLatin1String(brightnessName(b)));
      ASSERT_TRUE(img.save(file, "PNG")) << file.toStdString();
      SCOPED_TRACE(file.toStdString());
      // The page below the content and the app bar both show the page background.
      const QColor page = toQColor(theme.pageBackground);
      // Row 557 of 560 lies in the free strip at the bottom, and column 4 is left of the body's
      // margin of 16, so no widget covers the point. The positions assume one image pixel for each
      // widget pixel.
      EXPECT_EQ(img.pixelColor(4, img.height() - 3), page);
      EXPECT_EQ(img.pixelColor(4, 20), page);
      // Only tactical draws a line under its app bar.
      const QColor underBar = img.pixelColor(img.width() / 2, 55);
      // The check works both ways: tactical must show a colour other than the page in the bar's
      // last row, and the other schemes must show the page itself, without a stray line.
      EXPECT_EQ(underBar != page, scheme == AppThemeScheme::tactical);
    }
  }
}

}  // namespace
}  // namespace varnel::ui
