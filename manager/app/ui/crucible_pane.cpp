/*
 * Builds the pane that shows where the copies of the crucible lie and which one is served, and
 * lets the user change the links. make_crucible_pane lays out a fixed frame once and ties
 * callbacks to the model's signals; on crucibleChanged the upper part is cleared and rebuilt from
 * model.crucible() by links_view, site_row and root_picker. Clicks travel the other way, as calls
 * on ManagerModel such as serveFrom, useCrucibleRoot and reloadCrucible, and the result comes back
 * through the signals. Row callbacks hold copies of the site data they use, so they do not depend
 * on the topology that the row was built from.
 */
#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "chrome.hpp"
#include "ostrel/identity.hpp"
#include "ostrel/paths.hpp"
#include "panes.hpp"
#include "platform.hpp"

namespace ostrel::ui {

namespace {

// fromStdString reads the bytes as UTF-8, so names outside ASCII survive if the source string is
// UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }
QString qp(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// The side margins of 14 match those of site_row and root_picker, so captions line up with the
// rows around them. The parent owns the label that is returned.
QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setContentsMargins(14, 0, 14, 0);
  set_text_style(l, TextStyle::caption);
  set_text_colour(l, palette::secondary());
  return l;
}

// Shows the root link, then one of four outcomes for the active link: no link named, link named
// but not made, link dangling, or link resolving. The tests must run in that order, because an
// empty link path would also fail the later ones and get the wrong advice. The last outcome adds
// no note.
QWidget* links_view(const crucible::Topology& top, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // Reference captures are fine here because the lambda is called only while links_view runs. A
  // link without a target reads "missing"; a dangling one still shows its target, and the resolves
  // flag passed beside it tells the two apart from a working link.
  auto link_row = [&](const QString& label, const crucible::Link& link, const char* name) {
    auto* r = new StatRow(label, w);
    r->setObjectName(QString::fromLatin1(name));
    r->set(link.target ? qp(*link.target) : QStringLiteral("missing"), link.resolves);
    col->addWidget(r);
  };
  link_row(QStringLiteral("Root link"), top.root_link, "stat.rootLink");
  if (top.active_link.link.empty()) {
    // Nothing names the served-model link: there is nothing to repair, only
    // a setting to make.
    auto* r = new StatRow(QStringLiteral("Serving"), w);
    r->setObjectName(QStringLiteral("stat.serving"));
    // nullopt instead of true or false: an unset link counts neither as resolving nor as broken.
    r->set(QStringLiteral("not set"), std::nullopt);
    col->addWidget(r);
    // With no identity file found, the note names the path under the config folder, so the user is
    // still told a definite file to edit.
    const std::filesystem::path file =
        identity_file().value_or(xdg_dir("XDG_CONFIG_HOME", ".config") / "ostrel" / "identity.toml");
    auto* note = caption(QStringLiteral("No served model is set. To set one, name the link the engine serves its "
                                        "model from as model_served in %1, then refresh this pane.")
                             .arg(qp(file)),
                         w);
    note->setObjectName(QStringLiteral("noServedModel"));
    col->addWidget(note);
    return w;
  }
  link_row(QStringLiteral("Serving"), top.active_link, "stat.serving");
  // Existence of the link itself is tested before resolves, since a link that was never made does
  // not resolve either and would be reported as dangling. In the note below, a single arg() call
  // fills both %1 markers with the same path.
  if (!top.active_link.exists()) {
    // The link is named but not made yet (a fresh install): nothing
    // dangles, there is a link to make.
    auto* note = caption(QStringLiteral("There is no served-model link at %1 yet. To make one, link it to the folder "
                                        "of the model the engine should serve (ln -s MODEL-FOLDER %1), then refresh "
                                        "this pane.")
                             .arg(qp(top.active_link.link)),
                         w);
    note->setObjectName(QStringLiteral("noServedLink"));
    col->addWidget(note);
  } else if (!top.active_link.resolves) {
    // The repair advice depends on whether a copy is present to serve from. With two sites listed
    // and both absent this is false, so the text asks for model_locations instead of pointing at
    // drives that cannot help.
    const bool drives = std::any_of(top.sites.begin(), top.sites.end(), [](const auto& s) { return s.exists; });
    const std::filesystem::path file =
        identity_file().value_or(xdg_dir("XDG_CONFIG_HOME", ".config") / "ostrel" / "identity.toml");
    // The arg() call binds to the second string alone; the first has no %1 marker and needs no
    // path.
    auto* warn = caption(drives ? QStringLiteral("The served model link is dangling \u2014 pick a drive below that "
                                                 "still has these weights to repair it.")
                                : QStringLiteral("The served model link is dangling, and no drive is listed to repair "
                                                 "it from \u2014 name the folders that hold these weights as "
                                                 "model_locations in %1, then refresh this pane.")
                                      .arg(qp(file)),
                         w);
    warn->setObjectName(QStringLiteral("danglingWarning"));
    // A factor of 115 divides the colour's brightness by 1.15, giving a slightly deeper orange for
    // the text.
    set_text_colour(warn, palette::orange().darker(115));
    col->addWidget(warn);
  }
  return w;
}

// One crucible copy; a click outside its button shows the folder.
QWidget* site_row(ManagerModel& model, const crucible::Site& site, bool serving, bool can_serve, QWidget* parent) {
  // The path is captured as its own QString, so the click handler does not refer to site after
  // this function returns.
  auto* w = new HoverRow([&model, real = qp(site.real)] { reveal_or_note(model, real); }, parent);
  w->setObjectName(QStringLiteral("siteRow"));
  // Holds the resolved path whole, whereas the label further down may show it elided.
  w->setProperty("real", qp(site.real));
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(14, 4, 14, 4);
  col->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  auto* dot = new StatusDot(w);
  dot->set_colour(serving ? palette::green() : palette::idle_dot());
  line->addWidget(dot);
  auto* volume = new ElidedLabel(q(site.volume), w);
  volume->setObjectName(QStringLiteral("siteVolume"));
  set_text_colour(volume, palette::ink());
  // The stretch of 1 gives the volume name the spare width and pushes kind, size and button to the
  // right edge.
  line->addWidget(volume, 1);
  auto* kind = new QLabel(site.external ? QStringLiteral("external") : QStringLiteral("internal"), w);
  set_text_style(kind, TextStyle::caption2);
  set_text_colour(kind, palette::secondary());
  line->addWidget(kind);
  // The byte count is read only for a copy that exists; otherwise the word "absent" takes its
  // place in the muted colour.
  auto* size = new QLabel(site.exists ? q(human_size(site.size_bytes)) : QStringLiteral("absent"), w);
  size->setObjectName(QStringLiteral("siteSize"));
  set_text_colour(size, site.exists ? palette::ink() : palette::secondary());
  line->addWidget(size);
  // Serving is tested first, so a row shows the word or the button, never both. An absent copy
  // that is not serving shows neither, because the caller passes can_serve as false for it.
  if (serving) {
    auto* word = new QLabel(QStringLiteral("serving"), w);
    word->setObjectName(QStringLiteral("siteServing"));
    set_text_style(word, TextStyle::caption2);
    set_text_colour(word, palette::accent());
    line->addWidget(word);
  } else if (can_serve) {
    auto* serve = new ElidedButton(QStringLiteral("Serve from this drive"), w);
    style_plain(serve, palette::accent());
    serve->setObjectName(QStringLiteral("siteServe"));
    set_text_style(serve, TextStyle::caption);
    // The site is captured by value because the parameter refers to an element of the model's
    // topology, which a reload may replace. Using the model as context object drops the connection
    // if the model is destroyed first.
    QObject::connect(serve, &QPushButton::clicked, &model, [&model, site] { model.serveFrom(site); });
    line->addWidget(serve);
  }
  col->addLayout(line);
  // Shows the location as declared and then the folder it stands for, which can differ when
  // symlinks are involved.
  auto* path = new ElidedLabel(q(site.declared) + QStringLiteral("  \u2192  ") + qp(site.real), w);
  path->setObjectName(QStringLiteral("sitePath"));
  set_text_style(path, TextStyle::caption2);
  set_text_colour(path, palette::secondary());
  col->addWidget(path);
  return w;
}

// Offers the change of the root link. It is added after the site list whenever a topology is
// present, even when that list is empty, so a root can be chosen with no copies listed.
QWidget* root_picker(ManagerModel& model, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  col->addWidget(divider(w));
  auto* line = new QHBoxLayout;
  line->setContentsMargins(14, 0, 14, 0);
  auto* choose = new QPushButton(QStringLiteral("Set crucible folder\u2026"), w);
  choose->setObjectName(QStringLiteral("crucibleSetRoot"));
  line->addWidget(choose);
  line->addStretch(1);
  col->addLayout(line);
  col->addWidget(caption(QStringLiteral("Points the crucible root at a folder on any drive. Only the link changes "
                                        "\u2014 weights are never moved or copied by this button."),
                         w));
  QObject::connect(choose, &QPushButton::clicked, w, [&model, w] {
    // An empty result from the chooser leaves the root link alone. The top-level window is passed,
    // not this small widget, so that the dialog belongs to the whole window.
    if (auto folder = platform().choose_folder(w->window(), QStringLiteral("Use as Crucible")))
      model.useCrucibleRoot(*folder);
  });
  // The button is disabled while a crucible operation runs, so a second root change cannot be
  // started from here meanwhile.
  follow(w, model, [&model, choose] { choose->setEnabled(!model.crucibleBusy()); }, &ManagerModel::crucibleBusyChanged);
  return w;
}

}  // namespace

// The widgets are made first because the callbacks registered below capture them by pointer. The
// load on showing is registered last, after the handler for crucibleChanged that displays its
// result.
QWidget* make_crucible_pane(ManagerModel& model, QWidget* parent) {
  const PaneFrame frame = make_pane_frame(QStringLiteral("Crucible"), [&model] { model.reloadCrucible(); }, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;
  auto* header = frame.header;
  auto* scroll = new QScrollArea(pane);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // Long paths are elided; the pane never scrolls sideways.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  auto* body = pane_body(content);
  // The changing rows have a layout of their own, so clearing it on a rebuild leaves the console
  // and the stretch below in place.
  auto* layout_box = new QVBoxLayout;
  layout_box->setSpacing(8);
  body->addLayout(layout_box);
  auto* console = new ConsoleView(content);
  body->addWidget(console);
  body->addStretch(1);
  scroll->setWidget(content);
  col->addWidget(scroll, 1);

  follow(pane, model, [&model, header] { header->set_busy(model.crucibleBusy()); },
         &ManagerModel::crucibleBusyChanged);
  follow(
      pane, model,
      [&model, layout_box, content] {
        // Clearing comes before the check for a topology, so the placeholder and the real rows
        // never pile up on one another.
        clear_layout(layout_box);
        const auto& top = model.crucible();
        // Without a topology there is nothing to list, so the placeholder stands alone and the
        // root picker is left out too.
        if (!top) {
          auto* note = new CenterNote(QStringLiteral("flame"), QStringLiteral("Reading crucible layout\u2026"), content);
          note->setMinimumHeight(160);
          layout_box->addWidget(note);
          return;
        }
        layout_box->addWidget(links_view(*top, content));
        layout_box->addWidget(divider(content));
        layout_box->addWidget(caption(QStringLiteral("Crucibles on this computer"), content));
        if (top->sites.empty()) {
          auto* none = caption(QStringLiteral("None listed: their folders are the model_locations of the "
                                              "identity file."),
                               content);
          none->setObjectName(QStringLiteral("noSites"));
          layout_box->addWidget(none);
        }
        for (const crucible::Site& site : top->sites) {
          // Served when the active link's target lies strictly inside this copy.
          const bool serving =
              top->active_link.target && relative_path(*top->active_link.target, site.real).has_value();
          // A copy can be offered for serving only if it exists and is not the one served now. For
          // example, exists true and serving false gives a button, while exists false gives
          // "absent" and no button.
          layout_box->addWidget(site_row(model, site, serving, site.exists && !serving, content));
        }
        layout_box->addWidget(root_picker(model, content));
      },
      &ManagerModel::crucibleChanged);
  follow(pane, model, [&model, console] { console->set_text(model.console()); }, &ManagerModel::consoleChanged);
  when_shown(pane, [&model] {
    // A topology already held is reused when the pane is shown; the header's refresh callback
    // reloads regardless.
    if (!model.crucible()) model.reloadCrucible();
  });
  return pane;
}

}  // namespace ostrel::ui
