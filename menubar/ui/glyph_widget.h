// The animated node glyph of the menu's header and the busy spinner.
//
// The glyph paints nodeGlyph() of the core at the time since it first
// appeared. Frames are asked for (about 30 a second) only while the widget
// is visible and the glyph moves; a hidden drop-down costs nothing.
// GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "menubar/core/shapes.h"

namespace calvex::menubar {

// Paints a glyph scene, desaturated and faded as the scene says, at the
// painter's device pixel ratio.
void paintGlyph(QPainter& p, const GlyphScene& scene, QSizeF size, qreal dpr);

class NodeGlyphWidget final : public QWidget {
 public:
  explicit NodeGlyphWidget(QWidget* parent = nullptr);
  void setState(NodeState state);
  void setReduceMotion(bool on);
  // Holds the animation at t seconds (for pictures that must not move).
  void freezeAt(std::optional<double> t);
  NodeState state() const { return state_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void updateTimer();
  NodeState state_ = NodeState::kOffline;
  bool reduceMotion_ = false;
  std::optional<double> frozen_;
  QElapsedTimer since_;
  QTimer frames_;
};

class SpinnerWidget final : public QWidget {
 public:
  explicit SpinnerWidget(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int step_ = 0;
  QTimer frames_;
};

}  // namespace calvex::menubar
