// The images of the tray app: the menu-bar gate (filled while the node is
// online and outlined while it is not), the brand logo of the menu's header,
// the app icon, the brand colour, and the two small symbols of the menu.
//
// The macOS menu bar tints a monochrome template image for light and dark
// appearance. Linux panels do not (a black mask is all but invisible on
// GNOME's dark top bar), and the app cannot know their colour, so there the
// gate is drawn light with a dark rim, which reads on dark and light panels
// alike.
//
// GUI thread only; the caches live for the life of the process.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

#include "menubar/core/shapes.h"

namespace calvex::menubar {

QColor toQColor(const Color& c);
QColor brandColor();
QPainterPath toPainterPath(const Path& path);

class MenuBarIcon {
 public:
  // 18×18 points at scale 2 (36×36 pixels), black on transparent. The same
  // image object for every call with the same value.
  static const QImage& gate(bool online);
  // Renders without the cache.
  static QImage renderGate(bool online);
  // The same size for panels that do not tint: the gate in near-white with a
  // dark rim around every edge. The same image object for every call with
  // the same value.
  static const QImage& panelGate(bool online);
  static QImage renderPanelGate(bool online);
  // The tray's icon on this system: the template (as a mask) on macOS, the
  // panel gate elsewhere.
  static QIcon trayIcon(bool online);
};

class BrandLogo {
 public:
  // Where "CalvexLogo.png" is looked for; set once at start, before image().
  static void setResourceDir(const QString& dir);
  // The logo, loaded once; the application icon when the file is missing
  // or unreadable.
  static const QPixmap& image();
};

// The app's icon: the gate in white on a rounded square of the brand colour.
QImage renderAppIcon(int size);

// "arrow.down.circle" and "globe", drawn in color at size × size points.
QPixmap symbolImage(const std::string& name, const QColor& color, int size, qreal scale);

}  // namespace calvex::menubar
