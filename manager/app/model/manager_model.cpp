/*
 * Runs the manager's actions as chains of steps: blocking work goes to a detached thread, and its
 * result is queued back to the model's thread, where the continuation updates the state, emits the
 * change signals and may start the next step. One generic helper carries the time limit, the error
 * texts and the count of pending tasks; a second one on top of it adds live output and cancelling
 * for scripts. The console, the busy flags and the lists are therefore changed on the model's
 * thread. A requested removal waits in a stored confirmation, which is compared with the current
 * state before it is carried out.
 */
#include "manager_model.hpp"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QSaveFile>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "ostrel/paths.hpp"

namespace ostrel {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// The output block of a finished script: its standard output, then its
// error output on a line of its own when there is any.
QString outputBlock(const ProcOut& o) {
  QString text = qs(o.out);
  if (!o.err.empty()) text += "\n" + qs(o.err);
  return text;
}

// Uses the largest unit that divides the limit exactly, so nothing is rounded: 120000 gives "2
// min", 90000 gives "90 s" and 1500 gives "1500 ms".
QString describeLimit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms >= 60000 && ms % 60000 == 0) return QString::number(ms / 60000) + " min";
  if (ms >= 1000 && ms % 1000 == 0) return QString::number(ms / 1000) + " s";
  return QString::number(ms) + " ms";
}

const QString kLocateProject = QStringLiteral("Locate the source project folder first.");
const QString kCannotTellDrive = QStringLiteral("Cannot tell which drive currently serves the model.");

QString serviceLabel(ManagerModel::ServiceOp op) {
  switch (op) {
    case ManagerModel::ServiceOp::start: return QStringLiteral("Start");
    case ManagerModel::ServiceOp::stop: return QStringLiteral("Stop");
    case ManagerModel::ServiceOp::restart: return QStringLiteral("Restart");
  }
  return {};
}

// The remembered project folder: at most this many bytes are read.
constexpr size_t kProjectDirFileLimit = 64 * 1024;

// QSaveFile writes to a temporary file and puts it in place at commit(), so a failed or short
// write leaves an earlier file as it was.
bool writeWhole(const QString& file, const QString& text) {
  QSaveFile f(file);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = text.toUtf8();
  if (f.write(bytes) != bytes.size()) {
    f.cancelWriting();
    return false;
  }
  return f.commit();
}

}  // namespace

// Ties the background threads to the model: a finished thread posts its
// result only while the model exists, and the model cannot go away while a
// post is under way.
struct ManagerModel::Alive {
  std::mutex mutex;
  // The threads share ownership of this struct, so they can still look here after the model is
  // gone, and then find null.
  ManagerModel* model = nullptr;
};

// Settles the project folder and the first pane at once but starts no background step, so status,
// catalog, topology and databases stay empty until their load methods are called. Finding the
// folder may also create the settings folder and write the remembered file.
ManagerModel::ManagerModel(Identity identity, ManagerActions actions, ModelOptions options, QObject* parent)
    : QObject(parent),
      identity_(std::move(identity)),
      actions_(std::move(actions)),
      core_(options.core ? options.core : real_core_steps()),
      alive_(std::make_shared<Alive>()),
      quickLimit_(options.quickLimit),
      scriptLimit_(options.scriptLimit) {
  alive_->model = this;
  expanded_.insert(kAllCategories.begin(), kAllCategories.end());
  projectDir_ = resolveProjectDir(qs(identity_.name), options.appDir);
  section_ = paneFromSetting(std::getenv("OSTREL_PANE"));
}

ManagerModel::~ManagerModel() {
  // Waits for a post under way and makes later ones give up. Results already queued are dropped by
  // Qt with the destroyed QObject. Running threads are not joined; they finish their work and
  // discard its result.
  std::lock_guard lock(alive_->mutex);
  alive_->model = nullptr;
}

// ---- background work ----

template <class T>
void ManagerModel::inBackground(Limit limit, std::function<T()> work,
                                std::function<void(std::optional<T>, QString)> done) {
  // Read when the step starts, so a later setTimeLimits() does not change a step already running.
  const auto ms = limit == Limit::quick ? quickLimit_ : scriptLimit_;
  // The first of the result and the time limit settles the step; whatever
  // comes second is dropped. Both run on the model's thread.
  auto settled = std::make_shared<bool>(false);
  // The timer ends the waiting, not the work: the detached thread runs on, and its late result
  // finds settled already true.
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  auto finish = [this, settled, timer, done = std::move(done)](std::optional<T> value, QString error) {
    if (*settled) return;
    *settled = true;
    timer->stop();
    timer->deleteLater();
    // The continuation may start the next step first, so pendingTasks only
    // reaches 0 when a whole action is over.
    done(std::move(value), std::move(error));
    taskEnded();
  };
  connect(timer, &QTimer::timeout, this,
          [finish, ms]() mutable { finish(std::nullopt, "the step did not finish within " + describeLimit(ms)); });
  // Raised before the thread exists, so the count goes up before a result can bring it down.
  taskStarted();
  timer->start(ms);
  auto post = [alive = alive_, finish](std::optional<T> value, QString error) mutable {
    // The lock covers both the check and the queued call, so the destructor cannot finish between
    // them.
    std::lock_guard lock(alive->mutex);
    if (!alive->model) return;
    QMetaObject::invokeMethod(
        alive->model,
        [finish, value = std::move(value), error = std::move(error)]() mutable {
          finish(std::move(value), std::move(error));
        },
        Qt::QueuedConnection);
  };
  try {
    std::thread([work = std::move(work), post]() mutable {
      std::optional<T> value;
      QString error;
      // An exception that leaves a thread's function ends the process, so it is turned into an
      // error text with an empty value here.
      try {
        value = work();
      } catch (const std::exception& e) {
        error = QStringLiteral("the step failed: ") + QString::fromUtf8(e.what());
      } catch (...) {
        error = QStringLiteral("the step failed");
      }
      post(std::move(value), std::move(error));
    }).detach();
  } catch (const std::system_error&) {
    // The thread lambda took a copy of post, so this one is still usable. Going through the queue
    // keeps the rule that done never runs inside the call that started the step.
    post(std::nullopt, QStringLiteral("no thread could be started for the step"));
  }
}

void ManagerModel::taskStarted() {
  ++pendingTasks_;
  emit pendingTasksChanged();
}

void ManagerModel::taskEnded() {
  --pendingTasks_;
  emit pendingTasksChanged();
}

void ManagerModel::runProcStep(Limit limit, std::function<ProcOut()> work, std::function<void(ProcOut)> done) {
  if (limit == Limit::script) {
    // Scripts may run for hours: their lines are shown as they come, and
    // the user can end them.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // From here cancelScript() reaches this script. The flag is shared with the thread, which may
    // read it after the model has let go of it.
    scriptCancel_ = cancel;
    streamed_ = false;
    setScriptRunning(true);
    LiveOutput live;
    live.cancel = cancel;
    // Called while the script runs, off the model's thread. Lines are queued ahead of the result,
    // so streamed_ is already true when the continuation asks finishedOutput() what is left to
    // show.
    live.line = [alive = alive_](const std::string& line) {
      std::lock_guard lock(alive->mutex);
      if (!alive->model) return;
      ManagerModel* model = alive->model;
      QMetaObject::invokeMethod(
          model, [model, text = qs(line)] { model->appendScriptLine(text); }, Qt::QueuedConnection);
    };
    work = [work = std::move(work), live = std::move(live)] {
      // Set up inside the work so that it is in force on the background thread for as long as the
      // core call lasts.
      ScopedLiveOutput scope(live);
      return work();
    };
    done = [this, cancel, done = std::move(done)](ProcOut r) {
      // Comparing the flags keeps the end of an older script from clearing the state of a newer
      // one. The reset comes before done, because done may start the next script and turn the
      // running state on again.
      if (scriptCancel_ == cancel) {
        scriptCancel_.reset();
        setScriptRunning(false);
      }
      // A script that ended after the user asked it to was cancelled, not
      // failed; one that still finished well counts as done.
      scriptCancelled_ = cancel->load() && !r.ok();
      done(std::move(r));
    };
  }
  // A step that gave no value becomes a ProcOut with code -1 and the reason in err, so callers
  // treat a time limit, an exception and a failed command alike.
  inBackground<ProcOut>(limit, std::move(work), [done = std::move(done)](std::optional<ProcOut> r, QString error) {
    done(r ? std::move(*r) : ProcOut{-1, "", ss(error)});
  });
}

void ManagerModel::setScriptRunning(bool on) {
  if (scriptRunning_ == on) return;
  scriptRunning_ = on;
  emit scriptRunningChanged();
}

// Ends each line with a line feed, and puts one in front only if the console stops in the middle
// of a line, such as after a verdict without one.
void ManagerModel::appendScriptLine(const QString& line) {
  streamed_ = true;
  appendConsole((console_.isEmpty() || console_.endsWith('\n') ? QString() : QStringLiteral("\n")) + line +
                QStringLiteral("\n"));
}

void ManagerModel::cancelScript() {
  // Only the flag is raised here; the script's end still arrives through its continuation, which
  // writes the verdict. A second request finds the flag set and returns, so the note appears once
  // per script.
  if (!scriptCancel_ || scriptCancel_->load()) return;
  scriptCancel_->store(true);
  appendConsole((console_.isEmpty() || console_.endsWith('\n') ? QString() : QStringLiteral("\n")) +
                QStringLiteral("Cancelling\u2026\n"));
}

// What a finished step adds to the console: its whole output, unless it
// was already shown line by line; then only what the runner itself added
// (a time limit or a cancel).
QString ManagerModel::finishedOutput(const ProcOut& r) const {
  if (!streamed_) {
    ProcOut shown = r;
    // The runner's own "cancelled" line is said by the verdict instead.
    if (scriptCancelled_ && shown.err.ends_with("cancelled")) {
      // Keeps what stood before the word: an err of "disk busy\ncancelled" is shown as "disk
      // busy".
      shown.err.resize(shown.err.size() - std::string_view("cancelled").size());
      if (shown.err.ends_with('\n')) shown.err.pop_back();
    }
    return outputBlock(shown);
  }
  QString tail;
  // A cancel is told by the verdict line that follows.
  for (const QString& line : qs(r.err).split('\n'))
    if (line.startsWith(QLatin1String("timed out after "))) tail += line;
  return tail;
}

// Adds to the console instead of replacing it, so a failed probe does not wipe the output of the
// action that came before it.
void ManagerModel::noteFailure(const QString& what, const QString& error) {
  const QString line = what + ": " + error;
  if (console_.isEmpty()) setConsole(line);
  else appendConsole((console_.endsWith('\n') ? QString() : QStringLiteral("\n")) + line);
}

// ---- plain state ----

void ManagerModel::setBusy(bool on) {
  // This setter and the others like it stay silent when nothing changes, so continuations can set
  // a flag again without causing needless signals.
  if (busy_ == on) return;
  busy_ = on;
  emit busyChanged();
}

void ManagerModel::setScanning(bool on) {
  if (scanning_ == on) return;
  scanning_ = on;
  emit scanningChanged();
}

void ManagerModel::setCrucibleBusy(bool on) {
  if (crucibleBusy_ == on) return;
  crucibleBusy_ = on;
  emit crucibleBusyChanged();
}

void ManagerModel::setTrashing(bool on) {
  if (trashing_ == on) return;
  trashing_ = on;
  emit trashingChanged();
}

void ManagerModel::setSection(Pane pane) {
  if (section_ == pane) return;
  section_ = pane;
  emit sectionChanged();
}

// Stores and announces the full text first, then the capped one if it is shorter, so a listener
// may see two signals for one call. Every console change passes through here, which keeps the cap
// in one place.
void ManagerModel::setConsole(const QString& text) {
  console_ = text;
  emit consoleChanged();
  const QString capped = capConsole(console_);
  if (capped.size() != console_.size()) {
    console_ = capped;
    emit consoleChanged();
  }
}

void ManagerModel::appendConsole(const QString& text) { setConsole(console_ + text); }

void ManagerModel::setProjectDir(const QString& dir) {
  if (projectDir_ == dir) return;
  projectDir_ = dir;
  emit projectDirChanged();
}

void ManagerModel::setInstallDesktopChecked(bool on) {
  if (installDesktopChecked_ == on) return;
  installDesktopChecked_ = on;
  emit installDesktopCheckedChanged();
}

// Emits even when the new set equals the old one, unlike the flag setters above.
void ManagerModel::setChecked(const QSet<QString>& paths) {
  checked_ = paths;
  emit checkedChanged();
}

void ManagerModel::setCheckedModelSlugs(const QSet<QString>& slugs) {
  checkedModelSlugs_ = slugs;
  emit checkedModelSlugsChanged();
}

void ManagerModel::setTimeLimits(std::chrono::milliseconds quick, std::chrono::milliseconds script) {
  quickLimit_ = quick;
  scriptLimit_ = script;
}

QString ManagerModel::scanDisabledReason() const { return qs(scanner::disabled_reason(identity_)); }

// ---- panes ----

QString ManagerModel::paneTitle(Pane pane) {
  switch (pane) {
    case Pane::overview: return QStringLiteral("Overview");
    case Pane::components: return QStringLiteral("Components");
    case Pane::install: return QStringLiteral("Install");
    case Pane::model: return QStringLiteral("Model");
    case Pane::crucible: return QStringLiteral("Crucible");
    case Pane::services: return QStringLiteral("Services");
    case Pane::databases: return QStringLiteral("Databases");
    case Pane::guide: return QStringLiteral("Guide");
  }
  return {};
}

const std::vector<ManagerModel::Pane>& ManagerModel::allPanes() {
  static const std::vector<Pane> panes = {Pane::overview, Pane::components, Pane::install,   Pane::model,
                                          Pane::crucible, Pane::services,   Pane::databases, Pane::guide};
  return panes;
}

// Matches the pane titles without regard to case, so "SERVICES" opens Services. A missing or
// unknown value falls back to the overview.
ManagerModel::Pane ManagerModel::paneFromSetting(const char* value) {
  if (!value) return Pane::overview;
  const QString wanted = QString::fromUtf8(value).toLower();
  for (Pane p : allPanes())
    if (paneTitle(p).toLower() == wanted) return p;
  return Pane::overview;
}

// ---- console ----

QString ManagerModel::capConsole(const QString& text, int cap) {
  // A character is never shorter than one UTF-16 unit, so short text needs
  // no counting.
  if (text.size() <= cap) return text;
  // Counts characters as a reader sees them, from the end, so a surrogate pair or a letter with
  // combining marks is never split. With a cap of 3, "abcde" steps back to 4, 3 and 2, and "cde"
  // is returned.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.toEnd();
  qsizetype cut = text.size();
  for (int n = 0; n < cap; ++n) {
    const qsizetype previous = finder.toPreviousBoundary();
    // Reaching the start within the cap means the text has few enough characters, though more
    // UTF-16 units than the cap, so all of it stays.
    if (previous <= 0) return text;
    cut = previous;
  }
  return text.mid(cut);
}

// ---- project folder ----

QString ManagerModel::projectDirFile(const QString& name) {
  // The name comes from the identity file: one that is no plain file name
  // ("../x", "a/b") would place the file elsewhere, so there is none.
  if (!plain_name(ss(name))) return {};
  const fs::path folder = xdg_dir("XDG_CONFIG_HOME", ".config") / (ss(name) + "-ostrel");
  return qs((folder / "project-dir").string());
}

// Looks two levels above appDir: for the name "foo" and appDir "/opt/kit/app/bin", cdUp() gives
// /opt/kit/app and the candidate is /opt/kit/foo-v8. The result is empty unless that is an
// existing folder.
QString ManagerModel::bundledProjectDir(const QString& name, const QString& appDir) {
  if (appDir.isEmpty() || !plain_name(ss(name))) return {};
  QDir dir(appDir);
  if (!dir.cdUp()) return {};
  const QString candidate = QDir::cleanPath(dir.absolutePath() + "/../" + name + "-v8");
  return QFileInfo(candidate).isDir() ? candidate : QString();
}

// The order of precedence is the environment variable, then the remembered file, then the bundled
// folder. An empty variable counts as unset, and a file that is blank or not valid UTF-8 counts as
// absent. The result is empty when none of them gives a folder.
QString ManagerModel::resolveProjectDir(const QString& name, const QString& appDir) {
  if (const char* v = std::getenv("OSTREL_PROJECT_DIR"); v && *v) return QString::fromUtf8(v);
  const QString file = projectDirFile(name);
  if (file.isEmpty()) return {};
  std::error_code ec;
  // Errors are ignored on purpose of the fallback: if the folder cannot be made, the read below
  // finds nothing and a bundled folder can still serve this run.
  fs::create_directories(fs::path(ss(file)).parent_path(), ec);
  if (auto text = read_text_file(ss(file), kProjectDirFileLimit); text && valid_utf8(*text)) {
    const QString trimmed = qs(*text).trimmed();
    if (!trimmed.isEmpty()) return trimmed;
  }
  const QString bundled = bundledProjectDir(name, appDir);
  if (bundled.isEmpty()) return {};
  // Remembered so that the next start finds it in the file; a failed write only means the search
  // is repeated then.
  writeWhole(file, bundled);
  return bundled;
}

// The choice counts for this run even if it could not be saved. At the next start a set
// OSTREL_PROJECT_DIR still goes before it.
void ManagerModel::chooseProjectDir(const QString& dir) {
  const QString file = projectDirFile(qs(identity_.name));
  if (!file.isEmpty()) {
    std::error_code ec;
    fs::create_directories(fs::path(ss(file)).parent_path(), ec);
    writeWhole(file, dir);
  }
  setProjectDir(dir);
}

// ---- status and service ----

void ManagerModel::refresh() { refreshThen({}); }

void ManagerModel::refreshThen(std::function<void()> then) {
  // The work captures copies of the core pointer and the settings and not the model itself,
  // because the thread may outlive the model. The other background steps follow the same rule.
  auto core = core_;
  inBackground<Status>(
      Limit::quick, [core, id = identity_, act = actions_] { return core->gather_status(id, act); },
      [this, then = std::move(then)](std::optional<Status> s, QString error) {
        // A failed probe keeps the last known status on show. The follow-up runs in both cases, so
        // a chain does not stall on a failure.
        if (s) {
          status_ = std::move(*s);
          emit statusChanged();
        } else {
          noteFailure(QStringLiteral("Status probe failed"), error);
        }
        if (then) then();
      });
}

void ManagerModel::runService(ServiceOp op) {
  if (actions_.launch_agent.empty()) {
    // Nothing to start or stop: the button says why instead of doing nothing.
    const auto file = identity_file().value_or(xdg_dir("XDG_CONFIG_HOME", ".config") / "ostrel" / "identity.toml");
    setConsole(serviceLabel(op) + ": no service is configured \u2014 set launch_agent in " +
               QString::fromStdString(visible_text(file.string())) + ", then refresh.");
    return;
  }
  runServiceThen(op, {});
}

void ManagerModel::runServiceThen(ServiceOp op, std::function<void()> then) {
  const std::string label = actions_.launch_agent;
  // Without a service the command is skipped but the follow-up still runs; serveFrom() relies on
  // this to reload its view.
  if (label.empty()) {
    if (then) then();
    return;
  }
  setBusy(true);
  auto core = core_;
  runProcStep(
      Limit::quick,
      [core, op, label] {
        switch (op) {
          case ServiceOp::start: return core->service_start(label);
          case ServiceOp::stop: return core->service_stop(label);
          case ServiceOp::restart: return core->service_restart(label);
        }
        return ProcOut{-1, "", "unknown service command"};
      },
      [this, op, then = std::move(then)](ProcOut r) {
        const QString name = serviceLabel(op);
        if (r.ok()) setConsole(name + ": ok");
        else setConsole(name + " failed (" + QString::number(r.code) + ")\n" + qs(r.err));
        // Busy covers the command alone. The probe after it runs with the flag off, yet
        // pendingTasks stays above 0, since the probe is counted before this step ends.
        setBusy(false);
        refreshThen(then);
      });
}

// ---- model catalog ----

void ManagerModel::loadCatalog() {
  if (projectDir_.isEmpty()) return;
  struct Found {
    std::vector<CatalogModel> models;
    std::optional<std::string> configured;
  };
  auto core = core_;
  inBackground<Found>(
      Limit::quick,
      [core, dir = ss(projectDir_), defaults = actions_.defaults_path] {
        Found f;
        f.models = core->scan_catalog(model_catalog::install_models_dir(dir));
        // The configured slug is looked up only when there is a catalog to select from.
        if (!f.models.empty()) f.configured = core->resolved_slug(dir, defaults);
        return f;
      },
      [this](std::optional<Found> f, QString error) {
        if (!f) {
          noteFailure(QStringLiteral("Reading the model catalog failed"), error);
          return;
        }
        catalog_ = std::move(f->models);
        emit catalogChanged();
        // Tested when the result arrives, so boxes the user ticked while the catalog was loading
        // are not overridden by the configured model.
        if (checkedModelSlugs_.isEmpty() && !catalog_.empty() && f->configured) {
          checkedModelSlugs_.insert(qs(*f->configured));
          emit checkedModelSlugsChanged();
        }
      });
}

void ManagerModel::toggleModelSlug(const QString& slug) {
  // remove() tells whether the slug was in the set, so one call both unchecks it and decides
  // whether to check it instead.
  if (!checkedModelSlugs_.remove(slug)) checkedModelSlugs_.insert(slug);
  emit checkedModelSlugsChanged();
}

// ---- installs ----

void ManagerModel::runInstallStep(std::function<ProcOut()> work, std::function<void(bool)> done) {
  // Writes the step's output and verdict, then passes on just whether it worked. The verdicts say
  // "stopping", so a caller has to end its sequence when it gets false.
  runProcStep(Limit::script, std::move(work), [this, done = std::move(done)](ProcOut r) {
    appendConsole(finishedOutput(r));
    if (r.ok()) appendConsole(QStringLiteral("\n\u2713 ok.\n"));
    else if (scriptCancelled_) appendConsole(QStringLiteral("\n\u2717 cancelled \u2014 stopping.\n"));
    else appendConsole("\n\u2717 failed (exit " + QString::number(r.code) + ") \u2014 stopping.\n");
    done(r.ok());
  });
}

// Ends an action, whether it worked or not: the controls are free again at once, and a new probe
// picks up what the steps changed.
void ManagerModel::finishWithRefresh() {
  setBusy(false);
  refresh();
}

// Runs the sequence CLI, model, engine, desktop app if ticked, and service, each started from the
// continuation of the one before. Busy stays on across the whole chain, so each way out has to
// turn it off.
void ManagerModel::installEverything() {
  if (projectDir_.isEmpty()) {
    setConsole(kLocateProject);
    return;
  }
  setBusy(true);
  // Taken once and handed down the chain, so choosing another project folder midway does not mix
  // two folders in one install.
  const std::string dir = ss(projectDir_);
  const int total = installDesktopChecked_ ? 5 : 4;
  auto core = core_;
  setConsole("1/" + QString::number(total) + "  Installing the CLI\u2026\n");
  runInstallStep([core, dir] { return core->install_cli(dir); }, [this, core, dir, total](bool ok) {
    if (!ok) return finishWithRefresh();
    // The seed only lets the agent write its settings; its outcome is not
    // part of the story.
    runProcStep(Limit::quick, [core, id = identity_] { return core->seed_config(id); },
                [this, dir, total](ProcOut) { installSequenceAfterSeed(dir, total); });
  });
}

// Second half of installEverything(), starting at step 2 because the settings seed has no number
// of its own. Expects busy to be on already.
void ManagerModel::installSequenceAfterSeed(const std::string& dir, int total) {
  const QString of = "/" + QString::number(total);
  appendConsole("\n2" + of + "  Installing the model\u2026\n");
  if (actions_.defaults_path.empty()) {
    appendConsole("no defaults_path configured for " + qs(identity_.display) + " \u2014 stopping.");
    setBusy(false);
    return;
  }
  auto core = core_;
  runInstallStep(
      [core, dir, defaults = actions_.defaults_path] { return core->install_configured_model(dir, defaults); },
      [this, core, dir, of, total](bool ok) {
        if (!ok) return finishWithRefresh();
        appendConsole("\n3" + of + "  Installing the local engine\u2026\n");
        runInstallStep([core, dir, actions = actions_] { return core->install_engine(dir, actions); },
                       [this, core, dir, of, total](bool ok) {
          if (!ok) return finishWithRefresh();
          // Read again here: a change of the tick box during the earlier
          // steps still decides whether the desktop app is built.
          if (!installDesktopChecked_) return installServiceStep(4, total);
          appendConsole("\n4" + of + "  Installing the desktop app\u2026\n");
          runInstallStep([core, dir] { return core->install_desktop(dir); }, [this, total](bool ok) {
            if (!ok) return finishWithRefresh();
            installServiceStep(5, total);
          });
        });
      });
}

// The number depends on whether the desktop app was built: it is 4 without that step and 5 with
// it.
void ManagerModel::installServiceStep(int number, int total) {
  appendConsole("\n" + QString::number(number) + "/" + QString::number(total) + "  Starting the service\u2026\n");
  const std::string label = actions_.launch_agent;
  if (label.empty()) {
    appendConsole(QStringLiteral("no launch_agent configured \u2014 skipping."));
    return finishWithRefresh();
  }
  auto core = core_;
  // Asks first, so a service that is already running is left alone. An empty optional means the
  // question itself failed, which is reported as a failed start and not taken for "not running".
  inBackground<bool>(Limit::quick, [core, label] { return core->service_running(label); },
                     [this, core, label](std::optional<bool> running, QString error) {
                       if (!running) {
                         appendConsole("\u2717 service start failed (exit -1): " + error);
                         return finishWithRefresh();
                       }
                       if (*running) {
                         appendConsole(QStringLiteral("already running."));
                         return finishWithRefresh();
                       }
                       runProcStep(Limit::quick, [core, label] { return core->service_start(label); },
                                   [this](ProcOut r) {
                                     if (r.ok()) appendConsole(QStringLiteral("\u2713 service started."));
                                     else
                                       appendConsole("\u2717 service start failed (exit " + QString::number(r.code) +
                                                     "): " + qs(r.err));
                                     finishWithRefresh();
                                   });
                     });
}

// Verdict for installs that stand alone or go on to the next model after a failure, hence without
// the "stopping" of runInstallStep().
void ManagerModel::reportInstalled(const ProcOut& r) {
  appendConsole(finishedOutput(r));
  if (r.ok()) appendConsole(QStringLiteral("\n\u2713 installed."));
  else if (scriptCancelled_) appendConsole(QStringLiteral("\n\u2717 cancelled."));
  else appendConsole("\n\u2717 failed (exit " + QString::number(r.code) + ").");
}

void ManagerModel::installCLI() {
  if (projectDir_.isEmpty()) {
    setConsole(kLocateProject);
    return;
  }
  setBusy(true);
  setConsole("Installing " + qs(identity_.display) + "\u2026\n");
  auto core = core_;
  runProcStep(Limit::script, [core, dir = ss(projectDir_)] { return core->install_cli(dir); },
              [this](ProcOut r) {
                reportInstalled(r);
                finishWithRefresh();
              });
}

void ManagerModel::installModel() {
  if (projectDir_.isEmpty()) {
    setConsole(kLocateProject);
    return;
  }
  if (actions_.defaults_path.empty()) {
    setConsole("No defaults_path configured for " + qs(identity_.display) + ".");
    return;
  }
  setBusy(true);
  setConsole("Installing model for " + qs(identity_.display) + "\u2026\n");
  auto core = core_;
  runProcStep(
      Limit::script,
      [core, dir = ss(projectDir_), defaults = actions_.defaults_path] {
        return core->install_configured_model(dir, defaults);
      },
      [this](ProcOut r) {
        reportInstalled(r);
        finishWithRefresh();
      });
}

void ManagerModel::installCheckedModels() {
  if (projectDir_.isEmpty()) {
    setConsole(kLocateProject);
    return;
  }
  if (checkedModelSlugs_.isEmpty()) {
    setConsole(QStringLiteral("Check at least one model first."));
    return;
  }
  setBusy(true);
  QStringList slugs;
  // Walks the catalog and not the set, which gives a stable order and drops slugs the catalog no
  // longer lists. With "b", "a" and "old" checked and a catalog of a, b, c, the list becomes a, b.
  for (const auto& m : catalog_) {
    const QString slug = qs(m.slug);
    if (checkedModelSlugs_.contains(slug) && !slugs.contains(slug)) slugs << slug;
  }
  setConsole("Installing " + QString::number(slugs.size()) + " model(s)\u2026\n");
  installModelsFrom(slugs, 0, 0, ss(projectDir_));
}

// Installs one model per call and calls itself from the continuation, so the scripts run one after
// another. Of three models with a failure at the second, the summary reads "2/3 installed."; a
// cancel at the second moves the index straight to 3 and gives "1/3 installed."
void ManagerModel::installModelsFrom(const QStringList& slugs, int index, int installed, const std::string& dir) {
  if (index >= slugs.size()) {
    appendConsole("\n\n" + QString::number(installed) + "/" + QString::number(slugs.size()) + " installed.");
    return finishWithRefresh();
  }
  const QString slug = slugs[index];
  // The slug stands in as the label if the catalog was reloaded meanwhile and no longer holds the
  // model.
  QString label = slug;
  for (const auto& m : catalog_) {
    if (qs(m.slug) == slug) {
      label = qs(m.name);
      break;
    }
  }
  appendConsole("\n\u2500\u2500> " + label + "\n");
  auto core = core_;
  runProcStep(Limit::script, [core, slug = ss(slug), dir] { return core->install_catalog_model(slug, dir); },
              [this, slugs, index, installed, dir](ProcOut r) {
                reportInstalled(r);
                // A failed model does not stop the others; a cancel does.
                const int next = scriptCancelled_ ? int(slugs.size()) : index + 1;
                installModelsFrom(slugs, next, installed + (r.ok() ? 1 : 0), dir);
              });
}

void ManagerModel::removeModel() {
  if (!status_ || status_->model_path.empty()) return;
  // Works from a copy, because a refresh may replace status_ while the service is being stopped.
  const Status seen = *status_;
  setBusy(true);
  const std::string label = actions_.launch_agent;
  auto core = core_;
  auto afterStop = [this, seen, core, dir = ss(projectDir_), defaults = actions_.defaults_path] {
    // The uninstall script is used only for a model installed from the catalog, and it needs both
    // the project folder and the defaults path. In other cases the model's path itself goes to the
    // Trash.
    if (seen.model_catalog_installed && !dir.empty() && !defaults.empty()) {
      runProcStep(
          Limit::script,
          [core, dir, defaults, model = seen.model_path] {
            ProcOut r = core->uninstall_configured_model(dir, defaults);
            // The script's word alone is not taken as proof: a model still
            // on disk is reported as a failure.
            if (r.ok() && (path_exists(model) || read_link(model)))
              return ProcOut{1, r.out, r.err + "the uninstall script succeeded but " + model + " is still there"};
            return r;
          },
          [this](ProcOut r) {
            // Replaces the console, so the lines already streamed are not shown twice.
            setConsole(outputBlock(r));
            if (r.ok()) appendConsole(QStringLiteral("\n\u2713 model moved to Trash."));
            else if (scriptCancelled_) appendConsole(QStringLiteral("\n\u2717 remove cancelled."));
            else appendConsole("\n\u2717 remove failed (exit " + QString::number(r.code) + ").");
            finishWithRefresh();
          });
      return;
    }
    const fs::path model = seen.model_path;
    inBackground<std::vector<TrashResult>>(
        Limit::quick, [core, model] { return core->trash({model}); },
        [this, model](std::optional<std::vector<TrashResult>> results, QString error) {
          if (results && !results->empty() && results->front().trashed)
            setConsole("Model moved to Trash:\n" + qs(model.string()));
          else if (!results)
            setConsole("Remove failed: " + error);
          else
            setConsole("Remove failed: " +
                       qs(results->empty() ? std::string("unknown") : results->front().error.value_or("unknown")));
          finishWithRefresh();
        });
  };
  // The service is stopped before the files are touched, and the removal goes on whatever the stop
  // reports. Without a configured service it starts right away.
  if (label.empty()) return afterStop();
  runProcStep(Limit::quick, [core, label] { return core->service_stop(label); },
              [afterStop](ProcOut) { afterStop(); });
}

// ---- crucible ----

void ManagerModel::reloadCrucible() { reloadCrucibleThen({}); }

// Keeps the old topology if the probe fails. Busy is cleared before the follow-up, which may then
// set it again for its own step.
void ManagerModel::reloadCrucibleThen(std::function<void()> then) {
  setCrucibleBusy(true);
  auto core = core_;
  inBackground<crucible::Topology>(
      Limit::quick, [core, id = identity_, act = actions_] { return core->crucible_topology(id, act); },
      [this, then = std::move(then)](std::optional<crucible::Topology> t, QString error) {
        if (t) {
          crucible_ = std::move(*t);
          emit crucibleChanged();
        } else {
          noteFailure(QStringLiteral("Crucible probe failed"), error);
        }
        setCrucibleBusy(false);
        if (then) then();
      });
}

void ManagerModel::useCrucibleRoot(const QString& folder) {
  // The link to change comes from the loaded topology, so nothing can be done before a first
  // successful probe.
  if (!crucible_) return;
  const fs::path link = crucible_->root_link.link;
  setCrucibleBusy(true);
  auto core = core_;
  inBackground<crucible::Outcome>(
      Limit::quick, [core, link, to = fs::path(ss(folder))] { return core->crucible_set_root(link, to); },
      [this](std::optional<crucible::Outcome> o, QString error) {
        setConsole(o ? qs(o->message) : "Changing the crucible root failed: " + error);
        setCrucibleBusy(false);
        // Read again after a failure as well, so the view shows what is on disk and not what was
        // asked for.
        reloadCrucible();
      });
}

void ManagerModel::serveFrom(const crucible::Site& site) {
  if (!crucible_ || !crucible_->active_link.target) {
    setConsole(kCannotTellDrive);
    return;
  }
  // The lookup and the switch both use this copy, so a reload between the two cannot pair an old
  // target with a new link.
  const crucible::Topology topology = *crucible_;
  const fs::path target = *topology.active_link.target;
  // Which site serves now is a look at the disk (links along the paths are
  // resolved), so it is found in the background too.
  std::vector<fs::path> reals;
  for (const auto& s : topology.sites) reals.push_back(s.real);
  auto core = core_;
  inBackground<std::optional<fs::path>>(
      Limit::quick,
      [reals, target]() -> std::optional<fs::path> {
        // The first site in topology order for which relative_path() gives a result is taken as
        // the one serving now.
        for (const auto& real : reals)
          if (relative_path(target, real)) return real;
        return std::nullopt;
      },
      [this, core, topology, target, to = site.real](std::optional<std::optional<fs::path>> serving, QString error) {
        // The two optionals differ: an empty outer one means the lookup failed or ran out of time,
        // an empty inner one that no site contains the target.
        if (!serving || !*serving) {
          setConsole(serving ? kCannotTellDrive : "Cannot tell which drive currently serves the model: " + error);
          return;
        }
        setCrucibleBusy(true);
        inBackground<crucible::Outcome>(
            Limit::quick,
            [core, link = topology.active_link.link, target, from = **serving, to] {
              return core->crucible_switch_served(link, target, from, to);
            },
            [this](std::optional<crucible::Outcome> o, QString error) {
              setConsole(o ? qs(o->message) : "Switching the drive failed: " + error);
              setCrucibleBusy(false);
              // The service is restarted only after a successful switch, and the topology is read
              // when the restart and its status probe are over.
              if (o && o->ok) runServiceThen(ServiceOp::restart, [this] { reloadCrucible(); });
              else reloadCrucible();
            });
      });
}

// ---- uninstall scan and selection ----

void ManagerModel::scanArtifacts() {
  // Without an identity file nothing is known to belong to the product, so
  // nothing is scanned and nothing can be offered for the Trash.
  if (!scanner::disabled_reason(identity_).empty()) return;
  setScanning(true);
  auto core = core_;
  inBackground<scanner::ScanReport>(
      Limit::quick, [core, id = identity_] { return core->scan_artifacts(id); },
      [this](std::optional<scanner::ScanReport> report, QString error) {
        // After a failed scan the old items, ticks and notes all stay as they were.
        if (report) {
          items_ = std::move(report->items);
          emit itemsChanged();
          QStringList notes;
          for (const auto& n : report->notes) notes << qs(visible_text(n));
          if (notes != scanNotes_) {
            scanNotes_ = notes;
            emit scanNotesChanged();
          }
          // Ticks belong to the list the user saw, so a new list starts with none and nothing is
          // carried over unseen.
          checked_.clear();
          emit checkedChanged();
          // A reason stays shown only while its item is still listed.
          QSet<QString> listed;
          for (const auto& i : items_) listed.insert(qs(i.path()));
          bool dropped = false;
          // erase() returns the next valid iterator, so the loop moves on by hand only when an
          // entry is kept.
          for (auto it = trashErrors_.begin(); it != trashErrors_.end();) {
            if (listed.contains(it.key())) {
              ++it;
            } else {
              it = trashErrors_.erase(it);
              dropped = true;
            }
          }
          if (dropped) emit trashErrorsChanged();
        } else {
          noteFailure(QStringLiteral("The scan failed"), error);
        }
        setScanning(false);
      });
}

std::vector<ArtifactCategory> ManagerModel::categoriesFound() const {
  // Follows the order of kAllCategories, not that of the items; the break adds a category once
  // however many items it has.
  std::vector<ArtifactCategory> found;
  for (ArtifactCategory c : kAllCategories)
    for (const auto& i : items_)
      if (i.category == c) {
        found.push_back(c);
        break;
      }
  return found;
}

std::vector<FoundItem> ManagerModel::itemsIn(ArtifactCategory category) const {
  std::vector<FoundItem> in;
  for (const auto& i : items_)
    if (i.category == category) in.push_back(i);
  return in;
}

int64_t ManagerModel::selectedBytes() const {
  int64_t sum = 0;
  // A path listed under two items counts once: two checked entries for the same path of 100 bytes
  // each add 100, not 200.
  QSet<QString> counted;
  for (const auto& i : items_) {
    const QString path = qs(i.path());
    if (checked_.contains(path) && !counted.contains(path)) {
      counted.insert(path);
      sum += i.size_bytes;
    }
  }
  return sum;
}

void ManagerModel::toggleChecked(const QString& path) {
  if (!checked_.remove(path)) checked_.insert(path);
  emit checkedChanged();
}

void ManagerModel::setExpanded(ArtifactCategory category, bool open) {
  if (open) expanded_.insert(category);
  else expanded_.erase(category);
  emit expandedChanged();
}

void ManagerModel::checkAll() {
  QSet<QString> all;
  for (const auto& i : items_) all.insert(qs(i.path()));
  setChecked(all);
}

void ManagerModel::clearChecked() { setChecked({}); }

// Keeps item order, drops duplicates and leaves out paths that are not listed now, so a stale tick
// or an old confirmation cannot bring in another path.
QStringList ManagerModel::listedPaths(const QSet<QString>& wanted) const {
  QStringList paths;
  for (const auto& i : items_) {
    const QString path = qs(i.path());
    if (wanted.contains(path) && !paths.contains(path)) paths << path;
  }
  return paths;
}

void ManagerModel::trashSelected() { trashPaths(listedPaths(checked_)); }

// Old reasons are cleared before the attempt, so those shown afterwards belong to this one.
// Results are matched to paths by position, which needs the core to answer in the order asked.
void ManagerModel::trashPaths(const QStringList& paths) {
  setTrashing(true);
  if (!trashErrors_.isEmpty()) {
    trashErrors_.clear();
    emit trashErrorsChanged();
  }
  std::vector<fs::path> urls;
  for (const auto& p : paths) urls.emplace_back(ss(p));
  auto core = core_;
  inBackground<std::vector<TrashResult>>(
      Limit::quick, [core, urls] { return core->trash(urls); },
      [this, paths](std::optional<std::vector<TrashResult>> results, QString error) {
        // Every path that was not moved gets its reason, also when the
        // remover said nothing about it.
        QStringList lines;
        // For three paths and two results, the first moved and the second refused with "denied",
        // the first is skipped, the second gets "denied" and the third "unknown". If the step
        // failed as a whole, each path gets the step's error.
        for (int n = 0; n < paths.size(); ++n) {
          QString reason;
          if (!results) reason = error;
          else if (n >= static_cast<int>(results->size())) reason = QStringLiteral("unknown");
          else if (!(*results)[n].trashed) reason = qs((*results)[n].error.value_or("unknown"));
          else continue;
          trashErrors_.insert(paths[n], reason);
          lines << paths[n] + ": " + reason;
        }
        if (!lines.isEmpty()) {
          emit trashErrorsChanged();
          setConsole("Could not move to the Trash:\n" + lines.join('\n'));
        }
        setTrashing(false);
        // Scans again after failures too: items that were moved leave the list, and the scan keeps
        // the reasons of those still on it.
        scanArtifacts();
      });
}

// ---- databases ----

void ManagerModel::loadDatabases() {
  auto core = core_;
  inBackground<std::vector<Database>>(Limit::quick, [core] { return core->load_databases(); },
                                      [this](std::optional<std::vector<Database>> dbs, QString error) {
                                        // The list already loaded is kept if reading fails.
                                        if (!dbs) return noteFailure(QStringLiteral("Reading the databases failed"), error);
                                        databases_ = std::move(*dbs);
                                        emit databasesChanged();
                                      });
}

void ManagerModel::installDatabase(const Database& db) {
  setBusy(true);
  setConsole("Installing " + qs(db.name) + "\u2026\n");
  auto core = core_;
  // db is captured by value in both lambdas, since the caller's reference may be gone by the time
  // they run.
  runProcStep(Limit::script, [core, db] { return core->install_database(db); }, [this, db](ProcOut r) {
    if (r.ok()) appendConsole("\u2713 installed to " + qs(db.dest_path().string()));
    else appendConsole("\u2717 failed: " + qs(r.err));
    // The list is loaded again in both cases, so it shows what is really installed after a failed
    // or cancelled install.
    setBusy(false);
    loadDatabases();
  });
}

void ManagerModel::removeDatabase(const Database& db) {
  setBusy(true);
  auto core = core_;
  inBackground<std::vector<TrashResult>>(
      Limit::quick, [core, db] { return core->uninstall_database(db); },
      [this, db](std::optional<std::vector<TrashResult>> results, QString error) {
        // The first result decides the message; an empty answer is reported as an unknown failure
        // and not as success.
        if (results && !results->empty() && results->front().trashed)
          setConsole("Moved to Trash:\n" + qs(db.dest_path().string()));
        else if (!results)
          setConsole("Remove failed: " + error);
        else
          setConsole("Remove failed: " +
                     qs(results->empty() ? std::string("unknown") : results->front().error.value_or("unknown")));
        setBusy(false);
        loadDatabases();
      });
}

// ---- confirmations ----

void ManagerModel::setConfirmation(Confirmation c) {
  confirmation_ = std::move(c);
  emit pendingConfirmationChanged();
}

QString Confirmation::text(const std::function<QString(const QString&)>& shown) const {
  constexpr int kShown = 10;
  QString out = message;
  if (paths.isEmpty()) return out;
  out += QStringLiteral("\n");
  // A name holding a line feed or escape codes must not forge a line.
  for (int i = 0; i < paths.size() && i < kShown; ++i) {
    // Escaped first and only then given to shown, so markup the caller adds is not escaped itself.
    const QString visible = qs(visible_text(ss(paths[i])));
    out += QStringLiteral("\n") + (shown ? shown(visible) : visible);
  }
  // With 13 paths, ten lines are shown, followed by "and 3 more".
  if (paths.size() > kShown) out += QStringLiteral("\nand %1 more").arg(paths.size() - kShown);
  return out;
}

void ManagerModel::requestTrashSelected() {
  // The paths are fixed here, at the moment of asking, so ticks changed while the question is open
  // do not widen what is moved.
  const QStringList paths = listedPaths(checked_);
  if (paths.isEmpty()) return;
  Confirmation c;
  c.kind = Confirmation::Kind::trash_selected;
  c.title = paths.size() == 1 ? QStringLiteral("Move 1 item to the Trash?")
                              : "Move " + QString::number(paths.size()) + " items to the Trash?";
  c.message = QStringLiteral("The selected items are moved to the Trash; you can put them back from there.");
  c.paths = paths;
  setConfirmation(std::move(c));
}

void ManagerModel::requestRemoveModel() {
  if (!status_ || status_->model_path.empty()) return;
  Confirmation c;
  c.kind = Confirmation::Kind::remove_model;
  c.title = QStringLiteral("Remove the model?");
  c.message = QStringLiteral("The service is stopped and the model's files are moved to the Trash.");
  // Kept not only for display: confirmPending() compares it with the path in the status at that
  // time.
  c.paths = {qs(status_->model_path)};
  setConfirmation(std::move(c));
}

void ManagerModel::requestRemoveDatabase(const Database& db) {
  Confirmation c;
  c.kind = Confirmation::Kind::remove_database;
  c.title = "Remove " + qs(db.name) + "?";
  c.message = QStringLiteral("The installed copy is moved to the Trash.");
  c.paths = {qs(db.dest_path().string())};
  // A copy travels with the question, so a reload of the list in between does not change which
  // database is removed.
  c.database = db;
  setConfirmation(std::move(c));
}

void ManagerModel::confirmPending() {
  const Confirmation c = confirmation_;
  if (!c.pending()) return;
  // Cleared before acting, from a copy, so a second confirm finds nothing pending and cannot start
  // the same removal twice.
  setConfirmation({});
  switch (c.kind) {
    case Confirmation::Kind::trash_selected: {
      // Only what the user agreed to, and only while it is still listed.
      QSet<QString> agreed(c.paths.begin(), c.paths.end());
      // Goes by the paths in the question and not by the current ticks, which a rescan may have
      // cleared.
      trashPaths(listedPaths(agreed));
      break;
    }
    case Confirmation::Kind::remove_model:
      // The model asked about, not one a later probe found.
      if (status_ && c.paths == QStringList{qs(status_->model_path)}) removeModel();
      else setConsole(QStringLiteral("The served model changed before the removal was confirmed; nothing was removed."));
      break;
    case Confirmation::Kind::remove_database:
      if (c.database) removeDatabase(*c.database);
      break;
    case Confirmation::Kind::none: break;
  }
}

void ManagerModel::cancelPending() {
  // Emits nothing when no question is open.
  if (confirmation_.pending()) setConfirmation({});
}

}  // namespace ostrel
