#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "manager_model.hpp"

class QLayout;

namespace ostrel::ui {

using Pane = ManagerModel::Pane;

// "overview" ... "guide": the pane's title in lower case, used in object names.
QString pane_key(Pane pane);

// The pane widget for `pane`, built afresh over the model.
QWidget* make_pane(ManagerModel& model, Pane pane, QWidget* parent);

QWidget* make_overview_pane(ManagerModel& model, QWidget* parent);
QWidget* make_components_pane(ManagerModel& model, QWidget* parent);
QWidget* make_install_pane(ManagerModel& model, QWidget* parent);
QWidget* make_model_pane(ManagerModel& model, QWidget* parent);
QWidget* make_crucible_pane(ManagerModel& model, QWidget* parent);
QWidget* make_services_pane(ManagerModel& model, QWidget* parent);
QWidget* make_databases_pane(ManagerModel& model, QWidget* parent);
QWidget* make_guide_pane(ManagerModel& model, QWidget* parent);

// Calls `update` now and whenever one of the model's signals in `sigs`
// fires, for as long as `owner` lives.
template <class... Signals>
void follow(QObject* owner, ManagerModel& model, std::function<void()> update, Signals... sigs) {
  (QObject::connect(&model, sigs, owner, [update] { update(); }), ...);
  update();
}

// Runs `work` once the pane is on screen (after the current event), the
// counterpart of a task started when a pane appears.
void when_shown(QWidget* pane, std::function<void()> work);

// Opens a file, or shows the item in the file manager; when no program can
// be asked (no launcher installed) the console says so, so a click never
// does nothing visible.
void open_file_or_note(ManagerModel& model, const QString& path);
void reveal_or_note(ManagerModel& model, const QString& path);

// Removes every child widget and layout item of `layout`.
void clear_layout(QLayout* layout);

}  // namespace ostrel::ui
