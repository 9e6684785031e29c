/*
 * Starts the program and supplies helpers for building and emptying panes. run() needs the
 * QApplication first, then sets its look, makes the model from the start values, and makes the
 * window on that model before entering the event loop. The window keeps a reference to the model,
 * so the model has to outlive it.
 */
#include "app.hpp"

#include <QApplication>
#include <QLayout>
#include <QLayoutItem>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "automation.hpp"
#include "panes.hpp"

// Q_INIT_RESOURCE does not work inside a namespace, so this wrapper stays at global scope.
static void init_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace ostrel::ui {

void prepare_application(QApplication& app) {
  init_icon_resources();
  // The window always has the light appearance, whatever the desktop uses.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    app.setStyle(fusion);
    app.setPalette(fusion->standardPalette());
  }
}

StartValues load_start_values() {
  StartValues v{Identity::empty(), ManagerActions::empty()};
  const std::optional<std::filesystem::path> file = identity_file();
  if (!file) return v;
  Identity loaded;
  std::string error;
  // Loading goes into a separate object, so a failed load leaves the empty identity untouched; the
  // error text is dropped.
  if (Identity::load(*file, loaded, error)) v.identity = std::move(loaded);
  v.actions = ManagerActions::load(*file);
  return v;
}

App make_app(ModelOptions options) {
  StartValues start = load_start_values();
  if (options.appDir.isEmpty()) options.appDir = QCoreApplication::applicationDirPath();
  App app;
  app.model = std::make_unique<ManagerModel>(std::move(start.identity), std::move(start.actions), std::move(options));
  app.window = std::make_unique<MainWindow>(*app.model);
  return app;
}

int run(int argc, char** argv) {
  QApplication qapp(argc, argv);
  prepare_application(qapp);
  App app = make_app();
  app.window->show();
  start_automation_if_asked(*app.window);
  return qapp.exec();
}

QString pane_key(Pane pane) { return ManagerModel::paneTitle(pane).toLower(); }

QWidget* make_pane(ManagerModel& model, Pane pane, QWidget* parent) {
  QWidget* w = nullptr;
  switch (pane) {
    case Pane::overview: w = make_overview_pane(model, parent); break;
    case Pane::components: w = make_components_pane(model, parent); break;
    case Pane::install: w = make_install_pane(model, parent); break;
    case Pane::model: w = make_model_pane(model, parent); break;
    case Pane::crucible: w = make_crucible_pane(model, parent); break;
    case Pane::services: w = make_services_pane(model, parent); break;
    case Pane::databases: w = make_databases_pane(model, parent); break;
    case Pane::guide: w = make_guide_pane(model, parent); break;
  }
  w->setObjectName(QStringLiteral("pane.") + pane_key(pane));
  return w;
}

void when_shown(QWidget* pane, std::function<void()> work) {
  // A zero timer runs the work once control returns to the event loop. With the pane as context,
  // the call is dropped if the pane is destroyed first.
  QTimer::singleShot(0, pane, [work = std::move(work)] { work(); });
}

void clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // deleteLater() waits for the event loop, so hiding takes the widget off the screen at once.
      w->hide();
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clear_layout(inner);
    }
    // takeAt() hands over ownership of the item. For a nested layout the item is that layout
    // itself, so it is emptied before this.
    delete item;
  }
}

}  // namespace ostrel::ui
