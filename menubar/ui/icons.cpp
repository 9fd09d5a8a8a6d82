/*
 * Converts core shapes and colours into Qt types and renders the app's images. Gate images come
 * from gatePath in a padded square, filled when online and stroked when not. Each variant is
 * cached per bool in a function-local map for the life of the process. trayIcon picks the mask
 * image on macOS and the rimmed panel image elsewhere. BrandLogo caches its pixmap on the first
 * image() call, so setResourceDir only matters before that call. renderAppIcon and symbolImage
 * draw afresh on every call.
 */
#include "menubar/ui/icons.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <map>
#include <optional>

namespace calvex::menubar {

namespace {
// A function-local static is built on first use, so it exists whenever setResourceDir or image()
// first runs; it stays empty until set.
QString& resourceDir() {
  static QString dir;
  return dir;
}

// The panel gate's colours (0-255) and the rim's width in points.
struct Rgba {
  // Alpha defaults to 255, so kPanelFace is opaque.
  int r, g, b, a = 255;
};
constexpr Rgba kPanelFace{245, 245, 245};
constexpr Rgba kPanelRim{20, 20, 20, 230};
constexpr double kPanelRimWidth = 0.75;
}  // namespace

// Core colour components are fractions from 0 to 1, as fromRgbF expects.
QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.a)); }

QColor brandColor() { return toQColor(kBrandColor); }

// Replays the path element by element: Move starts a subpath, Quad takes its control point before
// the end point, and Close joins back to the subpath's start.
QPainterPath toPainterPath(const Path& path) {
  QPainterPath p;
  for (const auto& e : path) {
    switch (e.kind) {
      case PathElement::kMove: p.moveTo(e.to.x, e.to.y); break;
      case PathElement::kLine: p.lineTo(e.to.x, e.to.y); break;
      case PathElement::kQuad: p.quadTo(e.control.x, e.control.y, e.to.x, e.to.y); break;
      case PathElement::kClose: p.closeSubpath(); break;
    }
  }
  return p;
}

QImage MenuBarIcon::renderGate(bool online) {
  // 18 points at scale 2 give 36 pixels; the product is truncated to int.
  const int px = int(kIconSize * kIconScale);
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  if (img.isNull()) {
    // Rendering failed: an empty template image of the same size.
    QImage empty(px, px, QImage::Format_ARGB32_Premultiplied);
    empty.fill(Qt::transparent);
    empty.setDevicePixelRatio(kIconScale);
    return empty;
  }
  img.fill(Qt::transparent);
  // With the ratio set, the painter below works in points rather than pixels.
  img.setDevicePixelRatio(kIconScale);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The gate fills the icon less the padding on both sides.
  double inner = kIconSize - 2 * kIconPadding;
  QPainterPath gate = toPainterPath(gatePath({kIconPadding, kIconPadding, inner, inner}));
  if (online) {
    p.fillPath(gate, Qt::black);
  } else {
    QPen pen(Qt::black, kGateLineWidth, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    pen.setMiterLimit(kGateMiterLimit);
    p.strokePath(gate, pen);
  }
  return img;
}

const QImage& MenuBarIcon::gate(bool online) {
  // At most two entries; emplace runs only on a miss, and std::map nodes never move, so the
  // returned reference stays valid.
  static std::map<bool, QImage> cache;
  auto it = cache.find(online);
  if (it == cache.end()) it = cache.emplace(online, renderGate(online)).first;
  return it->second;
}

QImage MenuBarIcon::renderPanelGate(bool online) {
  const int px = int(kIconSize * kIconScale);
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  if (img.isNull()) {
    QImage empty(px, px, QImage::Format_ARGB32_Premultiplied);
    empty.fill(Qt::transparent);
    empty.setDevicePixelRatio(kIconScale);
    return empty;
  }
  img.fill(Qt::transparent);
  img.setDevicePixelRatio(kIconScale);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  double inner = kIconSize - 2 * kIconPadding;
  QPainterPath gate = toPainterPath(gatePath({kIconPadding, kIconPadding, inner, inner}));
  // The rim first, as a wider stroke; the light gate over it leaves the rim
  // showing outside (and, for the outline, inside) its edges.
  const QColor rim(kPanelRim.r, kPanelRim.g, kPanelRim.b, kPanelRim.a);
  const QColor face(kPanelFace.r, kPanelFace.g, kPanelFace.b);
  // Online, the rim pen is 2×0.75 wide and the fill covers its inner half, leaving 0.75 outside.
  // Outlined, the rim pen is 1.5 wider than the face stroke drawn over it, leaving 0.75 on each
  // side.
  double body = online ? 0 : kGateLineWidth;
  QPen rimPen(rim, body + 2 * kPanelRimWidth, Qt::SolidLine, online ? Qt::RoundCap : Qt::FlatCap, Qt::RoundJoin);
  p.strokePath(gate, rimPen);
  if (online) {
    p.fillPath(gate, face);
  } else {
    QPen pen(face, kGateLineWidth, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    pen.setMiterLimit(kGateMiterLimit);
    p.strokePath(gate, pen);
  }
  return img;
}

const QImage& MenuBarIcon::panelGate(bool online) {
  static std::map<bool, QImage> cache;
  auto it = cache.find(online);
  if (it == cache.end()) it = cache.emplace(online, renderPanelGate(online)).first;
  return it->second;
}

QIcon MenuBarIcon::trayIcon(bool online) {
#if defined(__APPLE__)
  QIcon icon(QPixmap::fromImage(gate(online)));
  icon.setIsMask(true);  // a template: the menu bar tints it
#else
  // Not a mask, so the panel shows the light face and dark rim as drawn.
  QIcon icon(QPixmap::fromImage(panelGate(online)));
#endif
  return icon;
}

void BrandLogo::setResourceDir(const QString& dir) { resourceDir() = dir; }

const QPixmap& BrandLogo::image() {
  static std::optional<QPixmap> logo;
  if (!logo) {
    QPixmap loaded;
    QString path = resourceDir() + "/CalvexLogo.png";
    // Falls back when no directory was set, the file is absent, or loading fails. The window icon
    // at 112 pixels is a null pixmap if the app has none.
    if (resourceDir().isEmpty() || !QFile::exists(path) || !loaded.load(path)) {
      loaded = QApplication::windowIcon().pixmap(112);
    }
    // The fallback is cached too, so it is never retried.
    logo = loaded;
  }
  return *logo;
}

QImage renderAppIcon(int size) {
  // No device pixel ratio is set, so size is in pixels.
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(brandColor());
  // Corner radius and gate inset are both 22% of size. At 512, both are 112.64, and the gate sits
  // in a 286.72 square.
  p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
  double inset = size * 0.22;
  p.fillPath(toPainterPath(gatePath({inset, inset, size - 2 * inset, size - 2 * inset})), Qt::white);
  return img;
}

QPixmap symbolImage(const std::string& name, const QColor& color, int size, qreal scale) {
  // Pixels are size×scale, and the ratio keeps drawing in points; at 12 and scale 2 that is 24
  // pixels with a 1.2-point pen.
  QPixmap pm(int(size * scale), int(size * scale));
  pm.setDevicePixelRatio(scale);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, size / 10.0);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  // The circle is inset 8% of size on each side and is drawn for every name, including unknown or
  // empty ones.
  QRectF r(size * 0.08, size * 0.08, size * 0.84, size * 0.84);
  p.drawEllipse(r);
  QPointF c = r.center();
  if (name == "arrow.down.circle") {
    // The shaft runs a quarter of the circle's height above and below the centre; the two head
    // strokes start 0.8h to either side and meet at the tip.
    double h = r.height() * 0.25;
    p.drawLine(QPointF(c.x(), c.y() - h), QPointF(c.x(), c.y() + h));
    p.drawLine(QPointF(c.x() - h * 0.8, c.y() + h * 0.2), QPointF(c.x(), c.y() + h));
    p.drawLine(QPointF(c.x() + h * 0.8, c.y() + h * 0.2), QPointF(c.x(), c.y() + h));
  } else if (name == "globe") {
    // A narrow ellipse, 44% of the circle's width, as a meridian, plus an equator line.
    p.drawEllipse(QRectF(c.x() - r.width() * 0.22, r.top(), r.width() * 0.44, r.height()));
    p.drawLine(QPointF(r.left(), c.y()), QPointF(r.right(), c.y()));
  }
  return pm;
}

}  // namespace calvex::menubar
