/*
 * Builds the main window: a sidebar of panes, the chosen pane beside it, the keyboard shortcuts
 * and the confirmation dialog. The model owns the chosen section and the pending question. A
 * sidebar click or shortcut sets the section, `sectionChanged` calls `show_section`, and that
 * moves the selection and swaps the pane; a pending question takes the same path through
 * `show_confirmation`, whose answer goes back to the model. The helpers that open or show a path
 * report a failure in the model's console.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "app.hpp"
#include "chrome.hpp"
#include "ostrel/paths.hpp"
#include "panes.hpp"
#include "platform.hpp"

namespace ostrel::ui {

namespace {

// How wide a path in a question may be drawn, in pixels.
constexpr int kQuestionTextWidth = 420;

// The switch has no default, so compilers that warn about unhandled enumerators can point to a
// pane added without a symbol.
QString pane_symbol(Pane pane) {
  switch (pane) {
    case Pane::overview: return QStringLiteral("gauge.with.dots.needle.33percent");
    case Pane::components: return QStringLiteral("shippingbox");
    case Pane::install: return QStringLiteral("arrow.down.circle");
    case Pane::model: return QStringLiteral("brain");
    case Pane::crucible: return QStringLiteral("flame");
    case Pane::services: return QStringLiteral("bolt.horizontal.circle");
    case Pane::databases: return QStringLiteral("cylinder.split.1x2");
    case Pane::guide: return QStringLiteral("book");
  }
  return {};
}

// The confirm button of a question, by what it would do.
QString accept_label(Confirmation::Kind kind) {
  switch (kind) {
    // "&&": a single "&" would mark a mnemonic and not be shown.
    case Confirmation::Kind::remove_model: return QStringLiteral("Stop backend && move model to Trash");
    // Any other kind gets this label, so a new kind that does something else needs its own case
    // above.
    default: return QStringLiteral("Move to Trash");
  }
}

}  // namespace

namespace {

// Puts the note on a line of its own: after "abc" it first ends that line, while after "abc\n" or
// in an empty console it adds no blank line.
void note_in_console(ManagerModel& model, const QString& line) {
  const QString now = model.console();
  model.appendConsole((now.isEmpty() || now.endsWith(QLatin1Char('\n')) ? QString() : QStringLiteral("\n")) + line +
                      QStringLiteral("\n"));
}

}  // namespace

void open_file_or_note(ManagerModel& model, const QString& path) {
  if (path.isEmpty()) {
    note_in_console(model, QStringLiteral("No log file is configured (server_log in the identity file)."));
    return;
  }
  // False means that no program could be asked, not that the program failed to read the file.
  if (!platform().open_file(path))
    note_in_console(model, QStringLiteral("Could not open ") + path +
                               QStringLiteral(": no program to open files is installed (xdg-open)."));
}

void reveal_or_note(ManagerModel& model, const QString& path) {
  if (path.isEmpty()) {
    note_in_console(model, QStringLiteral("There is no path to show."));
    return;
  }
  if (!platform().reveal(path))
    note_in_console(model, QStringLiteral("Could not show ") + path +
                               QStringLiteral(": no file manager or program to open folders is installed."));
}

// Creates the widgets first and connects them afterwards; `show_section` comes last because it
// needs both `sidebar_` and `detail_`. The window keeps a reference to the model, which must
// outlive it.
MainWindow::MainWindow(ManagerModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("manager"));
  setWindowTitle(QString::fromStdString(model.identity().display) + QStringLiteral(" Manager"));
  setMinimumSize(kMinWidth, kMinHeight);
  resize(900, 620);

  auto* split = new QHBoxLayout(this);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);

  auto* side = new QWidget(this);
  side->setObjectName(QStringLiteral("sidebarColumn"));
  side->setFixedWidth(180);
  auto* side_col = new QVBoxLayout(side);
  side_col->setContentsMargins(0, 0, 0, 0);
  side_col->setSpacing(0);
  auto* band = new QWidget(side);
  fill_background(band, palette::band());
  auto* band_row = new QHBoxLayout(band);
  band_row->setContentsMargins(14, 14, 14, 14);
  band_row->setSpacing(8);
  auto* badge = new QLabel(band);
  badge->setPixmap(symbol_pixmap(QStringLiteral("trash.circle.fill"), palette::accent(), 18));
  band_row->addWidget(badge);
  auto* name = new ElidedTextLabel(QString::fromStdString(model.identity().display), band);
  name->setObjectName(QStringLiteral("sidebarTitle"));
  set_text_style(name, TextStyle::headline);
  set_text_colour(name, palette::ink());
  band_row->addWidget(name, 1);
  side_col->addWidget(band);

  sidebar_ = new QListWidget(side);
  sidebar_->setObjectName(QStringLiteral("sidebar"));
  sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setIconSize(QSize(16, 16));
  // The keyboard focus shows as an outline around the list.
  sidebar_->setStyleSheet(QStringLiteral("QListWidget#sidebar{border:2px solid transparent;}"
                                         "QListWidget#sidebar:focus{border:2px solid %1;}")
                              .arg(palette::accent().name()));
  // Rows are added in the order of `allPanes()`, and both the selection handler and `show_section`
  // use the row number as an index into it. Sorting or filtering the list would break that.
  for (Pane p : ManagerModel::allPanes()) {
    QIcon icon(symbol_pixmap(pane_symbol(p), palette::accent()));
    icon.addPixmap(symbol_pixmap(pane_symbol(p), Qt::white), QIcon::Selected);  // on the selection colour
    auto* row = new QListWidgetItem(icon, ManagerModel::paneTitle(p), sidebar_);
    row->setData(Qt::UserRole, static_cast<int>(p));
    row->setSizeHint(QSize(0, 28));
  }
  side_col->addWidget(sidebar_, 1);
  split->addWidget(side);

  auto* line = new QFrame(this);
  line->setFixedWidth(1);
  fill_background(line, palette::hairline());
  split->addWidget(line);

  auto* detail = new QWidget(this);
  detail->setObjectName(QStringLiteral("detail"));
  fill_background(detail, palette::window());
  detail_ = new QVBoxLayout(detail);
  detail_->setContentsMargins(0, 0, 0, 0);
  detail_->setSpacing(0);
  split->addWidget(detail, 1);

  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    const auto& panes = ManagerModel::allPanes();
    // No selection (a cleared list) is ignored: one pane stays chosen.
    if (row < 0 || row >= static_cast<int>(panes.size())) {
      // Puts the selection back on the model's current section.
      show_section();
      return;
    }
    // Skips a section that is already set, so selecting its row again sends nothing to the model.
    if (panes[size_t(row)] != model_.section()) model_.setSection(panes[size_t(row)]);
  });
  connect(&model_, &ManagerModel::sectionChanged, this, &MainWindow::show_section);
  // Keyboard: refresh the pane, quit, and Ctrl+1...8 for the panes.
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::Key_F5)}) {
    auto* refresh = new QShortcut(keys, this);
    connect(refresh, &QShortcut::activated, this, &MainWindow::refresh_pane);
  }
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, [this] { window()->close(); });
  const auto& all = ManagerModel::allPanes();
  // Key codes for the digits are consecutive, so i = 0 gives Ctrl+1 and i = 8 gives Ctrl+9. A
  // tenth pane would land on the key after 9, hence the limit.
  for (size_t i = 0; i < all.size() && i < 9; ++i) {
    auto* go = new QShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + int(i))), this);
    connect(go, &QShortcut::activated, this, [this, pane = all[i]] { model_.setSection(pane); });
  }
  connect(&model_, &ManagerModel::pendingConfirmationChanged, this, &MainWindow::show_confirmation);
  show_section();
}

// Brings the sidebar and the detail area in line with the model's section. It can be called at any
// time; when the right pane is already shown, just the selection is corrected.
void MainWindow::show_section() {
  const auto& panes = ManagerModel::allPanes();
  const Pane want = model_.section();
  for (size_t i = 0; i < panes.size(); ++i) {
    if (panes[i] != want) continue;
    if (sidebar_->currentRow() != int(i)) {
      // Without this, moving the selection would fire `currentRowChanged` and run the handler that
      // sets the section, in the middle of following it.
      const QSignalBlocker quiet(sidebar_);
      sidebar_->setCurrentRow(int(i));
    }
  }
  // Keeps the existing widget, and with it things such as its scroll position, when the section
  // has not changed.
  if (pane_ && pane_->property("pane").toInt() == static_cast<int>(want)) return;
  if (pane_) {
    detail_->removeWidget(pane_);
    pane_->hide();
    // Deletion waits for the event loop, because the section change may have been started by a
    // widget inside this pane whose handler is still running.
    pane_->deleteLater();
  }
  pane_ = make_pane(model_, want, detail_->parentWidget());
  pane_->setProperty("pane", static_cast<int>(want));
  detail_->addWidget(pane_);
  pane_->show();
}

// Opens, keeps or closes the dialog to match the model's pending question. `question_` is set for
// as long as a dialog is open, so there is one at most.
void MainWindow::show_confirmation() {
  const Confirmation& c = model_.pendingConfirmation();
  if (!c.pending()) {
    // The model dropped the question by itself. `done` emits `finished`, whose handler below
    // clears `question_` and, finding nothing pending, sends no answer.
    if (question_) question_->done(QMessageBox::Cancel);
    return;
  }
  if (question_) return;
  question_ = new QMessageBox(this);
  question_->setObjectName(QStringLiteral("confirmDialog"));
  question_->setIcon(QMessageBox::Warning);
  // Names in a question come from files on disk: never read as markup.
  question_->setWindowTitle(c.title);
  question_->setTextFormat(Qt::PlainText);
  question_->setText(c.title);
  // A long path is shortened in its middle to the question's width (both
  // ends say the most), and the whole paths are in the tooltip.
  const QFontMetrics metrics(question_->font());
  const int room = kQuestionTextWidth;
  question_->setInformativeText(
      c.text([&metrics, room](const QString& path) { return metrics.elidedText(path, Qt::ElideMiddle, room); }));
  // Qt creates this label in `setInformativeText`, so the search must come after that call. The
  // name is internal to Qt; if it is not found, the width and the tooltip are left out and the
  // question still works.
  if (auto* informative = question_->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    // Wide enough for a shortened path, so none wraps or runs past the edge.
    if (!c.paths.isEmpty()) informative->setMinimumWidth(room + metrics.averageCharWidth());
    QStringList whole;
    for (const QString& p : c.paths) whole << QString::fromStdString(visible_text(p.toStdString()));
    informative->setToolTip(whole.join(QLatin1Char('\n')));
  }
  // Every path that would go to the Trash, so nothing moves unseen.
  if (!c.paths.isEmpty()) question_->setDetailedText(c.paths.join(QLatin1Char('\n')));
  QPushButton* accept = question_->addButton(accept_label(c.kind), QMessageBox::DestructiveRole);
  accept->setObjectName(QStringLiteral("confirmAccept"));
  QPushButton* cancel = question_->addButton(QMessageBox::Cancel);
  cancel->setObjectName(QStringLiteral("confirmCancel"));
  // Both Enter and Escape lead to Cancel, so moving files takes a deliberate choice of the other
  // button.
  question_->setDefaultButton(cancel);
  question_->setEscapeButton(cancel);
  question_->setWindowModality(Qt::WindowModal);
  connect(question_, &QMessageBox::finished, this, [this, accept] {
    // Compares the button itself instead of a result code. A dialog closed from code has no
    // clicked button, which counts as no.
    const bool yes = question_->clickedButton() == accept;
    // The dialog is still emitting `finished`, so it cannot be deleted on the spot.
    question_->deleteLater();
    // Cleared before the model is told: the answer may change the pending question and call
    // `show_confirmation` again, which must not find the old dialog.
    question_ = nullptr;
    if (!model_.confirmationPending()) return;
    if (yes)
      model_.confirmPending();
    else
      model_.cancelPending();
  });
  // `open` returns at once, unlike `exec`; the answer arrives in the handler above.
  question_->open();
}

void MainWindow::refresh_pane() {
  // What the pane's own refresh button does; the status probe for panes
  // without one.
  if (pane_) {
    if (auto* button = pane_->findChild<QToolButton*>(QStringLiteral("paneRefresh"))) {
      // A disabled button still ends the search here, so the shortcut does not start a probe that
      // the pane itself is not offering at that moment.
      if (button->isEnabled()) button->click();
      return;
    }
  }
  model_.refresh();
}

void MainWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events come again whenever the window is hidden and shown, so the flag limits the probe
  // to the first one.
  if (started_) return;
  started_ = true;
  // One status probe when the window first comes up, whatever pane it shows.
  model_.refresh();
}

}  // namespace ostrel::ui
