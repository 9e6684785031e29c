/*
 * Builds the small widgets that the window's panes share, with the colours, fonts and icons they
 * are drawn in. Palette entries feed style sheets, tinted icons and widget palettes, so a tone is
 * set in one place. Composite widgets create their children under a Qt parent, which owns them,
 * and keep raw pointers only to those they update or read later. The setters change a child or a
 * stored field, and the paint handlers draw from that stored state at the size the widget then
 * has. A clickable row reports through a callback given at construction, not through a signal.
 */
#include "chrome.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTextCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel::ui {

namespace palette {
namespace {
QColor grey(double white) { return QColor::fromRgbF(float(white), float(white), float(white), 1.0f); }
QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }
}  // namespace
const QColor& ink() { static const QColor c = grey(0.10); return c; }
const QColor& secondary() { static const QColor c = grey(0.45); return c; }
const QColor& hairline() { static const QColor c = grey(0.85); return c; }
const QColor& band() { static const QColor c = grey(0.97); return c; }
const QColor& hover() { static const QColor c = rgb(0.93, 0.95, 1.0); return c; }
const QColor& accent() { static const QColor c = rgb(0.20, 0.48, 1.0); return c; }
const QColor& window() {
  // The first call fixes the colour for the rest of the run, so a later change of style does not
  // reach it. The plain grey stands in when there is no style to ask.
  static const QColor c = QApplication::style() ? QApplication::style()->standardPalette().color(QPalette::Window)
                                                 : QColor(239, 239, 239);
  return c;
}
// The standard green and orange of the light appearance.
const QColor& green() { static const QColor c(52, 199, 89); return c; }
const QColor& orange() { static const QColor c(255, 149, 0); return c; }
const QColor& idle_dot() { static const QColor c = grey(0.75); return c; }
}  // namespace palette

// Renders the icon at the screen's pixel ratio, then recolours it pixel by pixel. A size of 16 at
// ratio 2 gives 32 pixels a side, shown as 16. An icon that cannot be loaded gives a null pixmap,
// which callers get back as it is.
QPixmap symbol_pixmap(const QString& name, const QColor& tint, int size) {
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pm = QIcon(QStringLiteral(":/icons/%1.svg").arg(name)).pixmap(QSize(size, size), ratio);
  if (pm.isNull()) return pm;
  // The icons are drawn in black, with white marks inside filled shapes:
  // black becomes the tint and white stays white, coverage kept.
  QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  // ARGB32 keeps colour apart from alpha, so a half-covered white edge still reads as white here.
  // In a premultiplied format it would read as grey and take on part of the tint.
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int a = qAlpha(line[x]);
      if (a == 0) continue;
      const double white = qGray(line[x]) / 255.0;
      // Moves each channel from the tint towards 255 by the pixel's whiteness; the 0.5 rounds to
      // nearest. For a tint channel of 51, grey 0 gives 51, grey 255 gives 255 and grey 128 gives
      // 153.
      auto mix = [&](int c) { return int(c + (255 - c) * white + 0.5); };
      line[x] = qRgba(mix(tint.red()), mix(tint.green()), mix(tint.blue()), a);
    }
  }
  pm = QPixmap::fromImage(img);
  pm.setDevicePixelRatio(ratio);
  return pm;
}

QIcon symbol(const QString& name, const QColor& tint, int size) { return QIcon(symbol_pixmap(name, tint, size)); }

// Sets three roles because widgets read different ones: labels take WindowText, text views Text
// and buttons ButtonText. The rest of the widget's palette stays, so a background set earlier
// survives.
void set_text_colour(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  pal.setColor(QPalette::ButtonText, c);
  w->setPalette(pal);
}

void set_text_style(QWidget* w, TextStyle style, bool monospaced) {
  // Starts from the application or system font instead of the widget's own, so a second call with
  // another style does not add to the first.
  QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  // The point size is not positive when the application font is sized in pixels, hence the
  // fallback of 10. With a base of 10, headline is 11, caption 9 and caption2 8.5.
  const qreal base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
  switch (style) {
    case TextStyle::headline: f.setPointSizeF(base + 1); f.setWeight(QFont::DemiBold); break;
    case TextStyle::body: f.setPointSizeF(base); break;
    case TextStyle::callout: f.setPointSizeF(base - 0.5); break;
    case TextStyle::caption: f.setPointSizeF(base - 1); break;
    case TextStyle::caption2: f.setPointSizeF(base - 1.5); break;
    case TextStyle::large_title: f.setPointSizeF(base + 12); break;
  }
  w->setFont(f);
}

// Turns "R&D" into "R&&D", which a button draws as "R&D". It must be applied once only, since a
// second pass would double the signs again and show two.
QString literal_ampersands(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

// The border is there in every state, transparent without focus, so gaining focus does not shift
// the text. The colour sits in the style sheet, which wins over the palette: set_text_colour does
// not recolour such a button.
void style_plain(QPushButton* b, const QColor& colour) {
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  // A dotted outline shows where the keyboard focus is.
  b->setStyleSheet(QStringLiteral("QPushButton{border:1px solid transparent;border-radius:3px;padding:1px 3px;"
                                  "color:%1;background:transparent;}"
                                  "QPushButton:focus{border:1px dotted %1;}"
                                  "QPushButton:disabled{color:%2;}")
                       .arg(colour.name(), palette::hairline().darker(130).name()));
}

// The border keeps its width of 2 in all states and changes only its colour, so focus or disabling
// never changes the button's size.
void style_prominent(QPushButton* b) {
  // The focus ring is a dark outline around the filled button.
  b->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:2px solid %1;border-radius:5px;"
                                  "padding:2px 10px;}"
                                  "QPushButton:focus{border:2px solid %4;}"
                                  "QPushButton:disabled{background:%2;border-color:%2;color:%3;}")
                       .arg(palette::accent().name(), palette::hairline().name(), palette::secondary().name(),
                            palette::ink().name()));
}

QPushButton* plain_button(const QString& text, const QColor& colour, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  style_plain(b, colour);
  return b;
}

QPushButton* prominent_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  style_prominent(b);
  return b;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  fill_background(line, palette::hairline());
  return line;
}

// The pane owns the column and the header, so the three pointers returned are valid only as long
// as the pane lives. An empty on_refresh is allowed and gives a header without the button.
PaneFrame make_pane_frame(const QString& title, std::function<void()> on_refresh, QWidget* parent) {
  auto* pane = new QWidget(parent);
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new PaneHeader(title, std::move(on_refresh), pane);
  column->addWidget(header);
  column->addWidget(divider(pane));
  return PaneFrame{pane, column, header};
}

QVBoxLayout* pane_body(QWidget* content) {
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 8, 0, 8);
  body->setSpacing(8);
  return body;
}

// Both steps are needed: a plain child widget does not paint its Window colour unless it is told
// to fill its background. Starting from the current palette keeps a text colour set before.
void fill_background(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, c);
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

PaneHeader::PaneHeader(const QString& title, std::function<void()> on_refresh, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("paneHeader"));
  setFixedHeight(48);
  fill_background(this, palette::band());
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(8);
  auto* label = new QLabel(title, this);
  label->setObjectName(QStringLiteral("paneTitle"));
  set_text_style(label, TextStyle::headline);
  set_text_colour(label, palette::ink());
  row->addWidget(label);
  busy_ = new QProgressBar(this);
  busy_->setObjectName(QStringLiteral("paneBusy"));
  busy_->setRange(0, 0);  // indeterminate
  busy_->setTextVisible(false);
  busy_->setFixedSize(48, 8);
  // Hidden explicitly, so that showing the header later does not bring up the indicator with it.
  busy_->setVisible(false);
  row->addWidget(busy_);
  row->addStretch(1);
  // The callback is tested before it is moved into the connection, as it must not be relied on
  // afterwards.
  if (on_refresh) {
    auto* refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("paneRefresh"));
    refresh->setAutoRaise(true);
    refresh->setIcon(symbol(QStringLiteral("arrow.clockwise"), palette::secondary()));
    refresh->setToolTip(QStringLiteral("Refresh"));
    connect(refresh, &QToolButton::clicked, this, [f = std::move(on_refresh)] { f(); });
    row->addWidget(refresh);
  }
}

void PaneHeader::set_busy(bool busy) { busy_->setVisible(busy); }
// Asks isHidden, not isVisible, so the answer is right even while the pane itself is off screen.
bool PaneHeader::busy() const { return !busy_->isHidden(); }

CenterNote::CenterNote(const QString& symbol_name, const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("centerNote"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* col = new QVBoxLayout(this);
  col->setSpacing(8);
  col->addStretch(1);
  auto* icon = new QLabel(this);
  icon->setPixmap(symbol_pixmap(symbol_name, palette::secondary(), 34));
  icon->setAlignment(Qt::AlignHCenter);
  col->addWidget(icon);
  text_ = new QLabel(text, this);
  text_->setObjectName(QStringLiteral("centerNoteText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setAlignment(Qt::AlignHCenter);
  text_->setWordWrap(true);
  set_text_colour(text_, palette::secondary());
  col->addWidget(text_);
  col->addStretch(1);
}

void CenterNote::set_text(const QString& text) { text_->setText(text); }

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("statusDot"));
  setFixedSize(8, 8);
}

void StatusDot::set_colour(const QColor& c) {
  colour_ = c;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(rect());
}

// The dot starts hidden and a hidden widget takes no room in the layout. The value thus begins at
// 118 (14 + 96 + 8) without a dot and at 134 with one.
StatRow::StatRow(const QString& label, QWidget* parent) : QWidget(parent) {
  setFixedHeight(30);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(8);
  auto* l = new QLabel(label, this);
  l->setObjectName(QStringLiteral("statLabel"));
  l->setFixedWidth(96);
  set_text_colour(l, palette::secondary());
  row->addWidget(l);
  dot_ = new StatusDot(this);
  dot_->setVisible(false);
  row->addWidget(dot_);
  // Long values (paths, model names) end in an ellipsis; the tooltip has them whole.
  value_ = new ElidedLabel(QString(), this, Qt::ElideMiddle);
  value_->setObjectName(QStringLiteral("statValue"));
  set_text_colour(value_, palette::ink());
  row->addWidget(value_, 1);
}

// No value in good means that the row has no state to show and hides the dot; false is a state of
// its own and shows orange.
void StatRow::set(const QString& value, std::optional<bool> good) {
  value_->set_text(value);
  good_ = good;
  dot_->setVisible(good.has_value());
  if (good) dot_->set_colour(*good ? palette::green() : palette::orange());
}

QString StatRow::value() const { return value_->text(); }

ConsoleView::ConsoleView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("console"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(14, 0, 14, 0);
  edit_ = new QPlainTextEdit(this);
  edit_->setObjectName(QStringLiteral("consoleText"));
  edit_->setReadOnly(true);
  // Comes after setReadOnly, which sets interaction flags of its own and would otherwise drop
  // selection by keyboard.
  edit_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  edit_->setFrameShape(QFrame::NoFrame);
  edit_->document()->setDocumentMargin(8);
  set_text_style(edit_, TextStyle::caption, true);
  edit_->setStyleSheet(QStringLiteral("QPlainTextEdit{background:%1;color:%2;border-radius:6px;}")
                           .arg(palette::band().name(), palette::ink().name()));
  outer->addWidget(edit_);
  // The box is as tall as its text, up to 240; longer text scrolls.
  connect(edit_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this](const QSizeF& size) {
            const qreal lines = size.height();  // a plain text layout counts lines
            // Text lines plus the document margin of 8 above and below, and 4 spare. At a line
            // spacing of 15, 3 lines give 45 + 16 + 4 = 65, and 15 lines give 245, which is cut to
            // 240.
            const int want = int(lines * edit_->fontMetrics().lineSpacing() + 2 * edit_->document()->documentMargin()) + 4;
            edit_->setFixedHeight(std::min(want, 240));
          });
  setVisible(false);
}

void ConsoleView::set_text(const QString& text) {
  // Setting the same text again changes nothing, so the selection and scroll position stay as they
  // are.
  if (text == edit_->toPlainText()) return;
  // At the end (or with nothing to scroll) the view follows the new lines;
  // a reader who scrolled up keeps their place.
  QScrollBar* bar = edit_->verticalScrollBar();
  // Read before the text changes, because new lines raise the maximum and a view at the end would
  // no longer look so.
  const bool at_end = bar->value() >= bar->maximum();
  const int at = bar->value();
  const QString old = edit_->toPlainText();
  if (!old.isEmpty() && text.startsWith(old)) {
    // Appended text: added at the end, so the selection and the view stay.
    QTextCursor end(edit_->document());
    // A separate cursor does the insertion, not the one of the view, which holds the reader's
    // selection. Going from "a" to "ab" inserts just "b".
    end.movePosition(QTextCursor::End);
    end.insertText(text.mid(old.size()));
  } else {
    edit_->setPlainText(text);
  }
  setVisible(!text.isEmpty());
  if (at_end) {
    // The height follows the text first, then the view goes to its end.
    edit_->document()->adjustSize();
    bar->setValue(bar->maximum());
  } else {
    // Replacing the whole text resets the scroll position, so the old one is put back; the bar
    // limits it to the new range if the text became shorter.
    bar->setValue(at);
  }
}

QString ConsoleView::text() const { return edit_->toPlainText(); }

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QWidget(parent), text_(text), mode_(mode) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setToolTip(text);
}

// A new text changes the preferred width, so the layout must be told as well as the painting.
void ElidedLabel::set_text(const QString& text) {
  text_ = text;
  setToolTip(text);
  updateGeometry();
  update();
}

QSize ElidedLabel::sizeHint() const {
  // A little slack: a width one pixel short would cost the ellipsis several letters.
  return {fontMetrics().horizontalAdvance(text_) + 4, fontMetrics().height() + 2};
}
// A minimum width of 0 lets the layout squeeze the line as far as it needs, instead of a long path
// widening the window.
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height() + 2}; }

// The text is shortened at each paint for the current width, so a resize needs no handling of its
// own and text_ stays whole. The colour is the WindowText role that set_text_colour sets.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, mode_, width()));
}

HoverRow::HoverRow(std::function<void()> on_click, QWidget* parent)
    : QWidget(parent), on_click_(std::move(on_click)) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

// Keys that are not handled, such as Ctrl+Space, go to the base class, which lets them travel on
// to the parent.
void HoverRow::keyPressEvent(QKeyEvent* e) {
  const bool act = e->modifiers() == Qt::NoModifier &&
                   (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter);
  if (act && isEnabled() && on_click_) {
    on_click_();
    return;
  }
  QWidget::keyPressEvent(e);
}

void HoverRow::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  update();
}

void HoverRow::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  update();
}

void HoverRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

// Drops the press along with the hover, so a release counts as a click only if no leave came after
// its press.
void HoverRow::leaveEvent(QEvent*) {
  hovered_ = false;
  pressed_ = false;
  update();
}

// The base class is not called, as it would ignore the event and pass it to the parent; the row
// would then not get the release.
void HoverRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pressed_ = true;
}

// A click needs a left press and release that both belong to this row; releasing outside its
// bounds cancels it. The press is cleared before the callback runs, so the callback never finds it
// still set.
void HoverRow::mouseReleaseEvent(QMouseEvent* e) {
  const bool click = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  if (click && isEnabled() && on_click_) on_click_();
}

void HoverRow::paintEvent(QPaintEvent*) {
  if (!hovered_ && !hasFocus()) return;
  QPainter p(this);
  p.fillRect(rect(), palette::hover());
  if (hasFocus()) {
    QPen pen(palette::accent());
    pen.setWidth(2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The pen of 2 is centred on the rectangle's edge, so an inset of 1 keeps the outline inside
    // the row. In a row 100 wide the sides cover 0 to 2 and 98 to 100.
    p.drawRect(rect().adjusted(1, 1, -1, -1));
  }
}

}  // namespace ostrel::ui
