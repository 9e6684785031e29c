/*
 * Builds the pane for the served model, the configured model and the catalog of models that can be
 * installed. Clicks go to the model object, and its change signals bring the new state back
 * through `follow`. The pane is split by how costly an update is: catalog rows are rebuilt when
 * the catalog or the project folder changes, while each row redraws its own tick and text on tick,
 * busy and status changes. Likewise the configured name, which needs the defaults file, has a
 * callback apart from the one for status and busy. The catalog and the first status are requested
 * when the widgets are shown, if they are not there yet.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "chrome.hpp"
#include "ostrel/catalog.hpp"
#include "panes.hpp"
#include "platform.hpp"

namespace ostrel::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The tick box is a picture, not a real checkbox, so callers also set a "marked" property that
// holds the state itself.
QPixmap mark(bool on) {
  return on ? symbol_pixmap(QStringLiteral("checkmark.square.fill"), palette::accent())
            : symbol_pixmap(QStringLiteral("square"), palette::secondary());
}

// The catalog's name of the model the agent's defaults file configures;
// empty when none is configured or the catalog does not list it.
QString configured_name(const ManagerModel& model) {
  const std::string dir = model.projectDir().toStdString();
  if (!dir.empty()) {
    // No project folder, no resolved slug, or a slug the catalog lacks all end in the empty string
    // below, which the pane shows as "none in the catalog".
    if (auto slug = model_catalog::resolved_slug(dir, model.actions().defaults_path)) {
      for (const CatalogModel& e : model.catalog())
        if (e.slug == *slug) return q(e.name);
    }
  }
  return {};
}

// Prefers the path the last probe reported and falls back to the configured one before a probe or
// when the probe gave none. The result can be empty, and a leading "~" stays; the reveal button
// expands it when clicked.
QString shown_model_path(const ManagerModel& model) {
  if (model.status() && !model.status()->model_path.empty()) return q(model.status()->model_path);
  return q(model.actions().model_served);
}

// One catalog entry: its mark, name, size and where its weights come from.
QWidget* checklist_row(ManagerModel& model, const CatalogModel& entry, QWidget* parent) {
  const QString slug = q(entry.slug);
  // The slug is captured by value, because the click comes long after this function has returned.
  auto* w = new HoverRow([&model, slug] { model.toggleModelSlug(slug); }, parent);
  w->setObjectName(QStringLiteral("catalogRow"));
  w->setProperty("slug", slug);
  w->setFixedHeight(30);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(8);
  auto* box = new QLabel(w);
  box->setObjectName(QStringLiteral("catalogMark"));
  row->addWidget(box);
  auto* name = new ElidedTextLabel(q(entry.name), w);
  name->setObjectName(QStringLiteral("catalogName"));
  set_text_colour(name, palette::ink());
  row->addWidget(name, 1);
  const std::string dir = model.projectDir().toStdString();
  // Worked out once per row, so it is right just for this project folder; that is why
  // `model_picker` rebuilds the rows on `projectDirChanged`. Without a folder, an empty models
  // directory is passed.
  const std::string source =
      model_catalog::weights_source(entry, dir.empty() ? std::string() : model_catalog::install_models_dir(dir));
  auto* size = new QLabel(w);
  size->setObjectName(QStringLiteral("catalogSize"));
  size->setTextFormat(Qt::PlainText);
  set_text_style(size, TextStyle::caption);
  set_text_colour(size, palette::secondary());
  row->addWidget(size);
  // The row itself is the owner, so its connections end when the row is deleted in a rebuild.
  // `entry` is copied into the callback, since the catalog it came from can be replaced while the
  // row still exists.
  follow(
      w, model,
      [&model, w, box, slug, size, entry, dir, source] {
        const bool on = model.isModelChecked(slug);
        box->setPixmap(mark(on));
        box->setProperty("marked", on);
        // A disabled row takes no clicks, so the ticks cannot be changed from here during a job.
        w->setEnabled(!model.busy());
        // Installed: made here and on disk, or the configured model the
        // probe found present; looked at again after every probe.
        bool installed = model_catalog::made_here_installed(entry);
        // The defaults file is consulted last, after the cheaper tests. With a present model whose
        // resolved slug is "b", row "b" counts as installed and row "a" does not; an unresolved
        // slug equals no entry.
        if (!installed && !dir.empty() && model.status() && model.status()->model_present)
          installed = model_catalog::resolved_slug(dir, model.actions().defaults_path) == entry.slug;
        // With size "4 GB" and source "hub", an installed entry reads "4 GB  ·  hub  ·
        // installed"; otherwise the last part is left out.
        size->setText(q(entry.size) + QStringLiteral("  \u00b7  ") + q(source) +
                      (installed ? QStringLiteral("  \u00b7  installed") : QString()));
        w->setProperty("installed", installed);
      },
      &ManagerModel::checkedModelSlugsChanged, &ManagerModel::busyChanged, &ManagerModel::statusChanged);
  return w;
}

// The head line with Select All and the install button, above one `checklist_row` per catalog
// entry. Ticks live in the model's set of slugs, so they survive a rebuild of the rows.
QWidget* model_picker(ManagerModel& model, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(QStringLiteral("modelPicker"));
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(14, 0, 14, 0);
  head->setSpacing(8);
  auto* all = new QToolButton(w);
  all->setObjectName(QStringLiteral("catalogSelectAll"));
  all->setAutoRaise(true);
  head->addWidget(all);
  auto* all_words = new QLabel(QStringLiteral("Select All"), w);
  set_text_style(all_words, TextStyle::caption);
  set_text_colour(all_words, palette::secondary());
  head->addWidget(all_words);
  head->addStretch(1);
  auto* install = prominent_button(QString(), w);
  install->setObjectName(QStringLiteral("catalogInstall"));
  head->addWidget(install);
  col->addLayout(head);
  auto* rows = new QVBoxLayout;
  rows->setSpacing(0);
  col->addLayout(rows);

  auto all_checked = [&model] {
    // Without this test an empty catalog would pass the loop below and count as fully ticked.
    if (model.catalog().empty()) return false;
    for (const CatalogModel& e : model.catalog())
      if (!model.isModelChecked(q(e.slug))) return false;
    return true;
  };
  // Ticks every entry, or unticks them all when all were ticked; slugs that
  // are in no entry stay as they are.
  QObject::connect(all, &QToolButton::clicked, w, [&model, all_checked] {
    // Decided once, before the set changes. With entries a, b, c and a, x ticked, the first click
    // gives a, b, c, x and the second leaves just x.
    const bool was_all = all_checked();
    QSet<QString> slugs = model.checkedModelSlugs();
    for (const CatalogModel& e : model.catalog()) {
      if (was_all)
        slugs.remove(q(e.slug));
      else
        slugs.insert(q(e.slug));
    }
    // The finished set is handed over in one call, so the model is not updated entry by entry.
    model.setCheckedModelSlugs(slugs);
  });
  QObject::connect(install, &QPushButton::clicked, &model, [&model] { model.installCheckedModels(); });
  follow(
      w, model,
      [&model, all, install, all_checked] {
        const bool busy = model.busy();
        const bool on = all_checked();
        all->setIcon(QIcon(mark(on)));
        all->setProperty("marked", on);
        // With an empty catalog there is nothing to tick, so the button waits for the entries to
        // load.
        all->setEnabled(!busy && !model.catalog().empty());
        const int n = int(model.checkedModelSlugs().size());
        install->setText(busy ? QStringLiteral("Installing\u2026") : QStringLiteral("Install Checked (%1)").arg(n));
        // Installing needs an idle model, at least one ticked slug and a project folder; three
        // ticks without a folder read "Install Checked (3)" but stay disabled.
        install->setEnabled(!busy && n > 0 && !model.projectDir().isEmpty());
      },
      &ManagerModel::busyChanged, &ManagerModel::checkedModelSlugsChanged, &ManagerModel::catalogChanged,
      &ManagerModel::projectDirChanged);
  // Apart from the callback above because it deletes and recreates the rows. A tick or a busy
  // change must not do that: the clicked row would be replaced by its own click.
  follow(
      w, model,
      [&model, rows, w] {
        clear_layout(rows);
        for (const CatalogModel& e : model.catalog()) rows->addWidget(checklist_row(model, e, w));
      },
      &ManagerModel::catalogChanged, &ManagerModel::projectDirChanged);
  // Loads the catalog the first time it is needed; its `catalogChanged` then fills the rows. A
  // catalog already loaded is used again when the pane is rebuilt.
  when_shown(w, [&model] {
    if (model.catalog().empty()) model.loadCatalog();
  });
  return w;
}

}  // namespace

// Puts the summary rows, the picker, the buttons and the console together, then wires them to the
// model. The callbacks keep `model` by reference, so it must outlive the pane.
QWidget* make_model_pane(ManagerModel& model, QWidget* parent) {
  const PaneFrame frame = make_pane_frame(QStringLiteral("Model"), [&model] { model.refresh(); }, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;
  auto* header = frame.header;
  auto* content = new QWidget(pane);
  auto* body = pane_body(content);
  // Two models may differ: the one being served (its facts below) and the
  // one the agent's defaults name. Each row says which it is.
  auto* summary = new StatRow(QStringLiteral("Served"), content);
  summary->setObjectName(QStringLiteral("stat.model"));
  body->addWidget(summary);
  auto* configured = new StatRow(QStringLiteral("Configured"), content);
  configured->setObjectName(QStringLiteral("stat.configured"));
  body->addWidget(configured);
  auto* path = new ElidedLabel(QString(), content);
  path->setObjectName(QStringLiteral("modelPath"));
  set_text_style(path, TextStyle::caption2);
  set_text_colour(path, palette::secondary());
  auto* path_row = new QHBoxLayout;
  path_row->setContentsMargins(14, 0, 14, 0);
  path_row->addWidget(path);
  body->addLayout(path_row);
  body->addWidget(model_picker(model, content));

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(14, 0, 14, 0);
  buttons->setSpacing(8);
  auto* reveal = plain_button(QStringLiteral("Show in File Manager"), palette::accent(), content);
  reveal->setObjectName(QStringLiteral("modelReveal"));
  auto* log = plain_button(QStringLiteral("Open Backend Log"), palette::accent(), content);
  log->setObjectName(QStringLiteral("modelOpenLog"));
  auto* install = prominent_button(QString(), content);
  install->setObjectName(QStringLiteral("modelInstall"));
  auto* remove = new QPushButton(QStringLiteral("Remove model"), content);
  remove->setObjectName(QStringLiteral("modelRemove"));
  buttons->addWidget(reveal);
  buttons->addWidget(log);
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
  cancel->setObjectName(QStringLiteral("modelCancel"));
  cancel->setToolTip(QStringLiteral("Ends the running script and everything it started"));
  buttons->addWidget(install);
  buttons->addWidget(remove);
  buttons->addWidget(cancel);
  body->addLayout(buttons);
  auto* console = new ConsoleView(content);
  body->addWidget(console);
  body->addStretch(1);
  col->addWidget(content, 1);

  // The path is looked up at the click, so it is the one from the latest probe. An empty path
  // passes through `expand_tilde` unchanged and ends as a note in the console.
  QObject::connect(reveal, &QPushButton::clicked, pane,
                   [&model] { reveal_or_note(model, expand_tilde(shown_model_path(model))); });
  QObject::connect(log, &QPushButton::clicked, pane, [&model] {
    open_file_or_note(model, expand_tilde(QString::fromStdString(model.actions().server_log)));
  });
  QObject::connect(cancel, &QPushButton::clicked, &model, [&model] { model.cancelScript(); });
  follow(pane, model, [&model, cancel] { cancel->setVisible(model.scriptRunning()); },
         &ManagerModel::scriptRunningChanged);
  QObject::connect(install, &QPushButton::clicked, &model, [&model] { model.installModel(); });
  // Only asks: the model holds the question and the window shows it.
  QObject::connect(remove, &QPushButton::clicked, &model, [&model] { model.requestRemoveModel(); });

  // The name reads the agent's defaults file: only when the project folder
  // or the catalog changes, not at every status or busy change.
  auto name = std::make_shared<QString>();
  follow(
      pane, model,
      [&model, name, configured] {
        *name = configured_name(model);
        // No value for the second argument: a name is neither good nor bad, unlike the present or
        // absent state of the served model.
        configured->set(name->isEmpty() ? QStringLiteral("none in the catalog") : *name, std::nullopt);
      },
      &ManagerModel::catalogChanged, &ManagerModel::projectDirChanged);
  follow(
      pane, model,
      [&model, header, summary, path, install, remove] {
        const auto& s = model.status();
        const bool busy = model.busy();
        // False both when the model is missing and when no probe has finished; the optional given
        // to `summary` below keeps the two apart, with no value before a probe and false for a
        // missing model.
        const bool present = s && s->model_present;
        header->set_busy(busy);
        // The served model's own facts: the identity's name for it, whether
        // it is on disk, its size, and (below) its path.
        const QString served = q(model.identity().model_display);
        summary->set(present ? served + QStringLiteral("  \u00b7  present  ") + q(human_size(s->model_bytes))
                             : served + QStringLiteral("  \u00b7  absent"),
                     s ? std::optional<bool>(s->model_present) : std::nullopt);
        path->set_text(shown_model_path(model));
        install->setText(busy ? QStringLiteral("Installing\u2026") : QStringLiteral("Install model"));
        // Install needs a project folder and an absent model. Remove asks just for a present
        // model, so it also works with no folder set.
        install->setEnabled(!busy && !present && !model.projectDir().isEmpty());
        remove->setEnabled(!busy && present);
      },
      &ManagerModel::statusChanged, &ManagerModel::busyChanged, &ManagerModel::projectDirChanged,
      &ManagerModel::catalogChanged);
  follow(pane, model, [&model, console] { console->set_text(model.console()); }, &ManagerModel::consoleChanged);
  // The pane is built anew on each visit, so a status the model already holds is shown without
  // another probe.
  when_shown(pane, [&model] {
    if (!model.status()) model.refresh();
  });
  return pane;
}

}  // namespace ostrel::ui
