/*
 * Builds the pane that shows whether the varnix backend runs, with buttons to start, stop or
 * restart it and to open its log. Clicks go to the ManagerModel and change no widget here. When
 * the model signals a new status, busy state or console text, the followers registered at the end
 * read the model again and redraw, so the model holds the state.
 */
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "chrome.hpp"
#include "panes.hpp"
#include "platform.hpp"

namespace ostrel::ui {

QWidget* make_services_pane(ManagerModel& model, QWidget* parent) {
  const PaneFrame frame = make_pane_frame(QStringLiteral("Services"), [&model] { model.refresh(); }, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;
  auto* header = frame.header;

  auto* content = new QWidget(pane);
  auto* body = pane_body(content);
  auto* row = new StatRow(QStringLiteral("varnix"), content);
  row->setObjectName(QStringLiteral("stat.varnix"));
  body->addWidget(row);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(14, 0, 14, 0);
  buttons->setSpacing(8);
  auto* start = new QPushButton(QStringLiteral("Start"), content);
  start->setObjectName(QStringLiteral("serviceStart"));
  auto* stop = new QPushButton(QStringLiteral("Stop"), content);
  stop->setObjectName(QStringLiteral("serviceStop"));
  auto* restart = new QPushButton(QStringLiteral("Restart"), content);
  restart->setObjectName(QStringLiteral("serviceRestart"));
  auto* log = plain_button(QStringLiteral("Open Log"), palette::accent(), content);
  log->setObjectName(QStringLiteral("serviceOpenLog"));
  // The type of a braced list is deduced from its elements, which must then agree, so the pointers
  // are cast to one common type.
  for (QWidget* b : {static_cast<QWidget*>(start), static_cast<QWidget*>(stop), static_cast<QWidget*>(restart),
                     static_cast<QWidget*>(log)})
    buttons->addWidget(b);
  buttons->addStretch(1);
  body->addLayout(buttons);
  auto* console = new ConsoleView(content);
  body->addWidget(console);
  body->addStretch(1);
  col->addWidget(content, 1);

  // The model is the context object, so Qt drops the connection when the model is destroyed and
  // the captured reference is not used after that.
  QObject::connect(start, &QPushButton::clicked, &model, [&model] { model.runService(ManagerModel::ServiceOp::start); });
  QObject::connect(stop, &QPushButton::clicked, &model, [&model] { model.runService(ManagerModel::ServiceOp::stop); });
  QObject::connect(restart, &QPushButton::clicked, &model,
                   [&model] { model.runService(ManagerModel::ServiceOp::restart); });
  QObject::connect(log, &QPushButton::clicked, pane, [&model] {
    open_file_or_note(model, expand_tilde(QString::fromStdString(model.actions().server_log)));
  });

  follow(
      pane, model,
      [&model, header, row, start, stop, restart] {
        // status() is empty until a probe has answered. That case reads as stopped, so Start is
        // the button on offer.
        const bool running = model.status() && model.status()->backend_running;
        const bool busy = model.busy();
        header->set_busy(busy);
        row->set(running ? QStringLiteral("running  :") + QString::fromStdString(model.actions().server_port)
                         : QStringLiteral("stopped"),
                 running);
        // Start excludes the other two, and busy disables all three. Open Log is left out, so the
        // log can be read while an action runs.
        start->setEnabled(!busy && !running);
        stop->setEnabled(!busy && running);
        restart->setEnabled(!busy && running);
      },
      &ManagerModel::statusChanged, &ManagerModel::busyChanged);
  follow(pane, model, [&model, console] { console->set_text(model.console()); }, &ManagerModel::consoleChanged);
  when_shown(pane, [&model] {
    if (!model.status()) model.refresh();
  });
  return pane;
}

}  // namespace ostrel::ui
