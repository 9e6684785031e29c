/*
 * Drives ManagerModel through its public slots over a HeldCore in place of the real core, and
 * checks the console text, the busy flags, the signals and the exact list of core calls. A test
 * builds a Rig, scripts the answers the core will give, starts an action and then waits for the
 * model to become idle, because results come back through the event loop. Where the order of
 * events matters, a step is held, the state is examined while it is parked, and the step is
 * released by its call number, counted from 0. Environment variables and the remembered project
 * folder are shared by the whole process, so init() resets them before each test and main() places
 * them under a temporary home.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>

#include "held_core.hpp"
#include "manager_model.hpp"
#include "ostrel/paths.hpp"

using ostrel::ArtifactCategory;
using ostrel::FoundItem;
using ostrel::ManagerModel;
using ostrel::ProcOut;
using ostrel::testing::HeldCore;
namespace fs = std::filesystem;

namespace {

// The project folder a Rig uses unless told otherwise. It shows up again in the expected calls, as
// in "cli /p/proj", and its parent in "catalog /p/install-models".
const char* const kProject = "/p/proj";

// An identity with which the uninstall scan may run: it has a product name and from_file is true.
// The test for the disabled scan turns from_file off again.
ostrel::Identity testIdentity() {
  ostrel::Identity id;
  id.name = "vek";
  id.display = "Vek";
  id.from_file = true;
  return id;
}

// Actions with both a defaults file and a launch agent set, so that no install or service step is
// skipped. Tests clear one of the two to reach the branches that refuse or skip.
ostrel::ManagerActions testActions() {
  ostrel::ManagerActions a;
  a.defaults_path = "/d/defaults.yaml";
  a.launch_agent = "agent";
  return a;
}

// A model over a HeldCore, with the project folder set through the
// environment as the window would find it.
struct Rig {
  // Declared before the model, so the model is destroyed first. It is shared because the model
  // receives a copy of the pointer through its options.
  std::shared_ptr<HeldCore> core = std::make_shared<HeldCore>();
  std::unique_ptr<ManagerModel> model;

  // Takes the project folder as a C string so that null can mean "no folder known", which is
  // different from a path. The identity and actions are taken by value and moved into the model.
  explicit Rig(ostrel::Identity id = testIdentity(), ostrel::ManagerActions actions = testActions(),
               const char* project = kProject) {
    // The variable has to be in place before the model is built, since the folder is looked up
    // during construction. It is removed again right after, so that later lookups in the same test
    // do not find it.
    if (project) ::setenv("OSTREL_PROJECT_DIR", project, 1);
    else ::unsetenv("OSTREL_PROJECT_DIR");
    ostrel::ModelOptions options;
    options.core = core;
    model = std::make_unique<ManagerModel>(std::move(id), std::move(actions), options);
    ::unsetenv("OSTREL_PROJECT_DIR");
  }
  // Lets every held step go and waits until no step of the model is left.
  ~Rig() {
    // Releasing comes first: a step still parked on hold would keep the count of pending tasks
    // above zero until its time limit, and the default limits are minutes or hours, far beyond the
    // ten seconds waited here.
    core->release_all();
    QTRY_COMPARE_WITH_TIMEOUT(model->pendingTasks(), 0, 10000);
  }
  // True once no background result is outstanding. Tests poll it with QTRY_VERIFY, which keeps the
  // event loop turning so queued results can be delivered; where an action must start nothing at
  // all, they check it at once instead.
  bool idle() const { return model->pendingTasks() == 0; }
};

FoundItem item(const std::string& path, ArtifactCategory c, int64_t size) { return FoundItem{path, c, size}; }

// The two possible answers of the Trash for one path. A refusal may come without a reason
// (nullopt), which the model has to show as "unknown".
ostrel::TrashResult moved(const std::string& path) { return {path, true, std::nullopt, "", ""}; }
ostrel::TrashResult refused(const std::string& path, std::optional<std::string> error) {
  return {path, false, std::move(error), "", ""};
}

// Repeats a whole string, not a single QChar, so that a character made of several UTF-16 units can
// be repeated: 20000 copies of a two-unit character give a string of size 40000.
QString repeat(const QString& s, int n) {
  QString out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Qt Test runs the private slots one after another on one instance, calling init() before each.
// State therefore lives in a Rig local to the test, or to one row of its table, so that calls
// recorded by one case do not leak into the next.
class ManagerModelTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each test function. Without it a pane setting or a remembered folder left by one
  // test would decide the starting state of the next.
  void init() {
    ::unsetenv("OSTREL_PANE");
    ::unsetenv("OSTREL_PROJECT_DIR");
    // Choosing a folder and falling back to the bundled one both write this file, so it has to go
    // for the folder rules to start from nothing.
    QFile::remove(ManagerModel::projectDirFile("vek"));
  }

  // Building the model starts no background work: the status stays empty and the core has seen no
  // call until something asks for a refresh.
  void startsWithEverySectionOpenAndTheDesktopAppTicked() {
    Rig rig;
    const auto& m = *rig.model;
    QCOMPARE(m.expanded().size(), size_t{12});
    QVERIFY(m.installDesktopChecked());
    QCOMPARE(m.section(), ManagerModel::Pane::overview);
    QVERIFY(!m.status().has_value());
    QVERIFY(!m.busy() && !m.scanning() && !m.crucibleBusy());
    QCOMPARE(m.consoleCap(), 20000);
    QCOMPARE(m.projectDir(), QString(kProject));
    QVERIFY(rig.core->calls().isEmpty());
  }

  // The setting must equal a whole pane title apart from case. A shortened title ("Service"), a
  // singular ("database") or a leading space (" guide") is not repaired but falls back to the
  // overview, as do null and the empty string.
  void initialPaneFollowsTheWholeTitleInAnyCase() {
    struct Case {
      const char* value;
      ManagerModel::Pane pane;
    };
    const Case cases[] = {
        {nullptr, ManagerModel::Pane::overview},     {"services", ManagerModel::Pane::services},
        {"Service", ManagerModel::Pane::overview},   {"DATABASES", ManagerModel::Pane::databases},
        {"database", ManagerModel::Pane::overview},  {" guide", ManagerModel::Pane::overview},
        {"Guide", ManagerModel::Pane::guide},        {"", ManagerModel::Pane::overview},
    };
    for (const auto& c : cases) QCOMPARE(ManagerModel::paneFromSetting(c.value), c.pane);
    ::setenv("OSTREL_PANE", "services", 1);
    // Built after the variable is set, because the starting pane is read at construction. Rig does
    // not clear this variable; init() does so before the next test.
    Rig rig;
    QCOMPARE(rig.model->section(), ManagerModel::Pane::services);
  }

  // The cap counts characters as a reader sees them, not UTF-16 units. 19999 accented letters are
  // 39998 units, well over 20000, yet they must come back whole, and a cut must not split a letter
  // from its accent or a surrogate pair.
  void consoleKeepsItsLastTwentyThousandCharacters() {
    struct Case {
      const char* name;
      QString text;
      QString expected;
    };
    // Two short of the cap, so the text around it decides the outcome: "abc" + 19998 + "12" is
    // 20003 characters, three too many, and the cut removes exactly "abc" from the front.
    const QString base = repeat("a", 19998);
    const QString accent = QStringLiteral("e\u0301");           // one character, two units
    const QString emoji = QStringLiteral("\U0001F600");          // one character, a surrogate pair
    const Case cases[] = {
        {"exactly the cap", repeat("x", 20000), repeat("x", 20000)},
        {"three over", "abc" + base + "12", base + "12"},
        {"accents count once", "z" + repeat(accent, 20000), repeat(accent, 20000)},
        {"accents under the cap", repeat(accent, 19999), repeat(accent, 19999)},
        {"emoji count once", "zz" + repeat(emoji, 20000), repeat(emoji, 20000)},
    };
    // Compared with == inside QVERIFY2 so that a failure prints the name of the case rather than
    // strings of tens of thousands of characters.
    for (const auto& c : cases) QVERIFY2(ManagerModel::capConsole(c.text) == c.expected, c.name);

    Rig rig;
    QSignalSpy changed(rig.model.get(), &ManagerModel::consoleChanged);
    // "abc" and 19995 letters make 19998 characters, still under the cap. Appending five gives
    // 20003, so the first three are dropped: the text now starts with "aaa" and keeps the newest
    // "12345".
    rig.model->setConsole("abc" + base.left(19995));
    rig.model->appendConsole("12345");
    QCOMPARE(rig.model->console().size(), 20000);
    QVERIFY(rig.model->console().startsWith("aaa") && rig.model->console().endsWith("12345"));
    QVERIFY(changed.count() >= 3);  // both writes, and the cut
  }

  // The order is environment, remembered file, bundled folder, nothing. The bundled folder exists
  // from the start, so the earlier answers show that a higher rule wins over it and not merely
  // that it was missing.
  void projectFolderIsFoundByTheFirstRuleThatApplies() {
    QTemporaryDir tmp;
    // <root>/app/bin is where the program runs; <root>/vek-v8 is bundled.
    const QString root = tmp.path();
    QVERIFY(QDir().mkpath(root + "/app/bin") && QDir().mkpath(root + "/vek-v8"));
    const QString appDir = root + "/app/bin";
    const QString remembered = ManagerModel::projectDirFile("vek");
    QVERIFY(remembered.endsWith("/vek-ostrel/project-dir"));
    // Creates the parent folder first, since the file may be written before the model has ever
    // made one, and truncates so that a shorter text does not keep the tail of a longer one. A
    // failing QVERIFY in here leaves the lambda, not the test.
    auto remember = [&](const QByteArray& text) {
      QDir().mkpath(QFileInfo(remembered).path());
      QFile f(remembered);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(text);
    };
    auto readRemembered = [&] {
      QFile f(remembered);
      return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<none>");
    };

    ::setenv("OSTREL_PROJECT_DIR", "/from/env", 1);
    // Environment, file and bundled folder all have an answer at this point, and the environment
    // must win.
    remember("/remembered");
    QCOMPARE(ManagerModel::resolveProjectDir("vek", appDir), QString("/from/env"));
    ::setenv("OSTREL_PROJECT_DIR", "", 1);  // empty counts as absent
    QCOMPARE(ManagerModel::resolveProjectDir("vek", appDir), QString("/remembered"));
    ::unsetenv("OSTREL_PROJECT_DIR");
    // Surrounding blanks and the newline are trimmed from the stored text.
    remember("  /gone/but/kept \n");  // not tested for existence
    QCOMPARE(ManagerModel::resolveProjectDir("vek", appDir), QString("/gone/but/kept"));
    remember(" \n\t\n");  // blank: the bundled folder is used and remembered
    // The program folder is <root>/app/bin, so two levels up is <root>, where vek-v8 lies. Finding
    // it also rewrites the blank file, which the next check reads back.
    QCOMPARE(ManagerModel::resolveProjectDir("vek", appDir), root + "/vek-v8");
    QCOMPARE(readRemembered(), root + "/vek-v8");
    // A product name that is no plain file name never places a file (or a
    // folder) outside the configuration folder.
    for (const QString& bad : {QStringLiteral("../evil"), QStringLiteral("a/../../evil"), QStringLiteral("..")}) {
      // An empty file path is the signal for "remember nothing". The folder lookup gives up too,
      // although appDir is valid and the same call with "vek" would succeed.
      QVERIFY(ManagerModel::projectDirFile(bad).isEmpty());
      QCOMPARE(ManagerModel::resolveProjectDir(bad, appDir), QString());
    }
    // The remembered file lives in a folder named <name>-ostrel. With "../evil" that folder would
    // climb out of a configuration folder placed directly in the home and end up here, so its
    // absence shows that no folder was created on the way.
    QVERIFY(!QFileInfo::exists(QString::fromStdString((ostrel::home_folder() / "evil-ostrel").string())));
    // The bundled folder was remembered a few steps earlier. Left in place, the file would answer
    // the next two lookups and they would no longer test the last rule.
    QFile::remove(remembered);
    // This folder was never created. By its text alone its grandparent is <root>, which does hold
    // vek-v8, yet the expected answer is empty: a program folder that does not exist leads to no
    // bundled project.
    QCOMPARE(ManagerModel::resolveProjectDir("vek", root + "/elsewhere/bin"), QString());
    QCOMPARE(ManagerModel::resolveProjectDir("vek", QString()), QString());

    Rig rig;
    QSignalSpy changed(rig.model.get(), &ManagerModel::projectDirChanged);
    // One call has three effects: the model uses the folder at once, announces it a single time,
    // and writes it to the file for later runs. The folder need not exist.
    rig.model->chooseProjectDir("/chosen");
    QCOMPARE(rig.model->projectDir(), QString("/chosen"));
    QCOMPARE(readRemembered(), QString("/chosen"));
    QCOMPARE(changed.count(), 1);
  }

  // The whole install sequence, one held step at a time: the console tells
  // each step as it starts, busy holds until the end, and a status probe
  // follows.
  void installEverythingTellsEachStepWhileItRuns() {
    Rig rig;
    auto& core = *rig.core;
    auto& m = *rig.model;
    // Holding all eight steps turns the sequence into single moves. Otherwise the steps could run
    // through before the console was looked at, and a heading written too late would go unnoticed.
    for (const char* step : {"cli", "seed", "model", "engine", "desktop", "running", "start", "status"}) core.hold(step);
    // Output on both streams shows how they are joined: standard output, a line break, then the
    // error text, even when the step succeeded.
    core.procs["model"].fallback = ProcOut{0, "model out", "a warning"};
    QSignalSpy busy(&m, &ManagerModel::busyChanged);

    m.installEverything();
    QVERIFY(m.busy());
    // The console text expected so far. It grows by each step's addition and is compared whole
    // every time, so a line that is missing, repeated or too early fails at the step where it
    // happens.
    QString story = QStringLiteral("1/5  Installing the CLI\u2026\n");
    struct Step {
      const char* name;
      QString after;  // what the console gains when the step returns
    };
    // The seed and the check for a running service are real steps without a number. The seed adds
    // nothing of its own, only the heading of the step after it, and the running check adds
    // nothing at all when the answer is no.
    const Step steps[] = {
        {"cli", "cli out\n\u2713 ok.\n"},
        {"seed", "\n2/5  Installing the model\u2026\n"},
        {"model", "model out\na warning\n\u2713 ok.\n\n3/5  Installing the local engine\u2026\n"},
        {"engine", "engine out\n\u2713 ok.\n\n4/5  Installing the desktop app\u2026\n"},
        {"desktop", "desktop out\n\u2713 ok.\n\n5/5  Starting the service\u2026\n"},
        {"running", ""},
        {"start", "\u2713 service started."},
    };
    for (const auto& s : steps) {
      // Once the step is parked in the core, the model has dealt with the previous result and
      // written the heading for this one, so the console can be compared without a race.
      QTRY_COMPARE(core.waiting(s.name), 1);
      QCOMPARE(m.console(), story);
      QVERIFY2(m.busy(), s.name);
      core.release(s.name, 0);
      story += s.after;
    }
    QTRY_COMPARE(core.waiting("status"), 1);
    QCOMPARE(m.console(), story);
    QVERIFY(!m.busy());  // cleared before the closing probe
    core.release("status", 0);
    QTRY_VERIFY(rig.idle());
    // Exactly two changes, on at the start and off at the end: busy must not flicker between
    // steps, or the window would enable its buttons in the middle of the sequence.
    QCOMPARE(busy.count(), 2);
    QVERIFY(m.status().has_value());
    QCOMPARE(core.calls(), QStringList({"cli /p/proj", "seed vek", "model /p/proj /d/defaults.yaml",
                                        "engine /p/proj", "desktop /p/proj", "running agent", "start agent",
                                        "status"}));
  }

  // The defaults of Row describe an install in which everything works, and a row overrides just
  // what it is about. Console and calls are both compared in full, so a step that runs silently
  // after a failure is caught as well.
  void installEverythingStopsAtTheFirstFailure() {
    struct Row {
      const char* name;
      bool desktop = true;
      std::string agent = "agent";
      std::string defaults = "/d/defaults.yaml";
      bool running = false;
      std::map<std::string, ProcOut> procs;
      QString console;
      QStringList calls;
    };
    // The console of a full run cut into its five parts, so that a row can be put together from
    // the parts reached before its own ending. The row without the desktop app spells its text
    // out, because its total is 4 and each heading differs.
    const QString one5 = "1/5  Installing the CLI\u2026\ncli out\n\u2713 ok.\n";
    const QString two5 = "\n2/5  Installing the model\u2026\nmodel out\n\u2713 ok.\n";
    const QString three5 = "\n3/5  Installing the local engine\u2026\nengine out\n\u2713 ok.\n";
    const QString four5 = "\n4/5  Installing the desktop app\u2026\ndesktop out\n\u2713 ok.\n";
    const QString service5 = "\n5/5  Starting the service\u2026\n";
    const QStringList upToEngine = {"cli /p/proj", "seed vek", "model /p/proj /d/defaults.yaml", "engine /p/proj"};
    // A failed script ends the sequence but still gets a closing status probe, since earlier steps
    // may have changed something. A missing defaults file ends it without one. A failed seed does
    // not stop anything, and a failed service start shows its exit code and error text but not its
    // standard output. Error text is always preceded by a line break, so "could not start" after
    // empty output follows a blank line.
    const Row rows[] = {
        {.name = "desktop app left out",
         .desktop = false,
         .console = "1/4  Installing the CLI\u2026\ncli out\n\u2713 ok.\n"
                    "\n2/4  Installing the model\u2026\nmodel out\n\u2713 ok.\n"
                    "\n3/4  Installing the local engine\u2026\nengine out\n\u2713 ok.\n"
                    "\n4/4  Starting the service\u2026\n\u2713 service started.",
         .calls = upToEngine + QStringList{"running agent", "start agent", "status"}},
        {.name = "service already running",
         .running = true,
         .console = one5 + two5 + three5 + four5 + service5 + "already running.",
         .calls = upToEngine + QStringList{"desktop /p/proj", "running agent", "status"}},
        {.name = "no launch agent",
         .agent = "",
         .console = one5 + two5 + three5 + four5 + service5 + "no launch_agent configured \u2014 skipping.",
         .calls = upToEngine + QStringList{"desktop /p/proj", "status"}},
        {.name = "service start fails",
         .procs = {{"start", ProcOut{3, "not shown", "no unit"}}},
         .console = one5 + two5 + three5 + four5 + service5 + "\u2717 service start failed (exit 3): no unit",
         .calls = upToEngine + QStringList{"desktop /p/proj", "running agent", "start agent", "status"}},
        {.name = "a failed seed is not part of the story",
         .procs = {{"seed", ProcOut{1, "seed out", "seed err"}}},
         .console = one5 + two5 + three5 + four5 + service5 + "\u2713 service started.",
         .calls = upToEngine + QStringList{"desktop /p/proj", "running agent", "start agent", "status"}},
        {.name = "CLI fails",
         .procs = {{"cli", ProcOut{101, "build log", ""}}},
         .console = "1/5  Installing the CLI\u2026\nbuild log\n\u2717 failed (exit 101) \u2014 stopping.\n",
         .calls = {"cli /p/proj", "status"}},
        {.name = "model fails with error output",
         .procs = {{"model", ProcOut{-1, "", "could not start"}}},
         .console = one5 + "\n2/5  Installing the model\u2026\n\ncould not start\n\u2717 failed (exit -1) \u2014 stopping.\n",
         .calls = {"cli /p/proj", "seed vek", "model /p/proj /d/defaults.yaml", "status"}},
        {.name = "desktop app fails",
         .procs = {{"desktop", ProcOut{1, "", "boom"}}},
         .console = one5 + two5 + three5 +
                    "\n4/5  Installing the desktop app\u2026\n\nboom\n\u2717 failed (exit 1) \u2014 stopping.\n",
         .calls = upToEngine + QStringList{"desktop /p/proj", "status"}},
        {.name = "no defaults file: stops without a probe",
         .defaults = "",
         .console = one5 + "\n2/5  Installing the model\u2026\nno defaults_path configured for Vek \u2014 stopping.",
         .calls = {"cli /p/proj", "seed vek"}},
    };
    for (const auto& row : rows) {
      auto actions = testActions();
      actions.launch_agent = row.agent;
      actions.defaults_path = row.defaults;
      Rig rig(testIdentity(), actions);
      // The fallback answers every call of that step, while steps without an entry keep their
      // usual answer, such as "cli out" with exit code 0.
      for (const auto& [name, out] : row.procs) rig.core->procs[name].fallback = out;
      rig.core->running.fallback = row.running;
      rig.model->setInstallDesktopChecked(row.desktop);
      rig.model->installEverything();
      QTRY_VERIFY2(rig.idle(), row.name);
      // The message carries the real console, because QVERIFY2 on its own would only say that the
      // comparison was false.
      QVERIFY2(rig.model->console() == row.console, qPrintable(QString(row.name) + ":\n" + rig.model->console()));
      QVERIFY2(rig.core->calls() == row.calls, qPrintable(QString(row.name) + ": " + rig.core->calls().join(", ")));
      QVERIFY2(!rig.model->busy(), row.name);
    }
  }

  // The tick is read when the desktop step is due, but the total was fixed at the start. Unticking
  // it during the engine step therefore skips the app and leaves the numbering at 4/5 for what is
  // now the last step.
  void installEverythingReadsTheDesktopTickAgainAfterTheEngine() {
    Rig rig;
    rig.core->hold("engine");
    rig.model->installEverything();
    QTRY_COMPARE(rig.core->waiting("engine"), 1);
    rig.model->setInstallDesktopChecked(false);
    rig.core->release("engine", 0);
    QTRY_VERIFY(rig.idle());
    QVERIFY(rig.model->console().endsWith("\n4/5  Starting the service\u2026\n\u2713 service started."));
    QCOMPARE(rig.core->count("desktop"), 0);
  }

  void actionsWithoutAProjectFolderOnlyAsk() {
    // A null project leaves the variable unset, and init() has removed the remembered file. The
    // options name no program folder either, so no rule can supply a project folder.
    Rig rig(testIdentity(), testActions(), nullptr);
    QCOMPARE(rig.model->projectDir(), QString());
    QSignalSpy busy(rig.model.get(), &ManagerModel::busyChanged);
    for (auto action : {&ManagerModel::installEverything, &ManagerModel::installCLI, &ManagerModel::installModel,
                        &ManagerModel::installCheckedModels}) {
      // Reset on each round, so that the message found afterwards was written by this action and
      // is not left over from the one before. The check follows without waiting: the refusal
      // happens inside the call.
      rig.model->setConsole("before");
      (rig.model.get()->*action)();
      QCOMPARE(rig.model->console(), QString("Locate the source project folder first."));
    }
    rig.model->loadCatalog();
    QVERIFY(rig.idle());
    QCOMPARE(busy.count(), 0);
    QVERIFY(rig.core->calls().isEmpty());
  }

  // Two probes overlap: whichever ends last leaves its status.
  void laterFinisherWins() {
    Rig rig;
    // Both probes are parked before either is released, which lets the test choose the order in
    // which they end. by_call gives each its own answer, so the version tells whose result was
    // taken.
    rig.core->hold("status");
    rig.core->status.by_call[0].version = "first";
    rig.core->status.by_call[1].version = "second";
    rig.model->refresh();
    rig.model->refresh();
    QTRY_COMPARE(rig.core->waiting("status"), 2);
    QVERIFY(!rig.model->status());
    QSignalSpy changed(rig.model.get(), &ManagerModel::statusChanged);
    // The second call is let go first and its status is shown. When the first call ends afterwards
    // it replaces that status: results are applied in order of arrival and an older request is not
    // discarded.
    rig.core->release("status", 1);
    QTRY_VERIFY(changed.count() == 1);
    QCOMPARE(rig.model->status()->version, std::string("second"));
    rig.core->release("status", 0);
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.model->status()->version, std::string("first"));
    QCOMPARE(changed.count(), 2);
  }

  // Success shows one short line and drops both outputs. Failure shows the exit code and the error
  // text on the next line; with no error text the line break stays, giving "Restart failed (7)\n".
  // A status probe follows in either case.
  void serviceButtonsReplaceTheConsoleWithTheirVerdict() {
    struct Row {
      ManagerModel::ServiceOp op;
      const char* step;
      ProcOut out;
      QString console;
    };
    const Row rows[] = {
        {ManagerModel::ServiceOp::stop, "stop", ProcOut{0, "not shown", "not shown"}, "Stop: ok"},
        {ManagerModel::ServiceOp::start, "start", ProcOut{5, "out", "err text"}, "Start failed (5)\nerr text"},
        {ManagerModel::ServiceOp::start, "start", ProcOut{-1, "", "cannot run"}, "Start failed (-1)\ncannot run"},
        {ManagerModel::ServiceOp::restart, "restart", ProcOut{7, "", ""}, "Restart failed (7)\n"},
    };
    for (const auto& row : rows) {
      Rig rig;
      rig.core->procs[row.step].fallback = row.out;
      rig.model->setConsole("old text");
      rig.model->runService(row.op);
      QVERIFY(rig.model->busy());
      QTRY_VERIFY(rig.idle());
      QCOMPARE(rig.model->console(), row.console);
      QVERIFY(!rig.model->busy());
      QCOMPARE(rig.core->calls(), QStringList({QString(row.step) + " agent", "status"}));
    }
    // Without a launch agent the request ends inside the call: busy does not change, not even
    // briefly, and the core is not reached.
    auto actions = testActions();
    actions.launch_agent.clear();
    Rig rig(testIdentity(), actions);
    QSignalSpy busy(rig.model.get(), &ManagerModel::busyChanged);
    rig.model->setConsole("old text");
    rig.model->runService(ManagerModel::ServiceOp::start);
    QVERIFY(rig.idle());
    QCOMPARE(busy.count(), 0);
    QVERIFY(rig.core->calls().isEmpty());
    // It says why nothing happens.
    QVERIFY2(rig.model->console().startsWith("Start: no service is configured \u2014 set launch_agent in "),
             qPrintable(rig.model->console()));
  }

  // A step that throws or never comes back still ends its action: busy
  // goes false and the console says why.
  void busyIsClearedOnEveryPath() {
    struct Row {
      const char* name;
      const char* step;
      bool timeout;  // hold the step past a short limit instead of throwing
      std::function<void(ManagerModel&)> start;
      QString console;
    };
    // Steps that throw and steps that overrun come back as ordinary failures with exit code -1, so
    // each action reports them in its own wording. The rows cover services, scripts and databases,
    // because these reach the console by different paths.
    const Row rows[] = {
        {"service throws", "start", false, [](ManagerModel& m) { m.runService(ManagerModel::ServiceOp::start); },
         "Start failed (-1)\nthe step failed: start broke"},
        {"service times out", "stop", true, [](ManagerModel& m) { m.runService(ManagerModel::ServiceOp::stop); },
         "Stop failed (-1)\nthe step did not finish within 200 ms"},
        {"CLI throws", "cli", false, [](ManagerModel& m) { m.installCLI(); },
         "Installing Vek\u2026\n\nthe step failed: cli broke\n\u2717 failed (exit -1)."},
        {"engine times out", "engine", true, [](ManagerModel& m) { m.installEverything(); },
         "\nthe step did not finish within 200 ms\n\u2717 failed (exit -1) \u2014 stopping.\n"},
        {"database copy times out", "db-install", true,
         [](ManagerModel& m) { m.installDatabase(ostrel::Database{.id = "d", .name = "D", .dest = "/x/d"}); },
         "Installing D\u2026\n\u2717 failed: the step did not finish within 200 ms"},
        {"database removal throws", "db-uninstall", false,
         [](ManagerModel& m) { m.removeDatabase(ostrel::Database{.id = "d", .name = "D", .dest = "/x/d"}); },
         "Remove failed: the step failed: db-uninstall broke"},
    };
    for (const auto& row : rows) {
      Rig rig;
      // Both limits are lowered, since service and database steps wait under one and the build
      // scripts under the other. The value also appears in the message, "within 200 ms".
      rig.model->setTimeLimits(std::chrono::milliseconds(200), std::chrono::milliseconds(200));
      // A held step is not released by the test, so the model can become idle only by giving up on
      // it. The parked call itself goes on waiting until the destructor of Rig lets it go.
      if (row.timeout) rig.core->hold(row.step);
      else rig.core->fail(row.step);
      row.start(*rig.model);
      QTRY_VERIFY2(rig.idle(), row.name);
      QVERIFY2(!rig.model->busy(), row.name);
      // Looks for a part of the text, because the engine row has the output of the CLI and model
      // steps in front of its failure.
      QVERIFY2(rig.model->console().contains(row.console), qPrintable(QString(row.name) + ": " + rig.model->console()));
    }
  }

  void probesThatFailKeepWhatWasShownAndSaySo() {
    Rig rig;
    // A first probe that succeeds gives the model a status, so that the failing one later has
    // something it could wrongly erase.
    rig.model->refresh();
    QTRY_VERIFY(rig.idle());
    rig.core->fail("status");
    rig.core->fail("scan");
    rig.core->fail("topology");
    rig.model->setConsole("story");
    rig.model->refresh();
    QTRY_VERIFY(rig.idle());
    // The three probes run one after another, each waited for, so their failure lines have a fixed
    // order. They are added below "story": a background probe must not wipe what the user is
    // reading.
    rig.model->scanArtifacts();
    QTRY_VERIFY(rig.idle());
    rig.model->reloadCrucible();
    QTRY_VERIFY(rig.idle());
    QVERIFY(rig.model->status().has_value());
    QVERIFY(!rig.model->scanning() && !rig.model->crucibleBusy());
    QCOMPARE(rig.model->console(), QString("story\nStatus probe failed: the step failed: status broke\n"
                                           "The scan failed: the step failed: scan broke\n"
                                           "Crucible probe failed: the step failed: topology broke"));
  }

  // The configured model is a default for an untouched checklist. As soon as anything is ticked,
  // loading the catalog leaves the ticks alone, and the configured slug is not ticked when the
  // catalog does not contain it.
  void catalogTicksTheConfiguredModelOnlyWhenNothingIsTicked() {
    const std::vector<ostrel::CatalogModel> two = {{"a", "A", "r/a", "1 GB"}, {"b", "B", "r/b", "2 GB"}};
    struct Row {
      const char* name;
      std::vector<ostrel::CatalogModel> catalog;
      QSet<QString> ticked;
      QSet<QString> expected;
    };
    const Row rows[] = {
        {"first load ticks the configured slug", two, {}, {"b"}},
        {"the user's ticks are kept", two, {"a"}, {"a"}},
        {"an empty catalog ticks nothing", {}, {}, {}},
    };
    for (const auto& row : rows) {
      Rig rig;
      rig.core->catalog.fallback = row.catalog;
      rig.core->slug = "b";
      rig.model->setCheckedModelSlugs(row.ticked);
      rig.model->loadCatalog();
      QTRY_VERIFY(rig.idle());
      QVERIFY2(rig.model->catalog() == row.catalog, row.name);
      QVERIFY2(rig.model->checkedModelSlugs() == row.expected, row.name);
      // The catalog folder is a sibling of the project folder: /p/proj leads to /p/install-models.
      // Only the first call is compared, since loading the catalog makes a second one after it.
      QCOMPARE(rig.core->calls().first(), QString("catalog /p/install-models"));
    }
    Rig rig;
    // Toggling works on the slug alone. No catalog is loaded here, and "x" is accepted all the
    // same.
    rig.model->toggleModelSlug("x");
    QCOMPARE(rig.model->checkedModelSlugs(), QSet<QString>({"x"}));
    rig.model->toggleModelSlug("x");
    QVERIFY(rig.model->checkedModelSlugs().isEmpty());
  }

  // Each action starts the console afresh with its own heading, so nothing of the CLI install
  // remains when the model install reports. The call list does accumulate, and shows a closing
  // probe after success and after failure alike.
  void singleInstallsReportTheirScript() {
    Rig rig;
    rig.core->procs["cli"].fallback = ProcOut{0, "built", "note"};
    rig.model->installCLI();
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.model->console(), QString("Installing Vek\u2026\nbuilt\nnote\n\u2713 installed."));
    rig.core->procs["model"].fallback = ProcOut{4, "half", ""};
    rig.model->installModel();
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.model->console(), QString("Installing model for Vek\u2026\nhalf\n\u2717 failed (exit 4)."));
    QCOMPARE(rig.core->calls(),
             QStringList({"cli /p/proj", "status", "model /p/proj /d/defaults.yaml", "status"}));

    auto actions = testActions();
    actions.defaults_path.clear();
    Rig bare(testIdentity(), actions);
    // The missing defaults file is noticed before anything starts, so the message is there as soon
    // as the call returns.
    bare.model->installModel();
    QCOMPARE(bare.model->console(), QString("No defaults_path configured for Vek."));
    QVERIFY(bare.core->calls().isEmpty() && !bare.model->busy());
  }

  // A script the user cancels is reported as cancelled, not as a failure
  // with the signal's exit code, and nothing after it runs.
  void cancelledScriptsSayCancelled() {
    struct Row {
      const char* what;
      const char* step;
      std::function<void(ManagerModel&)> start;
      QString ends;
      QStringList calls;  // after the cancelled step
    };
    // The last row shows how cancelling differs from failing: a failed model lets the next one
    // start, but a cancelled one ends the list, so Beta is not tried and the count reads 0/2.
    const std::vector<Row> rows = {
        {"CLI", "cli", [](ManagerModel& m) { m.installCLI(); }, "\u2717 cancelled.", {"status"}},
        {"configured model", "model", [](ManagerModel& m) { m.installModel(); }, "\u2717 cancelled.", {"status"}},
        {"sequence", "cli", [](ManagerModel& m) { m.installEverything(); }, "\u2717 cancelled \u2014 stopping.\n",
         {"status"}},
        {"checked models", "catalog-model", [](ManagerModel& m) { m.installCheckedModels(); },
         "\u2717 cancelled.\n\n0/2 installed.", {"status"}},
    };
    for (const auto& row : rows) {
      Rig rig;
      rig.core->catalog.fallback = {{"a", "Alpha", "r/a", ""}, {"b", "Beta", "r/b", ""}};
      rig.model->loadCatalog();
      QTRY_VERIFY(rig.idle());
      rig.model->setCheckedModelSlugs({"a", "b"});
      rig.core->hold(row.step);
      row.start(*rig.model);
      // Cancelling makes sense only once the script is under way, so the test waits until the step
      // is parked.
      QTRY_COMPARE(rig.core->waiting(row.step), 1);
      // Taken while the step is parked, so its own call is already counted and what follows this
      // index was started after the cancel.
      const int before = rig.core->calls().size();
      rig.model->cancelScript();
      // The step is never released here. It ends because the cancel request reaches it, which is
      // what lets the model become idle.
      QTRY_VERIFY(rig.idle());
      QVERIFY(!rig.model->busy());
      const QString console = rig.model->console();
      QVERIFY2(console.endsWith(row.ends), qPrintable(QString(row.what) + ": " + console));
      // 143 is 128 + 15, the usual exit code of a process ended by SIGTERM. The user asked for
      // that end, so neither the number nor the word "failed" may appear.
      QVERIFY2(!console.contains("exit 143") && !console.contains("failed"), qPrintable(console));
      QVERIFY2(console.count("cancelled") == 1, qPrintable(console));
      QCOMPARE(rig.core->calls().mid(before), row.calls);
    }
  }

  void checkedModelsInstallInCatalogOrderAndKeepGoing() {
    {
      Rig rig;
      rig.core->catalog.fallback = {{"a", "Alpha", "r/a", ""}, {"b", "Beta", "r/b", ""}, {"c", "", "r/c", ""}};
      rig.model->loadCatalog();
      QTRY_VERIFY(rig.idle());
      // The set has no order, so the order of work must come from the catalog: a, then c. "gone"
      // is not in the catalog and is left out of the total, which is therefore 2 and not 3.
      rig.model->setCheckedModelSlugs({"c", "gone", "a"});
      // The first call fails and later ones get the fallback. Alpha fails, the next model is still
      // installed, and the result is 1/2.
      rig.core->procs["catalog-model"] = {ProcOut{0, "catalog-model out", ""}, {{0, ProcOut{3, "", "oops"}}}};
      rig.model->installCheckedModels();
      QTRY_VERIFY(rig.idle());
      QCOMPARE(rig.model->console(),
               QString("Installing 2 model(s)\u2026\n"
                       "\n\u2500\u2500> Alpha\n\noops\n\u2717 failed (exit 3)."
                       "\n\u2500\u2500> \ncatalog-model out\n\u2713 installed."  // an empty name gives an empty label
                       "\n\n1/2 installed."));
      // Skips the two calls made by loading the catalog.
      QCOMPARE(rig.core->calls().mid(2),
               QStringList({"catalog-model a /p/proj", "catalog-model c /p/proj", "status"}));
      // The ticks are left as they were, including the installed model, the failed one and the
      // slug the catalog does not know.
      QCOMPARE(rig.model->checkedModelSlugs(), QSet<QString>({"c", "gone", "a"}));
    }
    {
      // Something is ticked, so the action does not refuse, but with no catalog loaded nothing
      // matches. It runs to its end with nothing to do and reports 0/0, closing probe included.
      Rig rig;
      rig.model->setCheckedModelSlugs({"gone"});
      rig.model->installCheckedModels();
      QTRY_VERIFY(rig.idle());
      QCOMPARE(rig.model->console(), QString("Installing 0 model(s)\u2026\n\n\n0/0 installed."));
      QCOMPARE(rig.core->calls(), QStringList({"status"}));
    }
    Rig rig;
    rig.model->installCheckedModels();
    QCOMPARE(rig.model->console(), QString("Check at least one model first."));
    QVERIFY(rig.core->calls().isEmpty());
  }

  void removeModelTrashesWhatTheLastProbeFound() {
    QTemporaryDir tmp;
    // The path is never created, which is how things look after an uninstall script has done its
    // work.
    const std::string gone = tmp.path().toStdString() + "/gone-model";  // not on disk: the script removed it
    struct Row {
      const char* name;
      bool catalogInstalled;
      std::string modelPath;
      std::function<void(HeldCore&)> script;
      QString console;
      QStringList calls;
    };
    // The last probe decides the way: a catalog model is removed by its script, any other goes to
    // the Trash directly. In both cases the service is stopped first. The last row names a folder
    // that does exist, so the script's exit code 0 is not believed and is reported as a failure
    // with exit code 1.
    const Row rows[] = {
        {"a downloaded model goes to the Trash", false, "/m/model", {}, "Model moved to Trash:\n/m/model",
         {"stop agent", "trash /m/model", "status"}},
        {"the Trash refuses", false, "/m/model",
         [](HeldCore& c) {
           c.trasher = [](const auto& paths) {
             return std::vector<ostrel::TrashResult>{refused(paths[0].string(), "read-only")};
           };
         },
         "Remove failed: read-only", {"stop agent", "trash /m/model", "status"}},
        {"the Trash says nothing", false, "/m/model",
         [](HeldCore& c) { c.trasher = [](const auto&) { return std::vector<ostrel::TrashResult>{}; }; },
         "Remove failed: unknown", {"stop agent", "trash /m/model", "status"}},
        {"a catalog model goes through its script", true, gone, {}, "uninstall-model out\n\u2713 model moved to Trash.",
         {"stop agent", "uninstall-model /p/proj /d/defaults.yaml", "status"}},
        {"a script that leaves the model behind has failed", true, tmp.path().toStdString(), {},
         "uninstall-model out\nthe uninstall script succeeded but " + tmp.path() + " is still there"
         "\n\u2717 remove failed (exit 1).",
         {"stop agent", "uninstall-model /p/proj /d/defaults.yaml", "status"}},
    };
    for (const auto& row : rows) {
      Rig rig;
      rig.core->status.fallback.model_path = row.modelPath;
      rig.core->status.fallback.model_catalog_installed = row.catalogInstalled;
      if (row.script) row.script(*rig.core);
      // Removal works from the stored status, so a probe has to finish first. Its call is skipped
      // in the comparison below.
      rig.model->refresh();
      QTRY_VERIFY(rig.idle());
      rig.model->removeModel();
      QVERIFY(rig.model->busy());
      QTRY_VERIFY(rig.idle());
      QVERIFY2(rig.model->console() == row.console, qPrintable(QString(row.name) + ": " + rig.model->console()));
      QVERIFY2(rig.core->calls().mid(1) == row.calls, qPrintable(rig.core->calls().join(", ")));
      QVERIFY(!rig.model->busy());
    }
    Rig rig;
    // With no status, or with a status that names no model path, there is nothing to remove: busy
    // does not change and the single recorded call belongs to the refresh.
    rig.model->removeModel();  // no status yet
    rig.model->refresh();
    QTRY_VERIFY(rig.idle());
    QSignalSpy busy(rig.model.get(), &ManagerModel::busyChanged);
    rig.model->removeModel();  // a status without a model path
    QVERIFY(rig.idle());
    QCOMPARE(busy.count(), 0);
    QCOMPARE(rig.core->calls(), QStringList({"status"}));
  }

  void serveFromSwitchesThenRestartsThenProbesAgain() {
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    // The sites are nested: outer/inner/w lies inside both "outer" and "outer/inner". This makes
    // the order of the list matter when the model looks for the site that serves now.
    fs::create_directories(root / "outer/inner/w");
    fs::create_directories(root / "other");
    // Builds a topology that differs only in where the active link points. "other" comes first in
    // the list and is the site the test switches to; "outer" comes before "outer/inner".
    auto topo = [&](std::optional<fs::path> target) {
      ostrel::crucible::Topology t;
      for (const char* s : {"other", "outer", "outer/inner"}) t.sites.push_back({s, root / s, true, "", false, 0});
      t.root_link.link = "/links/root";
      t.active_link.link = "/links/active";
      t.active_link.target = std::move(target);
      return t;
    };
    const QString refusal = "Cannot tell which drive currently serves the model.";
    struct Row {
      const char* name;
      std::optional<fs::path> target;
      bool ok;
      QString console;
      QStringList calls;
    };
    const std::string w = (root / "outer/inner/w").string();
    // For the target outer/inner/w the first containing site is "outer", so the switch gets the
    // link, the target, outer as the source and other as the destination. After a success the
    // service is restarted and its verdict replaces the switch message. After a refusal there is
    // no restart, but the topology is still probed again. A target equal to a site's own folder is
    // not inside it and is refused.
    const Row rows[] = {
        {"the first site holding the target serves", root / "outer/inner/w", true, "Restart: ok",
         {"switch /links/active " + QString::fromStdString(w) + " " + QString::fromStdString((root / "outer").string()) +
              " " + QString::fromStdString((root / "other").string()),
          "restart agent", "status", "topology"}},
        {"a refused switch keeps its message", root / "outer/inner/w", false, "no copy there",
         {"switch /links/active " + QString::fromStdString(w) + " " + QString::fromStdString((root / "outer").string()) +
              " " + QString::fromStdString((root / "other").string()),
          "topology"}},
        {"a target that is a site itself matches none", root / "outer", true, refusal, {}},
        {"no target", std::nullopt, true, refusal, {}},
    };
    for (const auto& row : rows) {
      Rig rig;
      rig.core->topology.fallback = topo(row.target);
      rig.core->switch_served.fallback = {row.ok, row.ok ? "switched" : "no copy there"};
      rig.model->reloadCrucible();
      QTRY_VERIFY(rig.idle());
      QSignalSpy crucibleBusy(rig.model.get(), &ManagerModel::crucibleBusyChanged);
      rig.model->serveFrom(rig.model->crucible()->sites[0]);
      QTRY_VERIFY(rig.idle());
      QVERIFY2(rig.model->console() == row.console, qPrintable(QString(row.name) + ": " + rig.model->console()));
      QVERIFY2(rig.core->calls().mid(1) == row.calls, qPrintable(rig.core->calls().join(", ")));
      QVERIFY(!rig.model->crucibleBusy() && !rig.model->busy());
      // A refusal is decided before any work starts, so the busy flag must not have changed even
      // for a moment.
      if (row.calls.isEmpty()) QCOMPARE(crucibleBusy.count(), 0);
    }
    Rig rig;
    // Without a topology, serving from a site explains itself in the console, while choosing a
    // root, just below, does nothing and writes nothing.
    rig.model->serveFrom(ostrel::crucible::Site{});
    QCOMPARE(rig.model->console(), refusal);
    rig.model->setConsole("");
    rig.model->useCrucibleRoot("/new/root");  // no topology yet
    QVERIFY(rig.idle());
    QCOMPARE(rig.model->console(), QString());
    QVERIFY(rig.core->calls().isEmpty() && !rig.model->crucibleBusy());
  }

  void useCrucibleRootShowsTheOutcomeAndProbesAgain() {
    Rig rig;
    rig.core->topology.fallback.root_link.link = "/links/root";
    // A refusal is used on purpose: its message must reach the console and the topology must still
    // be read again, so the window shows what is really there.
    rig.core->set_root.fallback = {false, "refused: a real folder is there"};
    rig.model->reloadCrucible();
    QTRY_VERIFY(rig.idle());
    // Held so that the busy flag can be seen while the change is being made; otherwise the step
    // could be over before the check.
    rig.core->hold("set-root");
    rig.model->useCrucibleRoot("/new/root");
    QTRY_COMPARE(rig.core->waiting("set-root"), 1);
    QVERIFY(rig.model->crucibleBusy());
    rig.core->release("set-root", 0);
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.model->console(), QString("refused: a real folder is there"));
    QCOMPARE(rig.core->calls(), QStringList({"topology", "set-root /links/root /new/root", "topology"}));
    QVERIFY(!rig.model->crucibleBusy());
  }

  void scanFillsTheListAndTheViewsOfIt() {
    Rig rig;
    // Two items share a category, and caches come first although the category order puts them
    // last. This tells apart a view that follows the scan from one that follows the categories.
    rig.core->found.fallback = {item("/h/.cache/vek", ArtifactCategory::caches, 30),
                                item("/h/bin/vek", ArtifactCategory::executables, 10),
                                item("/h/.config/vek", ArtifactCategory::configuration, 5),
                                item("/h/.cache/vek.old", ArtifactCategory::caches, 7)};
    rig.model->checkAll();  // nothing listed yet
    QVERIFY(rig.model->checked().isEmpty());
    rig.core->hold("scan");
    rig.model->scanArtifacts();
    QTRY_COMPARE(rig.core->waiting("scan"), 1);
    QVERIFY(rig.model->scanning());
    rig.core->release("scan", 0);
    QTRY_VERIFY(rig.idle());
    QVERIFY(!rig.model->scanning());
    const auto& m = *rig.model;
    // Each category appears once, in category order rather than in the order of the scan. Within a
    // category the items keep the scan's order, which is why "vek.old" is second.
    QVERIFY(m.categoriesFound() == std::vector<ArtifactCategory>({ArtifactCategory::executables,
                                                                  ArtifactCategory::configuration,
                                                                  ArtifactCategory::caches}));
    QCOMPARE(m.itemsIn(ArtifactCategory::caches).size(), size_t{2});
    QCOMPARE(m.itemsIn(ArtifactCategory::caches)[1].path(), std::string("/h/.cache/vek.old"));
    QVERIFY(m.itemsIn(ArtifactCategory::logs).empty());

    rig.model->toggleChecked("/h/bin/vek");
    rig.model->toggleChecked("/h/.cache/vek.old");
    // A path that is not listed can be ticked but has no size to add: 10 + 7 = 17. After the first
    // item is unticked 7 remain, and checkAll gives 30 + 10 + 5 + 7 = 52.
    rig.model->toggleChecked("/not/listed");
    QCOMPARE(m.selectedBytes(), int64_t{17});
    rig.model->toggleChecked("/h/bin/vek");
    QCOMPARE(m.selectedBytes(), int64_t{7});
    rig.model->checkAll();
    QCOMPARE(m.selectedBytes(), int64_t{52});
    // Releases the second scan before it is started, so it passes the hold without stopping. A
    // finished scan clears the ticks, because they were made on the old list.
    rig.core->release("scan", 1);
    rig.model->scanArtifacts();
    QTRY_VERIFY(rig.idle());
    QVERIFY(m.checked().isEmpty());

    QSignalSpy expanded(rig.model.get(), &ManagerModel::expandedChanged);
    // Closing a section that is already closed leaves the set at 11 but is announced again, so
    // three calls give three signals.
    rig.model->setExpanded(ArtifactCategory::logs, false);
    rig.model->setExpanded(ArtifactCategory::logs, false);
    QCOMPARE(m.expanded().size(), size_t{11});
    QVERIFY(!m.isExpanded(ArtifactCategory::logs));
    rig.model->setExpanded(ArtifactCategory::logs, true);
    QCOMPARE(m.expanded().size(), size_t{12});
    QCOMPARE(expanded.count(), 3);
  }

  void noScanWithoutAnIdentityFile() {
    auto id = testIdentity();
    // The name alone is not enough: the identity must have been read from a file. The scan request
    // then returns without starting, so nothing has to be waited for.
    id.from_file = false;
    Rig rig(id);
    QVERIFY(!rig.model->scanDisabledReason().isEmpty());
    rig.model->scanArtifacts();
    QVERIFY(!rig.model->scanning());
    QVERIFY(rig.idle());
    QVERIFY(rig.core->calls().isEmpty());
  }

  // Every item the Trash would not take is named with its reason; the rest
  // are gone after the rescan.
  void failedMovesToTheTrashAreShownPerItem() {
    Rig rig;
    // The first scan lists four items, and later scans use the fallback, which lacks /h/a as if
    // the move had really taken it away.
    rig.core->found.by_call[0] = {item("/h/a", ArtifactCategory::caches, 1), item("/h/b", ArtifactCategory::logs, 2),
                                  item("/h/c", ArtifactCategory::logs, 3), item("/h/d", ArtifactCategory::logs, 4)};
    rig.core->found.fallback = {item("/h/b", ArtifactCategory::logs, 2), item("/h/c", ArtifactCategory::logs, 3),
                                item("/h/d", ArtifactCategory::logs, 4)};
    rig.core->trasher = [](const auto& paths) {
      // a moved, b refused with a reason, c refused without one, d not answered
      std::vector<ostrel::TrashResult> out;
      // Stops at /h/d, so three answers come back for four paths. The model must notice the path
      // without an answer and not treat it as moved.
      for (const auto& p : paths) {
        if (p == "/h/a") out.push_back(moved(p));
        else if (p == "/h/b") out.push_back(refused(p, "busy"));
        else if (p == "/h/c") out.push_back(refused(p, std::nullopt));
        else break;
      }
      return out;
    };
    rig.model->scanArtifacts();
    QTRY_VERIFY(rig.idle());
    rig.model->checkAll();
    // Ticked but not in the list, so it must not reach the Trash: the recorded call names just the
    // four scanned paths.
    rig.model->toggleChecked("/not/listed");
    rig.model->trashSelected();
    QVERIFY(rig.model->trashing());
    QTRY_VERIFY(rig.idle());
    QVERIFY(!rig.model->trashing());
    QCOMPARE(rig.core->calls(), QStringList({"scan", "trash /h/a /h/b /h/c /h/d", "scan"}));
    // A refusal without a reason and a missing answer both read "unknown". /h/a was moved and has
    // no entry.
    const QMap<QString, QString> errors = {{"/h/b", "busy"}, {"/h/c", "unknown"}, {"/h/d", "unknown"}};
    QCOMPARE(rig.model->trashErrors(), errors);
    QCOMPARE(rig.model->console(),
             QString("Could not move to the Trash:\n/h/b: busy\n/h/c: unknown\n/h/d: unknown"));
    QCOMPARE(rig.model->items().size(), size_t{3});

    // A reason goes with its item once a scan no longer lists it.
    rig.core->found.fallback = {item("/h/c", ArtifactCategory::logs, 3)};
    rig.model->scanArtifacts();
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.model->trashErrors().keys(), QStringList({"/h/c"}));

    // Nothing ticked: the remover gets an empty list and the list is scanned again.
    rig.model->trashSelected();
    QTRY_VERIFY(rig.idle());
    // Four calls came before: scan, trash, scan, scan. A new move also starts with an empty error
    // list, so the reason for /h/c is gone although the item is still listed.
    QCOMPARE(rig.core->calls().mid(4), QStringList({"trash", "scan"}));
    QVERIFY(rig.model->trashErrors().isEmpty());
  }

  void nothingGoesToTheTrashBeforeTheUserConfirms() {
    Rig rig;
    rig.core->found.fallback = {item("/h/a", ArtifactCategory::caches, 1), item("/h/b", ArtifactCategory::logs, 2)};
    rig.model->scanArtifacts();
    QTRY_VERIFY(rig.idle());
    QSignalSpy asked(rig.model.get(), &ManagerModel::pendingConfirmationChanged);

    // An empty selection raises no question and no signal, which matters for the count taken
    // further down.
    rig.model->requestTrashSelected();  // nothing ticked: nothing to ask
    QVERIFY(!rig.model->confirmationPending());
    rig.model->toggleChecked("/h/b");
    rig.model->requestTrashSelected();
    QVERIFY(rig.model->confirmationPending());
    QCOMPARE(rig.model->pendingConfirmation().kind, ostrel::Confirmation::Kind::trash_selected);
    QCOMPARE(rig.model->pendingConfirmation().paths, QStringList({"/h/b"}));
    rig.model->cancelPending();
    QVERIFY(!rig.model->confirmationPending());
    QCOMPARE(rig.core->count("trash"), 0);

    // Only what was agreed to goes, even when more is ticked meanwhile.
    rig.model->requestTrashSelected();
    // The question keeps its own copy of the paths. Ticking /h/a while it is open does not widen
    // what was agreed to, and just /h/b is moved.
    rig.model->toggleChecked("/h/a");
    rig.model->confirmPending();
    QVERIFY(!rig.model->confirmationPending());
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.core->calls().mid(1), QStringList({"trash /h/b", "scan"}));
    // Ask, cancel, ask and confirm make four changes. Confirming clears the question before the
    // action runs.
    QCOMPARE(asked.count(), 4);

    // The model and a database are asked about too.
    rig.core->status.fallback.model_path = "/m/model";
    rig.model->refresh();
    QTRY_VERIFY(rig.idle());
    rig.model->requestRemoveModel();
    QCOMPARE(rig.model->pendingConfirmation().paths, QStringList({"/m/model"}));
    rig.model->confirmPending();
    QTRY_VERIFY(rig.idle());
    QVERIFY(rig.core->calls().contains("trash /m/model"));
    const ostrel::Database db{.id = "geo", .name = "Geo", .dest = "/x/geo"};
    rig.model->requestRemoveDatabase(db);
    QCOMPARE(rig.model->pendingConfirmation().paths, QStringList({"/x/geo"}));
    // Asking must not touch the database; the removal starts with confirmPending().
    QCOMPARE(rig.core->count("db-uninstall"), 0);
    rig.model->confirmPending();
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.core->count("db-uninstall"), 1);
  }

  void confirmedModelRemovalNeedsTheSameModel() {
    Rig rig;
    // The first probe finds /m/old and each later one /m/new, so the model changes while the
    // question about the old one is still open.
    rig.core->status.by_call[0].model_path = "/m/old";
    rig.core->status.fallback.model_path = "/m/new";
    rig.model->refresh();
    QTRY_VERIFY(rig.idle());
    rig.model->requestRemoveModel();
    rig.model->refresh();
    QTRY_VERIFY(rig.idle());
    // The answer was given for /m/old, but the status now names /m/new. Going ahead would move a
    // model the user was never asked about, so nothing is moved and the console says so.
    rig.model->confirmPending();
    QTRY_VERIFY(rig.idle());
    QCOMPARE(rig.core->count("trash"), 0);
    QVERIFY(rig.model->console().contains("nothing was removed"));
  }

  void databaseActionsReportAndReloadTheList() {
    const ostrel::Database db{.id = "geo", .name = "Geo", .dest = "~/data/geo"};
    // The database gives its destination with "~". Messages show the expanded path, here under the
    // temporary home set by main().
    const QString dest = QString::fromStdString((ostrel::home_folder() / "data/geo").string());
    struct Row {
      const char* name;
      std::function<void(HeldCore&)> script;
      std::function<void(ManagerModel&)> action;
      QString console;
    };
    // A failed install shows the error text alone, so an empty one leaves "failed: " with nothing
    // after it and the standard output is not used instead. On removal the path shown is the
    // database's own destination, not the "/x" of the Trash's answer, and an empty answer counts
    // as a failure.
    const Row rows[] = {
        {"install", {}, [&](ManagerModel& m) { m.installDatabase(db); },
         "Installing Geo\u2026\n\u2713 installed to " + dest},
        {"install fails silently",
         [](HeldCore& c) { c.procs["db-install"].fallback = ProcOut{1, "not shown", ""}; },
         [&](ManagerModel& m) { m.installDatabase(db); }, "Installing Geo\u2026\n\u2717 failed: "},
        {"remove", [](HeldCore& c) { c.uninstall_db.fallback = {moved("/x")}; },
         [&](ManagerModel& m) { m.removeDatabase(db); }, "Moved to Trash:\n" + dest},
        {"remove refused", [](HeldCore& c) { c.uninstall_db.fallback = {refused("/x", "in use")}; },
         [&](ManagerModel& m) { m.removeDatabase(db); }, "Remove failed: in use"},
        {"remove without a result", {}, [&](ManagerModel& m) { m.removeDatabase(db); }, "Remove failed: unknown"},
    };
    for (const auto& row : rows) {
      Rig rig;
      rig.core->databases.fallback = {db};
      if (row.script) row.script(*rig.core);
      // The list starts empty and no test row loads it, so the one entry found at the end must
      // come from the reload that follows the action, whether it succeeded or failed.
      QVERIFY(rig.model->databases().empty());
      row.action(*rig.model);
      QVERIFY(rig.model->busy());
      QTRY_VERIFY(rig.idle());
      QVERIFY2(rig.model->console() == row.console, qPrintable(QString(row.name) + ": " + rig.model->console()));
      QVERIFY(!rig.model->busy());
      QCOMPARE(rig.model->databases().size(), size_t{1});
      QCOMPARE(rig.core->calls().last(), QString("databases"));
    }
  }

  // A model that goes away while a step runs is not called back.
  void aModelMayGoWhileAStepRuns() {
    // Held outside the block so that it outlives the model. A Rig would not do here, since its
    // destructor waits for the steps to finish and the model would never go away in the middle of
    // one.
    auto core = std::make_shared<HeldCore>();
    core->hold("status");
    {
      ostrel::ModelOptions options;
      options.core = core;
      ManagerModel model(testIdentity(), testActions(), options);
      model.refresh();
      // Makes sure the step is under way, so the model is destroyed while its worker is parked
      // rather than before it began. The test has no final comparison: a result delivered to the
      // destroyed model would show up as a crash.
      QTRY_COMPARE(core->waiting("status"), 1);
    }
    core->release_all();
    QTRY_COMPARE(core->waiting("status"), 0);
    QTest::qWait(20);  // lets a wrongly posted result arrive
  }
};

int main(int argc, char** argv) {
  // The whole binary runs under a temporary home, set before anything
  // looks the home folder up.
  char tmpl[] = "/tmp/ostrel_model_test_XXXXXX";
  // mkdtemp replaces the X's in place and returns its argument, so home points into tmpl and stays
  // valid until main() returns.
  const char* home = ::mkdtemp(tmpl);
  if (!home) return 1;
  ::setenv("HOME", home, 1);
  // These would override the temporary home or the default settings, and the tests would then read
  // and write the real folders of whoever runs them.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "OSTREL_PANE",
                        "OSTREL_PROJECT_DIR", "OSTREL_IDENTITY_TOML"})
    ::unsetenv(v);
  int rc = 0;
  {
    // Results reach the model as queued calls, which need an application object and its event
    // loop. The block ends its life, and the test's, before the temporary home is removed.
    QCoreApplication app(argc, argv);
    ManagerModelTest test;
    rc = QTest::qExec(&test, argc, argv);
  }
  std::error_code ec;
  // The error code overload does not throw for a failed removal, so leftovers in the temporary
  // folder do not change the test result returned below.
  fs::remove_all(home, ec);
  return rc;
}

#include "manager_model_test.moc"
