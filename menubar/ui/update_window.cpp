/*
 * Steps a single update dialog through an update session. Each show* method stores the callbacks
 * for the two buttons, then sets the heading, detail, notes, progress bar and button labels and
 * shows and raises the window. Each callback is taken out with std::exchange as it fires, so a
 * stored answer is given at most once. Closing the window fires the secondary callback, or else
 * the primary one. Download progress is kept on a 0–1000 scale against expected_, which
 * showDownloadExpectedLength sets.
 */
#include "menubar/ui/update_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "menubar/ui/icons.h"

namespace calvex::menubar {

namespace {

// Builds the QString from pointer and size, so the view needs no terminating NUL.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Closing the window answers like its second button (or its only one), so
// a session never waits for an answer that cannot come.
class Dialog final : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (onClose) onClose();
    QWidget::closeEvent(e);
  }
};

// Divides by 2^20. For example, 31457280 bytes gives "30.0 MB".
QString megabytes(int64_t bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 1) + " MB"; }

}  // namespace

UpdateWindow::UpdateWindow() {
  auto dialog = std::make_unique<Dialog>();
  dialog->onClose = [this] {
    // The secondary answer is preferred. Exchanging to null first means a second close cannot
    // answer again.
    if (auto f = std::exchange(onSecondary_, nullptr)) return f();
    if (auto f = std::exchange(onPrimary_, nullptr)) f();
  };
  window_ = std::move(dialog);
  window_->setWindowTitle(text(kUpdateWindowTitle));
  window_->setFixedWidth(460);
  auto* outer = new QHBoxLayout(window_.get());
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(16);
  auto* icon = new QLabel;
  icon->setPixmap(QPixmap::fromImage(renderAppIcon(64)));
  icon->setAlignment(Qt::AlignTop);
  outer->addWidget(icon, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setSpacing(10);
  heading_ = new QLabel;
  QFont bold = heading_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  heading_->setFont(bold);
  heading_->setWordWrap(true);
  detail_ = new QLabel;
  detail_->setWordWrap(true);
  notes_ = new QTextBrowser;
  notes_->setMinimumHeight(120);
  progress_ = new QProgressBar;
  progress_->setTextVisible(false);
  primary_ = new QPushButton;
  primary_->setDefault(true);
  secondary_ = new QPushButton;
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(secondary_);
  buttons->addWidget(primary_);
  col->addWidget(heading_);
  col->addWidget(detail_);
  col->addWidget(notes_);
  col->addWidget(progress_);
  col->addLayout(buttons);
  outer->addLayout(col, 1);
  QObject::connect(primary_, &QPushButton::clicked, primary_, [this] {
    // The handler is cleared before it runs, so a second click does nothing, while a handler that
    // stores a new one (by calling a later show* method) keeps it.
    if (auto f = std::exchange(onPrimary_, nullptr)) f();
  });
  QObject::connect(secondary_, &QPushButton::clicked, secondary_, [this] {
    if (auto f = std::exchange(onSecondary_, nullptr)) f();
  });
}

UpdateWindow::~UpdateWindow() = default;

void UpdateWindow::layOut(const QString& heading, const QString& detail, const QString& primary,
                          const QString& secondary, bool notes, bool progress) {
  heading_->setText(heading);
  detail_->setText(detail);
  // Empty texts hide their label or button, so each step shows only the rows it fills.
  detail_->setVisible(!detail.isEmpty());
  notes_->setVisible(notes);
  progress_->setVisible(progress);
  primary_->setText(primary);
  primary_->setVisible(!primary.isEmpty());
  secondary_->setText(secondary);
  secondary_->setVisible(!secondary.isEmpty());
  // adjustSize lets the fixed-width window grow or shrink its height to the rows now visible.
  window_->adjustSize();
  raise();
}

void UpdateWindow::raise() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void UpdateWindow::showUserInitiatedUpdateCheck(std::function<void()> cancel) {
  // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a fraction.
  progress_->setRange(0, 0);  // busy
  onPrimary_ = nullptr;
  onSecondary_ = std::move(cancel);
  layOut("Checking for updates…", "", "", "Cancel", false, true);
}

void UpdateWindow::showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) {
  // Both buttons call the one reply object, each with its own choice.
  auto shared = std::make_shared<std::function<void(UpdateChoice)>>(std::move(reply));
  onPrimary_ = [shared] { (*shared)(UpdateChoice::kInstall); };
  onSecondary_ = [shared] { (*shared)(UpdateChoice::kDismiss); };
  notes_->setPlainText(item.notes.empty() ? QString("No release notes.") : text(item.notes));
  QString detail = QString("Calvex %1 is available — you have %2. Would you like to install it now?")
                       .arg(text(item.version), text(item.currentVersion));
  // The size is added only when the item gives a positive length.
  if (item.length > 0) detail += QString(" (%1)").arg(megabytes(item.length));
  layOut(QString("A new version of Calvex is available"), detail, text(kInstallButton), text(kLaterButton), true,
         false);
}

void UpdateWindow::showUpdateNotFound(const std::string& message, std::function<void()> acknowledge) {
  onPrimary_ = std::move(acknowledge);
  onSecondary_ = nullptr;
  layOut(text(message), "Calvex is the newest version available.", "OK", "", false, false);
}

void UpdateWindow::showUpdaterError(const std::string& message, std::function<void()> acknowledge) {
  onPrimary_ = std::move(acknowledge);
  onSecondary_ = nullptr;
  layOut("The update failed", text(message) + "\nNothing was changed.", "OK", "", false, false);
}

void UpdateWindow::showDownloadInitiated(std::function<void()> cancel) {
  // expected_ is reset so received bytes show as a plain count until a length arrives.
  expected_ = 0;
  progress_->setRange(0, 0);
  progress_->setValue(0);
  onPrimary_ = nullptr;
  onSecondary_ = std::move(cancel);
  layOut("Downloading update…", "", "", "Cancel", false, true);
}

void UpdateWindow::showDownloadExpectedLength(int64_t bytes) {
  expected_ = bytes;
  // The range is per mille rather than bytes, so values stay within int.
  progress_->setRange(0, 1000);
}

void UpdateWindow::showDownloadReceived(int64_t bytes) {
  if (expected_ > 0) {
    // For example, 12582912 of 31457280 bytes gives 12582912 × 1000 / 31457280 = 400. std::min
    // caps the bar at 1000 if more arrives than expected.
    progress_->setValue(static_cast<int>(std::min<int64_t>(1000, bytes * 1000 / expected_)));
    detail_->setText(QString("%1 of %2").arg(megabytes(bytes), megabytes(expected_)));
  } else {
    detail_->setText(megabytes(bytes));
  }
  // Shown here because layOut hid the detail while it was empty.
  detail_->setVisible(true);
}

void UpdateWindow::showExtractionStarted() {
  progress_->setRange(0, 0);
  // Cancel is withdrawn once unpacking starts.
  onSecondary_ = nullptr;
  layOut("Checking and unpacking update…", "", "", "", false, true);
}

void UpdateWindow::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
  auto shared = std::make_shared<std::function<void(UpdateChoice)>>(std::move(reply));
  onPrimary_ = [shared] { (*shared)(UpdateChoice::kInstall); };
  onSecondary_ = [shared] { (*shared)(UpdateChoice::kDismiss); };
  layOut("Ready to install", "Calvex will restart to finish the update.", "Install and Relaunch", text(kLaterButton),
         false, false);
}

void UpdateWindow::showInstallingUpdate() {
  progress_->setRange(0, 0);
  // With no handlers left, closing the window answers nothing.
  onPrimary_ = onSecondary_ = nullptr;
  layOut("Installing update…", "", "", "", false, true);
}

void UpdateWindow::showUpdateInstalledAndRelaunched(std::function<void()> acknowledge) {
  onPrimary_ = onSecondary_ = nullptr;
  layOut("Update installed", "Calvex is relaunching.", "", "", false, false);
  // Answered as soon as the step shows; no click is awaited.
  acknowledge();
}

void UpdateWindow::showUpdateInFocus() { raise(); }

void UpdateWindow::dismissUpdateInstallation() {
  // Hiding sends no close event, and the cleared handlers mean a later close answers nothing for
  // the finished session.
  onPrimary_ = onSecondary_ = nullptr;
  window_->hide();
}

}  // namespace calvex::menubar
