// Offscreen pictures of the tray app: the drop-down in each state the owner
// meets and both menu-bar icons, written as PNG files under the build tree
// (menubar-renders/) for people to look at, with their sizes and a few
// telling pixels checked.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "menubar/core/menu_model.h"
#include "menubar/ui/icons.h"
#include "menubar/ui/menu_view.h"
#include "menubar/ui/qt_locale.h"
#include "menubar/ui/update_window.h"

namespace calvex::menubar {
namespace {

QString renderDir() { return QString(CALVEX_BINARY_DIR) + "/menubar-renders"; }

class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "calvex_menubar_ui_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(renderAppIcon(256))));
    QDir().mkpath(renderDir());
  }
  void TearDown() override { delete app_; }

 private:
  QApplication* app_ = nullptr;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// True when c is within tolerance of want in every channel.
bool near(QColor c, QColor want, int tolerance = 6) {
  return std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
         std::abs(c.blue() - want.blue()) <= tolerance;
}

// Over white at the given opacity.
QColor over(QColor c, double alpha, QColor bg) {
  auto mix = [&](int a, int b) { return int(a * alpha + b * (1 - alpha) + 0.5); };
  return QColor(mix(c.red(), bg.red()), mix(c.green(), bg.green()), mix(c.blue(), bg.blue()));
}

ControllerState enrolledRunning() {
  ControllerState s;
  s.enrollmentChecked = true;
  s.status = {"0.14.0", true, "node-7f3a", true, "2026-05-01T10:20:30.5+02:00", "wss://hub.calvex.ai",
              "builtin", {"llama-3.2-1b-instruct-q4_k_m"}, "2026-05-01T10:00:00Z", "", 2, ""};
  s.service = {true, true, 4242, "/home/owner/.config/calvex/agent.service", ""};
  s.models = {{"llama-3.2-1b-instruct-q4_k_m", "meta/llama-3.2-1b-instruct", "Llama 3.2 1B", true, true},
              {"nomic-embed-text-v1.5", "nomic/embed-text-v1.5", "Nomic Embed", true, true}};
  s.account = {"node-7f3a", "USD", 1234567, 98765432100};
  s.launchAtLogin = true;
  return s;
}

struct Picture {
  const char* name;
  ControllerState state;
  bool details = false;
};

std::vector<Picture> pictures() {
  ControllerState offline;  // before the first poll
  ControllerState notEnrolled;
  notEnrolled.enrollmentChecked = true;
  ControllerState idle = enrolledRunning();
  idle.status.inflight = 0;
  ControllerState running = enrolledRunning();
  ControllerState error = enrolledRunning();
  error.status.connected = false;
  error.status.connectedSince.reset();
  error.status.lastError = "ws dial: dial tcp 203.0.113.7:443: connect: connection refused";
  error.lastCommandError = "agent exited 1: error: launchctl kickstart: exit status 113\n";
  ControllerState busy = notEnrolled;
  busy.busy = true;
  return {{"offline", offline},        {"not-enrolled", notEnrolled}, {"idle", idle},
          {"running", running, true}, {"error", error, true},        {"busy", busy}};
}

MenuModel modelFor(const Picture& p) {
  MenuInputs in;
  in.appVersion = "0.14.0";
  in.hubURL = "wss://hub.calvex.ai";
  in.showDetails = p.details;
  in.updateNotice = "Updates are not available in this build";
  in.timeOfDay = [](WallTime t) { return shortTimeOfDay(t, QLocale(QLocale::English, QLocale::UnitedStates)); };
  in.currency = [](int64_t micros, const std::string& code) {
    return CurrencyFormatter(CurrencyLocale::enUS()).currency(micros, code);
  };
  return buildMenuModel(p.state, in);
}

// Lays out the view as it shows and renders it.
QImage render(MenuView& view, const MenuModel& m) {
  view.setModel(m);
  view.glyph()->freezeAt(1.2);  // the twinkle at its brightest
  view.adjustSize();
  view.show();
  QApplication::processEvents();
  return view.grab().toImage();
}

QPoint centreOf(QWidget* w, QWidget* root) { return w->mapTo(root, w->rect().center()); }

TEST(UiTest, DropDownPictures) {
  for (const auto& p : pictures()) {
    SCOPED_TRACE(p.name);
    MenuView view([](MenuAction, bool) {});
    MenuModel m = modelFor(p);
    QImage img = render(view, m);
    ASSERT_FALSE(img.isNull());
    EXPECT_TRUE(img.save(renderDir() + "/menu-" + p.name + ".png"));
    EXPECT_EQ(img.width(), kMenuWidth);
    EXPECT_GT(img.height(), 200);
    EXPECT_LT(img.height(), 700);

    // The header's logo (here the app icon) is in the brand colour: look at
    // its left edge, beside the gate.
    QLabel* logo = view.logo();
    ASSERT_EQ(logo->size(), QSize(56, 56));
    QPoint l = logo->mapTo(&view, QPoint(logo->width() / 2 - 22, logo->height() / 2));
    EXPECT_TRUE(near(img.pixelColor(l), brandColor())) << img.pixelColor(l).name().toStdString();

    if (p.name == std::string_view("offline")) {
      QStringList buttons;
      for (auto* b : view.findChildren<QPushButton*>()) buttons << b->text();
      EXPECT_TRUE(buttons.contains("Install && Start")) << buttons.join("|").toStdString();
    }

    // The glyph: the main star's centre is bright, dimmed when offline.
    QPoint g = centreOf(view.glyph(), &view);
    QColor star = img.pixelColor(g);
    if (m.glyph == NodeState::kOffline) {
      EXPECT_LT(star.saturationF(), 0.2);
    } else {
      EXPECT_GT(star.lightnessF(), 0.85);
    }
  }
}

TEST(UiTest, EarningsCardErrorsAndSpinnerShowWhereTheyBelong) {
  auto all = pictures();
  auto find = [&](std::string_view name) {
    for (auto& p : all) {
      if (p.name == name) return p;
    }
    return all[0];
  };
  QColor bg = QApplication::palette().color(QPalette::Window);

  {
    MenuView view([](MenuAction, bool) {});
    QImage img = render(view, modelFor(find("running")));
    // The card is the brand colour at 12 % over the window; just inside its
    // top left corner there is no text.
    QLabel* today = nullptr;
    for (auto* l : view.findChildren<QLabel*>()) {
      if (l->text() == "$1.23") today = l;
    }
    ASSERT_NE(today, nullptr);
    QWidget* card = today->parentWidget();
    QPoint inside = card->mapTo(&view, QPoint(4, card->height() / 2));
    EXPECT_TRUE(near(img.pixelColor(inside), over(brandColor(), 0.12, bg), 3))
        << img.pixelColor(inside).name().toStdString();
    bool total = false;
    for (auto* l : view.findChildren<QLabel*>()) total |= l->text() == "$98,765.43";
    EXPECT_TRUE(total);
  }
  {
    MenuView view([](MenuAction, bool) {});
    QImage img = render(view, modelFor(find("error")));
    int orange = 0, red = 0;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) {
        QColor c = img.pixelColor(x, y);
        orange += near(c, warningTextColor(), 40);
        red += near(c, errorTextColor(), 40);
      }
    }
    EXPECT_GT(orange, 20);
    EXPECT_GT(red, 20);
  }
  {
    MenuView view([](MenuAction, bool) {});
    QImage img = render(view, modelFor(find("busy")));
    EXPECT_TRUE(view.spinner()->isVisible());
    for (auto* b : view.findChildren<QPushButton*>()) {
      if (b->text().startsWith("Waiting for approval")) {
        EXPECT_FALSE(b->isEnabled());
        return;
      }
    }
    ADD_FAILURE() << "no waiting button";
  }
}

TEST(UiTest, GateIcons) {
  const QImage& on = MenuBarIcon::gate(true);
  const QImage& off = MenuBarIcon::gate(false);
  EXPECT_EQ(&on, &MenuBarIcon::gate(true)) << "one image per value";
  EXPECT_EQ(&off, &MenuBarIcon::gate(false));
  for (const QImage* img : {&on, &off}) {
    EXPECT_EQ(img->size(), QSize(36, 36));
    EXPECT_EQ(img->devicePixelRatio(), 2.0);
    // Monochrome: every pixel is black at some opacity; the corners are empty.
    for (int y = 0; y < 36; ++y) {
      for (int x = 0; x < 36; ++x) {
        QColor c = img->pixelColor(x, y);
        if (c.alpha()) {
          ASSERT_EQ(c.rgb() & 0xffffff, 0u) << x << "," << y;
        }
      }
    }
    EXPECT_EQ(img->pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(img->pixelColor(35, 35).alpha(), 0);
  }
  EXPECT_TRUE(on.save(renderDir() + "/gate-online.png"));
  EXPECT_TRUE(off.save(renderDir() + "/gate-offline.png"));

  // Inside the left leg (points 4.5, 13.5): solid when online, hollow when
  // offline; the leg's outer edge is drawn in both.
  EXPECT_EQ(on.pixelColor(9, 27).alpha(), 255);
  EXPECT_EQ(off.pixelColor(9, 27).alpha(), 0);
  EXPECT_GT(off.pixelColor(5, 27).alpha() + off.pixelColor(6, 27).alpha(), 200);
  // The arch's tip stays below the top edge, the sides inside the frame.
  // (points: tip at 1.95, sides at 2.25 and 15.75).
  for (int i = 0; i < 36; ++i) {
    EXPECT_EQ(on.pixelColor(i, 2).alpha(), 0) << i;
    EXPECT_EQ(on.pixelColor(3, i).alpha(), 0) << i;
    EXPECT_EQ(on.pixelColor(32, i).alpha(), 0) << i;
  }

  // Four times as large for people to look at.
  on.scaled(144, 144).save(renderDir() + "/gate-online-x4.png");
  off.scaled(144, 144).save(renderDir() + "/gate-offline-x4.png");
}

// WCAG's contrast ratio of two colours.
double contrast(QColor a, QColor b) {
  auto lum = [](QColor c) {
    auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  };
  double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The tray's icon on a panel of the given colour, as the panel shows it.
QImage onPanel(const QIcon& icon, QColor panel) {
  QImage pic(36, 36, QImage::Format_ARGB32);
  pic.setDevicePixelRatio(2);
  pic.fill(panel);
  QPainter p(&pic);
  icon.paint(&p, QRect(0, 0, 18, 18));
  p.end();
  return pic;
}

// A Linux panel does not tint the tray icon, and the app cannot know its
// colour: the gate must stand out from GNOME's dark top bar and from a light
// panel alike, in both states.
TEST(UiTest, TrayIconReadsOnDarkAndLightPanels) {
  const struct {
    const char* name;
    QColor color;
  } panels[] = {{"black", QColor(0, 0, 0)},
                {"dark", QColor(0x24, 0x24, 0x24)},
                {"light", QColor(0xf6, 0xf5, 0xf4)},
                {"white", QColor(255, 255, 255)}};
  for (bool online : {true, false}) {
    const QIcon icon = MenuBarIcon::trayIcon(online);
    EXPECT_FALSE(icon.isMask()) << "nothing on a Linux panel tints a mask";
    for (const auto& panel : panels) {
      SCOPED_TRACE(std::string(online ? "online on " : "offline on ") + panel.name);
      QImage pic = onPanel(icon, panel.color);
      // Pixels that stand out at least 3:1 (WCAG's floor for graphics): on
      // every panel the gate's face or its rim does, some 200 pixels or more.
      int strong = 0;
      for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 36; ++x) strong += contrast(pic.pixelColor(x, y), panel.color) >= 3;
      }
      EXPECT_GE(strong, 150);
      pic.scaled(144, 144).save(renderDir() + QString("/tray-%1-on-%2-x4.png").arg(online ? "online" : "offline",
                                                                                    panel.name));
    }
  }
  // Filled and outlined stay apart: inside the left leg (points 4.5, 13.5)
  // the face shows only when online.
  auto face = [](QColor c) { return c.alpha() > 200 && c.lightness() > 200; };
  EXPECT_TRUE(face(MenuBarIcon::panelGate(true).pixelColor(9, 27)));
  EXPECT_FALSE(face(MenuBarIcon::panelGate(false).pixelColor(9, 27)));
  EXPECT_EQ(&MenuBarIcon::panelGate(true), &MenuBarIcon::panelGate(true));
}

TEST(UiTest, UpdateWindowSteps) {
  UpdateWindow w;
  std::vector<std::string> answers;
  auto shot = [&](const char* name) {
    QApplication::processEvents();
    QImage img = w.widget().grab().toImage();
    EXPECT_GE(img.width(), 400) << name;
    EXPECT_TRUE(img.save(renderDir() + "/update-" + name + ".png")) << name;
  };
  w.showUserInitiatedUpdateCheck([&] { answers.push_back("cancel check"); });
  EXPECT_TRUE(w.widget().isVisible());
  shot("checking");

  UpdateItem item{"0.15.0", "0.14.0", "Faster model loads.\nFewer restarts of llama-server after a crash.", 31457280, false};
  w.showUpdateFound(item, [&](UpdateChoice c) { answers.push_back(c == UpdateChoice::kInstall ? "install" : "later"); });
  EXPECT_EQ(w.heading().text(), "A new version of Calvex is available");
  EXPECT_EQ(w.primary().text(), "Install Update");
  EXPECT_EQ(w.secondary().text(), "Later");
  shot("found");
  w.primary().click();
  w.primary().click();  // one answer only
  EXPECT_EQ(answers, std::vector<std::string>{"install"});

  w.showDownloadInitiated([&] { answers.push_back("cancel download"); });
  w.showDownloadExpectedLength(31457280);
  w.showDownloadReceived(12582912);
  EXPECT_EQ(w.progress().value(), 400);
  shot("downloading");
  w.showExtractionStarted();
  w.showInstallingUpdate();
  EXPECT_FALSE(w.primary().isVisible());
  EXPECT_FALSE(w.secondary().isVisible());
  shot("installing");

  w.showUpdaterError("bundleupdate: archive length 12 != appcast length 31457280", [&] { answers.push_back("ok"); });
  shot("error");
  // Closing the window answers it, so the session can end.
  w.widget().close();
  EXPECT_EQ(answers.back(), "ok");
  w.showUpdateNotFound("You're up to date.", [&] { answers.push_back("ok"); });
  shot("up-to-date");
  w.dismissUpdateInstallation();
  EXPECT_FALSE(w.widget().isVisible());
}

TEST(UiTest, CurrencyLocaleFromQt) {
  CurrencyLocale us = currencyLocaleFrom(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(CurrencyFormatter(us).currency(1234567890123, "USD"), "$1,234,567.89");
  CurrencyLocale de = currencyLocaleFrom(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(CurrencyFormatter(de).currency(1234567890123, "EUR"), "1.234.567,89\u00a0€");
  EXPECT_FALSE(de.symbolFirst);
}

}  // namespace
}  // namespace calvex::menubar
