// The drop-down's content: lays out a MenuModel (see menubar/core) top to
// bottom, 320 points wide, and reports clicks as MenuActions. It holds no
// state of its own beyond what the last model said; the header (glyph,
// title, spinner, logo) stays while the rest is laid out anew whenever the
// model changes. GUI thread only.
#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>

#include "menubar/core/menu_model.h"
#include "menubar/ui/glyph_widget.h"

namespace calvex::menubar {

inline constexpr int kMenuWidth = 320;

class MenuView final : public QWidget {
 public:
  // on gets each click: the action and, for the "Start at login" switch,
  // its new state.
  using OnAction = std::function<void(MenuAction, bool)>;
  explicit MenuView(OnAction on, QWidget* parent = nullptr);

  // Lays out m unless it equals the last model (or force).
  void setModel(const MenuModel& m, bool force = false);
  const std::optional<MenuModel>& model() const { return model_; }
  NodeGlyphWidget* glyph() const { return glyph_; }
  SpinnerWidget* spinner() const { return spinner_; }
  QLabel* logo() const { return logo_; }

 private:
  void buildBody(const MenuModel& m);

  OnAction on_;
  std::optional<MenuModel> model_;
  NodeGlyphWidget* glyph_;
  QLabel* title_;
  SpinnerWidget* spinner_;
  QLabel* logo_;
  QVBoxLayout* root_;
  QWidget* body_ = nullptr;
};

// The colours the menu uses for secondary text and the two kinds of error.
QColor secondaryTextColor();
QColor warningTextColor();
QColor errorTextColor();

}  // namespace calvex::menubar
