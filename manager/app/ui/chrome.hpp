#pragma once

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace ostrel::ui {

// The shared colours of the window. Each is made once, on first use
// (function-local statics, so two threads reaching one together are safe).
namespace palette {
const QColor& ink();        // primary text
const QColor& secondary();  // labels, counts, paths, idle check boxes
const QColor& hairline();   // dividers and card outlines
const QColor& band();       // header bands, section headers, bars, boxes, cards
const QColor& hover();      // a list row under the pointer
const QColor& accent();     // marks, category symbols, text buttons
const QColor& window();     // behind the pane area
const QColor& green();      // a good status dot
const QColor& orange();     // a bad status dot
const QColor& idle_dot();   // a site that is not served
}  // namespace palette

// A symbol of the window's icon set (":/icons/<name>.svg"), drawn in `tint`.
QIcon symbol(const QString& name, const QColor& tint, int size = 16);
QPixmap symbol_pixmap(const QString& name, const QColor& tint, int size = 16);

// Text colour and font helpers for labels.
void set_text_colour(QWidget* w, const QColor& c);
enum class TextStyle { headline, body, callout, caption, caption2, large_title };
void set_text_style(QWidget* w, TextStyle style, bool monospaced = false);

// A text button without a border, its text in `colour`.
QPushButton* plain_button(const QString& text, const QColor& colour, QWidget* parent = nullptr);
// The one prominent button of a row, filled with the accent colour.
QPushButton* prominent_button(const QString& text, QWidget* parent = nullptr);

// A one-pixel line in the hairline colour.
QFrame* divider(QWidget* parent = nullptr);

// A band of fixed height in the band colour holding the pane's title, a
// busy indicator and, when a refresh action is given, a refresh button.
class PaneHeader : public QWidget {
  Q_OBJECT
 public:
  PaneHeader(const QString& title, std::function<void()> on_refresh, QWidget* parent = nullptr);
  void set_busy(bool busy);
  bool busy() const;

 private:
  QProgressBar* busy_ = nullptr;
};

// A pane's frame: its column (no margins, no spacing) starting with the
// header band and a divider; the pane adds its content below them.
struct PaneFrame {
  QWidget* pane;
  QVBoxLayout* column;
  PaneHeader* header;
};
PaneFrame make_pane_frame(const QString& title, std::function<void()> on_refresh, QWidget* parent);
// The column of a pane's content widget: 8 above and below, 8 between items.
QVBoxLayout* pane_body(QWidget* content);

// A symbol over a message, centred in the space it is given.
class CenterNote : public QWidget {
  Q_OBJECT
 public:
  CenterNote(const QString& symbol, const QString& text, QWidget* parent = nullptr);
  void set_text(const QString& text);

 private:
  QLabel* text_ = nullptr;
};

// A filled circle: green for good, orange for bad.
class StatusDot : public QWidget {
  Q_OBJECT
 public:
  explicit StatusDot(QWidget* parent = nullptr);
  void set_colour(const QColor& c);
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
};

// A label in a fixed column, an optional status dot, then the value.
class StatRow : public QWidget {
  Q_OBJECT
 public:
  explicit StatRow(const QString& label, QWidget* parent = nullptr);
  void set(const QString& value, std::optional<bool> good);
  QString value() const;
  std::optional<bool> good() const { return good_; }

 private:
  QLabel* value_ = nullptr;
  StatusDot* dot_ = nullptr;
  std::optional<bool> good_;
};

// The console box: the model's console text, selectable, at most 240 high,
// absent while the text is empty. New text never moves the scroll position.
class ConsoleView : public QWidget {
  Q_OBJECT
 public:
  explicit ConsoleView(QWidget* parent = nullptr);
  void set_text(const QString& text);
  QString text() const;

 private:
  QPlainTextEdit* edit_ = nullptr;
};

// One line of text shortened in the middle when it does not fit, so the
// start of a path and its file name stay visible.
class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  void set_text(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

// A list row that is one click target as a whole, gaps included, and is
// tinted while the pointer is over it.
class HoverRow : public QWidget {
  Q_OBJECT
 public:
  HoverRow(std::function<void()> on_click, QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void()> on_click_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A row widget in the band colour, for section headers and bars.
void fill_background(QWidget* w, const QColor& c);

}  // namespace ostrel::ui
