/*
 * Turns a core GlyphScene into pixels and drives two small animated widgets. paintGlyph draws
 * every layer into an offscreen premultiplied image at the device pixel ratio, scaling each layer
 * about its frame's centre. It then desaturates the whole image and draws it at the scene's
 * opacity. NodeGlyphWidget asks nodeGlyph() for a scene at the seconds since it was first shown,
 * or at a frozen time. It repaints on a timer that updateTimer runs only while the widget is
 * visible, unfrozen and animated, and each setter calls updateTimer before update. SpinnerWidget
 * advances twelve spokes every 80 ms while shown.
 */
#include "menubar/ui/glyph_widget.h"

#include <QPainter>
#include <QRadialGradient>

#include "menubar/ui/icons.h"

namespace calvex::menubar {

namespace {

// Milliseconds between repaints of the node glyph, about 30 frames a second.
constexpr int kFrameMs = 33;

// Each stop keeps its location, and its colour goes through toQColor.
QRadialGradient toGradient(const RadialGradient& g) {
  QRadialGradient q(QPointF(g.center.x, g.center.y), g.endRadius);
  for (const auto& s : g.stops) q.setColorAt(s.location, toQColor(s.color));
  return q;
}

QRectF toRect(const RectF& r) { return QRectF(r.x, r.y, r.w, r.h); }

// Moves every pixel towards its luminance; 1 keeps the colour.
void desaturate(QImage& img, double saturation) {
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      QRgb c = line[x];
      double r = qRed(c), g = qGreen(c), b = qBlue(c);
      // Rec. 709 luma weights applied to the stored channel values.
      double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      // Blends linearly from the luminance (saturation 0) to the original channel (saturation 1),
      // rounded and clamped. For example, r=200, g=100, b=0 gives l≈114.04, and saturation 0.5
      // gives red 157. On premultiplied pixels each result lies between l and the channel, both at
      // most alpha, for saturation in 0..1.
      auto mix = [&](double v) { return qBound(0, int(l + saturation * (v - l) + 0.5), 255); };
      line[x] = qRgba(mix(r), mix(g), mix(b), qAlpha(c));
    }
  }
}

}  // namespace

void paintGlyph(QPainter& out, const GlyphScene& scene, QSizeF size, qreal dpr) {
  // Pixel size is rounded to the nearest pixel, so 44 points at ratio 1.5 give 66 pixels; the
  // ratio set below lets painting work in points.
  QImage buf(QSize(int(size.width() * dpr + 0.5), int(size.height() * dpr + 0.5)),
             QImage::Format_ARGB32_Premultiplied);
  buf.fill(Qt::transparent);
  buf.setDevicePixelRatio(dpr);
  {
    QPainter p(&buf);
    p.setRenderHint(QPainter::Antialiasing);
    for (const auto& l : scene.layers) {
      // Invisible layers are skipped entirely; save/restore confines each layer's opacity and
      // transform to that layer.
      if (l.opacity <= 0) continue;
      p.save();
      p.setOpacity(l.opacity);
      QRectF frame = toRect(l.frame);
      QPointF c = frame.center();
      // Translating to the centre, scaling, then translating back makes a scaled layer grow or
      // shrink in place.
      p.translate(c);
      p.scale(l.scale, l.scale);
      p.translate(-c);
      switch (l.kind) {
        case GlyphLayer::kHalo:
        case GlyphLayer::kPulseDisc:
          p.setPen(Qt::NoPen);
          p.setBrush(toGradient(l.gradient));
          p.drawEllipse(frame);
          break;
        case GlyphLayer::kRippleRing: {
          QPen pen(toQColor(l.color), l.lineWidth);
          pen.setMiterLimit(10);
          p.setPen(pen);
          p.setBrush(Qt::NoBrush);
          p.drawEllipse(frame);
          break;
        }
        case GlyphLayer::kMainStar:
          p.fillPath(toPainterPath(starSparkPath(l.frame)), toGradient(l.gradient));
          break;
        case GlyphLayer::kAccentStar:
          p.fillPath(toPainterPath(starSparkPath(l.frame)), toQColor(l.color));
          break;
      }
      p.restore();
    }
  }
  // Runs after all layers are composed, so overlapping layers are blended before losing colour; a
  // saturation of 1 or more leaves the image untouched.
  if (scene.saturation < 1) desaturate(buf, scene.saturation);
  out.save();
  // The scene's opacity multiplies whatever opacity the caller's painter already has.
  out.setOpacity(out.opacity() * scene.opacity);
  out.drawImage(QPointF(0, 0), buf);
  out.restore();
}

NodeGlyphWidget::NodeGlyphWidget(QWidget* parent) : QWidget(parent) {
  setFixedSize(44, 44);
  frames_.setInterval(kFrameMs);
  // The timer is only wired here; updateTimer decides when it runs.
  QObject::connect(&frames_, &QTimer::timeout, this, [this] { update(); });
}

void NodeGlyphWidget::setState(NodeState s) {
  // An unchanged state returns early, so it causes no repaint.
  if (s == state_) return;
  state_ = s;
  updateTimer();
  update();
}

void NodeGlyphWidget::setReduceMotion(bool on) {
  reduceMotion_ = on;
  updateTimer();
  update();
}

void NodeGlyphWidget::freezeAt(std::optional<double> t) {
  frozen_ = t;
  updateTimer();
  update();
}

void NodeGlyphWidget::updateTimer() {
  // QTimer::start restarts a running timer, so it is called only when inactive to avoid pushing
  // back the next frame.
  bool run = isVisible() && !frozen_ && glyphAnimated(state_, reduceMotion_);
  if (run && !frames_.isActive()) frames_.start();
  if (!run) frames_.stop();
}

void NodeGlyphWidget::showEvent(QShowEvent*) {
  // Animations start the first time the glyph appears.
  if (!since_.isValid()) since_.start();
  updateTimer();
}

void NodeGlyphWidget::hideEvent(QHideEvent*) { frames_.stop(); }

void NodeGlyphWidget::paintEvent(QPaintEvent*) {
  // The frozen time wins; before the first show the time is 0.
  double t = frozen_ ? *frozen_ : since_.isValid() ? since_.elapsed() / 1000.0 : 0;
  QPainter p(this);
  GlyphScene scene = nodeGlyph(state_, reduceMotion_, {0, 0, double(width()), double(height())}, t);
  paintGlyph(p, scene, size(), devicePixelRatioF());
}

SpinnerWidget::SpinnerWidget(QWidget* parent) : QWidget(parent) {
  setFixedSize(16, 16);
  frames_.setInterval(80);
  QObject::connect(&frames_, &QTimer::timeout, this, [this] {
    // Cycles 0..11, one spoke per tick.
    step_ = (step_ + 1) % 12;
    update();
  });
}

void SpinnerWidget::showEvent(QShowEvent*) { frames_.start(); }
void SpinnerWidget::hideEvent(QHideEvent*) { frames_.stop(); }

void SpinnerWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 12; ++i) {
    QColor c = palette().color(QPalette::WindowText);
    // The spoke at step_ is faintest (0.15) and the one before it fully opaque (1.0). With
    // step_=3, spoke 2 is brightest and spoke 3 faintest, so the bright spoke moves one place
    // clockwise per tick.
    c.setAlphaF(float(0.15 + 0.85 * ((i - step_ + 12) % 12) / 11.0));
    p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
    // Each spoke runs from radius 3.5 to 7 points, then the painter turns 30 degrees for the next.
    p.drawLine(QPointF(0, -3.5), QPointF(0, -7));
    p.rotate(30);
  }
}

}  // namespace calvex::menubar
