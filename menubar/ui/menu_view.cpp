/*
 * Builds the drop-down menu as Qt widgets from a MenuModel. The constructor lays out the header
 * (glyph, title, spinner, logo) once. setModel updates that header in place and rebuilds the whole
 * body below it, skipping all work when the model equals the last one unless forced. Every
 * interactive widget reports through the one OnAction callback with a MenuAction and a bool, which
 * only the start-at-login checkbox sets from its state. Free helpers give labels a style font,
 * plain-text format and optional colour, and fix wrapped labels to measured sizes.
 */
#include "menubar/ui/menu_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include "menubar/ui/icons.h"

namespace calvex::menubar {

QColor secondaryTextColor() { return QColor(0x6e, 0x6e, 0x73); }
QColor warningTextColor() { return QColor(0xff, 0x95, 0x00); }
QColor errorTextColor() { return QColor(0xff, 0x3b, 0x30); }

namespace {

enum class TextStyle { kHeadline, kSubheadline, kCaption, kCaption2 };

// Starts from the application font so the family follows the app; Caption and Caption2 keep its
// weight.
QFont styleFont(TextStyle s) {
  QFont f = QApplication::font();
  switch (s) {
    case TextStyle::kHeadline: f.setPointSizeF(13); f.setWeight(QFont::DemiBold); break;
    case TextStyle::kSubheadline: f.setPointSizeF(11); f.setWeight(QFont::Medium); break;
    case TextStyle::kCaption: f.setPointSizeF(10); break;
    case TextStyle::kCaption2: f.setPointSizeF(9.5); break;
  }
  return f;
}

// PlainText shows model text literally, even if it looks like markup; the palette is changed only
// when a colour is given.
QLabel* label(const std::string& text, TextStyle style, std::optional<QColor> color = std::nullopt,
              QWidget* parent = nullptr) {
  auto* l = new QLabel(QString::fromStdString(text), parent);
  l->setFont(styleFont(style));
  l->setTextFormat(Qt::PlainText);
  if (color) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, *color);
    l->setPalette(p);
  }
  return l;
}

// Gives a word-wrapped label its width and the height its text needs
// there, at most `lines` lines (0: no limit), so the layout need not guess.
void fitWrapped(QLabel* l, int width, int lines) {
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setFixedWidth(width);
  // heightForWidth measures the wrapped text at that width. With a limit, the height is capped at
  // lineSpacing×lines+2, for example 28 for two lines of 13, and text past it is clipped.
  int h = l->heightForWidth(width);
  if (lines > 0) h = std::min(h, QFontMetrics(l->font()).lineSpacing() * lines + 2);
  l->setFixedHeight(h);
}

QLabel* wrapped(const std::string& text, TextStyle style, QColor color, int width, int lines) {
  QLabel* l = label(text, style, color);
  l->setText(l->text().trimmed());  // an agent's error ends with a line feed
  fitWrapped(l, width, lines);
  return l;
}

QFrame* divider() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  QPalette p = f->palette();
  // Black at alpha 40 of 255 gives a faint rule.
  p.setColor(QPalette::WindowText, QColor(0, 0, 0, 40));
  f->setPalette(p);
  return f;
}

// Button text is shown as it stands: "&" marks no shortcut.
QString buttonText(const std::string& text) { return QString::fromStdString(text).replace("&", "&&"); }

QPushButton* smallButton(const MenuButton& b, const MenuView::OnAction& on) {
  auto* w = new QPushButton(buttonText(b.text));
  w->setFont(styleFont(TextStyle::kCaption));
  w->setEnabled(b.enabled);
  if (!b.tooltip.empty()) w->setToolTip(QString::fromStdString(b.tooltip));
  if (!b.symbol.empty()) {
    // The symbol is tinted with the palette's button text colour, at 12 points and scale 2.
    w->setIcon(QIcon(symbolImage(b.symbol, QApplication::palette().color(QPalette::ButtonText), 12, 2)));
  }
  // The action is copied so the lambda does not refer to b. Using w as context drops the
  // connection when the button is destroyed.
  MenuAction a = b.action;
  QObject::connect(w, &QPushButton::clicked, w, [on, a] { on(a, false); });
  return w;
}

// The earnings card: a button drawn as a tinted rounded rectangle.
class EarningsCardWidget final : public QWidget {
 public:
  EarningsCardWidget(const EarningsCard& card, MenuView::OnAction on) : on_(std::move(on)) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(QString::fromStdString(std::string(kEarnTip)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    auto* left = new QVBoxLayout;
    left->setSpacing(1);
    left->addWidget(label("Earned today", TextStyle::kCaption2, secondaryTextColor()));
    left->addWidget(label(card.today, TextStyle::kHeadline));
    auto* right = new QVBoxLayout;
    right->setSpacing(1);
    QLabel* total = label("Total", TextStyle::kCaption2, secondaryTextColor());
    total->setAlignment(Qt::AlignRight);
    QLabel* amount = label(card.total, TextStyle::kSubheadline);
    amount->setAlignment(Qt::AlignRight);
    right->addWidget(total);
    right->addWidget(amount);
    row->addLayout(left);
    row->addStretch();
    row->addLayout(right);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = brandColor();
    // Paints only the tinted background at 12% alpha; the child labels draw over it.
    fill.setAlphaF(0.12f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Fires on release only for the left button with the pointer still inside, so dragging off the
    // card cancels the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) on_(MenuAction::kOpenEarn, false);
  }

 private:
  MenuView::OnAction on_;
};

}  // namespace

MenuView::MenuView(OnAction on, QWidget* parent) : QWidget(parent), on_(std::move(on)) {
  // Root margins of 12 on each side are why buildBody's inner width is kMenuWidth−24.
  setFixedWidth(kMenuWidth);
  setAutoFillBackground(true);
  root_ = new QVBoxLayout(this);
  root_->setContentsMargins(12, 12, 12, 12);
  root_->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  glyph_ = new NodeGlyphWidget;
  title_ = label("", TextStyle::kHeadline);
  spinner_ = new SpinnerWidget;
  // Hidden until a model asks for it.
  spinner_->hide();
  logo_ = new QLabel;
  logo_->setFixedSize(56, 56);
  logo_->setAlignment(Qt::AlignCenter);
  const QPixmap& logo = BrandLogo::image();
  if (!logo.isNull()) {
    // Scaled to 56 points in device pixels and tagged with the ratio so it stays sharp; a null
    // logo leaves the label empty.
    QPixmap fitted = logo.scaled(QSize(56, 56) * devicePixelRatioF(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    fitted.setDevicePixelRatio(devicePixelRatioF());
    logo_->setPixmap(fitted);
  }
  header->addWidget(glyph_, 0, Qt::AlignVCenter);
  header->addWidget(title_, 0, Qt::AlignVCenter);
  header->addStretch();
  header->addWidget(spinner_, 0, Qt::AlignVCenter);
  header->addWidget(logo_, 0, Qt::AlignVCenter);
  root_->addLayout(header);
}

void MenuView::setModel(const MenuModel& m, bool force) {
  // The first call always builds because model_ is empty; force rebuilds even an equal model.
  if (!force && model_ && *model_ == m) return;
  glyph_->setState(m.glyph);
  title_->setText(QString::fromStdString(m.title));
  spinner_->setVisible(m.spinner);
  buildBody(m);
  model_ = m;
}

void MenuView::buildBody(const MenuModel& m) {
  // deleteLater lets the body be replaced from inside a slot of one of its own buttons; removing
  // it first keeps the layout to header plus one body.
  if (body_) {
    root_->removeWidget(body_);
    body_->deleteLater();
  }
  body_ = new QWidget;
  auto* col = new QVBoxLayout(body_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  int inner = kMenuWidth - 24;

  // 2. Updates.
  {
    // Always shown; an empty or unknown symbol still yields the circle.
    auto* b = new QPushButton(buttonText(m.checkForUpdates.text));
    b->setFont(styleFont(TextStyle::kCaption));
    b->setFlat(true);
    b->setEnabled(m.checkForUpdates.enabled);
    b->setToolTip(QString::fromStdString(m.checkForUpdates.tooltip));
    b->setIcon(QIcon(symbolImage(m.checkForUpdates.symbol, QApplication::palette().color(QPalette::ButtonText), 12, 2)));
    b->setStyleSheet(
        "QPushButton { text-align: left; padding: 8px; border: none; border-radius: 8px; }"
        "QPushButton:hover { background: rgba(0, 0, 0, 18); }");
    b->setFixedWidth(inner);
    // The lambda holds its own copy of the callback.
    QObject::connect(b, &QPushButton::clicked, b, [on = on_] { on(MenuAction::kCheckForUpdates, false); });
    col->addWidget(b);
    if (!m.updateNotice.empty()) col->addWidget(label(m.updateNotice, TextStyle::kCaption2, secondaryTextColor()));
  }

  // 3. Earnings.
  if (m.earnings) {
    auto* card = new EarningsCardWidget(*m.earnings, on_);
    card->setFixedWidth(inner);
    col->addWidget(card);
  }

  // 4-5. Details.
  col->addWidget(divider());
  auto* disclosure = new QToolButton;
  disclosure->setText("Details");
  disclosure->setFont(styleFont(TextStyle::kCaption));
  // Clicking only sends kToggleDetails; the arrow flips when a model with the other
  // detailsExpanded value rebuilds the body.
  disclosure->setArrowType(m.detailsExpanded ? Qt::DownArrow : Qt::RightArrow);
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setAutoRaise(true);
  disclosure->setIconSize(QSize(8, 8));
  QPalette dp = disclosure->palette();
  dp.setColor(QPalette::ButtonText, secondaryTextColor());
  disclosure->setPalette(dp);
  QObject::connect(disclosure, &QToolButton::clicked, disclosure, [on = on_] { on(MenuAction::kToggleDetails, false); });
  col->addWidget(disclosure);
  if (m.detailsExpanded) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->setContentsMargins(0, 4, 0, 0);
    int labelWidth = 0;
    QFontMetrics fm(styleFont(TextStyle::kCaption));
    // The widest label in the caption font sets the value column's width: inner − labelWidth − 8,
    // where 8 is the grid's horizontal spacing. With inner 256 and labels 60 wide, that is 188.
    for (const auto& d : m.details) labelWidth = std::max(labelWidth, fm.horizontalAdvance(QString::fromStdString(d.label)));
    int row = 0;
    for (const auto& d : m.details) {
      grid->addWidget(label(d.label, TextStyle::kCaption, secondaryTextColor()), row, 0, Qt::AlignLeft | Qt::AlignTop);
      QLabel* v = label(d.value, TextStyle::kCaption);
      v->setTextInteractionFlags(Qt::TextSelectableByMouse);
      fitWrapped(v, inner - labelWidth - 8, 0);
      grid->addWidget(v, row, 1, Qt::AlignLeft | Qt::AlignTop);
      ++row;
    }
    grid->setColumnStretch(1, 1);
    col->addLayout(grid);
  }

  // 6-7. Errors.
  if (!m.agentError.empty()) col->addWidget(wrapped(m.agentError, TextStyle::kCaption2, warningTextColor(), inner, 2));
  if (!m.commandError.empty()) col->addWidget(wrapped(m.commandError, TextStyle::kCaption2, errorTextColor(), inner, 3));

  // 8-9. Sign-in block or service row.
  col->addWidget(divider());
  // When signing in, the hint wraps without limit and the actions stack left-aligned. Otherwise
  // they share one row, with the dashboard button pushed right by the stretch.
  if (m.signInBlock) {
    col->addWidget(wrapped(m.signInHint, TextStyle::kCaption2, secondaryTextColor(), inner, 0));
    for (const auto& a : m.actions) col->addWidget(smallButton(a, on_), 0, Qt::AlignLeft);
  } else {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    for (const auto& a : m.actions) row->addWidget(smallButton(a, on_));
    row->addStretch();
    if (m.dashboard) row->addWidget(smallButton(*m.dashboard, on_));
    col->addLayout(row);
  }

  // 10. Start at login.
  auto* login = new QCheckBox(QString::fromStdString(std::string(kStartAtLoginText)));
  login->setFont(styleFont(TextStyle::kCaption));
  // Set before the connection is made, so the initial state sends no kSetLaunchAtLogin.
  login->setChecked(m.launchAtLogin);
  QPalette lp = login->palette();
  lp.setColor(QPalette::Highlight, brandColor());
  login->setPalette(lp);
  QObject::connect(login, &QCheckBox::toggled, login, [on = on_](bool v) { on(MenuAction::kSetLaunchAtLogin, v); });
  col->addWidget(login);

  // 11-12.
  col->addWidget(divider());
  auto* quit = new QPushButton(buttonText(std::string(kQuitText)));
  quit->setFont(styleFont(TextStyle::kCaption));
  QObject::connect(quit, &QPushButton::clicked, quit, [on = on_] { on(MenuAction::kQuit, false); });
  col->addWidget(quit, 0, Qt::AlignLeft);

  // Added last, below the header.
  root_->addWidget(body_);
}

}  // namespace calvex::menubar
