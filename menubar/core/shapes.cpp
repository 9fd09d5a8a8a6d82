/*
 * Builds vector paths and a layered glyph scene for the node's menu-bar icon. Fixed outlines are
 * scaled into a rectangle. nodeGlyph stacks a halo, an optional running pulse, a main star and an
 * accent star, then dims and desaturates the whole scene when offline. Animation values are pure
 * functions of the time t, made by repeating or back-and-forth phases shaped by cubic Bézier
 * easing curves.
 */
#include "menubar/core/shapes.h"

#include <algorithm>
#include <cmath>

namespace calvex::menubar {

namespace {

// fx and fy are fractions of the rectangle, so (0.5, 0.5) is its centre.
PointF at(RectF r, double fx, double fy) { return {r.x + fx * r.w, r.y + fy * r.h}; }

RectF centredSquare(PointF c, double side) { return {c.x - side / 2, c.y - side / 2, side, side}; }

// y of a cubic Bézier with control points (x1, y1), (x2, y2) at the x = u.
double cubicBezier(double x1, double y1, double x2, double y2, double u) {
  // Clamps outside [0, 1] so the curve's ends are exactly 0 and 1.
  if (u <= 0) return 0;
  if (u >= 1) return 1;
  // One coordinate of a Bézier whose end points are fixed at 0 and 1, with only the two inner
  // control values a and b varying.
  auto coord = [](double a, double b, double s) {
    double m = 1 - s;
    return 3 * m * m * s * a + 3 * m * s * s * b + s * s * s;
  };
  // x(s) is monotonic for control x in [0, 1]: bisection is exact enough.
  double lo = 0, hi = 1, s = u;
  // Forty halvings narrow the parameter to an interval of 2^-40.
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (coord(x1, x2, s) < u) lo = s; else hi = s;
  }
  return coord(y1, y2, s);
}

}  // namespace

// Scales a fixed closed polygon of fractional points into r: a move to the first point, a line to
// each of the others, then a close.
Path gatePath(RectF r) {
  static constexpr PointF kPoints[] = {{0.10, 0.97}, {0.05, 0.31}, {0.50, 0.03}, {0.95, 0.31},
                                       {0.90, 0.97}, {0.66, 0.97}, {0.73, 0.42}, {0.50, 0.24},
                                       {0.27, 0.42}, {0.34, 0.97}};
  Path p;
  p.push_back({PathElement::kMove, at(r, kPoints[0].x, kPoints[0].y)});
  for (size_t i = 1; i < std::size(kPoints); ++i) {
    p.push_back({PathElement::kLine, at(r, kPoints[i].x, kPoints[i].y)});
  }
  p.push_back({PathElement::kClose});
  return p;
}

// Four quadratic curves run between the top, right, bottom and left points. Each control point
// sits on a diagonal at 0.31 of the radius from the centre, which pulls the sides inward.
Path starSparkPath(RectF r) {
  PointF c = r.center();
  // Uses the smaller side, so the spark stays inside a non-square r.
  double rad = std::min(r.w, r.h) / 2;
  double k = 0.31 * rad;
  return {
      {PathElement::kMove, {c.x, c.y - rad}},
      {PathElement::kQuad, {c.x + rad, c.y}, {c.x + k, c.y - k}},
      {PathElement::kQuad, {c.x, c.y + rad}, {c.x + k, c.y + k}},
      {PathElement::kQuad, {c.x - rad, c.y}, {c.x - k, c.y + k}},
      {PathElement::kQuad, {c.x, c.y - rad}, {c.x - k, c.y - k}},
      {PathElement::kClose},
  };
}

// "?" is reached only for a value outside the three enumerators.
std::string_view nodeStateName(NodeState s) {
  switch (s) {
    case NodeState::kOffline: return "offline";
    case NodeState::kIdle: return "idle";
    case NodeState::kRunning: return "running";
  }
  return "?";
}

double easeInOut(double u) { return cubicBezier(0.42, 0, 0.58, 1, u); }
double easeOut(double u) { return cubicBezier(0, 0, 0.58, 1, u); }

// Returns 0 before delay, then rises over half and falls back over the next half. For example,
// with half = 1 and t = 1.5, phase is 1.5 and the result is easeInOut(0.5).
double autoreverseProgress(double t, double delay, double half) {
  double s = t - delay;
  if (s <= 0 || half <= 0) return 0;
  double phase = std::fmod(s, 2 * half) / half;  // 0..2
  return phase <= 1 ? easeInOut(phase) : easeInOut(2 - phase);
}

// Restarts every period. For example, with period = 2 and t = 5, fmod gives 1 and the result is
// easeOut(0.5).
double repeatProgress(double t, double delay, double period) {
  double s = t - delay;
  if (s <= 0 || period <= 0) return 0;
  return easeOut(std::fmod(s, period) / period);
}

// Every layer is sized from d, the shorter side of bounds, and centred on bounds, so a non-square
// rectangle gives a centred square glyph.
GlyphScene nodeGlyph(NodeState state, bool reduceMotion, RectF bounds, double t) {
  double d = std::min(bounds.w, bounds.h);
  PointF c = bounds.center();
  RectF square = centredSquare(c, d);
  bool offline = state == NodeState::kOffline;
  bool running = state == NodeState::kRunning;
  bool moving = !reduceMotion;
  GlyphScene scene;

  // 1. Halo.
  GlyphLayer halo{GlyphLayer::kHalo, square};
  // The halo layer is always added, but it is invisible when offline.
  halo.opacity = offline ? 0 : running ? 0.55 : 0.4;
  halo.gradient = {c, 0, d / 2,
                   {{0, kGlowColor.withAlpha(0.95)}, {0.55, kBrandColor.withAlpha(0.35)},
                    {1, kCyanColor.withAlpha(0)}}};
  scene.layers.push_back(halo);

  // 2. Running pulse: a breathing disc and two ripples.
  if (running && moving) {
    // With reduceMotion, none of the pulse layers are added.
    double breathe = autoreverseProgress(t, 0, kBreatheHalf);
    GlyphLayer disc{GlyphLayer::kPulseDisc, square};
    disc.opacity = 0.12 + (0.5 - 0.12) * breathe;
    disc.scale = 1.0 + 0.06 * breathe;
    disc.gradient = {c, 0, 0.5 * d, {{0, kGlowColor.withAlpha(0.9)}, {1, kGlowColor.withAlpha(0)}}};
    scene.layers.push_back(disc);
    // Two rings share one period, the second offset by kSecondRippleDelay. Each grows from 0.5 to
    // 2.1 times its size while fading from 0.5 to 0.
    for (double delay : {0.0, kSecondRippleDelay}) {
      double on = repeatProgress(t, delay, kRipplePeriod);
      GlyphLayer ring{GlyphLayer::kRippleRing, centredSquare(c, 0.28 * d)};
      ring.scale = 0.5 + (2.1 - 0.5) * on;
      ring.opacity = 0.5 * (1 - on);
      ring.color = kGlowColor;
      ring.lineWidth = 1.2;
      scene.layers.push_back(ring);
    }
  }

  // 3. Main star, its gradient centred at 50 % across and 40 % down its frame.
  RectF starFrame = centredSquare(c, 0.52 * d);
  GlyphLayer star{GlyphLayer::kMainStar, starFrame};
  star.gradient = {at(starFrame, 0.5, 0.4), 0, 0.3 * d,
                   {{0, kWhiteColor}, {0.5, kLightBlueColor}, {1, kBrandColor}}};
  // With reduceMotion, the star keeps GlyphLayer's default scale and opacity.
  if (moving) {
    double on = autoreverseProgress(t, 0, kMainTwinkleHalf);
    star.scale = 0.85 + 0.15 * on;
    star.opacity = 0.55 + 0.45 * on;
  }
  scene.layers.push_back(star);

  // 4. Accent star, up and to the right; it twinkles only while running.
  GlyphLayer accent{GlyphLayer::kAccentStar, centredSquare({c.x + 0.22 * d, c.y - 0.2 * d}, 0.14 * d)};
  accent.color = kNearWhiteColor;
  // The twinkle below multiplies this base, so its opacity ranges between 0.55 and 1 of 0.85.
  accent.opacity = offline ? 0 : 0.85;
  if (running && moving) {
    double on = autoreverseProgress(t, kAccentTwinkleDelay, kAccentTwinkleHalf);
    accent.scale = 0.85 + 0.15 * on;
    accent.opacity *= 0.55 + 0.45 * on;
  }
  scene.layers.push_back(accent);

  // Offline dims and desaturates the whole scene rather than each layer.
  scene.saturation = offline ? 0.12 : 1;
  scene.opacity = offline ? 0.55 : 1;
  return scene;
}

}  // namespace calvex::menubar
