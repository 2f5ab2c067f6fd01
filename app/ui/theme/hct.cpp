#include "ui/theme/hct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

namespace varnel::ui {

namespace {

constexpr double kPi = std::numbers::pi;
// CIE constants of the L* curve.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;

constexpr double kWhite[3] = {95.047, 100.0, 108.883};

// sRGB (linear, 0..100) to XYZ and back, D65.
constexpr double kSrgbToXyz[3][3] = {
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
};
constexpr double kXyzToSrgb[3][3] = {
    {3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
    {-0.9692436362808796, 1.8759675015077202, 0.04155505740717559},
    {0.05563007969699366, -0.20397695888897652, 1.0569715142428786},
};

// CAT16 adaptation space.
constexpr double kCat16[3][3] = {
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
};
constexpr double kCat16Inverse[3][3] = {
    {1.86206786, -1.01125463, 0.14918677},
    {0.38752654, 0.62144744, -0.00897398},
    {-0.01584150, -0.03412294, 1.04996444},
};

void multiply(const double m[3][3], const double in[3], double out[3]) {
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
}

double linearized(int channel) {
  const double c = channel / 255.0;
  const double l = c <= 0.040449936 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return l * 100.0;
}

int delinearized(double linear) {
  const double c = linear / 100.0;
  const double d = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return std::clamp(static_cast<int>(std::lround(d * 255.0)), 0, 255);
}

Argb argbFromLinear(const double rgb[3]) {
  return 0xFF000000u | (static_cast<Argb>(delinearized(rgb[0])) << 16) |
         (static_cast<Argb>(delinearized(rgb[1])) << 8) | static_cast<Argb>(delinearized(rgb[2]));
}

void linearFromArgb(Argb argb, double out[3]) {
  out[0] = linearized((argb >> 16) & 0xFF);
  out[1] = linearized((argb >> 8) & 0xFF);
  out[2] = linearized(argb & 0xFF);
}

double labF(double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0; }

// The fixed viewing conditions, derived once.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, flRoot, z;
  double rgbD[3];

  ViewingConditions() {
    const double adaptingLuminance = (200.0 / kPi) * color_math::yFromLstar(50.0) / 100.0;
    const double backgroundY = color_math::yFromLstar(50.0);
    const double surround = 2.0;
    double rgbW[3];
    multiply(kCat16, kWhite, rgbW);
    const double f = 0.8 + surround / 10.0;
    c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                 : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    nc = f;
    for (int i = 0; i < 3; ++i) rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4f = 1.0 - k4;
    fl = k4 * adaptingLuminance + 0.1 * k4f * k4f * std::cbrt(5.0 * adaptingLuminance);
    n = backgroundY / kWhite[1];
    z = 1.48 + std::sqrt(n);
    nbb = 0.725 / std::pow(n, 0.2);
    ncb = nbb;
    double rgbA[3];
    for (int i = 0; i < 3; ++i) {
      const double factor = std::pow(fl * rgbD[i] * rgbW[i] / 100.0, 0.42);
      rgbA[i] = 400.0 * factor / (factor + 27.13);
    }
    aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
    flRoot = std::pow(fl, 0.25);
  }
};

const ViewingConditions& viewing() {
  static const ViewingConditions vc;
  return vc;
}

// Linear sRGB (0..100) of a hue, chroma and J; may lie outside 0..100.
void linearFromJch(double j, double chroma, double hue, double rgb[3]) {
  Cam16 cam = Cam16::fromJch(j, chroma, hue);
  double xyz[3];
  cam.toXyz(xyz[0], xyz[1], xyz[2]);
  multiply(kXyzToSrgb, xyz, rgb);
}

bool inGamut(const double rgb[3]) {
  constexpr double kSlack = 1e-7;
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(rgb[i]) || rgb[i] < -kSlack || rgb[i] > 100.0 + kSlack) return false;
  }
  return true;
}

// The J at which hue and chroma reach the luminance y; Y grows with J along a constant hue and
// chroma, so halving the interval converges.
bool solveForLuminance(double hue, double chroma, double y, double rgb[3]) {
  double lo = 0.0;
  double hi = 100.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2.0;
    linearFromJch(mid, chroma, hue, rgb);
    const double got =
        kSrgbToXyz[1][0] * rgb[0] + kSrgbToXyz[1][1] * rgb[1] + kSrgbToXyz[1][2] * rgb[2];
    if (!std::isfinite(got)) return false;
    if (got < y) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  linearFromJch((lo + hi) / 2.0, chroma, hue, rgb);
  return true;
}

}  // namespace

namespace color_math {

double yFromLstar(double lstar) {
  const double ft = (lstar + 16.0) / 116.0;
  const double ft3 = ft * ft * ft;
  return 100.0 * (ft3 > kEpsilon ? ft3 : (116.0 * ft - 16.0) / kKappa);
}

double lstarFromY(double y) { return 116.0 * labF(y / 100.0) - 16.0; }

double yFromArgb(Argb argb) {
  double rgb[3];
  linearFromArgb(argb, rgb);
  return kSrgbToXyz[1][0] * rgb[0] + kSrgbToXyz[1][1] * rgb[1] + kSrgbToXyz[1][2] * rgb[2];
}

double lstarFromArgb(Argb argb) { return lstarFromY(yFromArgb(argb)); }

Argb argbFromLstar(double lstar) {
  const double y = yFromLstar(lstar);
  const double rgb[3] = {y, y, y};
  return argbFromLinear(rgb);
}

double contrastRatio(Argb a, Argb b) {
  const double ya = yFromArgb(a) / 100.0;
  const double yb = yFromArgb(b) / 100.0;
  const double lighter = std::max(ya, yb);
  const double darker = std::min(ya, yb);
  return (lighter + 0.05) / (darker + 0.05);
}

double sanitizeDegrees(double degrees) {
  double d = std::fmod(degrees, 360.0);
  if (d < 0) d += 360.0;
  return d;
}

}  // namespace color_math

namespace {
Cam16 cam16FromLinear(const double rgb[3]);

// For a hue that no colour of luminance y has (near white and black the gamut's slice lies to one
// side of CAM16's neutral axis), a colour of the slice's edge: the one nearest in hue, with no
// more chroma than asked, while some lies within 45 degrees of it, so a hue just out of reach gives
// a tint close to it; otherwise the one nearest to the stretch from neutral to the requested chroma
// in the CAM16 a/b plane, the slice's least colourful part rather than a tint of some far-off hue.
void nearestOnGamutEdge(double hue, double chroma, double y, double best[3]) {
  const double k[3] = {kSrgbToXyz[1][0], kSrgbToXyz[1][1], kSrgbToXyz[1][2]};
  // Where the plane of luminance y crosses the twelve edges of the cube.
  std::vector<std::array<double, 3>> corners;
  for (int free = 0; free < 3; ++free) {
    const int a = (free + 1) % 3;
    const int b = (free + 2) % 3;
    for (double va : {0.0, 100.0}) {
      for (double vb : {0.0, 100.0}) {
        const double v = (y - k[a] * va - k[b] * vb) / k[free];
        if (v < 0.0 || v > 100.0) continue;
        std::array<double, 3> p{};
        p[free] = v;
        p[a] = va;
        p[b] = vb;
        corners.push_back(p);
      }
    }
  }
  const double dirA = std::cos(hue * kPi / 180.0);
  const double dirB = std::sin(hue * kPi / 180.0);
  double bestHue = 1e9;
  double bestHuePoint[3] = {y, y, y};
  double bestDistance = 1e9;
  double bestDistancePoint[3] = {y, y, y};
  // Two corners on one face of the cube bound an edge of the slice; walk each.
  for (size_t i = 0; i < corners.size(); ++i) {
    for (size_t j = i + 1; j < corners.size(); ++j) {
      bool shareFace = false;
      for (int c = 0; c < 3; ++c) {
        const bool bound = corners[i][c] == 0.0 || corners[i][c] == 100.0;
        if (bound && corners[i][c] == corners[j][c]) shareFace = true;
      }
      if (!shareFace) continue;
      constexpr int kSteps = 256;
      for (int s = 0; s <= kSteps; ++s) {
        const double t = static_cast<double>(s) / kSteps;
        double p[3];
        for (int c = 0; c < 3; ++c) p[c] = corners[i][c] + (corners[j][c] - corners[i][c]) * t;
        const Cam16 cam = cam16FromLinear(p);
        const double dh = std::fabs(cam.hue - hue);
        const double hueOff = std::min(dh, 360.0 - dh);
        if (hueOff < bestHue && cam.chroma <= chroma) {
          bestHue = hueOff;
          std::copy(p, p + 3, bestHuePoint);
        }
        const double h = cam.hue * kPi / 180.0;
        const double pa = cam.chroma * std::cos(h);
        const double pb = cam.chroma * std::sin(h);
        const double along = std::clamp(pa * dirA + pb * dirB, 0.0, chroma);
        const double d = std::hypot(pa - along * dirA, pb - along * dirB);
        if (d < bestDistance) {
          bestDistance = d;
          std::copy(p, p + 3, bestDistancePoint);
        }
      }
    }
  }
  const double* chosen = bestHue <= 45.0 ? bestHuePoint : bestDistancePoint;
  std::copy(chosen, chosen + 3, best);
}
}  // namespace

Cam16 Cam16::fromArgb(Argb argb) {
  double rgb[3];
  linearFromArgb(argb, rgb);
  return cam16FromLinear(rgb);
}

namespace {
Cam16 cam16FromLinear(const double rgb[3]) {
  const ViewingConditions& vc = viewing();
  double xyz[3];
  multiply(kSrgbToXyz, rgb, xyz);
  double rgbC[3];
  multiply(kCat16, xyz, rgbC);
  double rgbA[3];
  for (int i = 0; i < 3; ++i) {
    const double adapted = vc.rgbD[i] * rgbC[i];
    const double af = std::pow(vc.fl * std::fabs(adapted) / 100.0, 0.42);
    rgbA[i] = (adapted < 0 ? -1.0 : 1.0) * 400.0 * af / (af + 27.13);
  }
  const double a = (11.0 * rgbA[0] - 12.0 * rgbA[1] + rgbA[2]) / 11.0;
  const double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
  const double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
  const double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;
  const double hue = color_math::sanitizeDegrees(std::atan2(b, a) * 180.0 / kPi);
  const double ac = p2 * vc.nbb;
  const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
  const double t = p1 * std::hypot(a, b) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  Cam16 cam;
  cam.hue = hue;
  cam.j = j;
  cam.chroma = alpha * std::sqrt(j / 100.0);
  return cam;
}
}  // namespace

Cam16 Cam16::fromJch(double j, double chroma, double hue) {
  Cam16 cam;
  cam.j = j;
  cam.chroma = chroma;
  cam.hue = hue;
  return cam;
}

void Cam16::toXyz(double& x, double& y, double& z) const {
  const ViewingConditions& vc = viewing();
  const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
  const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
  const double hRad = hue * kPi / 180.0;
  const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
  const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double p2 = ac / vc.nbb;
  const double hSin = std::sin(hRad);
  const double hCos = std::cos(hRad);
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  const double a = gamma * hCos;
  const double b = gamma * hSin;
  const double rgbA[3] = {
      (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
      (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
      (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0,
  };
  double rgbF[3];
  for (int i = 0; i < 3; ++i) {
    const double base = std::max(0.0, 27.13 * std::fabs(rgbA[i]) / (400.0 - std::fabs(rgbA[i])));
    const double rgbC = (rgbA[i] < 0 ? -1.0 : 1.0) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42);
    rgbF[i] = rgbC / vc.rgbD[i];
  }
  double xyz[3];
  multiply(kCat16Inverse, rgbF, xyz);
  x = xyz[0];
  y = xyz[1];
  z = xyz[2];
}

Hct::Hct(Argb argb) : m_argb(argb | 0xFF000000u) {
  const Cam16 cam = Cam16::fromArgb(m_argb);
  m_hue = cam.hue;
  m_chroma = cam.chroma;
  m_tone = color_math::lstarFromArgb(m_argb);
}

Hct Hct::fromArgb(Argb argb) { return Hct(argb); }

Hct Hct::from(double hue, double chroma, double tone) {
  if (tone <= 0.0001) return Hct(0xFF000000u);
  if (tone >= 99.9999) return Hct(0xFFFFFFFFu);
  if (chroma < 0.0001) return Hct(color_math::argbFromLstar(tone));
  hue = color_math::sanitizeDegrees(hue);
  const double y = color_math::yFromLstar(tone);

  double rgb[3];
  if (solveForLuminance(hue, chroma, y, rgb) && inGamut(rgb)) return Hct(argbFromLinear(rgb));

  // Out of gamut. Along one hue at a fixed luminance the colours sRGB can show form one stretch
  // of chroma, which near black and white need not start at zero (CAM16's zero chroma is not
  // sRGB's grey there). Take the point of that stretch closest to the request: walk from the
  // request towards zero to the stretch's upper end, else away from zero to its lower end, and
  // refine the crossing by halving.
  auto fits = [&](double c, double out[3]) {
    return solveForLuminance(hue, c, y, out) && inGamut(out);
  };
  double probe[3];
  double best[3];
  double inside = -1.0;
  double outside = chroma;
  for (double c = std::floor(chroma); c >= 0.0; c -= 1.0) {
    if (fits(c, probe)) {
      inside = c;
      std::copy(probe, probe + 3, best);
      break;
    }
    outside = c;
  }
  if (inside < 0.0) {
    outside = chroma;
    for (double c = std::ceil(chroma); c <= chroma + 40.0; c += 1.0) {
      if (fits(c, probe)) {
        inside = c;
        std::copy(probe, probe + 3, best);
        break;
      }
      outside = c;
    }
  }
  if (inside < 0.0) {
    nearestOnGamutEdge(hue, chroma, y, best);
    return Hct(argbFromLinear(best));
  }
  for (int i = 0; i < 30; ++i) {
    const double mid = (inside + outside) / 2.0;
    if (fits(mid, probe)) {
      inside = mid;
      std::copy(probe, probe + 3, best);
    } else {
      outside = mid;
    }
  }
  return Hct(argbFromLinear(best));
}

TonalPalette TonalPalette::fromArgb(Argb argb) {
  const Hct hct = Hct::fromArgb(argb);
  return TonalPalette(hct.hue(), hct.chroma());
}

Argb TonalPalette::tone(double t) const { return Hct::from(m_hue, m_chroma, t).toArgb(); }

}  // namespace varnel::ui
