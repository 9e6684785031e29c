/*
 * Builds the pane that picks the project folder and starts the install scripts. The widgets hold
 * no state of their own: a click calls the model, the model emits a change signal, and a `follow`
 * callback copies the new state back into the widgets. `follow` also runs its callback at once, so
 * each widget a callback touches must be created before that call. Console text and the Cancel
 * button have callbacks of their own, apart from the one that sets the folder row, the checkbox
 * and the install buttons.
 */
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "chrome.hpp"
#include "panes.hpp"
#include "platform.hpp"

namespace ostrel::ui {

// The callbacks keep `model` by reference, so it must outlive the pane. The display name is read
// once here and does not follow later changes.
QWidget* make_install_pane(ManagerModel& model, QWidget* parent) {
  const QString display = QString::fromStdString(model.identity().display);
  // No refresh action is passed, unlike in the model and overview panes, where this argument is a
  // callback that calls `model.refresh()`.
  const PaneFrame frame = make_pane_frame(QStringLiteral("Install / Update"), nullptr, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;
  auto* header = frame.header;
  auto* content = new QWidget(pane);
  auto* body = pane_body(content);

  auto* intro = new QLabel(QStringLiteral("Build and install ") + display +
                               QStringLiteral(", its model, and its local engine."),
                           content);
  // The text contains the identity's display name; as plain text, a name with tags in it is shown
  // letter for letter.
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  intro->setContentsMargins(14, 0, 14, 0);
  set_text_colour(intro, palette::secondary());
  body->addWidget(intro);

  // The project row: a locate button, or the folder and a change button.
  auto* project = new QHBoxLayout;
  project->setContentsMargins(14, 0, 14, 0);
  project->setSpacing(8);
  auto* locate = new QPushButton(QStringLiteral("Locate project folder\u2026"), content);
  locate->setObjectName(QStringLiteral("installLocate"));
  set_text_colour(locate, palette::accent());
  auto* folder = new ElidedLabel(QString(), content);
  folder->setObjectName(QStringLiteral("installProjectDir"));
  set_text_style(folder, TextStyle::caption2);
  set_text_colour(folder, palette::secondary());
  auto* change = plain_button(QStringLiteral("Change"), palette::accent(), content);
  change->setObjectName(QStringLiteral("installChange"));
  project->addWidget(locate);
  project->addWidget(folder);
  project->addWidget(change);
  project->addStretch(1);
  body->addLayout(project);
  auto choose = [&model, pane] {
    // A cancelled chooser gives no value, so the folder chosen before stays as it was.
    if (auto dir = platform().choose_folder(pane->window(), QStringLiteral("Choose"))) model.chooseProjectDir(*dir);
  };
  QObject::connect(locate, &QPushButton::clicked, pane, choose);
  QObject::connect(change, &QPushButton::clicked, pane, choose);

  auto* desktop = new ElidedCheckBox(QStringLiteral("Also install the ") + display + QStringLiteral(" desktop app"), content);
  desktop->setObjectName(QStringLiteral("installDesktop"));
  auto* desktop_row = new QHBoxLayout;
  desktop_row->setContentsMargins(14, 0, 14, 0);
  desktop_row->addWidget(desktop);
  body->addLayout(desktop_row);
  QObject::connect(desktop, &QCheckBox::toggled, &model, [&model](bool on) {
    // `toggled` fires for a change made in code as well as for a click, so a value the model
    // already has is not sent back to it.
    if (on != model.installDesktopChecked()) model.setInstallDesktopChecked(on);
  });

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(14, 0, 14, 0);
  buttons->setSpacing(8);
  auto* everything = prominent_button(QString(), content);
  everything->setObjectName(QStringLiteral("installEverything"));
  auto* cli = plain_button(QStringLiteral("CLI only"), palette::accent(), content);
  cli->setObjectName(QStringLiteral("installCli"));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
  cancel->setObjectName(QStringLiteral("installCancel"));
  cancel->setToolTip(QStringLiteral("Ends the running script and everything it started"));
  buttons->addWidget(everything);
  buttons->addWidget(cli);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  body->addLayout(buttons);
  QObject::connect(everything, &QPushButton::clicked, &model, [&model] { model.installEverything(); });
  QObject::connect(cli, &QPushButton::clicked, &model, [&model] { model.installCLI(); });
  QObject::connect(cancel, &QPushButton::clicked, &model, [&model] { model.cancelScript(); });
  // Cancel follows `scriptRunning`, not `busy`: it shows just while there is a script to end.
  follow(pane, model, [&model, cancel] { cancel->setVisible(model.scriptRunning()); },
         &ManagerModel::scriptRunningChanged);

  auto* console = new ConsoleView(content);
  body->addWidget(console);
  body->addStretch(1);
  col->addWidget(content, 1);

  follow(
      pane, model,
      [&model, header, locate, folder, change, desktop, everything, cli] {
        const bool busy = model.busy();
        const QString dir = model.projectDir();
        header->set_busy(busy);
        // An empty folder shows Locate alone; a set one, say "/home/u/proj", hides it and shows
        // the path with Change.
        locate->setVisible(dir.isEmpty());
        folder->setVisible(!dir.isEmpty());
        change->setVisible(!dir.isEmpty());
        folder->set_text(dir);
        {
          // Copying the model's value into the box must not look like a click. The inner braces
          // end the block at once, so later clicks are heard again.
          const QSignalBlocker quiet(desktop);
          desktop->setChecked(model.installDesktopChecked());
        }
        desktop->setEnabled(!busy);
        everything->setText(busy ? QStringLiteral("Installing\u2026") : QStringLiteral("Install / Update Everything"));
        // Both install buttons need an idle model and a project folder; with the folder set and a
        // job running, they are disabled and this one reads "Installing…".
        everything->setEnabled(!busy && !dir.isEmpty());
        cli->setEnabled(!busy && !dir.isEmpty());
      },
      &ManagerModel::busyChanged, &ManagerModel::projectDirChanged, &ManagerModel::installDesktopCheckedChanged);
  // Kept apart from the callback above, so new console output rewrites just the console.
  follow(pane, model, [&model, console] { console->set_text(model.console()); }, &ManagerModel::consoleChanged);
  return pane;
}

}  // namespace ostrel::ui
