/*
 * Builds a scrolling help page of cards, one for each topic. topics_for produces the texts, and
 * make_guide_pane turns each into a Card holding a Badge, a title and a wrapped paragraph. Unlike
 * the other panes it follows no model signals: the model is read once while the pane is built, and
 * the cards keep those texts until the pane is made again.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "chrome.hpp"
#include "ostrel/database.hpp"
#include "ostrel/paths.hpp"
#include "panes.hpp"

namespace ostrel::ui {

namespace {

// Plain data for one card. The tint serves twice, for the symbol itself and, made paler, for the
// disc behind it.
struct Topic {
  QString symbol;
  QColor tint;
  QString title;
  QString text;
};

// The eight cards, built from the model each time the pane is made.
std::vector<Topic> topics_for(const ManagerModel& model) {
  const QString display = QString::fromStdString(model.identity().display);
  // folder() may hold no value; value_or then supplies an empty path, so the text can still be
  // built.
  const QString databases_folder =
      QString::fromStdString(visible_text(databases::folder().value_or(std::filesystem::path()).string()));
  // Only two cards vary: Components takes the display name and Databases takes the folder; the
  // rest is fixed text. The name is joined with +, so a percent sign in it stays as it is, and
  // arg() is applied to the Databases text alone, where %1 stands.
  return {
      {QStringLiteral("gauge.with.dots.needle.33percent"), QColor(0, 122, 255), QStringLiteral("Overview"),
       QStringLiteral("A grounded health snapshot: installed version, backend state, served model, and provider "
                      "\u2014 all probed from disk, never guessed.")},
      {QStringLiteral("shippingbox"), QColor(255, 149, 0), QStringLiteral("Components"),
       QStringLiteral("Everything ") + display +
           QStringLiteral(" put on disk. Tick items and Remove to move ONLY those to the Trash (recoverable). It "
                          "never mass-uninstalls.")},
      {QStringLiteral("arrow.down.circle"), QColor(52, 199, 89), QStringLiteral("Install"),
       QStringLiteral("Build + install / update the CLI from your source project. Locate the project folder once; "
                      "it's remembered per-user.")},
      {QStringLiteral("brain"), QColor(175, 82, 222), QStringLiteral("Model"),
       QStringLiteral("The local MLX model this app uses: presence, size, and a reversible Trash-remove that stops "
                      "the backend first.")},
      {QStringLiteral("flame"), QColor(255, 59, 48), QStringLiteral("Crucible"),
       QStringLiteral("Every crucible copy and which drive holds it, plus the two symlinks that decide behaviour. "
                      "Set the crucible folder on any drive, pick which copy is served, or repair a dangling link. "
                      "Only links change \u2014 weights are never moved by this pane.")},
      {QStringLiteral("bolt.horizontal.circle"), QColor(48, 176, 199), QStringLiteral("Services"),
       QStringLiteral("Start / stop / restart the varnix backend LaunchAgent and open its log. Buttons follow the "
                      "live running state.")},
      {QStringLiteral("cylinder.split.1x2"), QColor(88, 86, 214), QStringLiteral("Databases"),
       QStringLiteral("Install the databases described in %1 (none ship with this project; a descriptor put "
                      "there adds one). Each is a hot-loadable *.toml descriptor (source \u2192 dest); Install "
                      "copies, Remove trashes.")
           .arg(databases_folder)},
      {QStringLiteral("magnifyingglass"), QColor(142, 142, 147), QStringLiteral("Missing from Spotlight?"),
       QStringLiteral("App data is 12 disk locations plus one that is NOT a file: the LaunchServices database. If "
                      "many paths (staging dirs, out/ folders, old copies) are registered under one bundle id, an "
                      "app that launches fine with `open -a` still shows No Results in Spotlight's Applications "
                      "view. Fix: lsregister -u each stale path, -f the real one, then killall Dock. "
                      "install-to-applications.command does this sweep on every install.")},
  };
}

// A rounded card in the band colour with a hairline outline.
class Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The outline is one unit wide and centred on its path, so the path is moved in by half a unit
  // to keep the whole stroke inside the widget. For a card 200 wide the path runs from 0.5 to
  // 199.5, and the stroke covers 0 to 1 and 199 to 200.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette::hairline(), 1));
    p.setBrush(palette::band());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
};

// The topic's symbol on a pale disc of its tint.
class Badge : public QWidget {
 public:
  // The symbol is rendered once here and kept, so repainting only draws the pixmap. The Topic is
  // not kept: the tint is copied, which matters because the topics live no longer than the loop
  // that makes the cards.
  Badge(const Topic& t, QWidget* parent) : QWidget(parent), tint_(t.tint) {
    setFixedSize(34, 34);
    icon_ = symbol_pixmap(t.symbol, t.tint, 18);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Alpha is changed on a copy, so tint_ keeps its full strength. At 0.15 the card's own colour
    // shows through the disc.
    QColor pale = tint_;
    pale.setAlphaF(0.15f);
    p.setPen(Qt::NoPen);
    p.setBrush(pale);
    p.drawEllipse(rect());
    // The size must be in device-independent units because width() and height() are. On a display
    // with ratio 2, a pixmap 36 pixels wide measures 18 here, giving an offset of (34 - 18) / 2 =
    // 8; using raw pixels would give -1 and put the symbol off centre.
    const QSizeF s = icon_.deviceIndependentSize();
    p.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), icon_);
  }

 private:
  QColor tint_;
  QPixmap icon_;
};

}  // namespace

// The model is used only to fill the texts and is not captured by any callback here.
QWidget* make_guide_pane(ManagerModel& model, QWidget* parent) {
  // The refresh button is there and does nothing: the guide has nothing to reload.
  const PaneFrame frame = make_pane_frame(QStringLiteral("Guide"), [] {}, parent);
  auto* pane = frame.pane;
  auto* col = frame.column;

  auto* scroll = new QScrollArea(pane);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* list = new QWidget(scroll);
  fill_background(list, palette::window());
  auto* cards = new QVBoxLayout(list);
  cards->setContentsMargins(14, 14, 14, 14);
  cards->setSpacing(10);
  // The vector returned by topics_for lives until the loop ends, so t is valid in the body. Labels
  // and badges copy what they need and hold no reference to it afterwards.
  for (const Topic& t : topics_for(model)) {
    auto* card = new Card(list);
    card->setObjectName(QStringLiteral("guideCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    // Top alignment keeps the badge beside the title when the text wraps over many lines.
    row->addWidget(new Badge(t, card), 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(4);
    auto* title = new QLabel(t.title, card);
    title->setObjectName(QStringLiteral("guideTitle"));
    set_text_style(title, TextStyle::headline);
    set_text_colour(title, palette::ink());
    auto* text = new QLabel(t.text, card);
    text->setObjectName(QStringLiteral("guideText"));
    // Plain text stops QLabel from guessing the format, so a display name or folder path
    // containing something like a tag is shown literally.
    text->setTextFormat(Qt::PlainText);
    // Wrapping lets the paragraph follow the width of the pane, as the scroll area resizes its
    // content widget.
    text->setWordWrap(true);
    set_text_style(text, TextStyle::callout);
    set_text_colour(text, palette::secondary());
    words->addWidget(title);
    words->addWidget(text);
    row->addLayout(words, 1);
    cards->addWidget(card);
  }
  // The stretch takes the spare height when the cards do not fill the view, so they stay together
  // at the top.
  cards->addStretch(1);
  // The scroll area takes ownership of the list, and it is handed over once its layout and cards
  // are complete.
  scroll->setWidget(list);
  col->addWidget(scroll, 1);
  return pane;
}

}  // namespace ostrel::ui
