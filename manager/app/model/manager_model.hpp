#pragma once

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core_steps.hpp"

namespace ostrel {

// Something the user must agree to before it runs: every action that moves
// items to the Trash asks first. The model only holds the question; the
// window shows it and answers with confirmPending() or cancelPending().
struct Confirmation {
  enum class Kind { none, trash_selected, remove_model, remove_database };
  Kind kind = Kind::none;
  QString title;      // a short question, e.g. "Move 2 items to the Trash?"
  QString message;    // what will happen, in a sentence
  QStringList paths;  // every path that would go to the Trash, in order
  std::optional<Database> database;  // remove_database: the row asked about

  bool pending() const { return kind != Kind::none; }
  // The text the question shows: the message, then the paths themselves,
  // the first ten and then "and N more", so nothing moves unseen. `shown`,
  // when given, turns each path's visible text into what is drawn (a
  // window shortens a long one to its width).
  QString text(const std::function<QString(const QString&)>& shown = {}) const;
};

// How the model is built besides its identity and settings.
struct ModelOptions {
  // The core's steps; the real core when empty.
  std::shared_ptr<CoreSteps> core;
  // The folder the program runs from; the bundled project folder is looked
  // for two levels above it. Empty: none is looked for.
  QString appDir;
  // How long the model waits for one background step before it gives up
  // on it and reports a failure: probes, scans, service commands and
  // database copies...
  std::chrono::milliseconds quickLimit = std::chrono::minutes(3);
  // ...and the build and install scripts.
  std::chrono::milliseconds scriptLimit = std::chrono::hours(2) + std::chrono::minutes(5);
};

// The desktop manager's state and actions. It lives on the thread that
// created it (the GUI thread); every state change happens there and is
// announced by the property's signal. Blocking work runs on threads of its
// own, each under a time limit, and its result comes back as a queued call.
class ManagerModel : public QObject {
  Q_OBJECT

 public:
  enum class Pane { overview, components, install, model, crucible, services, databases, guide };
  Q_ENUM(Pane)
  enum class ServiceOp { start, stop, restart };
  Q_ENUM(ServiceOp)

  Q_PROPERTY(Pane section READ section WRITE setSection NOTIFY sectionChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
  Q_PROPERTY(bool crucibleBusy READ crucibleBusy NOTIFY crucibleBusyChanged)
  Q_PROPERTY(bool trashing READ trashing NOTIFY trashingChanged)
  Q_PROPERTY(QString console READ console WRITE setConsole NOTIFY consoleChanged)
  Q_PROPERTY(int consoleCap READ consoleCap CONSTANT)
  Q_PROPERTY(QString projectDir READ projectDir WRITE setProjectDir NOTIFY projectDirChanged)
  Q_PROPERTY(bool installDesktopChecked READ installDesktopChecked WRITE setInstallDesktopChecked NOTIFY
                 installDesktopCheckedChanged)
  Q_PROPERTY(QSet<QString> checked READ checked WRITE setChecked NOTIFY checkedChanged)
  Q_PROPERTY(QSet<QString> checkedModelSlugs READ checkedModelSlugs WRITE setCheckedModelSlugs NOTIFY
                 checkedModelSlugsChanged)
  Q_PROPERTY(QMap<QString, QString> trashErrors READ trashErrors NOTIFY trashErrorsChanged)
  Q_PROPERTY(QString scanDisabledReason READ scanDisabledReason CONSTANT)
  Q_PROPERTY(bool confirmationPending READ confirmationPending NOTIFY pendingConfirmationChanged)
  Q_PROPERTY(int pendingTasks READ pendingTasks NOTIFY pendingTasksChanged)
  Q_PROPERTY(bool scriptRunning READ scriptRunning NOTIFY scriptRunningChanged)
  Q_PROPERTY(QStringList scanNotes READ scanNotes NOTIFY scanNotesChanged)

  static constexpr int kConsoleCap = 20000;

  ManagerModel(Identity identity, ManagerActions actions, ModelOptions options = {}, QObject* parent = nullptr);
  ~ManagerModel() override;

  // Fixed after construction.
  const Identity& identity() const { return identity_; }
  const ManagerActions& actions() const { return actions_; }
  int consoleCap() const { return kConsoleCap; }
  // Why the uninstall scan is off (no identity file, no product name);
  // empty when it may run.
  QString scanDisabledReason() const;

  // Observed state.
  Pane section() const { return section_; }
  const std::optional<Status>& status() const { return status_; }
  const std::vector<FoundItem>& items() const { return items_; }
  QSet<QString> checked() const { return checked_; }
  const std::set<ArtifactCategory>& expanded() const { return expanded_; }
  bool isExpanded(ArtifactCategory c) const { return expanded_.count(c) != 0; }
  bool scanning() const { return scanning_; }
  bool busy() const { return busy_; }
  bool crucibleBusy() const { return crucibleBusy_; }
  bool trashing() const { return trashing_; }
  QString console() const { return console_; }
  const std::vector<Database>& databases() const { return databases_; }
  const std::optional<crucible::Topology>& crucible() const { return crucible_; }
  QString projectDir() const { return projectDir_; }
  const std::vector<CatalogModel>& catalog() const { return catalog_; }
  QSet<QString> checkedModelSlugs() const { return checkedModelSlugs_; }
  bool isModelChecked(const QString& slug) const { return checkedModelSlugs_.contains(slug); }
  bool installDesktopChecked() const { return installDesktopChecked_; }
  // Items the last move to the Trash could not move: path -> reason.
  QMap<QString, QString> trashErrors() const { return trashErrors_; }
  const Confirmation& pendingConfirmation() const { return confirmation_; }
  bool confirmationPending() const { return confirmation_.pending(); }
  // Background steps whose result has not come back yet (0 when idle).
  int pendingTasks() const { return pendingTasks_; }
  // A build or install script is running: its output reaches the console
  // line by line, and cancelScript() ends it.
  bool scriptRunning() const { return scriptRunning_; }
  // What the last scan dropped and why (another user's item, a system
  // folder, a name that is no plain file name...).
  QStringList scanNotes() const { return scanNotes_; }

  // Views of the scan, recomputed at each call.
  std::vector<ArtifactCategory> categoriesFound() const;
  std::vector<FoundItem> itemsIn(ArtifactCategory category) const;
  int64_t selectedBytes() const;
  bool isChecked(const QString& path) const { return checked_.contains(path); }

  // Assignable state.
  void setSection(Pane pane);
  void setConsole(const QString& text);
  void appendConsole(const QString& text);
  void setProjectDir(const QString& dir);
  void setInstallDesktopChecked(bool on);
  void setChecked(const QSet<QString>& paths);
  void setCheckedModelSlugs(const QSet<QString>& slugs);
  void setTimeLimits(std::chrono::milliseconds quick, std::chrono::milliseconds script);

  // Pane titles ("Overview" ... "Guide") in sidebar order.
  static QString paneTitle(Pane pane);
  static const std::vector<Pane>& allPanes();
  // The initial pane for a value of OSTREL_PANE (none: overview).
  static Pane paneFromSetting(const char* value);
  // The console size rule: the last `cap` user-perceived characters.
  static QString capConsole(const QString& text, int cap = kConsoleCap);

  // The project folder rule: OSTREL_PROJECT_DIR, the remembered folder, the
  // folder beside the app, or empty.
  static QString resolveProjectDir(const QString& name, const QString& appDir);
  // Empty when the name is not a plain file name: nothing is remembered.
  static QString projectDirFile(const QString& name);
  static QString bundledProjectDir(const QString& name, const QString& appDir);

 public slots:
  // Status and service.
  void refresh();
  void runService(ServiceOp op);
  // Model catalog and checklist.
  void loadCatalog();
  void toggleModelSlug(const QString& slug);
  // The folder the user chose in the install pane: remembered for later
  // runs and used at once.
  void chooseProjectDir(const QString& dir);

  // Installs.
  void installEverything();
  void installCLI();
  void installModel();
  void installCheckedModels();
  void removeModel();

  // Crucible.
  void reloadCrucible();
  void useCrucibleRoot(const QString& folder);
  void serveFrom(const ostrel::crucible::Site& site);

  // Uninstall scan and selection.
  void scanArtifacts();
  void toggleChecked(const QString& path);
  void setExpanded(ostrel::ArtifactCategory category, bool open);
  void checkAll();
  void clearChecked();
  void trashSelected();

  // Databases.
  void loadDatabases();
  void installDatabase(const ostrel::Database& db);
  void removeDatabase(const ostrel::Database& db);

  // Confirmations: each request only sets pendingConfirmation (nothing is
  // asked when there is nothing to move); confirmPending runs the action and
  // cancelPending drops it.
  void requestTrashSelected();
  void requestRemoveModel();
  void requestRemoveDatabase(const ostrel::Database& db);
  void confirmPending();
  void cancelPending();

  // Ends the running script's process group; the step then fails as
  // "cancelled" and a sequence of steps stops there.
  void cancelScript();

 signals:
  void sectionChanged();
  void statusChanged();
  void itemsChanged();
  void checkedChanged();
  void expandedChanged();
  void scanningChanged();
  void busyChanged();
  void crucibleBusyChanged();
  void trashingChanged();
  void consoleChanged();
  void databasesChanged();
  void crucibleChanged();
  void projectDirChanged();
  void catalogChanged();
  void checkedModelSlugsChanged();
  void installDesktopCheckedChanged();
  void trashErrorsChanged();
  void pendingConfirmationChanged();
  void pendingTasksChanged();
  void scriptRunningChanged();
  void scanNotesChanged();

 private:
  struct Alive;
  enum class Limit { quick, script };
  template <class T>
  void inBackground(Limit limit, std::function<T()> work, std::function<void(std::optional<T>, QString)> done);
  void taskStarted();
  void taskEnded();
  void setBusy(bool on);
  void setScanning(bool on);
  void setCrucibleBusy(bool on);
  void setTrashing(bool on);
  void runProcStep(Limit limit, std::function<ProcOut()> work, std::function<void(ProcOut)> done);
  void noteFailure(const QString& what, const QString& error);
  void refreshThen(std::function<void()> then);
  void runServiceThen(ServiceOp op, std::function<void()> then);
  void reloadCrucibleThen(std::function<void()> then);
  void runInstallStep(std::function<ProcOut()> work, std::function<void(bool)> done);
  void finishWithRefresh();
  void installSequenceAfterSeed(const std::string& dir, int total);
  void installServiceStep(int number, int total);
  void reportInstalled(const ProcOut& r);
  void installModelsFrom(const QStringList& slugs, int index, int installed, const std::string& dir);
  QStringList listedPaths(const QSet<QString>& wanted) const;
  void trashPaths(const QStringList& paths);
  void setConfirmation(Confirmation c);
  void setScriptRunning(bool on);
  void appendScriptLine(const QString& line);
  QString finishedOutput(const ProcOut& r) const;

  Identity identity_;
  ManagerActions actions_;
  std::shared_ptr<CoreSteps> core_;
  std::shared_ptr<Alive> alive_;
  std::chrono::milliseconds quickLimit_;
  std::chrono::milliseconds scriptLimit_;

  Pane section_ = Pane::overview;
  std::optional<Status> status_;
  std::vector<FoundItem> items_;
  QSet<QString> checked_;
  std::set<ArtifactCategory> expanded_;
  bool scanning_ = false;
  bool busy_ = false;
  bool crucibleBusy_ = false;
  bool trashing_ = false;
  QString console_;
  std::vector<Database> databases_;
  std::optional<crucible::Topology> crucible_;
  QString projectDir_;
  std::vector<CatalogModel> catalog_;
  QSet<QString> checkedModelSlugs_;
  bool installDesktopChecked_ = true;
  QMap<QString, QString> trashErrors_;
  Confirmation confirmation_;
  int pendingTasks_ = 0;
  bool scriptRunning_ = false;
  QStringList scanNotes_;
  // The running script's cancel flag, and whether its output was streamed
  // (then the finished step does not repeat it).
  std::shared_ptr<std::atomic<bool>> scriptCancel_;
  // The last script ended because the user cancelled it.
  bool scriptCancelled_ = false;
  bool streamed_ = false;
};

}  // namespace ostrel
