// The application's mark as the 32 x 32 window icon: a dark square with
// softened, transparent corners and a partly transparent rim, carrying a light
// brush stroke. Drawn once in code (4 x 4 samples per pixel) instead of being
// kept as a 4 KiB byte table.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "desktop/config/host_config.h"

namespace tessary_desktop_lib {
namespace {

struct Colour {
  double r, g, b, a;
};

constexpr double kSize = kWindowIconSize;
constexpr double kCornerRadius = 7.0;
constexpr double kRimWidth = 1.5;
constexpr Colour kBody{0x1c, 0x20, 0x30, 1.0};
constexpr Colour kRim{0x4a, 0x53, 0x68, 0.6};
constexpr Colour kStroke{0xf1, 0xec, 0xe2, 1.0};

// Signed distance to the edge of the rounded square: negative inside.
double square_distance(double x, double y) {
  const double half = kSize / 2, inner = half - kCornerRadius;
  const double qx = std::abs(x - half) - inner, qy = std::abs(y - half) - inner;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
         kCornerRadius;
}

struct Point {
  double x, y;
};

// The stroke: a cubic curve from lower left to upper right, thick in the
// middle and tapering at both ends like a brush.
constexpr Point kCurve[4] = {{8.5, 22.5}, {11.0, 7.0}, {20.0, 26.0}, {23.5, 9.5}};
constexpr int kCurveSteps = 48;

Point curve_at(double t) {
  const double u = 1 - t;
  const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
  return {w0 * kCurve[0].x + w1 * kCurve[1].x + w2 * kCurve[2].x + w3 * kCurve[3].x,
          w0 * kCurve[0].y + w1 * kCurve[1].y + w2 * kCurve[2].y + w3 * kCurve[3].y};
}

bool on_stroke(double x, double y) {
  static const std::array<Point, kCurveSteps + 1> points = [] {
    std::array<Point, kCurveSteps + 1> p{};
    for (int i = 0; i <= kCurveSteps; ++i) p[i] = curve_at(double(i) / kCurveSteps);
    return p;
  }();
  for (int i = 0; i < kCurveSteps; ++i) {
    const Point a = points[i], b = points[i + 1];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double s = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    const double t = (i + s) / kCurveSteps;
    const double radius = 0.9 + 1.5 * std::sin(t * std::numbers::pi);
    if (std::hypot(x - (a.x + s * dx), y - (a.y + s * dy)) <= radius) return true;
  }
  return false;
}

Colour sample(double x, double y) {
  const double d = square_distance(x, y);
  if (d > 0) return {0, 0, 0, 0};
  if (d > -kRimWidth) return kRim;
  return on_stroke(x, y) ? kStroke : kBody;
}

std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> draw() {
  std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
  constexpr int kSub = 4;
  for (uint32_t y = 0; y < kWindowIconSize; ++y) {
    for (uint32_t x = 0; x < kWindowIconSize; ++x) {
      // Average with colours weighted by alpha, then store them unweighted:
      // the icon's pixels are not premultiplied.
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const Colour c = sample(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      uint8_t* p = &px[(y * kWindowIconSize + x) * 4];
      if (a > 0) {
        p[0] = static_cast<uint8_t>(std::lround(r / a));
        p[1] = static_cast<uint8_t>(std::lround(g / a));
        p[2] = static_cast<uint8_t>(std::lround(b / a));
      }
      p[3] = static_cast<uint8_t>(std::lround(255 * a / (kSub * kSub)));
    }
  }
  return px;
}

}  // namespace

const uint8_t* window_icon_rgba() {
  static const auto pixels = draw();
  return pixels.data();
}

}  // namespace tessary_desktop_lib
