#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace ostrel::ui {

// The desktop services the window asks for: opening a file in its default
// application, showing an item selected in the file manager and choosing
// one folder. Each entry can be replaced (tests record the calls instead of
// starting programs); the defaults are the real services.
struct Platform {
  // Opens the file with the desktop's default application; false when no
  // program could be asked to (no launcher installed), so the window can
  // say so.
  std::function<bool(const QString& path)> open_file;
  // Shows the item selected in the file manager (the freedesktop
  // FileManager1 call over the session bus), else opens the folder holding
  // it; false when neither can be asked.
  std::function<bool(const QString& path)> reveal;
  // A modal chooser of exactly one folder whose confirm button reads
  // `prompt`; none when cancelled.
  std::function<std::optional<QString>(QWidget* parent, const QString& prompt)> choose_folder;
};

Platform& platform();
Platform default_platform();

// A leading "~" (alone or before "/") becomes the home folder; other text
// is returned unchanged, relative paths included.
QString expand_tilde(const QString& path);

}  // namespace ostrel::ui
