/*
 * Shows the last status probe as five labelled rows. Until the model has a status, a "Probing…"
 * note takes their place and the header is marked busy; when `statusChanged` fires, the snapshot
 * is turned into plain `Row` values and copied into the fixed widgets. Labels and values are
 * matched by position alone, so `status_rows` and the label list in `make_overview_pane` must keep
 * the same order and length.
 */
#include <QVBoxLayout>

#include "chrome.hpp"
#include "panes.hpp"

namespace ostrel::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// One line of text before it reaches a widget. `good` has no value for facts that are neither good
// nor bad, such as the version.
struct Row {
  QString label;
  QString value;
  std::optional<bool> good;
};

// The installed version and its commit, as far as they are known.
QString version_text(const Status& s) {
  if (!s.installed) return QStringLiteral("not installed");
  // An empty string and the `kNotFound` marker both count as unknown, so the marker itself is not
  // shown as a version or commit.
  const bool version = !s.version.empty() && s.version != kNotFound;
  const bool commit = !s.commit.empty() && s.commit != kNotFound;
  // With commit "abc1234" and no version this gives "unknown (abc1234)"; with version "1.2" and no
  // commit, the line below gives "1.2".
  if (!version) return commit ? QStringLiteral("unknown (") + q(s.commit) + QStringLiteral(")") : QStringLiteral("unknown");
  return commit ? q(s.version) + QStringLiteral(" (") + q(s.commit) + QStringLiteral(")") : q(s.version);
}

// The five health rows of a status snapshot.
std::vector<Row> status_rows(const Status& s, const ManagerActions& a) {
  return {
      {QStringLiteral("Status"), s.installed ? QStringLiteral("Installed") : QStringLiteral("Not installed"),
       s.installed},
      {QStringLiteral("Version"), version_text(s), std::nullopt},
      {QStringLiteral("Backend"),
       s.backend_running ? QStringLiteral("running ") + q(a.launch_agent) + QStringLiteral(":") + q(a.server_port)
                         : QStringLiteral("stopped"),
       s.backend_running},
      {QStringLiteral("Model"),
       s.model_present ? QStringLiteral("present ") + q(human_size(s.model_bytes)) : QStringLiteral("absent"),
       s.model_present},
      {QStringLiteral("Provider"), q(s.provider), std::nullopt},
  };
}

}  // namespace

QWidget* make_overview_pane(ManagerModel& model, QWidget* parent) {
  const PaneFrame frame = make_pane_frame(QStringLiteral("Overview"), [&model] { model.refresh(); }, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;
  auto* header = frame.header;
  auto* note = new CenterNote(QStringLiteral("gauge.with.dots.needle.33percent"), QStringLiteral("Probing\u2026"), pane);
  col->addWidget(note, 1);
  auto* rows = new QWidget(pane);
  rows->setObjectName(QStringLiteral("overviewRows"));
  auto* rows_col = new QVBoxLayout(rows);
  rows_col->setContentsMargins(0, 8, 0, 8);
  rows_col->setSpacing(2);
  std::vector<StatRow*> stat;
  // The same labels in the same order as in `status_rows`. The lower-case label also forms the
  // object name, such as "stat.backend".
  for (const char* label : {"Status", "Version", "Backend", "Model", "Provider"}) {
    auto* r = new StatRow(QString::fromLatin1(label), rows);
    r->setObjectName(QStringLiteral("stat.") + QString::fromLatin1(label).toLower());
    rows_col->addWidget(r);
    stat.push_back(r);
  }
  rows_col->addStretch(1);
  col->addWidget(rows, 1);

  follow(
      pane, model,
      [&model, header, note, rows, stat] {
        const auto& s = model.status();
        // Busy here means no status yet; a later refresh keeps the old rows on screen until the
        // new snapshot arrives.
        header->set_busy(!s.has_value());
        note->setVisible(!s.has_value());
        rows->setVisible(s.has_value());
        // The rows are hidden by now, and there is no snapshot to read from.
        if (!s) return;
        const std::vector<Row> values = status_rows(*s, model.actions());
        // Value i goes to widget i, and the loop runs over the widgets, so a shorter result from
        // `status_rows` would be read past its end.
        for (size_t i = 0; i < stat.size(); ++i) stat[i]->set(values[i].value, values[i].good);
      },
      &ManagerModel::statusChanged);
  when_shown(pane, [&model] {
    if (!model.status()) model.refresh();
  });
  return pane;
}

}  // namespace ostrel::ui
