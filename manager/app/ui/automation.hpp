#pragma once

#include <QJsonObject>
#include <QString>

class QWidget;

namespace ostrel::ui {

class MainWindow;

// A driver for end-to-end tests, off unless OSTREL_APP_CONTROL=stdin: the
// program then reads commands from standard input, one a line, and answers
// each with one line on standard output:
//   state               the shown pane and every visible named widget, as JSON
//   click NAME [VALUE]  clicks the first visible widget named NAME (whose
//                       path, slug or id property is VALUE, when given)
// End of input closes the program.
void start_automation_if_asked(MainWindow& window);

// The state report of the windows on screen (also used by the unit tests).
QJsonObject widget_state(MainWindow& window);
// Clicks a widget as the driver does; false when none matches.
bool click_named(const QString& name, const QString& value = {});

}  // namespace ostrel::ui
