// The window as the program builds it (make_app), over a scripted core,
// driven by clicks under a virtual X server. Every pane is saved as a PNG
// in the folder named by OSTREL_UI_SHOTS.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeySequence>
#include <QScrollArea>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app.hpp"
#include "held_core.hpp"
#include "automation.hpp"
#include "chrome.hpp"
#include "panes.hpp"
#include "platform.hpp"

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::HeldCore;

// Points at the QTemporaryDir that main owns, set before the tests run. The tests share this one
// folder, so a file that one test leaves behind is still there for the next.
QTemporaryDir* g_home = nullptr;

// Lets the event loop run until `done` holds or the time is up.
bool wait_for(const std::function<bool()>& done, int ms = 30000) {
  // A steady clock keeps the deadline right even if the system time is changed during a run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before any events run, so a state that already holds returns at once,
  // with queued events still waiting. The deadline is looked at after a failed test, so `done`
  // runs at least once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

// Replaces a file that is already there. The stream is a temporary, so the text is flushed and
// closed when the statement ends, before the window can read the file.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The fixture prepares the scripted core, the identity file and the platform hooks, but does not
// build the window. A test first sets its environment variables and the core's answers and then
// calls open(), because the start pane, the title and the first probe depend on them.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written anew for each test, since the home folder is shared and LongNames puts other text
    // into the same file.
    identity_file_ = fs::path(g_home->path().toStdString()) / "identity.toml";
    write_file(identity_file_,
               "name = \"vek\"\ndisplay = \"Vek\"\nbundle_prefix = \"dev.vek\"\n"
               "launch_agent = \"dev.vek.varnix\"\nserver_port = \"8765\"\nserver_log = \"~/varnix.log\"\n");
    qputenv("OSTREL_IDENTITY_TOML", QByteArray::fromStdString(identity_file_.string()));
    core_ = std::make_shared<HeldCore>();
    status().installed = true;
    status().version = "1.2.0";
    status().commit = "abc1234";
    status().provider = "local";
    // Saved before the hooks below replace its members. They capture this fixture, so leaving them
    // in place would let a later test call into a destroyed object.
    saved_ = platform();
    // The hook notes the path and opens nothing. It reads launcher_ at the time of the call, so a
    // test may change the answer at any point before the click.
    platform().open_file = [this](const QString& p) {
      opened_ << p;
      return launcher_;
    };
    platform().reveal = [this](const QString& p) {
      revealed_ << p;
      return launcher_;
    };
    // Hands back chosen_, which is empty unless a test sets it, so by default the user has
    // cancelled the chooser.
    platform().choose_folder = [this](QWidget*, const QString& prompt) -> std::optional<QString> {
      prompts_ << prompt;
      return chosen_;
    };
  }

  // The order matters. Held steps are released first, or the wait for pending tasks would run to
  // its time limit. The window goes before the model because its panes keep references to the
  // model. The platform hooks come back once nothing is left that could call them.
  void TearDown() override {
    core_->release_all();
    // The model is null when a test did not get as far as building the window.
    if (app_.model) wait_for([&] { return app_.model->pendingTasks() == 0; });
    app_.window.reset();
    app_.model.reset();
    platform() = saved_;
    // All tests run in one process, so a variable left set would choose the pane, identity or
    // project of the next test.
    qunsetenv("OSTREL_PANE");
    qunsetenv("OSTREL_IDENTITY_TOML");
    qunsetenv("OSTREL_PROJECT_DIR");
  }

  // Shows the window and, unless told otherwise, waits for the first probe. Pass false when the
  // status step is held, as that wait could not succeed. The assertions here leave this function
  // and not the calling test.
  void open(bool wait_probe = true) {
    ModelOptions options;
    options.core = core_;
    app_ = make_app(options);
    app_.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app_.window.get()));
    if (wait_probe) {
      // The status is an optional that stays empty until the first probe has answered, so this
      // does not depend on what the probe said.
      ASSERT_TRUE(wait_for([&] { return app_.model->status().has_value(); }));
      // The panes' own first steps have ended too: scripts may change now.
      ASSERT_TRUE(wait_for([&] { return app_.model->pendingTasks() == 0; }));
    }
  }

  MainWindow& window() { return *app_.window; }
  ManagerModel& model() { return *app_.model; }

  template <class T = QWidget>
  T* find(const QString& name, const QString& key = {}) {
    for (T* w : window().findChildren<T*>(name)) {
      // A widget also counts as invisible when one of its parents is hidden, so a widget of the
      // same name in a pane that is not on show is passed over.
      if (!w->isVisible()) continue;
      if (key.isEmpty()) return w;
      for (const char* p : {"path", "slug", "id", "category", "real"})
        if (w->property(p).toString() == key) return w;
    }
    return nullptr;
  }

  // Like find, but waits for the widget to be shown (new widgets are shown
  // by a queued event) and fails the test when it never is.
  template <class T = QWidget>
  T* get(const QString& name, const QString& key = {}) {
    T* found = nullptr;
    // The condition stores what it found, so the pointer returned is the very widget that ended
    // the wait.
    wait_for([&] { return (found = find<T>(name, key)) != nullptr; });
    EXPECT_NE(found, nullptr) << name.toStdString() << " " << key.toStdString();
    // The fatal assertions of googletest need a function that returns void, so an exception ends
    // the test here. Googletest reports it as a failure and still runs TearDown.
    if (!found) throw std::runtime_error("no widget " + name.toStdString());
    return found;
  }

  // Clicks the pane's row in the sidebar, as the user does.
  void choose(Pane pane) {
    // Takes the list by name without the visibility test of find().
    auto* list = window().findChild<QListWidget*>(QStringLiteral("sidebar"));
    const auto& all = ManagerModel::allPanes();
    // The position in allPanes() is used as the row number, so the sidebar must list the panes in
    // that same order.
    const int row = int(std::find(all.begin(), all.end(), pane) - all.begin());
    const QRect r = list->visualItemRect(list->item(row));
    // Item views take mouse input on their viewport, and visualItemRect answers in the viewport's
    // coordinates, so the click is sent there and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    ASSERT_TRUE(wait_for([&] {
      return window().current_pane() && window().current_pane()->objectName() == "pane." + pane_key(pane);
    }));
  }

  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    // The event goes straight to the given widget, even if a child lies at its centre. A disabled
    // widget ignores it, so a test that needs an effect must wait until the widget is enabled.
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }

  // The visible question box, when one is up.
  QMessageBox* question() {
    // A dialog is normally a window of its own, so the top-level widgets are searched first. The
    // second loop covers a box that sits inside the main window.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    for (auto* box : window().findChildren<QMessageBox*>())
      if (box->isVisible()) return box;
    return nullptr;
  }

  // Takes the object name of a button, such as confirmAccept or confirmCancel, and returns once
  // the question is gone. The last wait looks for any visible box, so an answer that brings up a
  // second question at once would make it time out.
  void answer(const char* button) {
    ASSERT_TRUE(wait_for([&] { return question() != nullptr; }));
    auto* b = question()->findChild<QPushButton*>(QString::fromLatin1(button));
    ASSERT_NE(b, nullptr);
    b->click();
    ASSERT_TRUE(wait_for([&] { return question() == nullptr; }));
  }

  void shot(const QString& name) {
    // Without the variable the pictures go to a folder under the system's temporary folder, so a
    // plain run needs no setup.
    const QString dir = qEnvironmentVariable("OSTREL_UI_SHOTS", QDir::tempPath() + "/ostrel_ui_shots");
    QDir().mkpath(dir);
    // Gives pending layout and paint events time to run, so the picture shows the present state.
    QTest::qWait(50);
    const QString file = dir + "/" + name + ".png";
    // A question is a window of its own: then the whole screen is taken.
    const QPixmap pm = question() ? window().screen()->grabWindow(0) : window().grab();
    ASSERT_TRUE(pm.save(file)) << file.toStdString();
  }

  // Describes an artifact below the private home without creating it. The scripted core reports
  // these items itself, so most tests need no real file.
  FoundItem item(const std::string& rel, ArtifactCategory c, int64_t bytes) {
    FoundItem i;
    i.url = fs::path(g_home->path().toStdString()) / rel;
    i.category = c;
    i.size_bytes = bytes;
    return i;
  }

  // Tests also use its parent folder to name a file that does not exist there.
  fs::path identity_file_;
  // What the next status probes answer.
  Status& status() { return core_->status.fallback; }
  // The calls of one step, each "name arg...".
  QStringList calls_of(const QString& step) {
    // The step must be the whole entry or be followed by a space. So "start" matches "start
    // dev.vek.varnix", while a longer step name that merely begins with the same letters does not
    // match.
    QStringList out;
    for (const QString& c : core_->calls())
      if (c == step || c.startsWith(step + ' ')) out << c;
    return out;
  }

  // Shared with the model through ModelOptions, so a test can change answers, hold steps and read
  // the call log while the window is running.
  std::shared_ptr<HeldCore> core_;
  // Holds the window and the model. TearDown resets them one by one, because the order in which
  // they go matters.
  App app_;
  Platform saved_;
  // What the platform hooks were given, in call order. Tests compare the whole lists, so an extra
  // call fails them as well as a missing one.
  QStringList opened_, revealed_, prompts_;
  // Empty stands for a cancelled chooser.
  std::optional<QString> chosen_;
  // Whether a launcher is installed, as the platform answers.
  bool launcher_ = true;
};

// The title is the display name from the identity file followed by "Manager", so display = "Vek"
// gives "Vek Manager".
TEST_F(Window, TitleComesFromTheIdentityFileAndTheMinimumSizeHolds) {
  open();
  EXPECT_EQ(window().windowTitle(), "Vek Manager");
  window().resize(300, 200);
  // A resize passes through the window system and may be answered later, so the size is read after
  // a pause.
  QTest::qWait(100);
  EXPECT_GE(window().width(), kMinWidth);
  EXPECT_GE(window().height(), kMinHeight);
  // Only the detail grows: the sidebar keeps its width.
  window().resize(1100, 700);
  QTest::qWait(100);
  EXPECT_EQ(window().findChild<QWidget*>("sidebarColumn")->width(), 180);
}

// The variable names a file that is not there. The window must still open, with the built-in name
// in its title.
TEST_F(Window, WithoutAnIdentityFileTheDefaultNameIsShown) {
  qputenv("OSTREL_IDENTITY_TOML", QByteArray::fromStdString((identity_file_.parent_path() / "missing.toml").string()));
  open();
  EXPECT_EQ(window().windowTitle(), "Code Manager");
}

TEST_F(Window, EveryPaneOpensFromTheSidebarAndIsSaved) {
  // Items of two categories, so that the components pane is saved with real sections and not with
  // its empty note.
  core_->found.fallback = {item("bin/vek", ArtifactCategory::executables, 4096),
                           item(".cache/vek", ArtifactCategory::caches, 300000)};
  open();
  for (Pane p : ManagerModel::allPanes()) {
    SCOPED_TRACE(pane_key(p).toStdString());
    choose(p);
    // choose() has already waited for the shown pane. The model's section and the sidebar's
    // current item must agree with it.
    EXPECT_EQ(model().section(), p);
    auto* list = window().findChild<QListWidget*>("sidebar");
    EXPECT_EQ(list->currentItem()->text(), ManagerModel::paneTitle(p));
    // Leaves time for work that the pane starts when it is shown, so the picture is less likely to
    // catch it half filled.
    QTest::qWait(200);
    shot(QStringLiteral("pane_") + pane_key(p));
  }
}

TEST_F(Window, StartsOnThePaneNamedInTheEnvironmentWithOneProbe) {
  qputenv("OSTREL_PANE", "guide");
  open();
  EXPECT_EQ(window().current_pane()->objectName(), "pane.guide");
  EXPECT_EQ(window().findChild<QListWidget*>("sidebar")->currentItem()->text(), "Guide");
  // A second probe might start a little later, so the count is read after an idle pause. It must
  // still be the one probe that open() waited for.
  QTest::qWait(300);
  EXPECT_EQ(core_->count("status"), 1);
  // A cleared list selection leaves the pane chosen and shown.
  window().findChild<QListWidget*>("sidebar")->setCurrentRow(-1);
  EXPECT_EQ(window().current_pane()->objectName(), "pane.guide");
  EXPECT_EQ(window().findChild<QListWidget*>("sidebar")->currentItem()->text(), "Guide");
}

// The model row is expected to be orange too, although the test sets nothing for it: a fresh
// Status reports no model.
TEST_F(Window, StatusDotsAreGreenForGoodAndOrangeForBad) {
  status().installed = true;
  status().backend_running = false;
  open();
  const struct {
    const char* row;
    QColor want;
  } cases[] = {{"stat.status", palette::green()}, {"stat.backend", palette::orange()}, {"stat.model", palette::orange()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto* row = find<StatRow>(QString::fromLatin1(c.row));
    ASSERT_NE(row, nullptr);
    auto* dot = row->findChild<StatusDot*>();
    ASSERT_TRUE(dot && dot->isVisible());
    const QImage img = dot->grab().toImage();
    // The centre pixel is compared because the rim of a round dot is blended with the background.
    // rgb() makes both sides opaque, so alpha plays no part.
    EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() / 2).rgb(), c.want.rgb());
  }
  // Rows without a flag have no dot.
  EXPECT_FALSE(get<StatRow>("stat.version")->findChild<StatusDot*>()->isVisible());
  // The commit follows the version in brackets when both are known.
  EXPECT_EQ(get<StatRow>("stat.version")->value(), "1.2.0 (abc1234)");
  EXPECT_EQ(get<StatRow>("stat.backend")->value(), "stopped");
  shot("overview_dots");
}

// Runs several probe results through one open window, so a value left over from the case before
// would show up as a wrong row.
TEST_F(Window, OverviewRowsFollowEachProbe) {
  // Default-constructed and left alone, so the first case checks how the placeholders themselves
  // are worded.
  Status never;  // the probe's placeholders
  Status up = never;
  up.installed = true;
  up.version = "2.0";
  up.commit = "f00d";
  up.backend_running = true;
  up.model_present = true;
  // Zero bytes with the model present must still be shown as a size, in the wording that
  // human_size(0) gives.
  up.model_bytes = 0;
  up.provider = "varnix";
  const struct {
    const char* name;
    Status status;
    std::vector<QString> values;  // Status, Version, Backend, Model, Provider
  } cases[] = {
      {"never probed", never, {"Not installed", "not installed", "stopped", "absent", "\u2014"}},
      {"running", up,
       {"Installed", "2.0 (f00d)", "running dev.vek.varnix:8765",
        "present " + QString::fromStdString(human_size(0)), "varnix"}},
      // What the probe could not read is not shown as a value.
      {"no commit", [&] { Status x = up; x.commit = kNotFound; return x; }(),
       {"Installed", "2.0", "running dev.vek.varnix:8765", "present " + QString::fromStdString(human_size(0)), "varnix"}},
      {"no version", [&] { Status x = up; x.version = kNotFound; x.commit = kNotFound; return x; }(),
       {"Installed", "unknown", "running dev.vek.varnix:8765", "present " + QString::fromStdString(human_size(0)),
        "varnix"}},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the click, so the wait below can ask for exactly one more probe. With
    // pendingTasks() back at zero as well, the rows belong to this case and not to the one before.
    const int before = core_->count("status");
    status() = c.status;
    click(get("paneRefresh"));
    ASSERT_TRUE(wait_for([&] { return core_->count("status") == before + 1 && model().pendingTasks() == 0; }));
    int i = 0;
    // The values of a case are read by position, so this list and the `values` vectors must keep
    // the same order.
    for (const char* row : {"stat.status", "stat.version", "stat.backend", "stat.model", "stat.provider"})
      EXPECT_EQ(get<StatRow>(row)->value(), c.values[size_t(i++)]) << row;
  }
}

// Follows one start from click to result: the model calls the core, a new probe finds the backend
// running, and the pane redraws from that probe.
TEST_F(Window, ServicesButtonsFollowTheRunningState) {
  qputenv("OSTREL_PANE", "services");
  open();
  auto* start = find<QPushButton>("serviceStart");
  auto* stop = find<QPushButton>("serviceStop");
  ASSERT_TRUE(start && stop);
  EXPECT_EQ(get<StatRow>("stat.varnix")->value(), "stopped");
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_FALSE(get<QPushButton>("serviceRestart")->isEnabled());
  // Changed before the click, because the probe that follows the start may run at any time after
  // it.
  status().backend_running = true;  // what the probe after the start finds
  click(start);
  ASSERT_TRUE(wait_for([&] { return get<StatRow>("stat.varnix")->value() == "running  :8765"; }));
  // The argument is the launch_agent of the identity file. Comparing the whole list also shows
  // that one click made one call.
  EXPECT_EQ(calls_of("start"), QStringList{"start dev.vek.varnix"});
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  // The row was found through get(), so it is visible here. The pixel at (4, 4) has to lie inside
  // the dot, which ties this check to the dot's size.
  const QImage img = get<StatRow>("stat.varnix")->findChild<StatusDot*>()->grab().toImage();
  EXPECT_EQ(img.pixelColor(4, 4).rgb(), palette::green().rgb());
  click(get<QPushButton>("serviceOpenLog"));
  // The identity file says "~/varnix.log". The tilde becomes the private home, as main points HOME
  // there.
  EXPECT_EQ(opened_, QStringList{g_home->path() + "/varnix.log"});
}

// Opens the components pane on three items: index 0 is an executable, 1 and 2 are caches. Tests
// name them through path(), so the order of this list matters to them.
class Components : public Window {
 protected:
  void SetUp() override {
    // Must run first, since it creates core_, which the next line fills in.
    Window::SetUp();
    core_->found.fallback = {item("bin/vek", ArtifactCategory::executables, 4096),
                             item(".cache/vek", ArtifactCategory::caches, 300000),
                             item(".cache/vek.updates", ArtifactCategory::caches, 5000)};
    qputenv("OSTREL_PANE", "components");
    open();
    // The scan may be over before its rows are on show, so the fixture waits for a visible row as
    // well.
    ASSERT_TRUE(wait_for([&] { return find("itemRow") != nullptr; }));
  }
  // Reads the scripted answer and not the screen, so it gives the expected path even when the row
  // is hidden or gone. An index past the end throws.
  QString path(size_t i) { return QString::fromStdString(core_->found.fallback.at(i).path()); }
  QString totals() { return get<QLabel>("totalsText")->text(); }
};

TEST_F(Components, RowsAndSectionBoxesMarkItems) {
  EXPECT_EQ(totals(), "Select items to move to the Trash (recoverable).");
  EXPECT_FALSE(get("totalsTrash")->isEnabled());
  EXPECT_TRUE(get("totalsSelectAll")->isEnabled());
  // With nothing marked there is no visible Clear button. It is used further down, once marks
  // exist.
  EXPECT_EQ(find("totalsClear"), nullptr);

  click(get("itemRow", path(0)));
  EXPECT_TRUE(model().isChecked(path(0)));
  // Marking one item changes the hint into a count. The size after the dot is left out of the
  // comparison.
  EXPECT_TRUE(totals().startsWith("1 item \u00b7 ")) << totals().toStdString();
  EXPECT_TRUE(get("totalsTrash")->isEnabled());

  // The Caches box marks both of its items and leaves the other mark alone...
  auto* caches = get("section", "Caches");
  ASSERT_NE(caches, nullptr);
  click(caches->findChild<QToolButton*>("sectionCheck"));
  // Path 0 was ticked by hand, and the section box adds paths 1 and 2. Comparing the whole set
  // shows that nothing else was touched.
  EXPECT_EQ(model().checked(), (QSet<QString>{path(0), path(1), path(2)}));
  EXPECT_TRUE(totals().startsWith("3 items \u00b7 "));
  // All three items are marked now, so there is nothing left to select.
  EXPECT_FALSE(get("totalsSelectAll")->isEnabled());
  // ...and a second press clears only its own.
  ASSERT_NE(find("section", "Caches"), nullptr);
  // The section is looked up again instead of reusing `caches`, so the step holds even if the list
  // built new widgets after the first press.
  click(get("section", "Caches")->findChild<QToolButton*>("sectionCheck"));
  EXPECT_EQ(model().checked(), QSet<QString>{path(0)});

  // Collapsing hides the rows but keeps the marks and the count.
  click(get("section", "Executables")->findChild<QToolButton*>("sectionDisclose"));
  // Both conditions are needed: the row could also be missing for a moment while the section
  // itself is not on show.
  ASSERT_TRUE(wait_for([&] { return find("itemRow", path(0)) == nullptr && find("section", "Executables"); }));
  EXPECT_TRUE(model().isChecked(path(0)));
  EXPECT_EQ(get("section", "Executables")->findChild<QLabel*>("sectionCount")->text(), "\u00b7 1");
  click(get("totalsClear"));
  EXPECT_TRUE(model().checked().isEmpty());
  shot("components_marks");
}

// Goes through the question twice. Cancel must leave both the files and the mark alone, and accept
// must make one call with all marked paths and then scan again.
TEST_F(Components, MoveToTrashAsksFirstAndCancelMovesNothing) {
  const QString first = path(0), second = path(1), third = path(2);
  click(get("itemRow", second));
  click(get("totalsTrash"));
  ASSERT_TRUE(wait_for([&] { return question() != nullptr; }));
  EXPECT_TRUE(question()->text().contains("Trash")) << question()->text().toStdString();
  EXPECT_TRUE(question()->detailedText().contains(second));
  shot("components_question");
  answer("confirmCancel");
  // Nothing is expected to happen, so there is no event to wait for. The pause gives a wrongly
  // started move time to appear in the call log.
  QTest::qWait(200);
  EXPECT_TRUE(calls_of("trash").isEmpty());
  EXPECT_TRUE(model().isChecked(second));

  click(get("itemRow", first));
  click(get("totalsTrash"));
  // Scans are numbered from zero: number 0 filled the list in SetUp, so number 1 is the one after
  // the move. It must be in place before the question is accepted, and it leaves just the third
  // item.
  core_->found.by_call[1] = {core_->found.fallback[2]};  // the rescan after the move
  answer("confirmAccept");
  // Waits for the end of the scan too, so the checks below do not read a list that is still
  // changing.
  ASSERT_TRUE(wait_for([&] { return find("itemRow", second) == nullptr && !model().scanning(); }));
  // One call carries both paths. The second item was ticked first, yet the first is named first,
  // so the order does not follow the clicks.
  EXPECT_EQ(calls_of("trash"), QStringList{"trash " + first + " " + second});
  EXPECT_NE(get("itemRow", third), nullptr);
  EXPECT_TRUE(model().checked().isEmpty());
}

TEST_F(Components, AnItemThatCouldNotBeMovedIsNamedWithItsReason) {
  // Replaces the core's answer to a move: for each path it returns a result whose success flag is
  // false, with the reason beside it.
  core_->trasher = [](const std::vector<fs::path>& paths) {
    std::vector<TrashResult> out;
    for (const auto& p : paths) out.push_back(TrashResult{p.string(), false, "Permission denied", "", ""});
    return out;
  };
  click(get("itemRow", path(2)));
  click(get("totalsTrash"));
  answer("confirmAccept");
  ASSERT_TRUE(wait_for([&] { return find<QLabel>("trashErrors") != nullptr; }));
  const QString shown = get<QLabel>("trashErrors")->text();
  EXPECT_TRUE(shown.contains(path(2))) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Permission denied")) << shown.toStdString();
  // The item was not moved and the scripted scan still reports it, so its row has to stay.
  EXPECT_NE(get("itemRow", path(2)), nullptr);
  shot("components_trash_failed");
}

TEST_F(Window, ComponentsNoteWhenNothingIsFound) {
  qputenv("OSTREL_PANE", "components");
  open();
  // scanning() is also false before a scan has begun, so the count is needed to tell "finished"
  // from "not started".
  ASSERT_TRUE(wait_for([&] { return core_->count("scan") == 1 && !model().scanning(); }));
  ASSERT_TRUE(wait_for([&] { return find<QLabel>("centerNoteText") != nullptr; }));
  // The note uses the display name of the identity file, not its lower-case name.
  EXPECT_EQ(get<QLabel>("centerNoteText")->text(), "Nothing installed for Vek.");
  EXPECT_FALSE(get("totalsSelectAll")->isEnabled());
  // Coming back to the empty pane scans again.
  choose(Pane::guide);
  // The pane is left and entered again without Refresh. Having no items, it must ask the core a
  // second time on being shown.
  choose(Pane::components);
  EXPECT_TRUE(wait_for([&] { return core_->count("scan") == 2; }));
}

// Without an identity the pane has nothing to search for. Neither showing it nor pressing Refresh
// may reach the core, and the note gives the model's own reason.
TEST_F(Window, WithoutAnIdentityFileTheComponentsPaneNeverScans) {
  qputenv("OSTREL_IDENTITY_TOML", QByteArray::fromStdString((identity_file_.parent_path() / "missing.toml").string()));
  // The core does have an item to report, so a scan that slipped through would be seen as a row as
  // well as in the count.
  core_->found.fallback = {item("bin/vek", ArtifactCategory::executables, 4096)};
  qputenv("OSTREL_PANE", "components");
  open();
  click(get("paneRefresh"));
  // The checks below are for things that must not happen, so they come after a pause and not after
  // a wait for a condition.
  QTest::qWait(300);
  EXPECT_EQ(core_->count("scan"), 0);
  EXPECT_EQ(find("itemRow"), nullptr);
  ASSERT_FALSE(model().scanDisabledReason().isEmpty());
  EXPECT_EQ(get<QLabel>("centerNoteText")->text(), model().scanDisabledReason());
  // The note says where the identity file goes.
  EXPECT_TRUE(get<QLabel>("centerNoteText")->text().contains((identity_file_.parent_path() / "missing.toml").c_str()));
  shot("components_no_identity");
}

TEST_F(Window, NamesFromDiskAreNeverReadAsMarkup) {
  // A file name that looks like HTML. A label that guesses its format could take the tag as markup
  // and drop it from view.
  core_->found.fallback = {item("<i>bold", ArtifactCategory::caches, 10)};
  qputenv("OSTREL_PANE", "components");
  open();
  auto* row = get("itemRow", QString::fromStdString(core_->found.fallback[0].path()));
  auto* name = row->findChild<QLabel*>("itemName");
  EXPECT_EQ(name->text(), "<i>bold");
  // Checking the text alone would not be enough: text() returns the string as it was set, tag
  // included, even when the label draws it as markup.
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  click(row);
  click(get("totalsTrash"));
  ASSERT_TRUE(wait_for([&] { return question() != nullptr; }));
  // The question shows the same path, so it needs the same plain format as the row.
  EXPECT_EQ(question()->textFormat(), Qt::PlainText);
  answer("confirmCancel");
}

// Removing asks because it takes files away, while installing goes ahead at once. The test drives
// both on two rows that differ just in id and folder.
TEST_F(Window, DatabaseRemovalAsksFirstAndInstallDoesNot) {
  const fs::path dest = fs::path(g_home->path().toStdString()) / "dbs" / "installed";
  // The folder is really created. The two entries have the same name and detail, so what makes one
  // read as installed is that its folder exists.
  fs::create_directories(dest);
  Database db;
  db.id = "db-ai";
  db.name = "AI";
  db.detail = "papers";
  db.dest = dest.string();
  // A copy that differs in its id and in a folder that is not created, so it must read as not
  // installed.
  Database absent = db;
  absent.id = "db-re";
  absent.dest = (dest.parent_path() / "absent").string();
  core_->databases.fallback = {db, absent};
  // The move is reported as done, but the folder stays on the disk because the scripted core does
  // not touch it.
  core_->uninstall_db.fallback = {TrashResult{dest.string(), true, std::nullopt, "", ""}};
  qputenv("OSTREL_PANE", "databases");
  open();
  ASSERT_TRUE(wait_for([&] { return find("databaseRow", "db-ai") != nullptr; }));
  auto* row = get("databaseRow", "db-ai");
  EXPECT_EQ(row->findChild<QLabel*>("databaseState")->text(), "installed \u00b7 " + QString::fromStdString(dest.string()));
  auto* button = row->findChild<QPushButton*>("databaseButton");
  EXPECT_EQ(button->text(), "Remove");
  click(button);
  answer("confirmCancel");
  QTest::qWait(200);
  EXPECT_TRUE(calls_of("db-uninstall").isEmpty());
  // The row is fetched again instead of pressing the earlier pointer, in case the list was rebuilt
  // after the cancelled question.
  click(get("databaseRow", "db-ai")->findChild<QPushButton*>("databaseButton"));
  answer("confirmAccept");
  ASSERT_TRUE(wait_for([&] { return calls_of("db-uninstall") == QStringList{"db-uninstall db-ai"}; }));
  // Buttons are disabled while an action runs, so the Install click further down would be lost if
  // it came before the removal had ended.
  ASSERT_TRUE(wait_for([&] { return !model().busy(); }));

  auto* other = get("databaseRow", "db-re");
  EXPECT_EQ(other->findChild<QLabel*>("databaseState")->text(), "not installed");
  EXPECT_EQ(other->findChild<QPushButton*>("databaseButton")->text(), "Install");
  // Keeps the install from ending, so the busy state can be looked at without racing against it.
  core_->hold("db-install");
  click(other->findChild<QPushButton*>("databaseButton"));
  ASSERT_TRUE(wait_for([&] { return calls_of("db-install") == QStringList{"db-install db-re"}; }));
  EXPECT_EQ(question(), nullptr);
  // While it copies, every row's button waits.
  ASSERT_TRUE(wait_for([&] {
    // Hidden buttons are skipped. One that is both visible and enabled is enough to keep waiting.
    for (auto* b : window().findChildren<QPushButton*>("databaseButton"))
      if (b->isVisible() && b->isEnabled()) return false;
    return true;
  }));
  core_->release_all();
}

// Three copies cover the cases: `inside` holds the served target, `itself` is present but not
// served, and `gone` is not there. The serving label, the serve button and the size text are
// checked against these.
TEST_F(Window, CrucibleMarksTheCopyThatHoldsTheServedTarget) {
  const fs::path home = g_home->path().toStdString();
  // The fifth field is false for the copy that must be marked as serving and true for the other
  // two, so the mark cannot simply follow that field.
  crucible::Site inside{"~/a", home / "a", true, "Disk A", false, 2048};
  crucible::Site itself{"~/b", home / "b", true, "Disk B", true, 4096};
  crucible::Site gone{"~/c", home / "c", false, "Disk C", true, 0};
  core_->topology.fallback.sites = {inside, itself, gone};
  core_->topology.fallback.root_link = {home / "root", home / "a", true};
  // The target is the folder "model" below home/a, so the copy is found by containment and not by
  // an equal path. The last field is false, which is what brings up the dangling warning, yet the
  // copy is still marked.
  core_->topology.fallback.active_link = {home / "active", home / "a" / "model", false};
  qputenv("OSTREL_PANE", "crucible");
  open();
  ASSERT_TRUE(wait_for([&] { return find("siteRow") != nullptr; }));
  auto* a = get("siteRow", QString::fromStdString((home / "a").string()));
  auto* b = get("siteRow", QString::fromStdString((home / "b").string()));
  auto* c = get("siteRow", QString::fromStdString((home / "c").string()));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->findChild<QLabel*>("siteServing"), nullptr);
  // The copy that already serves offers no button to serve from it.
  EXPECT_EQ(a->findChild<QPushButton*>("siteServe"), nullptr);
  EXPECT_NE(b->findChild<QPushButton*>("siteServe"), nullptr);
  // A copy that is absent cannot be served from either, so it has no button and its size reads
  // "absent".
  EXPECT_EQ(c->findChild<QPushButton*>("siteServe"), nullptr);
  EXPECT_EQ(c->findChild<QLabel*>("siteSize")->text(), "absent");
  EXPECT_NE(get("danglingWarning"), nullptr);
  EXPECT_EQ(find("noServedModel"), nullptr);
  EXPECT_EQ(find("noSites"), nullptr);
  EXPECT_EQ(get<StatRow>("stat.serving")->value(), QString::fromStdString((home / "a" / "model").string()));
  // A click on the row outside its button shows the folder.
  click(c);
  // The path is handed over even though the copy is absent. The pane leaves it to the platform to
  // show it or not.
  EXPECT_EQ(revealed_, QStringList{QString::fromStdString((home / "c").string())});
  // The folder chooser asks with its own button text; a cancel changes nothing.
  click(get("crucibleSetRoot"));
  EXPECT_EQ(prompts_, QStringList{"Use as Crucible"});
  shot("crucible_sites");
}

// The project variable is not set here, so the pane starts without a folder. The two script
// installs are disabled then, while the desktop check box can still be set.
TEST_F(Window, InstallPaneLocatesTheProjectFolder) {
  qputenv("OSTREL_PANE", "install");
  open();
  EXPECT_EQ(find("installProjectDir"), nullptr);
  EXPECT_FALSE(get("installEverything")->isEnabled());
  EXPECT_FALSE(get("installCli")->isEnabled());
  EXPECT_TRUE(get("installDesktop")->isEnabled());
  // A cancelled chooser changes nothing.
  click(get("installLocate"));
  EXPECT_EQ(prompts_, QStringList{"Choose"});
  // chosen_ is still empty, so the hook reported a cancel, and the model must not take that as a
  // folder.
  EXPECT_TRUE(model().projectDir().isEmpty());
  // Nothing creates this folder. The pane takes the chosen path as it is and enables the buttons.
  chosen_ = g_home->path() + "/proj";
  click(get("installLocate"));
  ASSERT_TRUE(wait_for([&] { return find<ElidedLabel>("installProjectDir") != nullptr; }));
  EXPECT_EQ(get<ElidedLabel>("installProjectDir")->text(), *chosen_);
  EXPECT_TRUE(get("installEverything")->isEnabled());
  EXPECT_EQ(get<QPushButton>("installEverything")->text(), "Install / Update Everything");
  EXPECT_NE(get("installChange"), nullptr);
}

// A present model can be removed but not installed again, and the removal asks first. The row text
// is built with human_size() so that the test does not repeat its format.
TEST_F(Window, ModelRemovalAsksFirst) {
  status().model_present = true;
  status().model_bytes = 4'000'000'000;
  status().model_path = g_home->path().toStdString() + "/models/m";
  qputenv("OSTREL_PANE", "model");
  open();
  EXPECT_TRUE(wait_for([&] { return get<StatRow>("stat.model")->value().contains("present"); }));
  EXPECT_EQ(get<StatRow>("stat.model")->value(), "Model  \u00b7  present  " + QString::fromStdString(human_size(4'000'000'000)));
  EXPECT_TRUE(get("modelRemove")->isEnabled());
  EXPECT_FALSE(get("modelInstall")->isEnabled());
  click(get("modelRemove"));
  ASSERT_TRUE(wait_for([&] { return question() != nullptr; }));
  // indexOf returns -1 when the word is not there, so this says that the accept button mentions
  // the Trash.
  EXPECT_NE(question()->findChild<QPushButton*>("confirmAccept")->text().indexOf("Trash"), -1);
  answer("confirmCancel");
  click(get("modelReveal"));
  // The path comes from model_path in the probe's answer. Having a single entry also shows that
  // the cancelled removal revealed nothing.
  EXPECT_EQ(revealed_, QStringList{g_home->path() + "/models/m"});
}

// Holds the status step so that the probe cannot end, then uses the window as a user would. Were
// the probe run on the thread of the window, the event loop would stand still and these clicks
// would fail.
TEST_F(Window, NothingBlocksTheWindowWhileAProbeRuns) {
  core_->hold("status");
  // No wait for the probe: it is held, so the status cannot arrive.
  open(false);
  auto* header = find<PaneHeader>("paneHeader");
  EXPECT_TRUE(header->busy());
  EXPECT_EQ(get<QLabel>("centerNoteText")->text(), "Probing\u2026");
  EXPECT_EQ(find("overviewRows"), nullptr);
  // The probe is held open, yet the sidebar answers at once.
  choose(Pane::guide);
  // Coming back to the overview must show the same "Probing" note, since the probe from the start
  // is still going on.
  choose(Pane::overview);
  EXPECT_EQ(get<QLabel>("centerNoteText")->text(), "Probing\u2026");
  core_->release_all();
  ASSERT_TRUE(wait_for([&] { return find("overviewRows") != nullptr; }));
  EXPECT_FALSE(get<PaneHeader>("paneHeader")->busy());
  EXPECT_EQ(get<StatRow>("stat.status")->value(), "Installed");
}

// Holds the start step to look at the pane in mid-action, then lets it go and checks that the
// buttons match the new state.
TEST_F(Window, ServiceButtonsWaitWhileAnActionRuns) {
  qputenv("OSTREL_PANE", "services");
  open();
  core_->hold("start");
  // Set while the step is held, so the new answer is in place well before the probe that follows
  // the start.
  status().backend_running = true;  // what the probe after the start finds
  click(get("serviceStart"));
  ASSERT_TRUE(wait_for([&] { return model().busy(); }));
  for (const char* name : {"serviceStart", "serviceStop", "serviceRestart"}) EXPECT_FALSE(get(name)->isEnabled()) << name;
  // The log does not depend on the action, and it is most useful while the backend is starting.
  EXPECT_TRUE(get("serviceOpenLog")->isEnabled());
  EXPECT_TRUE(get<PaneHeader>("paneHeader")->busy());
  core_->release_all();
  ASSERT_TRUE(wait_for([&] { return get<StatRow>("stat.varnix")->value() == "running  :8765"; }));
  EXPECT_TRUE(get("serviceStop")->isEnabled());
  EXPECT_TRUE(get("serviceRestart")->isEnabled());
  EXPECT_EQ(get<ConsoleView>("console")->text(), "Start: ok");
}

// Each row says where its weights come from, and which entries are installed.
TEST_F(Window, ModelChecklistSaysWhereWeightsComeFromAndWhatIsInstalled) {
  const fs::path home = g_home->path().toStdString();
  const fs::path made = home / ".vek/demo-model/tiny_one";
  // The folder is created without the tokenizer settings. That is not enough to count as
  // installed, so the first check still expects no mark.
  fs::create_directories(made);
  qputenv("OSTREL_PROJECT_DIR", QByteArray(g_home->path().toUtf8() + "/proj"));
  // The two entries that start with "vek-demo/" are made on this machine, and the last part of the
  // name matches the folder made above. The entry under "org/" has to be downloaded.
  core_->catalog.fallback = {{"d1", "Demo one", "vek-demo/tiny_one", "1 MB"},
                             {"d2", "Demo two", "vek-demo/tiny_two", "1 MB"},
                             {"o", "Other", "org/other", "2 GB"}};
  qputenv("OSTREL_PANE", "model");
  open();
  // Looks the row up at each call, so it reads the current label even if a refresh replaced the
  // rows.
  auto text = [&](const char* slug) { return get("catalogRow", slug)->findChild<QLabel*>("catalogSize")->text(); };
  EXPECT_EQ(text("d1"), "1 MB  \u00b7  made on this machine");
  EXPECT_EQ(text("o"), "2 GB  \u00b7  downloads");
  // Once installed (its tokenizer settings written), the next probe marks it.
  {
    // An empty file will do, because the mark depends on the file being there and not on its
    // content.
    std::FILE* f = std::fopen((made / "tokenizer_config.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  click(get("paneRefresh"));
  // The wait also covers the time in which the old text still stands after the click. The message
  // is built when the check fails, not before.
  ASSERT_TRUE(wait_for([&] { return text("d1").endsWith("installed"); })) << text("d1").toStdString();
  EXPECT_EQ(text("d1"), "1 MB  \u00b7  made on this machine  \u00b7  installed");
  // Its name differs from the first entry just at the end, and no folder was made for it, so it
  // must stay unmarked.
  EXPECT_EQ(text("d2"), "1 MB  \u00b7  made on this machine");
  EXPECT_TRUE(get("catalogRow", "d1")->property("installed").toBool());
  EXPECT_FALSE(get("catalogRow", "o")->property("installed").toBool());
  // The home folder is shared by all tests, so a leftover would make a later catalog test see an
  // installed model.
  fs::remove_all(home / ".vek/demo-model");
}

TEST_F(Window, ModelChecklistTicksEntriesAndInstallsThem) {
  qputenv("OSTREL_PROJECT_DIR", QByteArray(g_home->path().toUtf8() + "/proj"));
  core_->catalog.fallback = {{"a", "Alpha", "org/a", "1 GB"}, {"b", "Beta", "", "2 GB"}, {"c", "Gamma", "org/c", "3 GB"}};
  qputenv("OSTREL_PANE", "model");
  open();
  // Waits for the three rows to be visible, because findChildren below takes what is there at that
  // moment.
  for (const char* slug : {"a", "b", "c"}) get("catalogRow", slug);
  const auto rows = window().findChildren<HoverRow*>("catalogRow");
  // findChildren also returns hidden widgets, so the visible ones are counted. Three means that no
  // entry is missing or doubled.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](QWidget* w) { return w->isVisible(); }), 3);
  // Both helpers look the widget up at each use instead of keeping a pointer across clicks that
  // may redraw the list.
  auto box = [&] { return get<QToolButton>("catalogSelectAll"); };
  auto install = [&] { return get<QPushButton>("catalogInstall"); };
  EXPECT_EQ(install()->text(), "Install Checked (0)");
  EXPECT_FALSE(install()->isEnabled());
  EXPECT_TRUE(get("catalogRow", "b")->findChild<QLabel*>("catalogSize")->text().endsWith("downloads"));

  click(box());
  EXPECT_EQ(model().checkedModelSlugs(), (QSet<QString>{"a", "b", "c"}));
  EXPECT_TRUE(box()->property("marked").toBool());
  click(box());
  EXPECT_TRUE(model().checkedModelSlugs().isEmpty());
  // With one entry left out, the box ticks them all.
  click(get("catalogRow", "b"));
  click(get("catalogRow", "c"));
  // Entries b and c are ticked and a is not. In this mixed state the box fills the set up. It
  // clears the ticks when all entries already have one.
  click(box());
  EXPECT_EQ(model().checkedModelSlugs(), (QSet<QString>{"a", "b", "c"}));
  // A ticked slug that is in no entry counts and stays.
  model().setCheckedModelSlugs({"a", "gone"});
  // The count is the size of the model's set, which is 2 here, although just one of the two slugs
  // has a row.
  EXPECT_EQ(install()->text(), "Install Checked (2)");
  // Starting from {a, gone}, the first press adds b and c, giving {a, b, c, gone}. The second
  // takes away the three listed entries, so "gone" is left.
  click(box());
  click(box());
  EXPECT_EQ(model().checkedModelSlugs(), QSet<QString>{"gone"});

  model().setCheckedModelSlugs({"a"});
  // Keeps the install running, so the caption and the locked rows can be checked while the model
  // is busy.
  core_->hold("catalog-model");
  click(install());
  ASSERT_TRUE(wait_for([&] { return model().busy(); }));
  EXPECT_EQ(install()->text(), "Installing\u2026");
  EXPECT_FALSE(box()->isEnabled());
  click(get("catalogRow", "b"));
  // The click on b must not change the ticks during an install, so the set is compared with what
  // it was before.
  EXPECT_EQ(model().checkedModelSlugs(), QSet<QString>{"a"});
  EXPECT_FALSE(get("modelInstall")->isEnabled());
  EXPECT_TRUE(get("modelReveal")->isEnabled());
  shot("model_installing");
  core_->release_all();
  ASSERT_TRUE(wait_for([&] { return !model().busy(); }));
}

// The install buttons lock while a script runs, but choosing another folder is still allowed and
// takes effect at once. The held step makes that state last.
TEST_F(Window, InstallPaneWhileBusyStillChangesTheFolder) {
  qputenv("OSTREL_PROJECT_DIR", QByteArray(g_home->path().toUtf8() + "/proj"));
  qputenv("OSTREL_PANE", "install");
  open();
  EXPECT_TRUE(get("installCli")->isEnabled());
  core_->hold("cli");
  click(get("installCli"));
  ASSERT_TRUE(wait_for([&] { return model().busy(); }));
  // The caption of this button changes although another install, the command line one, is running:
  // it follows the busy state and not its own action.
  EXPECT_EQ(get<QPushButton>("installEverything")->text(), "Installing\u2026");
  EXPECT_FALSE(get("installEverything")->isEnabled());
  EXPECT_FALSE(get("installCli")->isEnabled());
  EXPECT_FALSE(get("installDesktop")->isEnabled());
  chosen_ = g_home->path() + "/other";
  click(get("installChange"));
  // Compared while the step is still held, so the new folder was taken without waiting for the
  // script.
  EXPECT_EQ(model().projectDir(), *chosen_);
  EXPECT_EQ(get<ElidedLabel>("installProjectDir")->text(), *chosen_);
  shot("install_busy");
  core_->release_all();
  ASSERT_TRUE(wait_for([&] { return !model().busy(); }));
  EXPECT_TRUE(get("installCli")->isEnabled());
}


TEST_F(Window, GuideShowsEightCardsWithTheProductName) {
  qputenv("OSTREL_PANE", "guide");
  open();
  const auto texts = window().findChildren<QLabel*>("guideText");
  // Stops the test here on a wrong count, since the checks below use fixed positions up to 6.
  ASSERT_EQ(texts.size(), 8);
  EXPECT_TRUE(texts[1]->text().startsWith("Everything Vek put on disk."));
  // The databases card names the folder descriptors are read from, and no
  // database that does not ship.
  EXPECT_TRUE(texts[6]->text().contains(QString::fromStdString(databases::folder()->string())))
      << texts[6]->text().toStdString();
  // This id is used by a test database elsewhere in these tests. The card must not name it as if
  // it came with the product.
  EXPECT_FALSE(texts[6]->text().contains("db-ai"));
  click(get("paneRefresh"));
  // The guide shows nothing that a probe could change, so Refresh leaves the count at the one
  // probe made on opening.
  EXPECT_EQ(core_->count("status"), 1);
}

TEST_F(Window, ConsoleIsAbsentUntilThereIsText) {
  qputenv("OSTREL_PANE", "services");
  open();
  // find() returns visible widgets, so this also holds when the console exists but is hidden for
  // want of text.
  EXPECT_EQ(find("console"), nullptr);
  model().setConsole("Start: ok");
  ASSERT_TRUE(wait_for([&] { return find<ConsoleView>("console") != nullptr; }));
  EXPECT_EQ(get<ConsoleView>("console")->text(), "Start: ok");
  EXPECT_LT(get("consoleText")->height(), 120);  // a short text, a short box
  // A reader at the end follows the lines as they come (the last line of a
  // long script stays in view)...
  QString lines;
  // Two hundred lines are far more than the box can show at once, so it has to scroll.
  for (int i = 0; i < 200; ++i) lines += QStringLiteral("line %1\n").arg(i);
  model().setConsole(lines);
  auto* bar = get<QPlainTextEdit>("consoleText")->verticalScrollBar();
  // The range of the scroll bar is settled when the text has been laid out. It must pass 20, as
  // that is the position the reader is put at below.
  ASSERT_TRUE(wait_for([&] { return bar->maximum() > 20; }));
  // The box grows with its text up to this height and scrolls from there on.
  EXPECT_EQ(get("consoleText")->height(), 240);
  EXPECT_EQ(bar->value(), bar->maximum());
  // ...but lines that arrive later do not move what a reader who scrolled
  // up looks at.
  bar->setValue(20);
  model().appendConsole("more\n");
  QTest::qWait(50);
  EXPECT_EQ(bar->value(), 20);
  // Confirms that the text did arrive. Otherwise an append that did nothing would pass the check
  // on the position too.
  EXPECT_TRUE(get<ConsoleView>("console")->text().endsWith("more\n"));
}

TEST_F(Window, DriverReportsAndClicksNamedWidgets) {
  qputenv("OSTREL_PANE", "services");
  open();
  // The state is a JSON object with the pane, the title and a list of named widgets, each with its
  // text and flags.
  const QJsonObject state = widget_state(window());
  EXPECT_EQ(state["pane"].toString(), "services");
  EXPECT_EQ(state["title"].toString(), "Vek Manager");
  // The loop checks the row if it comes across it. The flag makes the test fail when the row is
  // not in the list at all.
  bool seen = false;
  for (const QJsonValue& v : state["widgets"].toArray()) {
    const QJsonObject w = v.toObject();
    if (w["name"].toString() == "stat.varnix") {
      seen = true;
      EXPECT_EQ(w["text"].toString(), "stopped");
      EXPECT_FALSE(w["good"].toBool());
    }
  }
  EXPECT_TRUE(seen);
  // A stopped backend has Stop disabled. The driver must report that and not claim a click that
  // had no effect.
  EXPECT_FALSE(click_named("serviceStop"));  // disabled
  EXPECT_TRUE(click_named("serviceStart"));
  // The action runs after the click has returned, so the call is waited for.
  EXPECT_TRUE(wait_for([&] { return calls_of("start").size() == 1; }));
}

// ---- long names, the keyboard, live script output ----

// A product whose names are long and hold "&": the window at its minimum
// size must keep every row within its width.
class LongNames : public Window {
 protected:
  // Starts with 21 characters and adds 15 at a time until there are at least 230: fourteen rounds
  // give 231. That stays within the 255 bytes that common Linux file systems allow for one name.
  static QString long_name() {
    QString n = QStringLiteral("a-very-long-file-name");
    while (n.size() < 230) n += QStringLiteral("-and-it-goes-on");
    return n;
  }
  void SetUp() override {
    Window::SetUp();
    display_ = QStringLiteral("Tom & Jerry's Remarkably Long Product Name For Testing");
    // Overwrites the file that the base class wrote, before a test opens the window. The variable
    // already points to this path, so it is not set again.
    write_file(identity_file_, "name = \"vek\"\ndisplay = \"" + display_.toStdString() +
                                   "\"\nlaunch_agent = \"dev.vek.varnix\"\nserver_port = \"8765\"\n");
  }
  void at_minimum() {
    window().resize(kMinWidth, kMinHeight);
    QTest::qWait(150);
    // An exact match is asked for on purpose. A child that insisted on more room would push the
    // window above its minimum width, and this line would fail.
    ASSERT_EQ(window().width(), kMinWidth);
  }
  // The widget lies wholly inside the window and inside every scroll view
  // that holds it.
  void fits(QWidget* w) {
    ASSERT_NE(w, nullptr);
    // The position is taken in window coordinates, and the left and right edges are compared with
    // the window's width. The vertical position is not checked.
    const QRect in_window(w->mapTo(&window(), QPoint(0, 0)), w->size());
    EXPECT_LE(in_window.right(), window().width()) << w->objectName().toStdString();
    EXPECT_GE(in_window.left(), 0) << w->objectName().toStdString();
  }
  // The text the widget shows is not cut off: it fits the widget's width
  // (a long text must be shortened with an ellipsis instead).
  void text_fits(QWidget* w) {
    QString shown;
    int room = 0;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      // A label draws inside its contents rectangle, so margins are already taken off the room.
      shown = l->text();
      room = l->contentsRect().width();
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      // A button draws "&&" as one "&", so the text is measured the way it appears. Measuring it
      // as stored would ask for too much width.
      shown = b->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
      // Part of a button's width is not open to text. A check box has to give up more, as its box
      // stands beside the text.
      room = b->width() - (qobject_cast<QCheckBox*>(w) ? 16 : 4);
    } else {
      // Other kinds of widget have no single text to measure and pass without a check.
      return;
    }
    EXPECT_LE(w->fontMetrics().horizontalAdvance(shown), room + 1)
        << w->objectName().toStdString() << " is cut off: " << shown.toStdString();
  }
  // Some pixel of the widget's area in the window's picture is text (dark).
  bool shows_ink(QWidget* w) {
    // The picture is taken of the whole window and not of the widget, so a widget that is covered
    // or scrolled away gives the pixels of whatever is really seen in its place.
    const QImage img = window().grab().toImage();
    const QRect r(w->mapTo(&window(), QPoint(0, 0)), w->size());
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (img.rect().contains(x, y) && qGray(img.pixel(x, y)) < 160) return true;
    return false;
  }
  QString display_;
};

// A long name in the list must be shortened and not widen the row. Otherwise the size column at
// its right would be pushed out of view.
TEST_F(LongNames, ComponentsKeepTheSizeColumnInViewWithoutSidewaysScrolling) {
  const QString name = long_name();
  core_->found.fallback = {item(".cache/" + name.toStdString(), ArtifactCategory::caches, 123'000'000),
                           item("bin/vek", ArtifactCategory::executables, 4096)};
  qputenv("OSTREL_PANE", "components");
  open();
  at_minimum();
  const QString path = QString::fromStdString(core_->found.fallback[0].path());
  auto* row = get("itemRow", path);
  auto* scroll = get<QScrollArea>("componentsList");
  EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "a long name made the list scroll sideways";
  auto* size = row->findChild<QLabel*>("itemSize");
  ASSERT_NE(size, nullptr);
  // Sizes use decimal units: 123,000,000 bytes read as 123 MB.
  EXPECT_EQ(size->text(), "123 MB");
  fits(size);
  // Mapped to the viewport, a widget that was scrolled away gets coordinates outside the
  // viewport's rectangle, which the next line would notice.
  const QRect in_view(size->mapTo(scroll->viewport(), QPoint(0, 0)), size->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(in_view)) << "the size column scrolled out of view";
  EXPECT_TRUE(shows_ink(size)) << "the size is not drawn";
  auto* shown = row->findChild<QLabel*>("itemName");
  // The tooltip keeps the whole name, so nothing is lost when the label shows it with an ellipsis.
  EXPECT_EQ(shown->toolTip(), name);
  EXPECT_TRUE(shown->text().endsWith(QStringLiteral("\u2026"))) << shown->text().toStdString();
  text_fits(shown);
  auto* title = get<QLabel>("sidebarTitle");
  EXPECT_EQ(title->toolTip(), display_);
  fits(title);
  text_fits(title);
  // The right edge of the title is compared with 180, the fixed width of the sidebar column.
  EXPECT_LE(title->mapTo(&window(), QPoint(title->width(), 0)).x(), 180) << "the product name spills out of the sidebar";
  shot("long_names_components");
}

// Fills several panes with one long name and checks them at the minimum size. The tooltip must
// hold the whole text, while the label shows no more than fits.
TEST_F(LongNames, EveryPaneFitsItsLongTextsAndTooltipsHoldThemWhole) {
  const QString name = long_name();
  qputenv("OSTREL_PROJECT_DIR", QByteArray(g_home->path().toUtf8() + "/proj"));
  core_->catalog.fallback = {{"a", name.toStdString(), "org/a", "1 GB"}};
  Database db;
  db.id = "db-long";
  db.name = name.toStdString();
  db.detail = "A description that is much longer than the pane is wide: " + name.toStdString();
  db.dest = (g_home->path() + "/dbs/x").toStdString();
  core_->databases.fallback = {db};
  const fs::path home = g_home->path().toStdString();
  // This copy is the served one and has no serve button. The other one does, and its volume ends
  // in "-2", so the checks can pick the row in which a long text shares the width with a button.
  crucible::Site served{"~/a", home / name.toStdString(), true, "/media/" + name.toStdString(), true, 2048};
  crucible::Site other{"~/b", home / "b", true, "/media/" + name.toStdString() + "-2", true, 4096};
  core_->topology.fallback.sites = {served, other};
  core_->topology.fallback.root_link = {home / "root", home / name.toStdString(), true};
  core_->topology.fallback.active_link = {home / "active", home / name.toStdString() / "model", true};
  open();
  at_minimum();
  // One case: the pane to open, the object name of the widget, and the whole text that its tooltip
  // must hold.
  struct Check {
    Pane pane;
    const char* widget;
    QString whole;
  };
  const std::vector<Check> checks = {
      {Pane::install, "installDesktop", "Also install the " + display_ + " desktop app"},
      {Pane::model, "catalogName", name},
      {Pane::databases, "databaseName", name},
      {Pane::databases, "databaseDetail", QString::fromStdString(db.detail)},
      {Pane::crucible, "siteVolume", QString::fromStdString("/media/" + name.toStdString() + "-2")},
      {Pane::crucible, "siteServe", "Serve from this drive"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.widget);
    choose(c.pane);
    QWidget* w = nullptr;
    ASSERT_TRUE(wait_for([&] {
      // Several rows share an object name, so the tooltip decides which one is meant. The loop
      // runs on after a match and keeps the last.
      for (QWidget* x : window().findChildren<QWidget*>(QString::fromLatin1(c.widget)))
        if (x->isVisible() && x->toolTip() == c.whole) w = x;
      return w != nullptr;
    })) << "no visible widget whose tooltip is the whole text";
    fits(w);
    text_fits(w);
    // A button may fit by itself while its row is too wide, so the widget around it is measured as
    // well.
    if (auto* b = qobject_cast<QAbstractButton*>(w)) fits(b->parentWidget());
    shot(QStringLiteral("long_names_") + pane_key(c.pane));
  }
  // Paths of the crucible links are elided too.
  choose(Pane::crucible);
  fits(get<StatRow>("stat.rootLink"));
  fits(get<StatRow>("stat.rootLink")->findChild<QWidget*>("statValue"));
}

// Qt takes a single "&" in the text of a button as the mark of a shortcut key and does not draw
// it. A product name with "&" must therefore be doubled.
TEST_F(LongNames, AmpersandsShowAsText) {
  status().model_present = true;
  status().model_path = g_home->path().toStdString() + "/models/m";
  qputenv("OSTREL_PANE", "install");
  open();
  auto* desktop = get<QCheckBox>("installDesktop");
  // An empty mnemonic shows that Qt found no single "&" in the text.
  EXPECT_TRUE(QKeySequence::mnemonic(desktop->text()).isEmpty()) << desktop->text().toStdString();
  EXPECT_TRUE(desktop->text().contains(QStringLiteral("Tom && Jerry"))) << desktop->text().toStdString();
  shot("ampersand_install");
  choose(Pane::model);
  click(get("modelRemove"));
  ASSERT_TRUE(wait_for([&] { return question() != nullptr; }));
  auto* accept = question()->findChild<QPushButton*>("confirmAccept");
  EXPECT_EQ(accept->text(), "Stop backend && move model to Trash");
  EXPECT_TRUE(QKeySequence::mnemonic(accept->text()).isEmpty());
  shot("ampersand_question");
  answer("confirmCancel");
}

TEST_F(Components, TabReachesAnItemAndSpaceTicksIt) {
  window().activateWindow();
  // Without an active window there is no focus widget, and Tab would lead nowhere.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  HoverRow* row = nullptr;
  // The limit makes the test fail when no item can be reached, instead of going round the focus
  // chain without end.
  for (int i = 0; i < 40 && !row; ++i) {
    // Nothing may have the focus before the first press, so the key then goes to the window
    // itself.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_Tab);
    row = qobject_cast<HoverRow*>(QApplication::focusWidget());
    // Other lists use HoverRow too. A row of another kind is dropped here, and the loop goes on
    // pressing Tab.
    if (row && row->objectName() != "itemRow") row = nullptr;
  }
  ASSERT_NE(row, nullptr) << "Tab never reached an item";
  const QString path = row->property("path").toString();
  EXPECT_FALSE(model().isChecked(path));
  QTest::keyClick(row, Qt::Key_Space);
  EXPECT_TRUE(model().isChecked(path));
  // The focused row is outlined in the accent colour.
  QTest::qWait(50);
  const QImage img = row->grab().toImage();
  // One pixel in from the left edge, halfway down, lies on the outline and clear of the row's
  // text.
  EXPECT_EQ(img.pixelColor(1, img.height() / 2).rgb(), palette::accent().rgb());
  shot("components_keyboard_focus");
  // The primary button draws its focus too: a dark ring on its edge.
  auto* trash = get<QPushButton>("totalsTrash");
  // Taken on the button's edge before it has the focus, to compare with the same pixel afterwards.
  // The tick made above keeps the button enabled, which it must be to accept the focus.
  const int before = qGray(trash->grab().toImage().pixel(1, trash->height() / 2));
  trash->setFocus();
  QTest::qWait(50);
  const int focused = qGray(trash->grab().toImage().pixel(1, trash->height() / 2));
  EXPECT_LT(focused, 80) << "no focus ring on the primary button";
  EXPECT_GT(before, 80);
  // The key is delivered to the row directly, although the focus is now on the button.
  QTest::keyClick(row, Qt::Key_Space);
  EXPECT_FALSE(model().isChecked(path));
}

TEST_F(Window, ShortcutsRefreshChoosePanesAndQuit) {
  qputenv("OSTREL_PANE", "overview");
  open();
  window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  // The digits count from one in sidebar order, so Ctrl+2 opens the components pane, and showing
  // it starts the first scan.
  QTest::keyClick(&window(), Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(model().section(), Pane::components);
  ASSERT_TRUE(wait_for([&] { return core_->count("scan") == 1 && model().pendingTasks() == 0; }));
  QTest::keyClick(&window(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_TRUE(wait_for([&] { return core_->count("scan") == 2; }));
  // The next key waits until the last scan has ended, so one key press can be matched with one
  // more scan.
  ASSERT_TRUE(wait_for([&] { return model().pendingTasks() == 0; }));
  QTest::keyClick(&window(), Qt::Key_F5);
  EXPECT_TRUE(wait_for([&] { return core_->count("scan") == 3; }));
  ASSERT_TRUE(wait_for([&] { return model().pendingTasks() == 0; }));
  QTest::keyClick(&window(), Qt::Key_8, Qt::ControlModifier);
  EXPECT_EQ(model().section(), Pane::guide);
  QTest::keyClick(&window(), Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(model().section(), Pane::overview);
  // The sidebar and the primary button draw their focus.
  auto* sidebar = window().findChild<QListWidget*>("sidebar");
  sidebar->setFocus();
  QTest::qWait(50);
  // The ring lies on the outermost pixels, so column 0 is read.
  EXPECT_EQ(sidebar->grab().toImage().pixelColor(0, sidebar->height() / 2).rgb(), palette::accent().rgb());
  QTest::keyClick(&window(), Qt::Key_Q, Qt::ControlModifier);
  // Closing hides the window. app_ still owns it, so asking it for its visibility here is valid.
  EXPECT_TRUE(wait_for([&] { return !window().isVisible(); }));
}

// A script's lines appear while it runs, the view follows them, and Cancel
// ends it.
TEST_F(Window, ScriptOutputStreamsAndCancelEndsIt) {
  qputenv("OSTREL_PROJECT_DIR", QByteArray(g_home->path().toUtf8() + "/proj"));
  qputenv("OSTREL_PANE", "install");
  open();
  // The core hands these lines out while the step runs, and the hold keeps the step from
  // returning. Text in the console can then not be the final result.
  core_->live_lines["cli"] = {"compiling 1/2", "compiling 2/2"};
  core_->hold("cli");
  EXPECT_EQ(find("installCancel"), nullptr);
  click(get("installCli"));
  // The script is now inside the held step.
  ASSERT_TRUE(wait_for([&] { return core_->waiting("cli") == 1; }));
  ASSERT_TRUE(wait_for([&] { return model().console().contains("compiling 2/2"); }))
      << "the lines did not appear while the script ran: " << model().console().toStdString();
  // Still held, so the lines were shown before the script had ended.
  EXPECT_EQ(core_->waiting("cli"), 1);
  auto* cancel = get<QPushButton>("installCancel");
  shot("install_streaming");
  click(cancel);
  // The hold is not released in this test. The step has to end because of the cancel alone.
  ASSERT_TRUE(wait_for([&] { return !model().busy(); }));
  EXPECT_TRUE(model().console().contains("cancelled")) << model().console().toStdString();
  // The script's result may carry the same output again. The model must not add lines that were
  // already streamed.
  EXPECT_EQ(model().console().count("compiling 2/2"), 1) << "the streamed lines were repeated at the end";
  EXPECT_FALSE(model().scriptRunning());
  EXPECT_TRUE(wait_for([&] { return find("installCancel") == nullptr; }));
}

TEST_F(Window, ModelPaneLabelsTheServedAndTheConfiguredModel) {
  status().model_present = true;
  status().model_bytes = 4'000'000'000;
  status().model_path = g_home->path().toStdString() + "/models/served";
  qputenv("OSTREL_PANE", "model");
  open();
  auto* served = get<StatRow>("stat.model");
  auto* configured = get<StatRow>("stat.configured");
  EXPECT_EQ(served->findChild<QLabel*>("statLabel")->text(), "Served");
  EXPECT_EQ(configured->findChild<QLabel*>("statLabel")->text(), "Configured");
  // The catalog is left empty, so there is no configured model to name, although one is being
  // served.
  EXPECT_EQ(configured->value(), "none in the catalog");
  EXPECT_EQ(get<ElidedLabel>("modelPath")->text(), g_home->path() + "/models/served");
}

TEST_F(Window, WithoutALauncherTheWindowSaysSo) {
  // Both hooks now answer false, the sign that nothing could be started for the path.
  launcher_ = false;
  status().model_present = true;
  status().model_path = g_home->path().toStdString() + "/models/m";
  qputenv("OSTREL_PANE", "services");
  open();
  click(get("serviceOpenLog"));
  EXPECT_TRUE(wait_for([&] { return model().console().contains("Could not open " + g_home->path() + "/varnix.log"); }))
      << model().console().toStdString();
  choose(Pane::model);
  click(get("modelReveal"));
  EXPECT_TRUE(wait_for([&] { return model().console().contains("Could not show " + g_home->path() + "/models/m"); }))
      << model().console().toStdString();
  // The hook was still called once, so the message follows from its answer and not from a check
  // made beforehand.
  EXPECT_EQ(revealed_.size(), 1);
}

TEST_F(Window, WhatTheScanLeftOutIsNamed) {
  core_->found.fallback = {item(".cache/vek", ArtifactCategory::caches, 10)};
  // A note from the core about a path it chose not to offer. The pane must show the path with its
  // reason, under one heading.
  core_->scan_notes.fallback = {"/tmp/vek.other (Containers) is not offered: it belongs to another user"};
  qputenv("OSTREL_PANE", "components");
  open();
  auto* notes = get<QLabel>("scanNotes");
  EXPECT_EQ(notes->text(), "Left out by the scan:\n/tmp/vek.other (Containers) is not offered: it belongs to another user");
  shot("components_scan_notes");
}

TEST_F(Window, TheQuestionListsThePathsItself) {
  // Twelve items, two more than the question spells out, with different names and sizes.
  for (int i = 0; i < 12; ++i) core_->found.fallback.push_back(item(".cache/vek" + std::to_string(i), ArtifactCategory::caches, 10 + i));
  qputenv("OSTREL_PANE", "components");
  open();
  ASSERT_TRUE(wait_for([&] { return find("itemRow") != nullptr; }));
  click(get("totalsSelectAll"));
  click(get("totalsTrash"));
  ASSERT_TRUE(wait_for([&] { return question() != nullptr; }));
  const QString text = question()->informativeText();
  // The paths are read from the pending question in the model, so the test does not rely on the
  // order in which it lists them.
  const QStringList listed = model().pendingConfirmation().paths;
  // Must hold before the positions below are read, or they could lie past the end.
  ASSERT_EQ(listed.size(), 12);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(text.contains(listed[i])) << listed[i].toStdString();
  EXPECT_FALSE(text.contains(listed[10]));
  // Twelve paths less the ten listed leaves two.
  EXPECT_TRUE(text.endsWith("and 2 more")) << text.toStdString();
  shot("components_question_paths");
  answer("confirmCancel");
}

// A path far wider than the question is shortened in its middle, so the
// question stays within its box; the tooltip holds it whole.
TEST_F(Window, ALongPathInTheQuestionIsShortenedInItsMiddle) {
  // Starts with 15 characters and adds 22 at a time until there are at least 200, so nine rounds
  // give 213, with the home folder still to come in front.
  std::string deep = ".cache/vek.deep";
  while (deep.size() < 200) deep += "/folder-of-a-long-tree";
  core_->found.fallback = {item(deep, ArtifactCategory::caches, 4096), item(".cache/vek.short", ArtifactCategory::caches, 10)};
  qputenv("OSTREL_PANE", "components");
  open();
  ASSERT_TRUE(wait_for([&] { return find("itemRow") != nullptr; }));
  click(get("totalsSelectAll"));
  click(get("totalsTrash"));
  ASSERT_TRUE(wait_for([&] { return question() != nullptr; }));
  const QString whole = QString::fromStdString(core_->found.fallback[0].path());
  const QString short_one = QString::fromStdString(core_->found.fallback[1].path());
  ASSERT_GE(whole.size(), 200);
  // The name that Qt itself gives to this label. QMessageBox offers the text but not the widget,
  // and the widget is needed to measure the width.
  auto* label = question()->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_NE(label, nullptr);
  QTest::qWait(100);
  // The paths follow the message, one a line: each fits the label, and the
  // label fits the box.
  const QStringList lines = label->text().split('\n');
  // Two lines belong to the message and two are paths, which is why the loop starts at index 2.
  ASSERT_EQ(lines.size(), 4);
  const QFontMetrics metrics(label->font());
  for (const QString& line : lines.mid(2))
    EXPECT_LE(metrics.horizontalAdvance(line), label->width()) << line.toStdString();
  EXPECT_LE(label->mapTo(question(), QPoint(label->width(), 0)).x(), question()->width());
  // The long one keeps both of its ends around an ellipsis.
  const QString shown = lines[2];
  // The ellipsis is a single character, so what stands before it must begin the whole path and
  // what stands after it, from cut + 1, must end it.
  const int cut = shown.indexOf(QChar(0x2026));
  ASSERT_GT(cut, 10) << shown.toStdString();
  EXPECT_TRUE(whole.startsWith(shown.left(cut))) << shown.toStdString();
  EXPECT_TRUE(whole.endsWith(shown.mid(cut + 1))) << shown.toStdString();
  // With the check above, this makes sure that a useful piece of both ends is left and not just a
  // letter or two.
  EXPECT_GT(shown.size() - cut, 10) << shown.toStdString();
  EXPECT_EQ(lines[3], short_one) << "a path that fits stays whole";
  // The tooltip lists both paths in full, including the one that was not shortened.
  EXPECT_EQ(label->toolTip(), whole + "\n" + short_one);
  EXPECT_TRUE(question()->detailedText().contains(whole));
  shot("components_question_long_path");
  answer("confirmCancel");
}

// With no served-model link configured the pane says so and how to set one,
// instead of calling a link that does not exist dangling.
TEST_F(Window, CrucibleWithoutAServedModelSaysHowToSetOne) {
  const fs::path home = g_home->path().toStdString();
  core_->topology.fallback.root_link = {home / "root", home / "a", true};
  // An empty link: no path is configured. That differs from a path whose target is missing, which
  // is tested further down, and it needs a different message.
  core_->topology.fallback.active_link = {};
  qputenv("OSTREL_PANE", "crucible");
  open();
  auto* note = get<QLabel>("noServedModel");
  EXPECT_TRUE(note->text().startsWith("No served model is set.")) << note->text().toStdString();
  EXPECT_TRUE(note->text().contains("model_served in " + QString::fromStdString(identity_file_.string())))
      << note->text().toStdString();
  EXPECT_EQ(find("danglingWarning"), nullptr);
  EXPECT_NE(get("noSites"), nullptr);
  EXPECT_EQ(get<StatRow>("stat.serving")->value(), "not set");
  // No flag at all, neither good nor bad: nothing is set up, so nothing is wrong.
  EXPECT_EQ(get<StatRow>("stat.serving")->good(), std::nullopt);
  shot("crucible_no_served_model");
  // A configured link that dangles is still called so; with no drive
  // listed, the text says where drives come from, not to pick one below.
  core_->topology.fallback.active_link = {home / "active", home / "gone", false};
  // The pane shows what the model read last, so the changed answer appears after a reload.
  model().reloadCrucible();
  ASSERT_TRUE(wait_for([&] { return find("danglingWarning") != nullptr; }));
  EXPECT_EQ(find("noServedModel"), nullptr);
  // There is no list of drives in this case, so the text must not send the reader to one. It names
  // the setting that supplies them.
  EXPECT_FALSE(get<QLabel>("danglingWarning")->text().contains("below"));
  EXPECT_TRUE(get<QLabel>("danglingWarning")->text().contains("model_locations"));
}

// After a fresh install the served-model link is named but not made: the
// pane says there is none yet and how to make one, and calls nothing dangling.
TEST_F(Window, CrucibleBeforeTheServedLinkIsMadeSaysHowToMakeIt) {
  const fs::path home = g_home->path().toStdString();
  core_->topology.fallback.root_link = {home / "root", std::nullopt, false};
  // The link has a path but no target, so it has not been made yet. A dangling link has both, and
  // an unset one has neither.
  core_->topology.fallback.active_link = {home / "active", std::nullopt, false};
  qputenv("OSTREL_PANE", "crucible");
  open();
  auto* note = get<QLabel>("noServedLink");
  const QString link = QString::fromStdString((home / "active").string());
  EXPECT_TRUE(note->text().startsWith("There is no served-model link at " + link + " yet."))
      << note->text().toStdString();
  // The advice is a command with the real link path filled in, so the user needs to supply just
  // the model folder.
  EXPECT_TRUE(note->text().contains("ln -s MODEL-FOLDER " + link)) << note->text().toStdString();
  EXPECT_EQ(find("danglingWarning"), nullptr);
  EXPECT_EQ(find("noServedModel"), nullptr);
  // "missing" is used for a link that is named but not made, while "not set" stands for no link at
  // all.
  EXPECT_EQ(get<StatRow>("stat.serving")->value(), "missing");
  shot("crucible_no_served_link");
}

}  // namespace
}  // namespace ostrel::ui

int main(int argc, char** argv) {
  // A private home before anything reads it (the core looks it up once).
  QTemporaryDir home;
  // The folder is declared before the application and so outlives it. The pointer stays valid for
  // the whole test run.
  ostrel::ui::g_home = &home;
  setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  // Settings from the user's own session would otherwise lead the program to real folders, or
  // change the pane it starts on.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "OSTREL_PANE",
                        "OSTREL_PROJECT_DIR", "OSTREL_APP_CONTROL"})
    unsetenv(v);
  // Widgets need a QApplication, so it comes before any test. It also takes Qt's own options out
  // of the arguments before googletest reads them.
  QApplication app(argc, argv);
  // Called before any window is made, so the tests see the application as this step sets it up.
  ostrel::ui::prepare_application(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
