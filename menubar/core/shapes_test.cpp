/*
 * Checks the geometry and timing functions of shapes.h against worked numbers: the gate's extent
 * in the icon frame, the star's points in a rect that is not square, the glyph's layers for each
 * node state, stillness under reduce motion, and the eased timings of each animated layer. Layers
 * are looked up by kind with find and count. Every glyph test uses a 44×44 frame centred at (22,
 * 22).
 */
#include "menubar/core/shapes.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace calvex::menubar {
namespace {

// Returns the first layer of kind k, or nullptr when the scene has none; callers dereference the
// result, so they rely on that kind being in the scene.
const GlyphLayer* find(const GlyphScene& s, GlyphLayer::Kind k) {
  for (const auto& l : s.layers) {
    if (l.kind == k) return &l;
  }
  return nullptr;
}
int count(const GlyphScene& s, GlyphLayer::Kind k) {
  return static_cast<int>(std::count_if(s.layers.begin(), s.layers.end(), [&](auto& l) { return l.kind == k; }));
}

// Square, so the glyph's largest square is the whole frame, centred at (22, 22); the worked sizes
// below are fractions of 44.
constexpr RectF kFrame{0, 0, 44, 44};

TEST(ShapesTest, GateStaysInsideItsIconFrame) {
  // In the 15×15 frame of the icon: 3 % from the top, 5 % from the sides,
  // down to 97 %.
  Path p = gatePath({1.5, 1.5, 15, 15});
  // Bounds are taken over end points only, so control points of curves do not count; close
  // elements are skipped because their default `to` of (0, 0) would pull both minimums to zero.
  double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
  for (const auto& e : p) {
    if (e.kind == PathElement::kClose) continue;
    minX = std::min(minX, e.to.x), maxX = std::max(maxX, e.to.x);
    minY = std::min(minY, e.to.y), maxY = std::max(maxY, e.to.y);
  }
  // Worked: top 1.5 + 0.45 = 1.95, bottom 1.5 + 14.55 = 16.05, sides 1.5 + 0.75 = 2.25 and 1.5 +
  // 14.25 = 15.75.
  EXPECT_DOUBLE_EQ(minY, 1.5 + 0.03 * 15);
  EXPECT_DOUBLE_EQ(maxY, 1.5 + 0.97 * 15);
  EXPECT_DOUBLE_EQ(minX, 1.5 + 0.05 * 15);
  EXPECT_DOUBLE_EQ(maxX, 1.5 + 0.95 * 15);
  EXPECT_EQ(p.size(), 11u);
  EXPECT_EQ(p.back().kind, PathElement::kClose);
}

TEST(ShapesTest, StarPointsSitOnTheInscribedCircle) {
  Path p = starSparkPath({10, 0, 40, 20});  // not square: radius 10 about (30, 10)
  // Six elements: a move to the top point, four curves clockwise through right, bottom and left
  // and back to the top, then the close.
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].to, (PointF{30, 0}));
  EXPECT_EQ(p[1].to, (PointF{40, 10}));
  EXPECT_EQ(p[2].to, (PointF{30, 20}));
  EXPECT_EQ(p[3].to, (PointF{20, 10}));
  EXPECT_EQ(p[4].to, (PointF{30, 0}));
  // The first curve's control sits 3.1 from the centre toward the top right, well inside the
  // circle of radius 10, which bends that side inward.
  EXPECT_DOUBLE_EQ(p[1].control.x, 30 + 3.1);
  EXPECT_DOUBLE_EQ(p[1].control.y, 10 - 3.1);
}

TEST(ShapesTest, GlyphLayersPerState) {
  GlyphScene off = nodeGlyph(NodeState::kOffline, false, kFrame, 0);
  // Offline is mostly grey and dimmed; halo and accent stay in the list at opacity 0, so find
  // still returns them.
  EXPECT_DOUBLE_EQ(off.saturation, 0.12);
  EXPECT_DOUBLE_EQ(off.opacity, 0.55);
  EXPECT_DOUBLE_EQ(find(off, GlyphLayer::kHalo)->opacity, 0);
  EXPECT_DOUBLE_EQ(find(off, GlyphLayer::kAccentStar)->opacity, 0);
  EXPECT_EQ(count(off, GlyphLayer::kPulseDisc) + count(off, GlyphLayer::kRippleRing), 0);

  // At t = 0.7 the accent reads as it would at any time: it twinkles only while running.
  GlyphScene idle = nodeGlyph(NodeState::kIdle, false, kFrame, 0.7);
  EXPECT_DOUBLE_EQ(idle.saturation, 1);
  EXPECT_DOUBLE_EQ(idle.opacity, 1);
  EXPECT_DOUBLE_EQ(find(idle, GlyphLayer::kHalo)->opacity, 0.4);
  EXPECT_DOUBLE_EQ(find(idle, GlyphLayer::kAccentStar)->opacity, 0.85) << "still while idle";
  EXPECT_EQ(count(idle, GlyphLayer::kPulseDisc), 0);

  GlyphScene run = nodeGlyph(NodeState::kRunning, false, kFrame, 0);
  EXPECT_DOUBLE_EQ(find(run, GlyphLayer::kHalo)->opacity, 0.55);
  EXPECT_EQ(count(run, GlyphLayer::kPulseDisc), 1);
  EXPECT_EQ(count(run, GlyphLayer::kRippleRing), 2);
  // Order: halo, pulse (disc, two rings), main star, accent.
  std::vector<GlyphLayer::Kind> kinds;
  for (auto& l : run.layers) kinds.push_back(l.kind);
  EXPECT_EQ(kinds, (std::vector<GlyphLayer::Kind>{GlyphLayer::kHalo, GlyphLayer::kPulseDisc, GlyphLayer::kRippleRing,
                                                   GlyphLayer::kRippleRing, GlyphLayer::kMainStar,
                                                   GlyphLayer::kAccentStar}));
  const GlyphLayer* star = find(run, GlyphLayer::kMainStar);
  // The main star takes 52 % of the side, centred: 22 − 11.44 = 10.56 with width 22.88; its
  // gradient centre sits 40 % down that frame and reaches 0.3 × 44 = 13.2.
  EXPECT_EQ(star->frame, (RectF{22 - 0.26 * 44, 22 - 0.26 * 44, 0.52 * 44, 0.52 * 44}));
  EXPECT_DOUBLE_EQ(star->gradient.center.y, star->frame.y + 0.4 * star->frame.h);
  EXPECT_DOUBLE_EQ(star->gradient.endRadius, 0.3 * 44);
  const GlyphLayer* accent = find(run, GlyphLayer::kAccentStar);
  // The accent's centre lies right of and above the glyph's centre: (22 + 9.68, 22 − 8.8) =
  // (31.68, 13.2).
  EXPECT_DOUBLE_EQ(accent->frame.center().x, 22 + 0.22 * 44);
  EXPECT_DOUBLE_EQ(accent->frame.center().y, 22 - 0.2 * 44);
}

TEST(ShapesTest, ReduceMotionStopsEveryLayer) {
  for (NodeState st : {NodeState::kOffline, NodeState::kIdle, NodeState::kRunning}) {
    EXPECT_FALSE(glyphAnimated(st, true));
    EXPECT_TRUE(glyphAnimated(st, false));
    // Two far-apart times must give identical layers; exact equality is used because nothing under
    // reduce motion depends on t.
    GlyphScene a = nodeGlyph(st, true, kFrame, 0), b = nodeGlyph(st, true, kFrame, 1.7);
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (size_t i = 0; i < a.layers.size(); ++i) {
      EXPECT_EQ(a.layers[i].scale, b.layers[i].scale);
      EXPECT_EQ(a.layers[i].opacity, b.layers[i].opacity);
      EXPECT_EQ(a.layers[i].scale, 1);
    }
    // Even a running node gets no pulse disc under reduce motion.
    EXPECT_EQ(count(a, GlyphLayer::kPulseDisc), 0) << nodeStateName(st);
  }
}

TEST(ShapesTest, Timings) {
  // Main twinkle: 1.2 s out, 1.2 s back.
  auto star = [](double t) { return *find(nodeGlyph(NodeState::kIdle, false, kFrame, t), GlyphLayer::kMainStar); };
  // At t = 0 progress is 0, so the star starts small and dim. At 0.6 the eased progress is 0.5,
  // giving scale 0.85 + 0.15 × 0.5 = 0.925; 1.2 is the peak, 2.4 is back at the start, and 1.8
  // mirrors 0.6.
  EXPECT_DOUBLE_EQ(star(0).scale, 0.85);
  EXPECT_DOUBLE_EQ(star(0).opacity, 0.55);
  EXPECT_NEAR(star(1.2).scale, 1.0, 1e-9);
  EXPECT_NEAR(star(0.6).scale, 0.925, 1e-6) << "ease in and out is symmetric";
  EXPECT_NEAR(star(2.4).scale, 0.85, 1e-9);
  EXPECT_NEAR(star(1.8).scale, star(0.6).scale, 1e-9);

  // Accent twinkles while running after 0.6 s, 0.9 s each way.
  auto accent = [](double t) {
    return *find(nodeGlyph(NodeState::kRunning, false, kFrame, t), GlyphLayer::kAccentStar);
  };
  // Before its 0.6 s delay the accent shows its starting look, 0.55 of its full 0.85 opacity
  // (0.4675); at 0.6 + 0.9 = 1.5 it peaks.
  EXPECT_DOUBLE_EQ(accent(0.5).opacity, 0.85 * 0.55);
  EXPECT_NEAR(accent(1.5).opacity, 0.85, 1e-9);
  EXPECT_NEAR(accent(1.5).scale, 1.0, 1e-9);

  // Ripples: 2.4 s, ease out, the second 1.3 s later; before its delay a
  // ring shows its starting look.
  auto rings = [](double t) {
    std::vector<GlyphLayer> out;
    for (auto& l : nodeGlyph(NodeState::kRunning, false, kFrame, t).layers) {
      if (l.kind == GlyphLayer::kRippleRing) out.push_back(l);
    }
    return out;
  };
  // At t = 1.0 the second ring is still 0.3 s short of its delay, so it shows scale 0.5 and
  // opacity 0.5.
  EXPECT_DOUBLE_EQ(rings(1.0)[1].scale, 0.5);
  EXPECT_DOUBLE_EQ(rings(1.0)[1].opacity, 0.5);
  // Just before 2.4 the first ring is nearly done, grown to 2.1 and faded out; at exactly 2.4 it
  // is back at 0.5.
  EXPECT_NEAR(rings(2.4 - 1e-9)[0].scale, 2.1, 1e-6);
  EXPECT_NEAR(rings(2.4 - 1e-9)[0].opacity, 0, 1e-6);
  EXPECT_NEAR(rings(2.4)[0].scale, 0.5, 1e-9) << "starts over without reversing";
  // Halfway through the second ring (1.3 + 1.2 s) the linear midpoint would be 0.5 + 0.8 = 1.3;
  // ease out must already be past it.
  EXPECT_GT(rings(1.3 + 1.2)[1].scale, 0.5 + 1.6 * 0.5) << "ease out is past half at half time";
  EXPECT_DOUBLE_EQ(rings(0)[0].frame.w, 0.28 * 44);
  EXPECT_DOUBLE_EQ(rings(0)[0].lineWidth, 1.2);

  // Breathing disc: 1.5 s each way.
  auto disc = [](double t) { return *find(nodeGlyph(NodeState::kRunning, false, kFrame, t), GlyphLayer::kPulseDisc); };
  // The disc breathes from opacity 0.12 up to 0.5 at scale 1.06 over 1.5 s, and is back at 0.12 by
  // 3.0.
  EXPECT_DOUBLE_EQ(disc(0).opacity, 0.12);
  EXPECT_NEAR(disc(1.5).opacity, 0.5, 1e-9);
  EXPECT_NEAR(disc(1.5).scale, 1.06, 1e-9);
  EXPECT_NEAR(disc(3.0).opacity, 0.12, 1e-9);
}

}  // namespace
}  // namespace calvex::menubar
