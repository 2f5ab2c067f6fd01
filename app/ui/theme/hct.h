#pragma once
// Perceptual colour arithmetic for generated colour schemes: hue and chroma of the CAM16 colour
// appearance model under fixed viewing conditions, and tone as CIELAB lightness (L*). A colour
// given by hue, chroma and tone is the sRGB colour of that hue and tone whose chroma comes
// closest to the requested one without leaving the sRGB gamut.
#include <cstdint>

namespace varnel::ui {

using Argb = uint32_t;

namespace color_math {

// L* (0..100) of a relative luminance Y (0..100), and back.
double lstarFromY(double y);
double yFromLstar(double lstar);
double lstarFromArgb(Argb argb);
// Relative luminance (0..100) of an sRGB colour.
double yFromArgb(Argb argb);
// The grey of that tone.
Argb argbFromLstar(double lstar);
// WCAG contrast ratio (1..21) of two colours, alpha ignored.
double contrastRatio(Argb a, Argb b);
// Degrees into [0, 360).
double sanitizeDegrees(double degrees);

}  // namespace color_math

// CAM16 appearance correlates of one colour under the default viewing conditions (D65 white,
// adapting luminance of a 50 L* grey world, average surround, no discounting).
struct Cam16 {
  double hue = 0;     // degrees
  double chroma = 0;  // C
  double j = 0;       // lightness J

  static Cam16 fromArgb(Argb argb);
  // XYZ (0..100 scale) of the correlates; may lie outside the sRGB gamut.
  void toXyz(double& x, double& y, double& z) const;
  static Cam16 fromJch(double j, double chroma, double hue);
};

class Hct {
 public:
  static Hct fromArgb(Argb argb);
  // The colour of that hue and tone with the chroma closest to `chroma` that sRGB can show.
  static Hct from(double hue, double chroma, double tone);

  double hue() const { return m_hue; }
  double chroma() const { return m_chroma; }
  double tone() const { return m_tone; }
  Argb toArgb() const { return m_argb; }

 private:
  explicit Hct(Argb argb);
  double m_hue = 0;
  double m_chroma = 0;
  double m_tone = 0;
  Argb m_argb = 0xFF000000;
};

// One hue and chroma at every tone.
class TonalPalette {
 public:
  TonalPalette() = default;
  TonalPalette(double hue, double chroma) : m_hue(hue), m_chroma(chroma) {}
  static TonalPalette fromArgb(Argb argb);

  double hue() const { return m_hue; }
  double chroma() const { return m_chroma; }
  Argb tone(double t) const;

 private:
  double m_hue = 0;
  double m_chroma = 0;
};

}  // namespace varnel::ui
