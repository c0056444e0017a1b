#pragma once

// ---------------------------------------------------------------------------------------------
// The parts every page is built of: its header (a back or close button and the title) over a
// scrolling body, section titles, grouped cards, rows with a title and a value, switch rows,
// round header buttons, a small progress ring, and the type scale of their texts. Every part
// takes its colours from the palette when it paints, or again each time the palette changes, so
// a live theme switch leaves a page as a fresh start would paint it. A page writes no label
// factory or style sheet of its own.
//
//   PageShell shell = buildPage(this, doz::tr("Quyền riêng tư"), {0, 4, 0, 16}, 0);
//   shell.body->addWidget(new SectionTitle(doz::tr("Đang bật"), {}, page));
//   shell.body->addWidget(pageLabel(doz::tr("Chưa có gì ở đây."), {.type = TypeScale::body,
//                                   .role = &DozPalette::muted, .wrap = true}, page));
// ---------------------------------------------------------------------------------------------

#include "appearance/doz_palette.h"
#include "widgets/controls/buttons.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <memory>

class QTextLayout;

class QPainter;
class QSlider;
class QVBoxLayout;

namespace doz {

class AppTextField;

// One step of the pages' type scale: its size in pixels, rounded to whole ones (none: the widget's
// own size), a weight, letter spacing for captions, and whether the size follows the reader's text
// size setting.
struct TypeStyle {
    double pixels = 14;
    int weight = QFont::Normal;
    double spacing = 0;
    bool scaled = false;
};

// The sizes the pages use.
struct TypeScale {
    static constexpr TypeStyle own{0};                         // the widget's own size
    static constexpr TypeStyle name{20, QFont::Bold};          // a profile's name
    static constexpr TypeStyle pageTitle{18, QFont::Bold};     // a page's or a dialog card's title
    static constexpr TypeStyle dialogTitle{17, QFont::Bold};   // a choice dialog's title
    static constexpr TypeStyle rowTitle{15};                   // the first line of a row
    static constexpr TypeStyle body{14};                       // running text, empty and wait lines
    static constexpr TypeStyle detail{13};                     // a row's second line
    static constexpr TypeStyle note{12};                       // foot notes and hints
    static constexpr TypeStyle caption{12, QFont::Bold, 0.75}; // a section title, upper case
    static constexpr TypeStyle tag{11, QFont::Bold};           // small labels over cards
};

// base in the style's size, weight and spacing.
QFont typeFont(QFont base, const TypeStyle &style);

// A colour worked out from the palette in force when it is called (a role, a tone, a faded role).
using InkOf = QColor (*)();

// How a page's text label looks: its colour is the palette role, or ink when one is given (with
// neither, the owner colours it).
struct TextLook {
    TypeStyle type = TypeScale::body;
    PaletteRole role = &DozPalette::text;
    bool wrap = false;
    Qt::Alignment align = {};
    InkOf ink = nullptr;
    QString key = {};          // the label's object name
    bool clickThrough = false; // presses go to what lies under the label
    QMargins margins = {};     // room around the words
};

// A plain-text label in a step of the type scale, coloured from the palette now and at every
// palette change.
QLabel *pageLabel(const QString &text, const TextLook &look, QWidget *parent);

// A list page's search field under its header: added to column in a padded row of its own, with
// the search key action and the magnifier inside the field.
AppTextField *addPageSearch(QVBoxLayout &column, const QString &key, const QString &hint, QWidget *parent);

// Sets a widget's text colours (window text, text, button text) from ink now and again at every
// palette change, for stock widgets that draw their words with the palette.
void followInk(QWidget *widget, InkOf ink);

// Plain words wrapped to the width they get, with a line height of their own (a factor of the
// font's size; 0 keeps the font's own line spacing), in the look's type step and palette role. A long note on a page is
// laid out once per width and painted from that layout, where a rich-text label would lay a whole document out for each
// size question.
class NoteText final : public QWidget {
public:
    NoteText(const QString &text, const TextLook &look, double lineHeight = 0, QWidget *parent = nullptr);
    ~NoteText() override;

    void setText(const QString &text);
    QString text() const { return _text; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int _layOut(int width) const;
    double _lineStep() const;
    void _forget();

    QString _text;
    PaletteRole _role;
    double _lineHeight;
    mutable std::unique_ptr<QTextLayout> _layout;
    mutable int _laidWidth = -1;
    mutable int _laidHeight = 0;
};

// A label on a rounded pill: the fill and the 1 px border (either may be none) are painted from
// ink at paint time, the words in text ink; padding lies between the edge and the words.
class PillLabel : public QLabel {
    Q_OBJECT
public:
    PillLabel(const QString &text, InkOf ink, InkOf fill, InkOf border, double radius, const QMargins &padding,
              QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    InkOf _fill;
    InkOf _border;
    double _radius;
};

// A quiet push button outlined in the palette's line colour (radius 10, 12 px of room at the
// sides, at least 40 px high), its words in the text colour.
class OutlineButton : public QPushButton {
    Q_OBJECT
public:
    OutlineButton(const QString &text, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A horizontal slider in the app's look: a 4 px rounded track in `line`, filled in `teal` up to a
// round 18 px `teal` knob ringed in the panel colour; it follows the palette.
void appSlider(QSlider *slider);

// What buildPage made: the placeholder where placePanelBack puts the back button, the title, and
// the column of the scrolling body.
struct PageShell {
    QWidget *back = nullptr;
    QLabel *title = nullptr;
    QVBoxLayout *body = nullptr;
};

// A page's frame: a header row (the back placeholder, then the title in the page title size) over
// a frameless scroll area whose body column has the given margins and spacing. Nothing of it
// fills a background, so the page shows whatever holds it.
PageShell buildPage(QWidget *screen, const QString &title, const QMargins &body, int spacing);

// The upper-case caption over a group of rows, with an optional caption at its end.
class SectionTitle : public QWidget {
    Q_OBJECT
public:
    SectionTitle(const QString &caption, const QString &trailing = {}, QWidget *parent = nullptr);
    QLabel *caption() const { return _caption; }
    QLabel *trailing() const { return _trailing; }

private:
    QLabel *_caption;
    QLabel *_trailing;
};

// One piece of a grouped card: rounded top when first, rounded bottom when last, a hairline under
// it (inset from the left but under the last piece).
class CardPiece : public QWidget {
    Q_OBJECT
public:
    static constexpr double kRadius = 14.0;

    CardPiece(bool first, bool last, QWidget *parent = nullptr);
    bool first() const { return _first; }
    bool last() const { return _last; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _first;
    bool _last;
};

// A rounded box painted from the palette: a fill and a 1 px border, each a palette role or none.
// With only some edges the box is square and the border a hairline along those edges.
class PaletteBox : public QWidget {
    Q_OBJECT
public:
    PaletteBox(PaletteRole fill, PaletteRole border, double radius, QWidget *parent = nullptr);
    void setEdges(Qt::Edges edges);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PaletteRole _fill;
    PaletteRole _border;
    double _radius;
    Qt::Edges _edges = Qt::TopEdge | Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge;
};

// A round icon button of a page's header (close, save, remove, back).
class HeaderButton : public QWidget {
    Q_OBJECT
public:
    enum class Glyph { close, check, remove, back };
    HeaderButton(Glyph glyph, const QString &tooltip, QWidget *parent = nullptr);
    void setActive(bool active); // drawn in teal when active and enabled

signals:
    // A click or Enter and Space while enabled.
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    Glyph _glyph;
    bool _active = false;
    bool _pressed = false;
};

// The header's back button of a screen that shows as a page or, from the dialog width, as a dialog:
// a back arrow on a page, a close cross in a dialog; either closes the screen's own route. `back`
// (a placeholder or the button placed before) is replaced in its layout when the glyph changes;
// returns the button in place.
QWidget *placePanelBack(QWidget *screen, QWidget *back, bool inPanel, const QString &key);

// A small progress circle: three quarters of a ring in the accent colour.
class BusyRing : public QWidget {
    Q_OBJECT
public:
    BusyRing(int size, double pen, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _pen;
};

// A row with a title and, below it, its value (a count, the option chosen); a tap emits clicked.
// While busy a progress ring (key: the row's key and "-saving") stands at its end. A choice row
// is one of these whose value is the chosen option's label.
class ValueRow : public QAbstractButton {
    Q_OBJECT
public:
    ValueRow(const QString &key, const QString &title, const QString &value, bool busy = false,
             QWidget *parent = nullptr);
    const QString &value() const { return _value; }
    bool busy() const { return _busy; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _value;
    bool _busy;
    BusyRing *_ring = nullptr;
};

// A row with an icon, a title, a muted subtitle and a switch. It shows the value it was given
// (the server's), not the click: a click only asks for the change (changeRequested). A row with
// nothing to change is disabled by its owner.
class SwitchRow : public QAbstractButton {
    Q_OBJECT
public:
    SwitchRow(const QString &key, const QIcon &icon, const QString &title, const QString &subtitle, bool value,
              QWidget *parent = nullptr);

    bool value() const { return _value; }
    void setValue(bool value);
    QSize sizeHint() const override;

signals:
    void changeRequested(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QIcon _icon;
    QString _title;
    QString _subtitle;
    bool _value;
};

// Title and subtitle of a painted list row laid out from x, with room for something on the right;
// the subtitle wraps to at most subtitleLines. Returns the height of both.
int paintRowTexts(QPainter &p, const QWidget *row, int x, int right, const QString &title, const QString &subtitle,
                  const QColor &titleColour, const QColor &subtitleColour, int subtitleLines = 2);
// A painted row's hover shade and focus ring.
void paintRowBackground(QPainter &p, const QAbstractButton *row, const DozPalette &palette);

} // namespace doz
