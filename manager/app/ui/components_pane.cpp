/*
 * Shows the items found by the scan, grouped by category, and lets the user mark them for the
 * Trash. The state lives in the model: clicks on a row, a section box or the totals bar only call
 * the model, and its signals bring the widgets up to date. A change of items or of open sections
 * rebuilds the sections, while a change of marks only refreshes the existing ones. Each section
 * keeps its own list of items, and marks are keyed by item path, so rows and sections look up the
 * same entries.
 */
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeDatabase>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "chrome.hpp"
#include "panes.hpp"

namespace ostrel::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The switch has no default, so a compiler that checks enums can point out a new category without
// a case; until it gets one, it shows the plain document symbol.
QString category_symbol(ArtifactCategory c) {
  switch (c) {
    case ArtifactCategory::application: return QStringLiteral("app.dashed");
    case ArtifactCategory::executables: return QStringLiteral("terminal");
    case ArtifactCategory::configuration: return QStringLiteral("folder");
    case ArtifactCategory::caches: return QStringLiteral("shippingbox");
    case ArtifactCategory::containers: return QStringLiteral("cube.box");
    case ArtifactCategory::http_storage: return QStringLiteral("network");
    case ArtifactCategory::preferences: return QStringLiteral("slider.horizontal.3");
    case ArtifactCategory::saved_state: return QStringLiteral("clock.arrow.circlepath");
    case ArtifactCategory::logs: return QStringLiteral("doc.text");
    case ArtifactCategory::launch_agents: return QStringLiteral("bolt.badge.clock");
    case ArtifactCategory::editor_extensions: return QStringLiteral("puzzlepiece.extension");
    case ArtifactCategory::model: return QStringLiteral("brain");
  }
  return QStringLiteral("doc");
}

// Rows and section headers both draw their box with this, so the two look alike.
QPixmap mark(bool on) {
  return on ? symbol_pixmap(QStringLiteral("checkmark.square.fill"), palette::accent())
            : symbol_pixmap(QStringLiteral("square"), palette::secondary());
}

// The desktop's icon for the item, chosen by its kind and name only: the
// window never reads a found file's content to pick an icon.
QPixmap file_icon(const QString& path) {
  static const QMimeDatabase mimes;
  const bool folder = QFileInfo(path).isDir();
  const QMimeType type = folder ? mimes.mimeTypeForName(QStringLiteral("inode/directory"))
                                : mimes.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
  // The theme is asked for the icon of the exact type first, then for the one of its broader
  // group, such as plain text for a source file.
  const QIcon themed = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
  if (!themed.isNull()) return themed.pixmap(18, 18).scaled(18, 18);
  // Reached when the theme has neither icon, as on a desktop without an icon theme; the window's
  // own set then tells folders from files.
  return symbol_pixmap(folder ? QStringLiteral("folder") : QStringLiteral("doc"), palette::secondary(), 18);
}

// One found item: its mark, icon, name, path and size; a click anywhere
// toggles its mark.
class ItemRow : public HoverRow {
 public:
  // The callback carries its own copy of the path, because the base class is constructed before
  // path_ exists. The model is held by reference and must outlive the row.
  ItemRow(ManagerModel& model, const FoundItem& item, QWidget* parent)
      : HoverRow([&model, path = q(item.path())] { model.toggleChecked(path); }, parent),
        model_(model), path_(q(item.path())) {
    setObjectName(QStringLiteral("itemRow"));
    // All rows share one object name, so this property is what lets the test driver pick a single
    // row by its path.
    setProperty("path", path_);
    setFixedHeight(38);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);
    mark_ = new QLabel(this);
    mark_->setObjectName(QStringLiteral("itemMark"));
    row->addWidget(mark_);
    auto* icon = new QLabel(this);
    icon->setPixmap(file_icon(path_));
    row->addWidget(icon);
    auto* words = new QVBoxLayout;
    words->setSpacing(1);
    // A name of any length ends in an ellipsis (the tooltip holds it
    // whole), so the size column keeps its place.
    auto* name = new ElidedTextLabel(q(item.name()), this);
    name->setObjectName(QStringLiteral("itemName"));
    set_text_colour(name, palette::ink());
    auto* path = new ElidedLabel(path_, this);
    path->setObjectName(QStringLiteral("itemPath"));
    set_text_style(path, TextStyle::caption2);
    set_text_colour(path, palette::secondary());
    words->addWidget(name);
    words->addWidget(path);
    // The stretch gives the name and path all the width that is left, which pushes the size column
    // to the right edge.
    row->addLayout(words, 1);
    row->addSpacing(8);
    auto* size = new QLabel(q(item.human_size()), this);
    size->setObjectName(QStringLiteral("itemSize"));
    // The font is set before the column is measured below, since the width depends on it.
    set_text_style(size, TextStyle::callout, true);
    set_text_colour(size, palette::secondary());
    // A fixed column, wide enough for "999.9 MB", aligned right.
    size->setFixedWidth(size->fontMetrics().horizontalAdvance(QStringLiteral("999.99 GB")) + 4);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(size);
    refresh();
  }

  // Reads the mark from the model and keeps none in the row, so the two cannot drift apart. The
  // property repeats the state as a plain value, which can be read where a pixmap cannot.
  void refresh() {
    const bool on = model_.isChecked(path_);
    mark_->setPixmap(mark(on));
    mark_->setProperty("marked", on);
  }

 private:
  ManagerModel& model_;
  // Also the key under which the model holds this item's mark.
  QString path_;
  QLabel* mark_ = nullptr;
};

// One category: a header with its disclosure, box, symbol, title, count and
// size, then its rows while it is open.
class SectionView : public QWidget {
 public:
  // Takes the items and the open state once, at construction. The section does not follow later
  // changes to either; the pane replaces it with a new one when the model reports them.
  SectionView(ManagerModel& model, ArtifactCategory category, QWidget* parent)
      : QWidget(parent), model_(model), category_(category), items_(model.itemsIn(category)) {
    setObjectName(QStringLiteral("section"));
    setProperty("category", q(std::string(title(category))));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* head = new QWidget(this);
    head->setFixedHeight(30);
    fill_background(head, palette::band());
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);
    const bool open = model.isExpanded(category);
    auto* disclose = new QToolButton(head);
    disclose->setObjectName(QStringLiteral("sectionDisclose"));
    disclose->setAutoRaise(true);
    disclose->setFixedWidth(12);
    disclose->setIcon(symbol(open ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                             palette::secondary(), 10));
    QObject::connect(disclose, &QToolButton::clicked, this, [this] {
      // Only the model is told. Rows appear or go when expandedChanged makes the pane rebuild its
      // sections.
      model_.setExpanded(category_, !model_.isExpanded(category_));
    });
    row->addWidget(disclose);
    box_ = new QToolButton(head);
    box_->setObjectName(QStringLiteral("sectionCheck"));
    box_->setAutoRaise(true);
    QObject::connect(box_, &QToolButton::clicked, this, [this] { toggle_section(); });
    row->addWidget(box_);
    auto* sym = new QLabel(head);
    sym->setFixedWidth(18);
    sym->setPixmap(symbol_pixmap(category_symbol(category), palette::accent()));
    row->addWidget(sym);
    auto* name = new QLabel(q(std::string(title(category))), head);
    name->setObjectName(QStringLiteral("sectionTitle"));
    QFont f = name->font();
    f.setWeight(QFont::DemiBold);
    name->setFont(f);
    set_text_colour(name, palette::ink());
    row->addWidget(name);
    auto* count = new QLabel(QStringLiteral("\u00b7 %1").arg(items_.size()), head);
    count->setObjectName(QStringLiteral("sectionCount"));
    set_text_style(count, TextStyle::caption);
    set_text_colour(count, palette::secondary());
    row->addWidget(count);
    row->addStretch(1);
    // Summed in 64 bits, because the items of a category can pass the 2 GB that a 32-bit int
    // holds.
    int64_t bytes = 0;
    for (const FoundItem& i : items_) bytes += i.size_bytes;
    auto* size = new QLabel(q(human_size(bytes)), head);
    size->setObjectName(QStringLiteral("sectionSize"));
    set_text_style(size, TextStyle::callout, true);
    set_text_colour(size, palette::secondary());
    // The same measure and right margin as in the item rows, so the sizes line up under the total.
    // Here it is a minimum, so a longer total widens the label and is not cut.
    size->setMinimumWidth(size->fontMetrics().horizontalAdvance(QStringLiteral("999.99 GB")) + 4);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(size);
    col->addWidget(head);
    // A closed section creates no row widgets. Its count, total and box still work, because they
    // use items_ and not the rows.
    if (open) {
      for (const FoundItem& i : items_) {
        auto* r = new ItemRow(model, i, this);
        rows_.push_back(r);
        col->addWidget(r);
      }
    }
    refresh();
  }

  // An empty section counts as not marked; without the first test the loop would find no unmarked
  // item and return true.
  bool all_checked() const {
    if (items_.empty()) return false;
    for (const FoundItem& i : items_)
      if (!model_.isChecked(q(i.path()))) return false;
    return true;
  }

  // Brings the box and the open rows in line with the model. It creates and removes nothing, so it
  // is cheap enough to run on each change of marks.
  void refresh() {
    const bool all = all_checked();
    box_->setIcon(QIcon(mark(all)));
    box_->setProperty("marked", all);
    for (ItemRow* r : rows_) r->refresh();
  }

 private:
  // The section box marks every item of the section, or clears them all
  // when every one was marked; other sections keep their marks.
  void toggle_section() {
    // Decided once, before any mark changes, so that all items go the same way. With 2 of 3
    // marked, a click marks the third; the next click clears all 3.
    const bool was_all = all_checked();
    // Works on a copy of the complete set, marks of other sections included, because setChecked
    // below is handed the whole set and not a difference.
    QSet<QString> marks = model_.checked();
    for (const FoundItem& i : items_) {
      if (was_all)
        marks.remove(q(i.path()));
      else
        marks.insert(q(i.path()));
    }
    // One call for the whole section instead of a toggle for each item. The box itself is redrawn
    // only when checkedChanged leads to refresh.
    model_.setChecked(marks);
  }

  ManagerModel& model_;
  ArtifactCategory category_;
  // The section's own copy, filled even while the section is closed.
  std::vector<FoundItem> items_;
  QToolButton* box_ = nullptr;
  // Empty while the section is closed. The rows are children of this widget, which deletes them.
  std::vector<ItemRow*> rows_;
};

// Builds the bar under the list: a summary of the marked items and the buttons that act on them.
// The buttons use the model as the context of their connections, so these end if the model is
// destroyed first.
QWidget* make_totals_bar(ManagerModel& model, QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("totalsBar"));
  bar->setFixedHeight(44);
  fill_background(bar, palette::band());
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(8);
  auto* text = new QLabel(bar);
  text->setObjectName(QStringLiteral("totalsText"));
  row->addWidget(text);
  auto* clear = plain_button(QStringLiteral("Clear"), palette::accent(), bar);
  clear->setObjectName(QStringLiteral("totalsClear"));
  row->addWidget(clear);
  auto* all = plain_button(QStringLiteral("Select All"), palette::accent(), bar);
  all->setObjectName(QStringLiteral("totalsSelectAll"));
  row->addWidget(all);
  row->addStretch(1);
  auto* trash = prominent_button(QStringLiteral("Move to Trash"), bar);
  trash->setObjectName(QStringLiteral("totalsTrash"));
  row->addWidget(trash);
  QObject::connect(clear, &QPushButton::clicked, &model, [&model] { model.setChecked({}); });
  QObject::connect(all, &QPushButton::clicked, &model, [&model] { model.checkAll(); });
  // Only asks: the model holds the question and the window shows it.
  QObject::connect(trash, &QPushButton::clicked, &model, [&model] { model.requestTrashSelected(); });
  follow(
      bar, model,
      [&model, text, clear, all, trash] {
        // Zero marks shows a hint in the secondary colour. Otherwise the text gives number and
        // size, with the plural "s" left out for 1: "1 item" but "3 items". Both branches set
        // colour and style, since either can follow the other.
        const int n = int(model.checked().size());
        if (n == 0) {
          text->setText(QStringLiteral("Select items to move to the Trash (recoverable)."));
          set_text_colour(text, palette::secondary());
          set_text_style(text, TextStyle::body);
        } else {
          text->setText(QStringLiteral("%1 item%2 \u00b7 %3")
                            .arg(n)
                            .arg(n == 1 ? QString() : QStringLiteral("s"))
                            .arg(q(human_size(model.selectedBytes()))));
          set_text_colour(text, palette::ink());
          set_text_style(text, TextStyle::body, true);
        }
        clear->setVisible(n > 0);
        // Off when nothing was found or everything is marked already. Only the numbers are
        // compared: with 5 items, 4 marks leave it on and 5 turn it off. This is why the bar
        // depends on itemsChanged as well as on checkedChanged.
        all->setEnabled(!model.items().empty() && n != int(model.items().size()));
        trash->setEnabled(n > 0);
      },
      &ManagerModel::checkedChanged, &ManagerModel::itemsChanged);
  return bar;
}

}  // namespace

// Stacks header, list or note, move failures, scan notes and totals bar, then ties each part to
// the model signals it depends on. The lambdas hold the model by reference, so it must outlive the
// pane.
QWidget* make_components_pane(ManagerModel& model, QWidget* parent) {
  const PaneFrame frame = make_pane_frame(QStringLiteral("Components"), [&model] { model.scanArtifacts(); }, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;
  auto* header = frame.header;

  auto* body = new QWidget(pane);
  // The order of adding fixes the page numbers used further down: 0 is the note and 1 is the list.
  auto* pages = new QStackedLayout(body);
  // Read once, when the pane is built, and copied into the updater below; a reason that changes
  // later is not picked up.
  const QString reason = model.scanDisabledReason();
  auto* note = new CenterNote(reason.isEmpty() ? QStringLiteral("checkmark.seal") : QStringLiteral("magnifyingglass"),
                              QString(), body);
  pages->addWidget(note);
  auto* scroll = new QScrollArea(body);
  scroll->setObjectName(QStringLiteral("componentsList"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // Rows fit the width (long names are elided), so there is never a
  // sideways scroll that would hide the size column.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  auto* sections = new QVBoxLayout(list);
  sections->setContentsMargins(0, 4, 0, 4);
  sections->setSpacing(0);
  scroll->setWidget(list);
  pages->addWidget(scroll);
  col->addWidget(body, 1);

  // Items the last move could not take to the Trash, each with its reason.
  auto* failures = new QLabel(pane);
  failures->setObjectName(QStringLiteral("trashErrors"));
  // Names and reasons are shown literally. With automatic detection, a file name containing
  // something like "<b>" could be taken as markup.
  failures->setTextFormat(Qt::PlainText);
  failures->setWordWrap(true);
  failures->setContentsMargins(14, 6, 14, 6);
  set_text_style(failures, TextStyle::caption);
  set_text_colour(failures, palette::orange().darker(130));
  col->addWidget(failures);
  // What the scan left out on purpose, so a missing item is explained.
  auto* notes = new QLabel(pane);
  notes->setObjectName(QStringLiteral("scanNotes"));
  notes->setTextFormat(Qt::PlainText);
  notes->setWordWrap(true);
  notes->setContentsMargins(14, 6, 14, 6);
  set_text_style(notes, TextStyle::caption);
  set_text_colour(notes, palette::secondary());
  col->addWidget(notes);
  col->addWidget(divider(pane));
  col->addWidget(make_totals_bar(model, pane));

  // Shared by the rebuild and the refresh lambdas, which both go on running after this function
  // has returned.
  auto views = std::make_shared<std::vector<SectionView*>>();
  follow(
      pane, model,
      [&model, sections, views] {
        clear_layout(sections);
        // Emptied together with the layout, so a later change of marks does not reach sections of
        // the previous build.
        views->clear();
        for (ArtifactCategory c : model.categoriesFound()) {
          auto* s = new SectionView(model, c, sections->parentWidget());
          views->push_back(s);
          sections->addWidget(s);
        }
        // Takes up the spare height, so that a few closed sections stay at the top and do not
        // spread over the pane.
        sections->addStretch(1);
      },
      &ManagerModel::itemsChanged, &ManagerModel::expandedChanged);
  // Marks change often and need no new widgets. Refreshing in place keeps the rows, and with them
  // the scroll position and the keyboard focus.
  QObject::connect(&model, &ManagerModel::checkedChanged, pane, [views] {
    for (SectionView* s : *views) s->refresh();
  });
  follow(
      pane, model,
      [&model, header, pages, note, reason] {
        header->set_busy(model.scanning() || model.trashing());
        // A running scan does not count as empty, or the note would claim that nothing is
        // installed before the scan has had time to find anything.
        const bool empty = model.items().empty() && !model.scanning();
        note->set_text(reason.isEmpty() ? QStringLiteral("Nothing installed for ") +
                                              q(model.identity().display) + QStringLiteral(".")
                                        : reason);
        pages->setCurrentIndex(empty ? 0 : 1);
      },
      &ManagerModel::itemsChanged, &ManagerModel::scanningChanged, &ManagerModel::trashingChanged);
  follow(
      pane, model,
      [&model, failures] {
        // A local copy, so that begin and end below belong to the same container. Each entry
        // becomes one line, with the key before the dash and the reason after it.
        const auto errors = model.trashErrors();
        QStringList lines;
        if (!errors.isEmpty()) lines << QStringLiteral("Not moved to the Trash:");
        for (auto it = errors.begin(); it != errors.end(); ++it) lines << it.key() + QStringLiteral(" \u2014 ") + it.value();
        failures->setText(lines.join(QLatin1Char('\n')));
        failures->setVisible(!errors.isEmpty());
      },
      &ManagerModel::trashErrorsChanged);
  follow(
      pane, model,
      [&model, notes] {
        // Keeps a long list from pushing the items off the pane. With 7 notes, 5 are shown,
        // followed by "and 2 more"; the tooltip has all 7.
        constexpr int kShown = 5;
        const QStringList all = model.scanNotes();
        QStringList lines;
        if (!all.isEmpty()) lines << QStringLiteral("Left out by the scan:");
        for (int i = 0; i < all.size() && i < kShown; ++i) lines << all[i];
        if (all.size() > kShown) lines << QStringLiteral("and %1 more").arg(all.size() - kShown);
        notes->setText(lines.join(QLatin1Char('\n')));
        notes->setToolTip(all.join(QLatin1Char('\n')));
        notes->setVisible(!all.isEmpty());
      },
      &ManagerModel::scanNotesChanged);
  // Starts a scan only if there is nothing to show and none is running, so results already there
  // are kept. A scan that found nothing leaves the list empty, so this can start another.
  when_shown(pane, [&model] {
    if (model.items().empty() && !model.scanning()) model.scanArtifacts();
  });
  return pane;
}

}  // namespace ostrel::ui
