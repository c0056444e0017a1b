/*
 * Builds the card that lists the picked answer options, one line per pick, and reports clicks on
 * its remove and clear buttons as signals without changing its own rows. Row texts are fitted
 * while painting: the paint code asks for a split into head, joiner and tail at the current width,
 * and that split relies on a table of measured text widths shared by all cards. The height of the
 * list is decided separately, from the row contents and a limit derived from the available room.
 * It is set again on show, on a resize of the window and on a font change, so the card keeps an
 * event filter on the window it was last shown in.
 */
#include "conversation/ui/composer_choices.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/compact_tap.h"
#include "widgets/controls/buttons.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// The joiner carries the closing quote of the head, so a shortened head still reads as a closed
// quotation: «Long quest…» → answer.
const QString kJoiner = QStringLiteral("» → ");
const QString kEllipsis = QStringLiteral("…");

// The shared table of natural widths, emptied when the system fonts change.
struct WidthTable {
    QHash<QString, double> widths;
    WidthTable()
    {
        // The application object is the context, so the connection ends with it and the lambda
        // can't run after that, although the static table lives longer.
        QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, qGuiApp, [this] { widths.clear(); });
    }
};

// Built at first use, because the connection needs the application object to exist already. The
// table has no lock, so measuring must stay on the GUI thread.
WidthTable &widthTable()
{
    static WidthTable table;
    return table;
}

QFont rowFont(const QWidget *widget)
{
    QFont font = widget->font();
    font.setPixelSize(15); // 14.5 px, rounded to the whole pixel the desktop draws
    return font;
}

// Used before the ellipsis is added, so a cut just after a word gives "word…" and not "word …".
QString chompTrailingBlanks(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

// One row's text, drawn fitted to its width on one line; its accessible name is the whole text.
class ChoiceLineView : public QWidget {
public:
    ChoiceLineView(QString text, QWidget *parent) : QWidget(parent), _text(std::move(text))
    {
        setAccessibleName(_text);
        setFont(rowFont(this));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Lets the layout squeeze the row below the length of its text; the text is then shortened
        // in paintEvent.
        setMinimumWidth(1);
        setToolTip(QString());
    }
    // The width is a fixed hint that ignores the text, so a long pick doesn't widen the card.
    QSize sizeHint() const override { return {100, int(std::ceil(QFontMetricsF(font()).height() * 1.2))}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QColor::fromRgba(DozPalette::of(this).text));
        painter.setFont(font());
        const QFontMetricsF metrics(font());
        const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
        // Fitted anew in each paint for the width of that moment, so a resize needs no handling of
        // its own. The widths come from the shared table, which keeps this cheap.
        const FittedChoiceLine fit = ComposerChoicesCard::_line(_text, font(), width());
        if (!fit.matched) {
            painter.drawText(QPointF(0, baseline), metrics.elidedText(fit.plain, Qt::ElideRight, width()));
            return;
        }
        const double tailWidth = std::min(ComposerChoicesCard::_naturalWidth(fit.tail, font()), double(fit.tailMax));
        const double joinerWidth = ComposerChoicesCard::_naturalWidth(fit.joiner, font());
        // Mirrors the split made in _line: what the joiner and the visible tail leave over belongs
        // to the head. In a very narrow row that can be negative, hence the floor at zero.
        const double headRoom = std::max(0.0, width() - joinerWidth - tailWidth);
        painter.save();
        // Even a head reduced to "…" can be wider than its room; the clip keeps it from being
        // drawn under the joiner.
        painter.setClipRect(QRectF(0, 0, headRoom, height()));
        painter.drawText(QPointF(0, baseline), fit.head);
        painter.restore();
        // The joiner follows the head's real end, so a short head leaves no gap before it and the
        // spare space stays at the right.
        const double headWidth = std::min(ComposerChoicesCard::_naturalWidth(fit.head, font()), headRoom);
        painter.drawText(QPointF(headWidth, baseline), fit.joiner);
        painter.drawText(QPointF(headWidth + joinerWidth, baseline),
                         metrics.elidedText(fit.tail, Qt::ElideRight, fit.tailMax));
    }

private:
    QString _text;
};

// The round check in front of a row.
class CheckMark : public QWidget {
public:
    // The size is fixed because the circle and the points of the tick are absolute coordinates in
    // a 20 by 20 square.
    explicit CheckMark(QWidget *parent) : QWidget(parent) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette.teal));
        painter.drawEllipse(QRectF(0, 0, 20, 20));
        QPen pen(QColor::fromRgba(palette.onTeal), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawPolyline(QPolygonF({QPointF(5.5, 10.5), QPointF(8.8, 13.6), QPointF(14.5, 7)}));
    }
};

// A row's remove button: an 18 px close cross in the muted ink.
class RowClose : public QPushButton {
public:
    RowClose(const QString &key, const QString &tooltip, int side, QWidget *parent) : QPushButton(parent)
    {
        setObjectName(key);
        setToolTip(tooltip);
        setAccessibleName(tooltip);
        setFixedSize(side, side);
        setCursor(Qt::PointingHandCursor);
        // Reachable with Tab, but a click doesn't take the keyboard focus away from where the user
        // is typing.
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor::fromRgba(underMouse() ? palette.text : palette.muted), 1.8);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const QPointF c = QRectF(rect()).center();
        // 18 * 11 / 24 is 8.25 px across, so each arm reaches 4.125 px from the centre, however
        // large the button's click area is.
        const double half = 18 * 11.0 / 24.0 / 2.0; // the cross of an 18 px icon
        painter.drawLine(c + QPointF(-half, -half), c + QPointF(half, half));
        painter.drawLine(c + QPointF(half, -half), c + QPointF(-half, half));
        // This paintEvent replaces the button's own drawing entirely, so the focus ring has to be
        // drawn here too.
        if (hasFocus())
            paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), height() / 2.0 - 2, palette);
    }
};

QPushButton *closeButton(const QString &key, const QString &tooltip, int side, QWidget *parent)
{
    auto *button = new RowClose(key, tooltip, side, parent);
    // Requests a repaint when the pointer enters or leaves; the ink chosen by underMouse() would
    // otherwise lag behind.
    button->setAttribute(Qt::WA_Hover);
    return button;
}

} // namespace

// ---- ComposerRoom ------------------------------------------------------------------------------

ComposerRoom::ComposerRoom(QWidget *child, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("composer-room"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout also makes this widget the child's parent, so the child is destroyed with it.
    layout->addWidget(child);
}

// The window's height, capped by any outer ComposerRoom. The walk over parents doesn't stop at a
// window's edge, so for a dialog inside a 900 px high parent window with a room of its own, a 1000
// px dialog still gives 900.
double ComposerRoom::room() const
{
    const QWidget *frame = window();
    double own = frame ? frame->height() : height();
    for (const QWidget *up = parentWidget(); up; up = up->parentWidget()) {
        if (const auto *outer = qobject_cast<const ComposerRoom *>(up))
            return std::min(own, outer->room());
    }
    return own;
}

// Asks the nearest ComposerRoom above the widget, not the widget itself. Without one the window's
// height counts, and a null widget gives 0.
double ComposerRoom::of(const QWidget *widget)
{
    for (const QWidget *up = widget ? widget->parentWidget() : nullptr; up; up = up->parentWidget()) {
        if (const auto *room = qobject_cast<const ComposerRoom *>(up))
            return room->room();
    }
    const QWidget *frame = widget ? widget->window() : nullptr;
    return frame ? frame->height() : 0;
}

// ---- Fitting one line --------------------------------------------------------------------------

QString ComposerChoicesCard::flattened(const QString &text)
{
    // A run of line breaks with the blanks around it becomes a single space: "a \n\n b" turns into
    // "a b". Blanks without a line break stay as they are.
    static const QRegularExpression breaks(QStringLiteral("\\s*\\n\\s*"));
    QString out = text;
    out.replace(breaks, QStringLiteral(" "));
    return out;
}

double ComposerChoicesCard::_naturalWidth(const QString &text, const QFont &font)
{
    WidthTable &table = widthTable();
    // The font is part of the key because the same text has another width in another font; the
    // separator keeps the two parts from running together.
    const QString key = font.key() + QLatin1Char('\x1f') + text;
    if (const auto found = table.widths.constFind(key); found != table.widths.cend())
        return *found;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    double width = 0;
    if (line.isValid()) {
        // Far wider than a row could be, so the natural width is measured without a limit.
        line.setLineWidth(1e9);
        width = line.naturalTextWidth();
    }
    layout.endLayout();
    // A full table is emptied at once instead of dropping single entries; texts still in view are
    // simply measured again at their next paint.
    if (table.widths.size() >= kWidthTableLimit)
        table.widths.clear();
    table.widths.insert(key, width);
    return width;
}

int ComposerChoicesCard::widthTableSize()
{
    return int(widthTable().widths.size());
}

FittedChoiceLine ComposerChoicesCard::_line(const QString &text, const QFont &font, double width)
{
    // The head is captured without its closing quote, which the joiner supplies, and may not
    // contain further quotes. The tail may span several lines. A text of another form comes back
    // in plain with matched left false.
    static const QRegularExpression form(QStringLiteral("^(«[^«»]*)» → ([\\s\\S]+)$"));
    FittedChoiceLine fit;
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch() || match.capturedEnd(0) != text.size()) {
        fit.plain = flattened(text);
        return fit;
    }
    fit.matched = true;
    fit.head = flattened(match.captured(1));
    fit.tail = flattened(match.captured(2));
    fit.joiner = kJoiner;
    const double H = _naturalWidth(fit.head, font);
    const double J = _naturalWidth(fit.joiner, font);
    const double T = _naturalWidth(fit.tail, font);
    // The tail may use 60% of the width, or more if the head leaves more. At width 300 with H 200
    // and J 20, tailMax is max(180, 80) = 180: a tail of 100 leaves the head 180, a tail of 250 is
    // cut to 180 and leaves it 100. Rounding down means a head that fits isn't cut for a fraction
    // of a pixel.
    fit.tailMax = int(std::floor(std::max(0.6 * width, width - H - J)));
    const double tailWidth = std::min(T, double(fit.tailMax));
    const double headRoom = width - J - tailWidth;
    if (H <= headRoom)
        return fit;

    // The longest prefix of whole grapheme clusters that fits with "…" after it.
    QList<int> ends; // end of each cluster
    // Cutting between clusters keeps a letter together with its combining accents, and a composed
    // emoji whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, fit.head);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary())
        ends.append(int(at));
    const auto prefix = [&](int clusters) {
        return chompTrailingBlanks(fit.head.left(clusters == 0 ? 0 : ends[clusters - 1]));
    };
    int low = 0;
    int high = int(ends.size());
    while (low < high) {
        // Rounded up so that low = middle always moves forward; rounded down, low 1 and high 2
        // would repeat forever. With 10 clusters of which 5 fit, it tries 5, 8 and 6 and ends at
        // 5. If none fits, low stays 0 and the head is just "…".
        const int middle = (low + high + 1) / 2;
        if (_naturalWidth(prefix(middle) + kEllipsis, font) <= headRoom)
            low = middle;
        else
            high = middle - 1;
    }
    fit.head = prefix(low) + kEllipsis;
    return fit;
}

// ---- The card ----------------------------------------------------------------------------------

int ComposerChoicesCard::listLimit(double room)
{
    // A quarter of the room, but no less than one and a half rows and no more than four. The half
    // row shows that the list goes on below. A room of 400 gives 100 if that lies between the two
    // bounds.
    const double limit = std::min(4.0 * kRowHeight, std::max(1.5 * kRowHeight, room / 4));
    return int(std::floor(limit));
}

ComposerChoicesCard::ComposerChoicesCard(QList<ChoiceRow> rows, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("choices-card"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(13, 6, 4, 6);
    column->setSpacing(2);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(doz::trf("Đã chọn {n} phương án", {{"n", int(rows.size())}}), this);
    title->setObjectName(QStringLiteral("choices-card-title"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    followPaletteRole(title, &DozPalette::text);
    header->addWidget(title, 1);
    auto *clear = new DozButton(DozButton::Kind::text, doz::tr("Bỏ hết"));
    clear->setObjectName(QStringLiteral("choices-clear-all"));
    clear->setInk(&DozPalette::tealText);
    clear->setPixelSize(14);
    clear->setMinimumHeight(30);
    connect(clear, &QPushButton::clicked, this, &ComposerChoicesCard::clearAllRequested);
    header->addWidget(new CompactTapTarget(clear));
    column->addLayout(header);

    _list = new QScrollArea(this);
    _list->setObjectName(QStringLiteral("choices-list"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setWidgetResizable(true);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The card's own back shows through the list.
    _list->viewport()->setAutoFillBackground(false);
    _rows = new QWidget;
    auto *rowsColumn = new QVBoxLayout(_rows);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    rowsColumn->setSpacing(0);
    for (const ChoiceRow &pick : rows) {
        auto *row = new QWidget(_rows);
        row->setObjectName(QStringLiteral("choices-row-%1").arg(pick.messageId));
        row->setMinimumHeight(kRowHeight);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(9);
        line->addWidget(new CheckMark(row));
        line->addWidget(new ChoiceLineView(pick.line, row), 1);
        auto *drop = closeButton(QStringLiteral("choices-row-clear-%1").arg(pick.messageId), doz::tr("Bỏ chọn"),
                                 kRowHeight, row);
        // Copied because the lambda outlives the loop's reference to the row. The click is only
        // announced; the row and the count in the title stay as built.
        const qint64 id = pick.messageId;
        connect(drop, &QPushButton::clicked, this, [this, id] { emit removeRequested(id); });
        // Leaves a 9 px gap between check mark and text alone; the remove button follows the text
        // directly, as its cross already has free space around it.
        line->setSpacing(0);
        line->insertSpacing(1, 9);
        line->addWidget(drop);
        rowsColumn->addWidget(row);
    }
    _list->setWidget(_rows);
    _rows->setAutoFillBackground(false); // the scroll area turned it on
    column->addWidget(_list);

    // New system fonts: every width is measured again.
    connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, this, [this] {
        fitList();
        // update() only schedules the paint, so the width table has been emptied by then,
        // whichever of the two font change handlers runs first.
        _rows->update();
        for (QWidget *child : _rows->findChildren<QWidget *>())
            child->update();
    });
    fitList();
}

// A short list takes exactly the height of its rows; a longer one stops at the limit and scrolls.
void ComposerChoicesCard::fitList()
{
    const int content = _rows->sizeHint().height();
    _list->setFixedHeight(std::min(content, listLimit()));
}

void ComposerChoicesCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The card may be shown in another window than before, so the filter moves along with it.
    // Fitting again is needed here because the constructor may have run before the card had its
    // place in a window.
    if (QWidget *frame = window(); frame != _watchedWindow) {
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = frame;
        if (frame && frame != this)
            frame->installEventFilter(this);
    }
    fitList();
}

bool ComposerChoicesCard::eventFilter(QObject *watched, QEvent *event)
{
    // The window already has its new size when this event arrives. The event is passed on, so the
    // window still handles its own resize.
    if (watched == _watchedWindow && event->type() == QEvent::Resize)
        fitList();
    return QWidget::eventFilter(watched, event);
}

void ComposerChoicesCard::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    // The stripe lies in the 13 px left margin that the column layout keeps free of content.
    painter.fillRect(QRectF(0, 0, 3, height()), QColor::fromRgba(palette.teal));
    painter.fillRect(QRectF(12, height() - 0.5, width() - 24, 0.5), QColor::fromRgba(palette.line));
}

} // namespace doz
