/*
 * Lets another process drive the window through standard input and output. Each input line is a
 * command that gets one line back: "state" returns the visible named widgets as compact JSON, and
 * "click" presses one of them. Both commands work from the same list of visible widgets, so a name
 * and key reported by the first can be used in the second. Everything runs on the window's event
 * loop.
 */
#include "automation.hpp"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSet>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.hpp"
#include "chrome.hpp"
#include "panes.hpp"

namespace ostrel::ui {

namespace {

QString text_of(QWidget* w) {
  // A shortened text (ElidedText) is reported whole.
  if (const QVariant full = w->property("fullText"); full.isValid()) return full.toString();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* m = qobject_cast<QMessageBox*>(w)) return m->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<ElidedLabel*>(w)) return e->text();
  if (auto* r = qobject_cast<StatRow*>(w)) return r->value();
  if (auto* c = qobject_cast<ConsoleView*>(w)) return c->text();
  if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return t->toPlainText();
  return {};
}

// Tells apart widgets that share an object name. The first property set wins, so a widget with
// both "path" and "id" reports its path.
QString key_of(QWidget* w) {
  for (const char* p : {"path", "slug", "id", "category", "real"}) {
    const QVariant v = w->property(p);
    if (v.isValid()) return v.toString();
  }
  return {};
}

std::vector<QWidget*> visible_named() {
  // A dialog is a window of its own and a child of the main window too:
  // each widget is reported once.
  std::vector<QWidget*> out;
  QSet<QWidget*> seen;
  auto take = [&](QWidget* w) {
    if (!w->objectName().isEmpty() && w->isVisible() && !seen.contains(w)) {
      seen.insert(w);
      out.push_back(w);
    }
  };
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    take(top);
    for (QWidget* w : top->findChildren<QWidget*>()) take(w);
  }
  return out;
}

}  // namespace

QJsonObject widget_state(MainWindow& window) {
  QJsonArray widgets;
  for (QWidget* w : visible_named()) {
    QJsonObject o{{"name", w->objectName()}, {"class", QString::fromLatin1(w->metaObject()->className())},
                  {"text", text_of(w)}, {"enabled", w->isEnabled()}};
    if (const QString key = key_of(w); !key.isEmpty()) o.insert("key", key);
    if (const QVariant m = w->property("marked"); m.isValid()) o.insert("marked", m.toBool());
    // A row without a verdict leaves "good" out, which keeps it distinct from false.
    if (auto* r = qobject_cast<StatRow*>(w); r && r->good()) o.insert("good", *r->good());
    widgets.append(o);
  }
  return {{"pane", pane_key(window.model().section())}, {"title", window.windowTitle()}, {"widgets", widgets}};
}

// An empty value accepts the first widget with the name. The first match decides: if it is
// disabled the search ends with false, even when a later match is enabled.
bool click_named(const QString& name, const QString& value) {
  for (QWidget* w : visible_named()) {
    if (w->objectName() != name || (!value.isEmpty() && key_of(w) != value)) continue;
    if (!w->isEnabled()) return false;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      // click() runs the connected handlers before it returns, so the answer is written after
      // their work.
      b->click();
      return true;
    }
    // Other widgets get a left press and release at their centre. The release lists no held
    // buttons, because the left one is already up by then.
    const QPointF at = QPointF(w->rect().center());
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
    return true;
  }
  return false;
}

void start_automation_if_asked(MainWindow& window) {
  const char* mode = std::getenv("OSTREL_APP_CONTROL");
  if (!mode || std::strcmp(mode, "stdin") != 0) return;
  // The window is the notifier's parent, so the two go away together.
  auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
  // Shared with the handler so that a line arriving in pieces survives from one read to the next.
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier, buffer] {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // End of input or a read error quits the program. The notifier is disabled first, since a
    // closed input stays readable and would keep firing.
    if (n <= 0) {
      notifier->setEnabled(false);
      QApplication::quit();
      return;
    }
    buffer->append(chunk, n);
    if (buffer->size() > (1 << 20)) buffer->clear();  // no line is ever this long
    qsizetype end;
    // One read may hold several lines or part of one: "state\ncl" answers the first and keeps "cl"
    // for later.
    while ((end = buffer->indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(buffer->left(end)).trimmed();
      buffer->remove(0, end + 1);
      const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      QByteArray answer;
      // value(0) gives an empty string for a blank line, which therefore gets the unknown command
      // answer.
      if (words.value(0) == QLatin1String("state")) {
        answer = QJsonDocument(widget_state(window)).toJson(QJsonDocument::Compact);
      } else if (words.value(0) == QLatin1String("click") && words.size() >= 2) {
        // Words after the name are rejoined with single spaces, so a key may contain spaces, but a
        // run of them becomes one.
        answer = click_named(words[1], words.mid(2).join(QLatin1Char(' '))) ? "ok" : "error: no enabled widget";
      } else {
        answer = "error: unknown command";
      }
      answer.append('\n');
      std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
      // Output to a pipe is normally held in a buffer, so without the flush the other side could
      // wait for an answer already written.
      std::fflush(stdout);
    }
  });
}

}  // namespace ostrel::ui
