/*
 * Supplies the real desktop services behind `Platform`: opening files, showing an item in the file
 * manager and choosing a folder. Callers reach them through the one shared object from
 * `platform()`, which starts out with these defaults. Showing an item first tries the file manager
 * over the session bus and falls back to opening its folder.
 */
#include "platform.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

#include "ostrel/paths.hpp"

namespace ostrel::ui {

QString expand_tilde(const QString& path) {
  // With home "/home/u", "~/logs" keeps "/logs" after `mid(1)` and becomes "/home/u/logs"; "~abc"
  // matches neither test and stays as it is.
  if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
    return QString::fromStdString(ostrel::home_folder().string()) + path.mid(1);
  return path;
}

namespace {

bool open_folder_of(const QString& path) {
  const QFileInfo info(path);
  // A folder is opened itself; for a file, or a path that does not exist, the folder above it is
  // opened.
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

bool reveal_in_file_manager(const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString service = QStringLiteral("org.freedesktop.FileManager1");
  // The interface pointer can be null without a connection, so the order of the tests matters. A
  // file manager that is not running has not registered the name, and the folder is opened
  // instead.
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service).value())
    return open_folder_of(path);
  QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                     service, QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  // Asynchronous, so a slow file manager never holds the window; a failed
  // call falls back to opening the folder.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* w) {
    if (w->isError()) open_folder_of(path);
    w->deleteLater();
  });
  // True means the call was sent; the answer comes later, within the 5000 ms limit.
  return true;
}

std::optional<QString> choose_one_folder(QWidget* parent, const QString& prompt) {
  QFileDialog dialog(parent);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, prompt);
  // `exec` runs its own event loop and returns when the dialog is closed.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return chosen.front();
}

}  // namespace

Platform default_platform() {
  Platform p;
  p.open_file = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  p.reveal = reveal_in_file_manager;
  p.choose_folder = choose_one_folder;
  return p;
}

Platform& platform() {
  // Built at the first call and returned by reference, so an entry replaced by one caller is
  // replaced for all.
  static Platform p = default_platform();
  return p;
}

}  // namespace ostrel::ui
