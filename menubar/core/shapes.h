// The drawings of the tray app as plain geometry: the gate of the menu-bar
// icon, the four-pointed star, and the layered node glyph of the menu's
// header with its animation timings.
//
// Nothing here draws or keeps timers. nodeGlyph() evaluates the glyph's
// layers at a given time since it appeared; the toolkit layer paints what it
// returns and asks again for the next frame only while the glyph is on
// screen and animated() says it moves.
#pragma once

#include <string_view>
#include <vector>

namespace calvex::menubar {

struct PointF {
  double x = 0, y = 0;
  bool operator==(const PointF&) const = default;
};

struct RectF {
  double x = 0, y = 0, w = 0, h = 0;
  PointF center() const { return {x + w / 2, y + h / 2}; }
  bool operator==(const RectF&) const = default;
};

// sRGB with opacity.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
  bool operator==(const Color&) const = default;
};

inline constexpr Color kBrandColor{91.0 / 255, 149.0 / 255, 221.0 / 255, 1};
inline constexpr Color kGlowColor{0.788, 0.894, 1.0, 1};
inline constexpr Color kCyanColor{0.49, 0.827, 0.988, 1};
inline constexpr Color kLightBlueColor{0.749, 0.886, 1.0, 1};
inline constexpr Color kNearWhiteColor{0.96, 0.96, 0.96, 1};
inline constexpr Color kWhiteColor{1, 1, 1, 1};

struct PathElement {
  enum Kind { kMove, kLine, kQuad, kClose } kind;
  PointF to{};
  PointF control{};  // kQuad only
  bool operator==(const PathElement&) const = default;
};
using Path = std::vector<PathElement>;

// The menu-bar gate: a pointed arch with an arched opening cut out of its
// bottom middle, filling rect from 3 % below its top and 5 % in from its
// sides down to 97 % of its height.
Path gatePath(RectF rect);

// A four-pointed star with concave sides, its points on the largest circle
// centred in rect.
Path starSparkPath(RectF rect);

// The menu-bar icon: the gate in a 15×15 frame padded by 1.5 (18×18
// points), filled when online, else stroked with this pen.
inline constexpr double kIconSize = 18;
inline constexpr double kIconPadding = 1.5;
inline constexpr double kIconScale = 2;
inline constexpr double kGateLineWidth = 1.5;
inline constexpr double kGateMiterLimit = 10;

enum class NodeState { kOffline, kIdle, kRunning };
std::string_view nodeStateName(NodeState s);

struct GradientStop {
  double location;
  Color color;
};
struct RadialGradient {
  PointF center{};
  double startRadius = 0, endRadius = 0;
  std::vector<GradientStop> stops{};
};

// One layer of the glyph, bottom first. The shape fills (or, for a ring,
// strokes) frame, is scaled by `scale` about the frame's centre and drawn at
// `opacity`.
struct GlyphLayer {
  enum Kind { kHalo, kPulseDisc, kRippleRing, kMainStar, kAccentStar } kind;
  RectF frame{};
  double scale = 1;
  double opacity = 1;
  RadialGradient gradient{};  // halo, pulse disc, main star
  Color color{};              // ring stroke, accent fill
  double lineWidth = 0;       // ring
};

struct GlyphScene {
  std::vector<GlyphLayer> layers;
  double saturation = 1;  // of the whole stack
  double opacity = 1;
};

// The node glyph in the largest square of bounds, `t` seconds after it
// appeared. With reduceMotion every layer stands still.
GlyphScene nodeGlyph(NodeState state, bool reduceMotion, RectF bounds, double t);

// Whether the glyph moves at all: frames are needed only then.
inline bool glyphAnimated(NodeState, bool reduceMotion) { return !reduceMotion; }

// Animation timings, in seconds.
inline constexpr double kMainTwinkleHalf = 1.2;
inline constexpr double kAccentTwinkleHalf = 0.9;
inline constexpr double kAccentTwinkleDelay = 0.6;
inline constexpr double kBreatheHalf = 1.5;
inline constexpr double kRipplePeriod = 2.4;
inline constexpr double kSecondRippleDelay = 1.3;

// The timing curves (cubic Béziers through (0,0) and (1,1)).
double easeInOut(double u);  // control points (0.42, 0), (0.58, 1)
double easeOut(double u);    // control points (0, 0), (0.58, 1)
// Eased progress 0..1 of an animation that starts `delay` seconds in and
// repeats forever: with autoreverse it goes forward over `half` and back
// over the next `half` (ease in and out); without, it runs over `period`
// (ease out) and starts over. 0 before the delay.
double autoreverseProgress(double t, double delay, double half);
double repeatProgress(double t, double delay, double period);

}  // namespace calvex::menubar
