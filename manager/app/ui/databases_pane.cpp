/*
 * Builds the pane that lists the known databases and lets the user install or remove each one. On
 * databasesChanged the row list is cleared and rebuilt from model.databases(), with database_row
 * making one row per descriptor. A click passes a copy of the descriptor back to the model, which
 * does the work and reports through its busy, console and list signals.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "chrome.hpp"
#include "panes.hpp"

namespace ostrel::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// One descriptor: name, detail, where it is installed, and its one button.
QWidget* database_row(ManagerModel& model, const Database& db, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(QStringLiteral("databaseRow"));
  // Carries the descriptor's id, which is not among the texts shown in the row.
  w->setProperty("id", q(db.id));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(8);
  auto* words = new QVBoxLayout;
  words->setSpacing(2);
  // Names, descriptions and paths come from descriptor files and may be
  // long: each is one elided line with the whole text in its tooltip.
  auto* name = new ElidedTextLabel(q(db.name), w);
  name->setObjectName(QStringLiteral("databaseName"));
  set_text_style(name, TextStyle::headline);
  set_text_colour(name, palette::ink());
  auto* detail = new ElidedTextLabel(q(db.detail), w);
  detail->setObjectName(QStringLiteral("databaseDetail"));
  set_text_style(detail, TextStyle::caption);
  set_text_colour(detail, palette::secondary());
  // Read once, so that the state text, its colour, the button's label and its action all agree.
  // The row does not update this value itself; a change shows when databasesChanged rebuilds the
  // list.
  const bool installed = db.installed();
  auto* state = new ElidedTextLabel(installed ? QStringLiteral("installed \u00b7 ") + q(db.dest_path().string())
                                           : QStringLiteral("not installed"),
                                 w);
  state->setObjectName(QStringLiteral("databaseState"));
  set_text_style(state, TextStyle::caption2);
  set_text_colour(state, installed ? palette::accent() : palette::secondary());
  words->addWidget(name);
  words->addWidget(detail);
  words->addWidget(state);
  row->addLayout(words, 1);
  auto* button = new QPushButton(installed ? QStringLiteral("Remove") : QStringLiteral("Install"), w);
  button->setObjectName(QStringLiteral("databaseButton"));
  row->addWidget(button, 0, Qt::AlignTop);
  // Both db and installed are captured by value: db refers to an element of the model's list,
  // which may be replaced while the row still exists. The click therefore does what the button's
  // label said when the row was built.
  QObject::connect(button, &QPushButton::clicked, &model, [&model, db, installed] {
    // A removal moves the installed copy to the Trash, so it is asked first.
    if (installed)
      model.requestRemoveDatabase(db);
    else
      model.installDatabase(db);
  });
  // This follows model.busy(), which is separate from the crucibleBusy() state that the crucible
  // pane watches.
  follow(w, model, [&model, button] { button->setEnabled(!model.busy()); }, &ManagerModel::busyChanged);
  return w;
}

}  // namespace

QWidget* make_databases_pane(ManagerModel& model, QWidget* parent) {
  const PaneFrame frame = make_pane_frame(QStringLiteral("Databases"), [&model] { model.loadDatabases(); }, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;
  auto* header = frame.header;
  auto* content = new QWidget(pane);
  auto* body = pane_body(content);
  // Rows get a nested layout so that a rebuild can clear them without removing the console below.
  auto* rows = new QVBoxLayout;
  rows->setSpacing(8);
  body->addLayout(rows);
  auto* console = new ConsoleView(content);
  body->addWidget(console);
  body->addStretch(1);
  col->addWidget(content, 1);

  follow(pane, model, [&model, header] { header->set_busy(model.busy()); }, &ManagerModel::busyChanged);
  follow(
      pane, model,
      [&model, rows, content] {
        clear_layout(rows);
        // The same note covers a list that has not been loaded yet and a load that found no
        // descriptors.
        if (model.databases().empty()) {
          auto* none = new QLabel(QStringLiteral("No database descriptors found."), content);
          none->setObjectName(QStringLiteral("databasesNone"));
          none->setContentsMargins(14, 14, 14, 14);
          set_text_colour(none, palette::secondary());
          rows->addWidget(none);
          return;
        }
        for (const Database& db : model.databases()) rows->addWidget(database_row(model, db, content));
      },
      &ManagerModel::databasesChanged);
  // The crucible pane reads the same model.console(), so both panes show the same text.
  follow(pane, model, [&model, console] { console->set_text(model.console()); }, &ManagerModel::consoleChanged);
  when_shown(pane, [&model] {
    // Loads only while the list is empty, so showing the pane again keeps a filled list but tries
    // again if none were found.
    if (model.databases().empty()) model.loadDatabases();
  });
  return pane;
}

}  // namespace ostrel::ui
