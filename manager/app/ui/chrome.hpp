#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>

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

// Text for a button or check box with every "&" doubled, so a name that
// holds one shows it instead of taking it as a keyboard mnemonic.
QString literal_ampersands(const QString& text);

// A button or check box whose text, when it does not fit, ends in an
// ellipsis; the whole text is its tooltip. It asks for room for the whole
// text but can shrink to a few letters, so a long name never widens a row.
// "&" in the text is shown as itself.
template <class Base>
class ElidedText : public Base {
 public:
  explicit ElidedText(const QString& text, QWidget* parent = nullptr) : Base(parent) {
    if constexpr (std::is_base_of_v<QLabel, Base>) this->setTextFormat(Qt::PlainText);
    set_full_text(text);
  }
  void set_full_text(const QString& text) {
    full_ = text;
    this->setToolTip(text);
    // For drivers and accessibility: the text whole, as the tooltip has it.
    this->setProperty("fullText", text);
    shown_ = full_;
    show_text();
    fit();
    this->updateGeometry();
  }
  QString full_text() const { return full_; }
  QSize sizeHint() const override {
    QSize s = Base::sizeHint();
    const QFontMetrics fm = this->fontMetrics();
    s.setWidth(s.width() + fm.horizontalAdvance(full_) - fm.horizontalAdvance(shown_));
    return s;
  }
  QSize minimumSizeHint() const override {
    QSize s = Base::minimumSizeHint();
    const QFontMetrics fm = this->fontMetrics();
    s.setWidth(std::min(s.width(), s.width() - fm.horizontalAdvance(shown_) + fm.horizontalAdvance(QStringLiteral("Mm\u2026"))));
    return s;
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    Base::resizeEvent(e);
    fit();
  }

 private:
  // The text in the width the button has, after its own chrome.
  void fit() {
    const QFontMetrics fm = this->fontMetrics();
    const int chrome = Base::sizeHint().width() - fm.horizontalAdvance(shown_);
    const int room = std::max(0, this->width() - chrome);
    const QString next = fm.horizontalAdvance(full_) <= room ? full_ : fm.elidedText(full_, Qt::ElideRight, room);
    if (next == shown_) return;
    shown_ = next;
    show_text();
  }
  // A label shows "&" as it is; a button would take it as a mnemonic.
  void show_text() {
    if constexpr (std::is_base_of_v<QLabel, Base>) this->setText(shown_);
    else this->setText(literal_ampersands(shown_));
  }

  QString full_;
  QString shown_;
};
using ElidedButton = ElidedText<QPushButton>;
using ElidedTextLabel = ElidedText<QLabel>;
using ElidedCheckBox = ElidedText<QCheckBox>;

// Gives a button the look of plain_button or prominent_button.
void style_plain(QPushButton* b, const QColor& colour);
void style_prominent(QPushButton* b);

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

class ElidedLabel;

// A label in a fixed column, an optional status dot, then the value.
class StatRow : public QWidget {
  Q_OBJECT
 public:
  explicit StatRow(const QString& label, QWidget* parent = nullptr);
  void set(const QString& value, std::optional<bool> good);
  QString value() const;
  std::optional<bool> good() const { return good_; }

 private:
  ElidedLabel* value_ = nullptr;
  StatusDot* dot_ = nullptr;
  std::optional<bool> good_;
};

// The console box: the model's console text, selectable, at most 240 high,
// absent while the text is empty. It follows the end of the text as lines
// come, unless the reader has scrolled up; then new text leaves the view
// where it is.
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
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideMiddle);
  void set_text(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  Qt::TextElideMode mode_;
};

// A list row that is one click target as a whole, gaps included, and is
// tinted while the pointer is over it. It takes the keyboard focus (Tab),
// shows it with an outline, and Space or Return acts as a click.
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
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void()> on_click_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A row widget in the band colour, for section headers and bars.
void fill_background(QWidget* w, const QColor& c);

}  // namespace ostrel::ui
