/*
 * Supplies the parts pages are put together from: fonts, labels, wrapped notes, buttons, cards,
 * rows and the scrolling page frame. Most pieces paint themselves and look up the palette of their
 * widget at paint time, so a repaint is enough to change their colours. Labels and sliders, which
 * Qt paints, get their colours pushed in again through followPalette instead. Text sizes pass
 * through typeFont, and rows share paintRowTexts and paintRowBackground. Controls report clicks by
 * signal and leave the resulting change to their owner.
 */
#include "widgets/page_kit.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/text_fields.h"
#include "widgets/icons.h"
#include "widgets/palette_follower.h"
#include "widgets/panel.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QPainterPath>
#include <QPolygonF>
#include <QScrollArea>
#include <QStringList>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

// Lays a type style over a base font; a pixel size or spacing of 0 keeps what the base has. The
// text scale is read at the call, so a font made earlier keeps its old size.
QFont typeFont(QFont base, const TypeStyle &style)
{
    if (style.pixels > 0) {
        const double pixels = style.scaled ? style.pixels * textScale() : style.pixels;
        // 15 px at a text scale of 1.3 is 19.5 and rounds to 20. The floor of 1 is there because
        // Qt refuses a pixel size of zero or less.
        base.setPixelSize(std::max(1, int(std::lround(pixels))));
    }
    base.setWeight(QFont::Weight(style.weight));
    if (style.spacing != 0)
        base.setLetterSpacing(QFont::AbsoluteSpacing, style.spacing);
    return base;
}

QLabel *pageLabel(const QString &text, const TextLook &look, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    if (!look.key.isEmpty())
        label->setObjectName(look.key);
    // Without this QLabel guesses the format, and text that looks like markup would be rendered as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(look.wrap);
    label->setAttribute(Qt::WA_TransparentForMouseEvents, look.clickThrough);
    if (!look.margins.isNull())
        label->setContentsMargins(look.margins);
    if (look.align)
        label->setAlignment(look.align);
    label->setFont(typeFont(label->font(), look.type));
    // An ink function wins over a palette role when both are given; with neither, the label keeps
    // the colour it inherits.
    if (look.ink)
        followInk(label, look.ink);
    else if (look.role)
        followPaletteRole(label, look.role);
    return label;
}

AppTextField *addPageSearch(QVBoxLayout &column, const QString &key, const QString &hint, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(12, 4, 12, 8);
    auto *field = new AppTextField({.fieldKey = key, .decoration = {.hint = hint}, .inputAction = InputAction::search},
                                   box);
    if (QLineEdit *line = field->lineEdit())
        addSearchIcon(*line);
    row->addWidget(field);
    column.addWidget(box);
    return field;
}

// The callback holds its own copy of ink and calls it on each run, so the colour may depend on the
// current theme. Labels draw with WindowText and buttons with ButtonText, hence one colour in
// several roles.
void followInk(QWidget *widget, InkOf ink)
{
    followPalette(widget, [widget, ink] {
        const QColor colour = ink();
        QPalette palette = widget->palette();
        // setPalette sends a change event and repaints, so a colour already in place stops here.
        if (palette.color(QPalette::WindowText) == colour && palette.color(QPalette::ButtonText) == colour)
            return;
        palette.setColor(QPalette::WindowText, colour);
        palette.setColor(QPalette::Text, colour);
        palette.setColor(QPalette::ButtonText, colour);
        widget->setPalette(palette);
    });
}

// ------------------------------------------------------------------------------------ note text

NoteText::NoteText(const QString &text, const TextLook &look, double lineHeight, QWidget *parent)
    : QWidget(parent), _text(text), _role(look.role), _lineHeight(lineHeight)
{
    if (!look.key.isEmpty())
        setObjectName(look.key);
    if (!look.margins.isNull())
        setContentsMargins(look.margins);
    setFont(typeFont(font(), look.type));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setAccessibleName(text);
}

NoteText::~NoteText() = default;

void NoteText::setText(const QString &text)
{
    // The same text keeps the finished layout and asks the parent layout for nothing.
    if (text == _text)
        return;
    _text = text;
    // The text is painted by hand, so assistive tools can read it only through the accessible
    // name.
    setAccessibleName(text);
    _forget();
}

// Drops the cached layout after the text or font changed. The new text may need another height, so
// the parent layout is told as well as the painter.
void NoteText::_forget()
{
    _layout.reset();
    // _layOut never works with an inner width below 1, so -1 cannot match.
    _laidWidth = -1;
    updateGeometry();
    update();
}

// Breaks the text into lines for a widget width and returns the full height with margins. Size
// queries and painting both come through here, and the last layout is kept for as long as the
// inner width stays the same.
int NoteText::_layOut(int width) const
{
    const QMargins margins = contentsMargins();
    // Margins wider than the widget would give a negative line width, so at least 1 px is left.
    const int inner = std::max(1, width - margins.left() - margins.right());
    if (_layout && inner == _laidWidth)
        return _laidHeight;
    _layout = std::make_unique<QTextLayout>(_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    _layout->setTextOption(option);
    const double step = _lineStep();
    int lines = 0;
    _layout->beginLayout();
    // No words take no line.
    for (QTextLine line = _text.isEmpty() ? QTextLine() : _layout->createLine(); line.isValid();
         line = _layout->createLine()) {
        line.setLineWidth(inner);
        // The leading splits evenly above and below the line.
        line.setPosition(QPointF(0, lines * step + (step - line.height()) / 2));
        ++lines;
    }
    _layout->endLayout();
    _laidWidth = inner;
    _laidHeight = int(std::ceil(lines * step)) + margins.top() + margins.bottom();
    return _laidHeight;
}

// The line height is a multiple of the font's pixel size; zero or less falls back to the font's
// own line spacing. QFontInfo gives a pixel size even for a font set in points, where
// QFont::pixelSize() would answer -1.
double NoteText::_lineStep() const
{
    return _lineHeight > 0 ? QFontInfo(font()).pixelSize() * _lineHeight : QFontMetrics(font()).lineSpacing();
}

int NoteText::heightForWidth(int width) const
{
    return _layOut(width);
}

// About 40 average characters wide, margins included, and as high as the text gets at that width.
QSize NoteText::sizeHint() const
{
    const int width = QFontMetrics(font()).averageCharWidth() * 40;
    return {width, heightForWidth(width)};
}

QSize NoteText::minimumSizeHint() const
{
    // Narrow is fine: the words wrap; one line's height at the least.
    const QMargins margins = contentsMargins();
    return {margins.left() + margins.right(), int(std::ceil(_lineStep())) + margins.top() + margins.bottom()};
}

void NoteText::paintEvent(QPaintEvent *)
{
    // A size query may have left the layout broken for another width, so it is brought back to the
    // real one before drawing.
    _layOut(width());
    QPainter p(this);
    // The role is followed without a null check, so the look given to the constructor must carry
    // one.
    p.setPen(QColor::fromRgba(DozPalette::of(this).*_role));
    _layout->draw(&p, QPointF(contentsMargins().left(), contentsMargins().top()));
}

void NoteText::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new font changes the line breaks and the height; a new palette changes only the colour, so
    // the layout can stay.
    if (event->type() == QEvent::FontChange)
        _forget();
    else if (event->type() == QEvent::PaletteChange)
        update();
}

PillLabel::PillLabel(const QString &text, InkOf ink, InkOf fill, InkOf border, double radius, const QMargins &padding,
                     QWidget *parent)
    : QLabel(text, parent), _fill(fill), _border(border), _radius(radius)
{
    setTextFormat(Qt::PlainText);
    // A border takes 1 px on each side, added to the padding so that the text keeps its distance:
    // a padding of 8 becomes 9.
    setContentsMargins(padding + QMargins(border ? 1 : 0, border ? 1 : 0, border ? 1 : 0, border ? 1 : 0));
    followInk(this, ink);
}

void PillLabel::paintEvent(QPaintEvent *event)
{
    {
        // This painter lives in its own block because it must end before QLabel::paintEvent opens
        // another one on the same widget.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF box = QRectF(rect());
        if (_border) {
            // A 1 px pen is centred on its path. Moving the path in by half a pixel keeps the
            // whole stroke inside: on a pill 100 px wide it runs from 0.5 to 99.5 and covers 0 to
            // 100.
            box.adjust(0.5, 0.5, -0.5, -0.5);
            p.setPen(QPen(_border(), 1));
        } else {
            p.setPen(Qt::NoPen);
        }
        p.setBrush(_fill ? QBrush(_fill()) : QBrush(Qt::NoBrush));
        p.drawRoundedRect(box, _radius, _radius);
    }
    QLabel::paintEvent(event);
}

// Styles a horizontal slider. A style sheet holds its colours as fixed text, so the whole sheet is
// built again whenever followPalette runs the callback.
void appSlider(QSlider *slider)
{
    slider->setCursor(Qt::PointingHandCursor);
    slider->setMinimumHeight(24);
    followPalette(slider, [slider] {
        const DozPalette &palette = DozPalette::of(slider);
        // The handle is 14 px plus a 2 px border on each side, 18 in all, so a radius of 9 makes
        // it round. The groove is 4 px high, and the margin of -7 lets the handle stand out
        // equally above and below: 7 + 4 + 7 = 18.
        slider->setStyleSheet(
            QStringLiteral("QSlider::groove:horizontal { height: 4px; border-radius: 2px; background: %1; }"
                           " QSlider::sub-page:horizontal { height: 4px; border-radius: 2px; background: %2; }"
                           " QSlider::add-page:horizontal { height: 4px; border-radius: 2px; background: %1; }"
                           " QSlider::handle:horizontal { width: 14px; height: 14px; margin: -7px 0;"
                           " border-radius: 9px; border: 2px solid %3; background: %2; }"
                           " QSlider::handle:horizontal:hover, QSlider::handle:horizontal:pressed,"
                           " QSlider::handle:horizontal:focus { border-color: %4; }")
                .arg(rgba(palette.line).name(QColor::HexArgb), rgba(palette.teal).name(QColor::HexArgb),
                     rgba(palette.panel).name(QColor::HexArgb), rgba(palette.tealText).name(QColor::HexArgb)));
    });
}

OutlineButton::OutlineButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setMinimumHeight(40);
    setCursor(Qt::PointingHandCursor);
}

QSize OutlineButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The 13 px on each side are the same inset paintEvent gives the text; change both together.
    // Text 74 px wide asks for a button of 100.
    return {metrics.horizontalAdvance(text()) + 2 * 13, std::max(40, metrics.height() + 2)};
}

// Replaces the style's drawing altogether, so the focus ring has to be drawn here too.
void OutlineButton::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rgba(palette.line), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.setPen(rgba(palette.text));
    p.setFont(font());
    p.drawText(rect().adjusted(13, 0, -13, 0), Qt::AlignCenter, text());
    if (hasFocus())
        paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 10, palette);
}

namespace {

// A page fills what its host gives it. The plain scroll area's hint asks the whole content for its
// own, which lays every row of a long page out once more only to be capped at a few hundred pixels.
class PageScroll final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override
    {
        // 36 by 24 lines is also the cap QScrollArea puts on its own hint; at a line height of 16
        // that is 576 by 384.
        const int line = fontMetrics().height();
        return {36 * line, 24 * line};
    }
};

} // namespace

// Fills an empty screen with a title bar above a scrolling body and returns the parts the caller
// goes on with. The screen must not have a layout yet, as Qt will not install a second one.
PageShell buildPage(QWidget *screen, const QString &title, const QMargins &body, int spacing)
{
    PageShell shell;
    auto *outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QWidget(screen);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    // An empty holder that marks the place of the back button; placePanelBack can swap a real
    // button into this slot of the bar.
    shell.back = new QWidget(bar);
    barRow->addWidget(shell.back);
    shell.title = pageLabel(title, {.type = TypeScale::pageTitle, .wrap = true}, bar);
    barRow->addWidget(shell.title, 1);
    outer->addWidget(bar);

    auto *scroll = new PageScroll(screen);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page takes the viewport's width, so its text wraps instead of running out sideways,
    // where no scroll bar would reach it.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    // The layout is in place before setWidget, as QScrollArea requires of a page whose layout
    // should decide its size.
    shell.body = new QVBoxLayout(page);
    shell.body->setContentsMargins(body);
    shell.body->setSpacing(spacing);
    scroll->setWidget(page);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // setWidget switches this on for the page, so clearing it has to come after that call;
    // otherwise the page would cover the screen's background.
    page->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    return shell;
}

// ------------------------------------------------------------------------------ section title

SectionTitle::SectionTitle(const QString &caption, const QString &trailing, QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 6);
    const TextLook look{.type = TypeScale::caption, .role = &DozPalette::muted};
    _caption = pageLabel(caption.toUpper(), look, this);
    _trailing = pageLabel(trailing.toUpper(), look, this);
    // The stretch goes to the caption, which pushes the trailing text to the right edge.
    row->addWidget(_caption, 1);
    row->addWidget(_trailing);
    // The trailing label is created even when empty, so _trailing is never null; hiding it also
    // removes the row's gap.
    _trailing->setVisible(!trailing.isEmpty());
}

// ------------------------------------------------------------------------------------- cards

CardPiece::CardPiece(bool first, bool last, QWidget *parent) : QWidget(parent), _first(first), _last(last) {}

// Draws one slice of a card built from stacked pieces: the first rounds the top corners, the last
// rounds the bottom ones, and a piece that is both is a whole card.
void CardPiece::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    const QRectF box = QRectF(rect());
    // A radius of 0 gives the arcs below an empty rectangle, for which arcTo adds nothing, so
    // those corners stay square.
    const double top = _first ? kRadius : 0;
    const double bottom = _last ? kRadius : 0;
    QPainterPath path;
    path.moveTo(box.left(), box.top() + top);
    path.arcTo(QRectF(box.left(), box.top(), 2 * top, 2 * top), 180, -90);
    path.lineTo(box.right() - top, box.top());
    path.arcTo(QRectF(box.right() - 2 * top, box.top(), 2 * top, 2 * top), 90, -90);
    path.lineTo(box.right(), box.bottom() - bottom);
    path.arcTo(QRectF(box.right() - 2 * bottom, box.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 0, -90);
    path.lineTo(box.left() + bottom, box.bottom());
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 270, -90);
    path.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette.panel));
    painter.drawPath(path);
    painter.setPen(QPen(QColor::fromRgba(palette.line), 1));
    // The last piece closes the card with a line between its rounded corners; the others draw a
    // divider that starts 16 px in. At a height of 60 the line lies at 59.5 and fills the bottom
    // pixel row.
    if (_last)
        painter.drawLine(QPointF(box.left() + bottom, box.bottom() - 0.5),
                         QPointF(box.right() - bottom, box.bottom() - 0.5));
    else
        painter.drawLine(QPointF(box.left() + 16, box.bottom() - 0.5), QPointF(box.right(), box.bottom() - 0.5));
}

PaletteBox::PaletteBox(PaletteRole fill, PaletteRole border, double radius, QWidget *parent)
    : QWidget(parent), _fill(fill), _border(border), _radius(radius)
{
}

void PaletteBox::setEdges(Qt::Edges edges)
{
    _edges = edges;
    update();
}

void PaletteBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const DozPalette &palette = DozPalette::of(this);
    // Only a box with all four edges is drawn as one rounded shape. With fewer, the radius is
    // ignored: the fill is a plain rectangle and each chosen edge is a separate line.
    const bool all = _edges == (Qt::TopEdge | Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge);
    if (!all) {
        if (_fill)
            painter.fillRect(rect(), rgba(palette.*_fill));
        if (!_border)
            return;
        painter.setPen(QPen(rgba(palette.*_border), 1));
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (_edges & Qt::TopEdge)
            painter.drawLine(box.topLeft(), box.topRight());
        if (_edges & Qt::BottomEdge)
            painter.drawLine(box.bottomLeft(), box.bottomRight());
        if (_edges & Qt::LeftEdge)
            painter.drawLine(box.topLeft(), box.bottomLeft());
        if (_edges & Qt::RightEdge)
            painter.drawLine(box.topRight(), box.bottomRight());
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect());
    if (_border) {
        box.adjust(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(rgba(palette.*_border), 1));
    } else {
        painter.setPen(Qt::NoPen);
    }
    // A null fill role leaves the inside unpainted, so whatever lies behind the box shows through.
    painter.setBrush(_fill ? QBrush(rgba(palette.*_fill)) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(box, _radius, _radius);
}

// ---------------------------------------------------------------------------- header buttons

HeaderButton::HeaderButton(Glyph glyph, const QString &tooltip, QWidget *parent) : QWidget(parent), _glyph(glyph)
{
    setToolTip(tooltip);
    // The button shows only a drawn glyph, so the tooltip doubles as its name for assistive tools.
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    // Focus comes by keyboard only; a mouse click leaves it where it was.
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(glyph == Glyph::remove ? 32 : 40, glyph == Glyph::remove ? 32 : 40);
}

void HeaderButton::setActive(bool active)
{
    _active = active;
    update();
}

void HeaderButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    QColor ink = QColor::fromRgba(_active && isEnabled() ? palette.teal : palette.text);
    // Disabled wins over active: the glyph is muted in either state.
    if (!isEnabled())
        ink = QColor::fromRgba(palette.muted);
    // Glyph points are offsets from the centre, so the same drawing code fits the 32 px and the 40
    // px button.
    const QPointF c = QRectF(rect()).center();
    painter.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (_glyph) {
    case Glyph::close:
    case Glyph::remove: {
        const double r = _glyph == Glyph::close ? 7 : 5;
        painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        break;
    }
    case Glyph::check:
        painter.drawPolyline(QPolygonF({c + QPointF(-8, 0), c + QPointF(-2.5, 5.5), c + QPointF(8, -6)}));
        break;
    case Glyph::back:
        painter.drawPolyline(QPolygonF({c + QPointF(3, -7), c + QPointF(-4, 0), c + QPointF(3, 7)}));
        break;
    }
    if (hasFocus())
        paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), height() / 2.0 - 2, palette);
}

// Remembers whether the press was a left one. Accepting the event keeps the press from also
// reaching the widget underneath.
void HeaderButton::mousePressEvent(QMouseEvent *event)
{
    _pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void HeaderButton::mouseReleaseEvent(QMouseEvent *event)
{
    // A click needs a left press that began here and a release inside the bounds, so dragging off
    // the button cancels it.
    const bool click = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    if (click && isEnabled())
        emit clicked();
}

void HeaderButton::keyPressEvent(QKeyEvent *event)
{
    if (isActivationKey(event) && isEnabled()) {
        emit clicked();
        return;
    }
    // Other keys go to the base class, which ignores them so that the parent can handle them.
    QWidget::keyPressEvent(event);
}

// Puts the fitting button where back stands and returns it: a cross when the screen is in a panel
// and its window is at least kPanelDialogFromWidth wide, an arrow otherwise. It can be called
// again after a resize. The caller must keep the returned pointer, since a replaced button is
// deleted soon after. back needs a parent that has a layout.
QWidget *placePanelBack(QWidget *screen, QWidget *back, bool inPanel, const QString &key)
{
    const bool dialog = inPanel && screen->window() && screen->window()->width() >= kPanelDialogFromWidth;
    const HeaderButton::Glyph glyph = dialog ? HeaderButton::Glyph::close : HeaderButton::Glyph::back;
    auto *current = qobject_cast<HeaderButton *>(back);
    // The glyph is kept as a property when the button is made, so a repeated call with the same
    // outcome changes nothing and keeps the focus.
    if (current && current->property("glyph").toInt() == int(glyph))
        return back;
    auto *button = new HeaderButton(glyph, doz::tr("Đóng"), back->parentWidget());
    button->setObjectName(key);
    button->setProperty("glyph", int(glyph));
    QObject::connect(button, &HeaderButton::clicked, screen, [screen] { closeOwnRoute(screen); });
    back->parentWidget()->layout()->replaceWidget(back, button);
    // The old widget lives until the event loop runs; without its name, a search by key finds only
    // the new button. It is hidden because it no longer has a place in the layout.
    back->setObjectName({});
    back->hide();
    back->deleteLater();
    return button;
}

// -------------------------------------------------------------------------------------- rows

BusyRing::BusyRing(int size, double pen, QWidget *parent) : QWidget(parent), _pen(pen)
{
    setFixedSize(size, size);
}

void BusyRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rgba(DozPalette::of(this).teal), _pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock. The arc starts
    // at twelve and sweeps 270 degrees clockwise to nine, leaving the upper left quarter open.
    p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
}

ValueRow::ValueRow(const QString &key, const QString &title, const QString &value, bool busy, QWidget *parent)
    : QAbstractButton(parent), _value(value), _busy(busy)
{
    setObjectName(key);
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    if (busy) {
        _ring = new BusyRing(20, 2, this);
        _ring->setObjectName(key + QStringLiteral("-saving"));
    }
}

QSize ValueRow::sizeHint() const
{
    return {320, 60};
}

void ValueRow::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    if (underMouse() || hasFocus())
        p.fillRect(rect(), rgba(palette.selected));
    // When busy, the text stops 52 px from the right edge and the ring starts at 40, leaving a 12
    // px gap. In a row 320 px wide the text ends at 268 and the ring covers 280 to 300.
    const int right = _busy ? 52 : 20;
    const QFont title = typeFont(font(), TypeScale::rowTitle);
    p.setFont(title);
    p.setPen(rgba(palette.text));
    const QRect top(20, 10, width() - 20 - right, 20);
    p.drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(title).elidedText(text(), Qt::ElideRight, top.width()));
    const QFont detail = typeFont(font(), TypeScale::detail);
    p.setFont(detail);
    p.setPen(rgba(palette.muted));
    const QRect below(20, 31, width() - 20 - right, 18);
    p.drawText(below, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(detail).elidedText(_value, Qt::ElideRight, below.width()));
}

void ValueRow::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    // No layout holds the ring, so it is placed again on each resize.
    if (_ring)
        _ring->move(width() - 40, (height() - _ring->height()) / 2);
}

// Draws a title with a wrapped subtitle below it, between x and right, centred as one block in the
// row's height. Returns the height of that block.
int paintRowTexts(QPainter &p, const QWidget *row, int x, int right, const QString &title, const QString &subtitle,
                  const QColor &titleColour, const QColor &subtitleColour, int subtitleLines)
{
    const QFont titleFont = typeFont(row->font(), TypeScale::rowTitle);
    const QFont subFont = typeFont(row->font(), TypeScale::detail);
    const int width = std::max(1, right - x);
    const QFontMetrics tm(titleFont);
    const QFontMetrics sm(subFont);
    // Each text is shaped once: the lines laid out here are the ones drawn, and only a line cut
    // with an ellipsis is shaped again.
    QTextLayout sub(subtitle, subFont);
    QList<QTextLine> lines;
    QString cutLine;
    if (!subtitle.isEmpty()) {
        sub.beginLayout();
        for (QTextLine line = sub.createLine(); line.isValid(); line = sub.createLine()) {
            line.setLineWidth(width);
            // At the last line allowed, one more is tried. If it exists, everything from the
            // current line on is joined into one and cut with an ellipsis; if not, the line is
            // drawn as laid out. The limit must be at least 1, as with 0 this test never matches.
            if (lines.size() == subtitleLines - 1) {
                const QTextLine next = sub.createLine();
                if (next.isValid())
                    cutLine = sm.elidedText(subtitle.mid(line.textStart()).simplified(), Qt::ElideRight, width);
                else
                    lines << line;
                break;
            }
            lines << line;
        }
        sub.endLayout();
    }
    const int count = int(lines.size()) + (cutLine.isEmpty() ? 0 : 1);
    // With a title 20 px high and two subtitle lines of 17 the block is 20 + 2 + 34 = 56, so in a
    // row of 68 it starts at y = 6.
    const int height = tm.height() + (count == 0 ? 0 : 2 + count * sm.lineSpacing());
    int y = (row->height() - height) / 2;
    p.setPen(titleColour);
    QTextLayout head(title, titleFont);
    head.setTextOption(QTextOption(Qt::AlignLeft));
    head.beginLayout();
    QTextLine headLine = head.createLine();
    if (headLine.isValid())
        headLine.setLineWidth(1e6);
    head.endLayout();
    if (headLine.isValid() && headLine.naturalTextWidth() <= width) {
        headLine.draw(&p, QPointF(x, y + (tm.height() - headLine.height()) / 2));
    } else {
        p.setFont(titleFont);
        p.drawText(QRect(x, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(title, Qt::ElideRight, width));
    }
    y += tm.height() + 2;
    p.setPen(subtitleColour);
    for (const QTextLine &line : std::as_const(lines)) {
        // Drawn where a line of the row's spacing centres it, whatever the layout placed it at.
        line.draw(&p, QPointF(x - line.x(), y - line.y() + (sm.lineSpacing() - line.height()) / 2));
        y += sm.lineSpacing();
    }
    if (!cutLine.isEmpty()) {
        p.setFont(subFont);
        p.drawText(QRect(x, y, width, sm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, cutLine);
    }
    return height;
}

// Meant to be drawn before the row's content. The tint is a mostly transparent grey, so it shows
// on light and dark panels alike, twice as strong while pressed. It needs the pointer over the
// row: a press by keyboard alone gives no tint.
void paintRowBackground(QPainter &p, const QAbstractButton *row, const DozPalette &palette)
{
    if (row->underMouse() && row->isEnabled())
        p.fillRect(row->rect(), QColor(128, 128, 128, row->isDown() ? 36 : 18));
    if (row->hasFocus())
        paintFocusRing(p, QRectF(row->rect()).adjusted(2, 2, -2, -2), 10, palette);
}

SwitchRow::SwitchRow(const QString &key, const QIcon &icon, const QString &title, const QString &subtitle, bool value,
                     QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _title(title), _subtitle(subtitle), _value(value)
{
    setObjectName(key);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Has Qt repaint the row when the pointer enters or leaves, which the hover tint depends on.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A click only asks for the opposite value. The switch moves when the owner calls setValue, so
    // a refused change leaves it as it was.
    connect(this, &QAbstractButton::clicked, this, [this] { emit changeRequested(!_value); });
}

// Emits nothing, so an owner may call it while answering changeRequested without starting a loop.
void SwitchRow::setValue(bool value)
{
    if (_value == value)
        return;
    _value = value;
    update();
}

QSize SwitchRow::sizeHint() const
{
    return {360, _subtitle.isEmpty() ? 52 : 68};
}

void SwitchRow::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintRowBackground(p, this, palette);
    const double alpha = isEnabled() ? 1.0 : 0.5;
    // Set after the background, so a disabled row fades its icon, texts and switch together.
    p.setOpacity(alpha);
    int x = 16;
    if (!_icon.isNull()) {
        _icon.paint(&p, QRect(x, (height() - 22) / 2, 22, 22));
        // With an icon the texts start at 16 + 22 + 16 = 54, without one at 16.
        x += 22 + 16;
    }
    // In a row 360 px wide the track covers 300 to 344, and the texts stop 12 px before it, at
    // 288.
    const QRectF track(width() - 16 - 44, (height() - 24) / 2.0, 44, 24);
    paintRowTexts(p, this, x, int(track.left()) - 12, _title, _subtitle, rgba(palette.text), rgba(palette.muted));
    p.setPen(Qt::NoPen);
    p.setBrush(_value ? rgba(palette.teal) : rgba(palette.line));
    p.drawRoundedRect(track, 12, 12);
    const double knob = 18;
    // An 18 px knob in a track 24 px high leaves 3 px around it. With the track at 300 to 344 the
    // knob starts at 303 when off and at 323 when on.
    const double kx = _value ? track.right() - 3 - knob : track.left() + 3;
    p.setBrush(_value ? rgba(palette.onTeal) : rgba(palette.muted));
    p.drawEllipse(QRectF(kx, track.center().y() - knob / 2, knob, knob));
}

} // namespace doz
