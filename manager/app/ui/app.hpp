#pragma once

#include <QWidget>
#include <memory>

#include "manager_model.hpp"

class QApplication;
class QListWidget;
class QMessageBox;
class QVBoxLayout;

namespace ostrel::ui {

// The window's fixed minimum size.
inline constexpr int kMinWidth = 760;
inline constexpr int kMinHeight = 520;

// Prepares the application object: the light Fusion look whatever the
// desktop's theme, and the window's icon resources.
void prepare_application(QApplication& app);

// The identity and action settings the program starts with: the identity
// file (OSTREL_IDENTITY_TOML verbatim, else the user's configuration
// folder); a file that cannot be read gives the empty identity, and its
// action settings are still read from the same path.
struct StartValues {
  Identity identity;
  ManagerActions actions;
};
StartValues load_start_values();

// The one window: a sidebar of the eight panes and the chosen pane beside
// it. Keys: Ctrl+R or F5 refreshes the pane, Ctrl+Q quits, Ctrl+1...8
// choose a pane. Switching panes builds the new pane afresh, so a pane's transient
// state (an open question, hover marks) goes with it; lasting state is the
// model's.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(ManagerModel& model, QWidget* parent = nullptr);
  ManagerModel& model() { return model_; }
  // The pane widget shown now.
  QWidget* current_pane() const { return pane_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void show_section();
  void show_confirmation();
  // Ctrl+R and F5.
  void refresh_pane();

  ManagerModel& model_;
  QListWidget* sidebar_ = nullptr;
  QVBoxLayout* detail_ = nullptr;
  QWidget* pane_ = nullptr;
  QMessageBox* question_ = nullptr;
  bool started_ = false;
};

// The model and its window, as the program makes them.
struct App {
  std::unique_ptr<ManagerModel> model;
  std::unique_ptr<MainWindow> window;
};
App make_app(ModelOptions options = {});

// The program: builds the app, shows the window and runs the event loop.
int run(int argc, char** argv);

}  // namespace ostrel::ui
