#include "manager_model.hpp"

namespace ostrel {

struct ManagerModel::Alive {};

ManagerModel::ManagerModel(Identity identity, ManagerActions actions, ModelOptions options, QObject* parent)
    : QObject(parent), identity_(std::move(identity)), actions_(std::move(actions)), core_(options.core),
      quickLimit_(options.quickLimit), scriptLimit_(options.scriptLimit) {}
ManagerModel::~ManagerModel() = default;
QString ManagerModel::scanDisabledReason() const { return {}; }
std::vector<ArtifactCategory> ManagerModel::categoriesFound() const { return {}; }
std::vector<FoundItem> ManagerModel::itemsIn(ArtifactCategory) const { return {}; }
int64_t ManagerModel::selectedBytes() const { return 0; }
QString ManagerModel::paneTitle(Pane) { return {}; }
const std::vector<ManagerModel::Pane>& ManagerModel::allPanes() { static std::vector<Pane> p; return p; }
ManagerModel::Pane ManagerModel::paneFromSetting(const char*) { return Pane::overview; }
QString ManagerModel::capConsole(const QString& t, int) { return t; }
QString ManagerModel::resolveProjectDir(const QString&, const QString&) { return {}; }
QString ManagerModel::projectDirFile(const QString&) { return {}; }
QString ManagerModel::bundledProjectDir(const QString&, const QString&) { return {}; }
void ManagerModel::setSection(Pane) {}
void ManagerModel::setConsole(const QString&) {}
void ManagerModel::appendConsole(const QString&) {}
void ManagerModel::setProjectDir(const QString&) {}
void ManagerModel::setInstallDesktopChecked(bool) {}
void ManagerModel::setChecked(const QSet<QString>&) {}
void ManagerModel::setCheckedModelSlugs(const QSet<QString>&) {}
void ManagerModel::setTimeLimits(std::chrono::milliseconds, std::chrono::milliseconds) {}
void ManagerModel::refresh() {}
void ManagerModel::runService(ServiceOp) {}
void ManagerModel::loadCatalog() {}
void ManagerModel::toggleModelSlug(const QString&) {}
void ManagerModel::chooseProjectDir(const QString&) {}
void ManagerModel::installEverything() {}
void ManagerModel::installCLI() {}
void ManagerModel::installModel() {}
void ManagerModel::installCheckedModels() {}
void ManagerModel::removeModel() {}
void ManagerModel::reloadCrucible() {}
void ManagerModel::useCrucibleRoot(const QString&) {}
void ManagerModel::serveFrom(const ostrel::crucible::Site&) {}
void ManagerModel::scanArtifacts() {}
void ManagerModel::toggleChecked(const QString&) {}
void ManagerModel::setExpanded(ostrel::ArtifactCategory, bool) {}
void ManagerModel::checkAll() {}
void ManagerModel::clearChecked() {}
void ManagerModel::trashSelected() {}
void ManagerModel::loadDatabases() {}
void ManagerModel::installDatabase(const ostrel::Database&) {}
void ManagerModel::removeDatabase(const ostrel::Database&) {}
void ManagerModel::requestTrashSelected() {}
void ManagerModel::requestRemoveModel() {}
void ManagerModel::requestRemoveDatabase(const ostrel::Database&) {}
void ManagerModel::confirmPending() {}
void ManagerModel::cancelPending() {}

}  // namespace ostrel
