/*
 * Builds the composer at the foot of a chat and keeps it in step with two sources: the Composer
 * flow, which holds the reply, the edit, the staged files and the picks, and the ComposerVoice
 * session, which holds the recording. A change in either leads to refresh(), which rebuilds the
 * parts from the current state; typing takes the shorter way through _textChanged(). Clicks and
 * keys go back to the flow or into the voice coroutines, which hold guarded pointers because the
 * dock or the session may go while they wait. Until setFlow() has run, refresh() does nothing.
 */
#include "conversation/ui/composer_dock.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "choices/choice_logic.h"
#include "conversation/ui/chat_screen_seams.h"
#include "conversation/ui/composer_seams.h"
#include "messages/ui/pictures.h"
#include "engine/clock.h"
#include "files/picture_cache.h"
#include "widgets/file_panels.h"
#include "l10n/l10n.h"
#include "models/reply.h"
#include "state/blocks_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/compact_tap.h"
#include "conversation/ui/composer_choices.h"
#include "conversation/ui/composer_cursor.h"
#include "media/ui/link_album.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/focus_keeper.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/text_fields.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

namespace doz {

namespace {

// The dock's line icons, drawn in any colour on a 24-unit grid scaled into box.
void paintDockIcon(QPainter &painter, const QString &name, const QRectF &box, const QColor &colour)
{
    // The painter's state is saved and restored so that the scale and the pen do not leak into
    // what the caller draws next. An unknown name draws nothing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24.0, box.height() / 24.0);
    // The pen is scaled with the grid: 2 units come out as 1.5 px in an 18 px box.
    QPen pen(colour, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (name == QLatin1String("send")) {
        // The arrow is a filled shape. With the pen left on, the outline would make it one unit
        // thicker on each side.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPolygon(QPolygonF({QPointF(3, 20.5), QPointF(21.5, 12), QPointF(3, 3.5), QPointF(3, 10.2),
                                       QPointF(15, 12), QPointF(3, 13.8)}));
    } else if (name == QLatin1String("mic")) {
        painter.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        QPainterPath cup;
        cup.moveTo(5.5, 11);
        cup.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
        painter.drawPath(cup);
        painter.drawLine(QPointF(12, 17.5), QPointF(12, 21));
    } else if (name == QLatin1String("attach")) {
        QPainterPath clip;
        clip.moveTo(16.5, 7);
        clip.lineTo(8.5, 15);
        clip.cubicTo(7, 16.5, 9, 18.5, 10.5, 17);
        clip.lineTo(18.5, 9);
        clip.cubicTo(21.5, 6, 17.5, 2, 14.5, 5);
        clip.lineTo(6, 13.5);
        clip.cubicTo(1.5, 18, 7.5, 24, 12, 19.5);
        clip.lineTo(19, 12.5);
        painter.drawPath(clip);
    } else if (name == QLatin1String("commands")) {
        painter.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2.5, 2.5);
        painter.drawPolyline(QPolygonF({QPointF(7, 9.5), QPointF(10, 12), QPointF(7, 14.5)}));
        painter.drawLine(QPointF(12, 15), QPointF(17, 15));
    } else if (name == QLatin1String("picture")) {
        painter.drawRoundedRect(QRectF(3, 4, 18, 16), 2.5, 2.5);
        painter.drawEllipse(QPointF(8.5, 9.5), 1.6, 1.6);
        painter.drawPolyline(
            QPolygonF({QPointF(4, 18), QPointF(10, 12.5), QPointF(14, 16), QPointF(16.5, 13.5), QPointF(20.5, 17.5)}));
    } else if (name == QLatin1String("video")) {
        painter.drawRoundedRect(QRectF(2.5, 6, 13, 12), 2.5, 2.5);
        painter.drawPolygon(
            QPolygonF({QPointF(15.5, 10.5), QPointF(21.5, 7.5), QPointF(21.5, 16.5), QPointF(15.5, 13.5)}));
    } else if (name == QLatin1String("document")) {
        painter.drawPolygon(
            QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(19, 8), QPointF(19, 21), QPointF(6, 21)}));
        painter.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(14, 8), QPointF(19, 8)}));
    } else if (name == QLatin1String("close")) {
        painter.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
        painter.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
    } else if (name == QLatin1String("pause")) {
        painter.drawLine(QPointF(9, 6), QPointF(9, 18));
        painter.drawLine(QPointF(15, 6), QPointF(15, 18));
    } else if (name == QLatin1String("record")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(12, 12), 6, 6);
    } else if (name == QLatin1String("chevron")) {
        painter.drawPolyline(QPolygonF({QPointF(9.5, 6.5), QPointF(15, 12), QPointF(9.5, 17.5)}));
    }
    painter.restore();
}

// A flat round button showing one icon of the dock; `filled` fills the circle in the accent.
class DockButton : public QPushButton {
public:
    DockButton(const QString &key, const QString &icon, const QString &tooltip, int side, bool filled,
               QWidget *parent = nullptr)
        : QPushButton(parent), _icon(icon), _filled(filled)
    {
        setObjectName(key);
        setToolTip(tooltip);
        setFixedSize(side, side);
        setCursor(Qt::PointingHandCursor);
        // The button takes the focus by Tab but not by a click, so the text field keeps the caret
        // when a button is pressed with the mouse.
        setFocusPolicy(Qt::TabFocus);
        setProperty("icon", icon);
    }
    // _updateButtons() calls this at each text change and each refresh, so an unchanged state
    // returns without a repaint.
    void setBusy(bool busy)
    {
        if (_busy == busy)
            return;
        _busy = busy;
        update();
    }
    bool busy() const { return _busy; }
    int iconSide = 22;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half pixel on each side keeps the smoothed edge of the circle inside the widget,
        // where it would otherwise be cut flat.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor ink = rgba(palette.muted);
        if (_filled) {
            QColor fill = rgba(palette.teal);
            // A disabled filled button fades its circle and keeps its icon at full strength; a
            // disabled flat one has no circle and fades the icon instead, further down.
            if (!isEnabled())
                fill.setAlphaF(0.45);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawEllipse(box);
            ink = rgba(palette.onTeal);
        } else if (underMouse() && isEnabled()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(rgba(palette.panelHigh));
            painter.drawEllipse(box);
        }
        if (!isEnabled() && !_filled)
            ink.setAlphaF(0.4);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The
        // ring therefore starts at the top and runs 270 degrees clockwise, leaving the upper left
        // quarter open. It takes the place of the icon and of the focus ring, and nothing here
        // turns it.
        if (_busy) {
            QPen ring(ink, 2.0);
            ring.setCapStyle(Qt::RoundCap);
            painter.setPen(ring);
            const QRectF spin(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
            painter.drawArc(spin, 90 * 16, -270 * 16);
            return;
        }
        const QRectF iconBox(width() / 2.0 - iconSide / 2.0, height() / 2.0 - iconSide / 2.0, iconSide, iconSide);
        paintDockIcon(painter, _icon, iconBox, ink);
        if (hasFocus())
            paintFocusRing(painter, box, box.width() / 2, palette);
    }
    void enterEvent(QEnterEvent *event) override
    {
        // paintEvent() reads underMouse() for the hover circle, so entering and leaving both have
        // to ask for a repaint.
        QPushButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent *event) override
    {
        QPushButton::leaveEvent(event);
        update();
    }

private:
    QString _icon;
    bool _filled;
    bool _busy = false;
};

// The leading picture or icon of a card: 36 × 36 px, corners of radius 6.
class CardLeading : public QWidget {
public:
    explicit CardLeading(QString icon, QWidget *parent) : QWidget(parent), icon(std::move(icon))
    {
        setFixedSize(36, 36);
    }
    QString icon;
    QPixmap picture;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(clip, rgba(palette.panelHigh));
        if (!picture.isNull()) {
            painter.setClipPath(clip);
            // The picture is scaled until it covers the square and is then centred, with the
            // overhang cut by the clip. A picture of 72 × 144 becomes 36 × 72 and is drawn at y =
            // -18, so 18 px go at the top and 18 at the bottom.
            const QPixmap cover = picture.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            painter.drawPixmap((width() - cover.width()) / 2, (height() - cover.height()) / 2, cover);
            return;
        }
        paintDockIcon(painter, icon, QRectF(8, 8, 20, 20), rgba(palette.muted));
    }
};

QLabel *oneLine(const QString &text, int pixels, int weight, PaletteRole role, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Message and file texts come through here. As plain text, anything in them that looks like
    // markup is shown as typed instead of being laid out.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    label->setMinimumWidth(1);
    // With the width hint ignored and a minimum of 1 px, a long text cannot push the row, and with
    // it the window, wider. Callers that need the whole text visible set another policy
    // afterwards.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setProperty("fullText", text);
    label->setText(text);
    followPaletteRole(label, role);
    return label;
}

// A label that cuts its one line with an ellipsis at its width.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, QWidget *parent) : QLabel(parent), _full(std::move(text))
    {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(1);
        // The ignored width hint is also what makes the setText() in resizeEvent() harmless: a
        // shorter or longer text does not ask the layout for another width, so one resize does not
        // start the next.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // The label's own text may be the cut one, so assistive tools get the whole text through
        // the accessible name.
        setAccessibleName(_full);
        QLabel::setText(_full);
    }
    QString fullText() const { return _full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // The cut is made from the kept full text each time, not from what the label shows, so a
        // label that grows again gets its letters back.
        QLabel::setText(fontMetrics().elidedText(_full, Qt::ElideRight, std::max(0, width())));
    }

private:
    QString _full;
};

ElidedLabel *elided(const QString &text, double pixels, int weight, PaletteRole role, QWidget *parent)
{
    auto *label = new ElidedLabel(text, parent);
    QFont font = label->font();
    // Pixel sizes are whole numbers, so halves are rounded up: 13.5 gives 14 and 14.5 gives 15.
    font.setPixelSize(int(std::lround(pixels)));
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    followPaletteRole(label, role);
    return label;
}

// Rows leave at once; the widgets themselves go after the current event, since the press that
// removed them may still be running in one of them.
void clearColumn(QVBoxLayout *column)
{
    // takeAt() hands the layout item over to the caller, and deleting the item does not delete its
    // widget; the two are released separately here.
    while (QLayoutItem *item = column->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

// The suggestion list's panel: the page's back with a border line on top.
class SuggestionPanel : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.fillRect(rect(), rgba(palette.ink));
        painter.fillRect(QRectF(0, 0, width(), 0.5), rgba(palette.line));
    }
};

// One dense suggestion row: the chevron, and the highlighted row drawn selected.
class SuggestionRow : public QPushButton {
public:
    // With this attribute Qt repaints the row when the pointer enters or leaves, which the hover
    // colour in paintEvent() depends on.
    SuggestionRow() { setAttribute(Qt::WA_Hover); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        if (isChecked())
            painter.fillRect(rect(), rgba(palette.panelHigh));
        else if (underMouse())
            painter.fillRect(rect(), rgba(palette.panel));
        // The place of the chevron has to agree with the row's layout in _buildSuggestions(),
        // which keeps a left margin of 12 and a gap of 18 free for it.
        paintDockIcon(painter, QStringLiteral("chevron"), QRectF(12, height() / 2.0 - 9, 18, 18), rgba(palette.muted));
    }
};

// The trailing mark of the highlighted suggestion row.
QLabel *enterMark(QWidget *row)
{
    auto *enter = new QLabel(QStringLiteral("Enter ↵"), row);
    enter->setObjectName(QStringLiteral("command-suggestion-enter"));
    enter->setTextFormat(Qt::PlainText);
    QFont font = enter->font();
    // Point sizes may be fractions. At 96 dots per inch this gives 11.5 × 72 / 96 = 8.625 points.
    // The lower bound of 1 keeps the division from meeting a zero.
    font.setPointSizeF(11.5 * 72.0 / std::max(1, row->logicalDpiY())); // 11.5 px; pixel sizes are whole
    enter->setFont(font);
    enter->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    followPaletteRole(enter, &DozPalette::muted);
    return enter;
}

} // namespace

// The chord anywhere in the application, looked at before the focused widget gets it.
class ComposerDock::ChordFilter : public QObject {
public:
    explicit ChordFilter(ComposerDock *dock) : QObject(dock), _dock(dock) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A filter on the application also sees the window object's copy of a key press before the
        // focused widget gets its own. Taking widgets only leaves that copy out. Returning true
        // from _voiceKey() swallows the press, so the chord does not reach the field.
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        return _dock->_voiceKey(*static_cast<QKeyEvent *>(event));
    }

private:
    ComposerDock *_dock;
};

// ---- ComposerCard -------------------------------------------------------------------------------

ComposerCard::ComposerCard(Spec spec, QWidget *parent) : QWidget(parent)
{
    setObjectName(spec.key);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(13, 6, 4, 7);
    row->setSpacing(0);
    if (!spec.icon.isEmpty() || spec.thumbnail) {
        // A card with a thumbnail starts with the picture icon, which stays until setPicture()
        // brings the image, and for good when none arrives. The thumbnail goes before an icon
        // given in the same spec.
        auto *leading = new CardLeading(spec.thumbnail ? QStringLiteral("picture") : spec.icon, this);
        leading->setObjectName(spec.thumbnail ? spec.thumbnailKey : spec.key + QStringLiteral("-icon"));
        leading->setProperty("icon", leading->icon);
        _leading = leading;
        _leadingIcon = spec.thumbnail ? QString() : spec.icon;
        row->addWidget(leading);
        row->addSpacing(8);
    }
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *title = elided(spec.title, 13.5, 700, &DozPalette::tealText, this);
    if (!spec.titleKey.isEmpty())
        title->setObjectName(spec.titleKey);
    auto *text = elided(spec.text, 14.5, 400, &DozPalette::text, this);
    if (!spec.textKey.isEmpty())
        text->setObjectName(spec.textKey);
    texts->addWidget(title);
    texts->addWidget(text);
    row->addLayout(texts, 1);
    auto *close = new DockButton(spec.closeKey, QStringLiteral("close"),
                                 spec.closeTooltip.isEmpty() ? doz::tr("Đóng") : spec.closeTooltip, 34, false);
    close->iconSide = 20;
    connect(close, &QPushButton::clicked, this, &ComposerCard::closeRequested);
    row->addWidget(new CompactTapTarget(close));
    // The 13 px are the row's top and bottom margins, 6 and 7, so the 36 px square fits even when
    // the two text lines are lower than that.
    setMinimumHeight(36 + 13);
}

void ComposerCard::setPicture(const QPixmap &picture)
{
    // _leading is null for a card made with neither icon nor thumbnail. The cast relies on the
    // constructor storing nothing but a CardLeading there.
    auto *leading = static_cast<CardLeading *>(_leading);
    if (!leading)
        return;
    leading->picture = picture;
    leading->update();
}

void ComposerCard::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    // The accent bar is centred in the height left above the half pixel of border line. A card of
    // 49 px gets a bar of 36 px at y = (49 - 0.5 - 36) / 2 = 6.25.
    const double barHeight = std::max(36.0, height() - 13.0);
    painter.fillRect(QRectF(0, (height() - 0.5 - barHeight) / 2, 3, barHeight), rgba(palette.teal));
    painter.fillRect(QRectF(12, height() - 0.5, width() - 24, 0.5), rgba(palette.line));
}

// ---- PendingTile --------------------------------------------------------------------------------

namespace {

// The tile's round remove button: a white cross on a dark circle.
class TileRemove : public QPushButton {
public:
    explicit TileRemove(QWidget *parent) : QPushButton(parent)
    {
        setObjectName(QStringLiteral("pending-remove"));
        setToolTip(doz::tr("Bỏ"));
        setFixedSize(20, 20);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 190));
        painter.drawEllipse(QRectF(rect()));
        paintDockIcon(painter, QStringLiteral("close"), QRectF(3, 3, 14, 14), Qt::white);
    }
};

// A staged file's name in at most two lines, the second cut with an ellipsis. The lines break
// between whole characters (an accent stays on its letter) and the cut is made on the whole rest
// of the name by the font's own measure.
QString pendingTileName(const QString &name, const QFont &font, int width)
{
    width = std::max(1, width);
    // Only the first line is laid out, to learn where it breaks. Everything after the break is
    // handled as one string and cut by elidedText(), so the name never takes a third line.
    QTextLayout layout(name, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    // The cut starts at the whole length, so if the layout yields no line the name comes back
    // unchanged through the check below.
    int cut = int(name.size());
    if (first.isValid()) {
        first.setLineWidth(width);
        cut = first.textStart() + first.textLength();
    }
    layout.endLayout();
    if (cut >= name.size())
        return name;
    // Blanks at the end of the first line are dropped from the head; the rest starts exactly at
    // the break, so no letter is lost or doubled. Of 20 characters with a break after 12, the head
    // is made of the first 12 and the second line of the last 8.
    QString head = name.left(cut);
    while (head.endsWith(QLatin1Char(' ')))
        head.chop(1);
    return head + QLatin1Char('\n') + QFontMetrics(font).elidedText(name.mid(cut), Qt::ElideRight, width);
}

// The outlined picture icon in a tile's box, until (or unless) the picture decodes.
class TilePlaceholder : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintDockIcon(painter, QStringLiteral("picture"), QRectF(rect().center() - QPointF(12, 12), QSizeF(24, 24)),
                      rgba(DozPalette::of(this).muted));
    }
};

} // namespace

PendingTile::PendingTile(IncomingFileRef file, bool removable, QWidget *parent)
    : QWidget(parent), _file(std::move(file))
{
    // The file must not be null; it is read here and again at each paint. Whether it is an image
    // decides the form of the tile: 72 × 72 px with the picture, or 156 × 72 px with the name and
    // the size.
    const bool picture = _file->isImage();
    setObjectName(QStringLiteral("pending-tile"));
    // The remove button's top-right corner lies 6 px beyond the 66 px box, up and to the right.
    setFixedSize((picture ? 66 : 150) + 6, 66 + 6);
    if (picture) {
        auto *image = new IncomingImage(_file, new TilePlaceholder, PictureFit::cover, 200, 66, 66, this);
        image->setObjectName(QStringLiteral("pending-tile-image"));
        // The picture sits at the lower left of the tile. The 6 px strip above and to the right of
        // it stays free for the overhanging remove button.
        image->move(0, 6);
        image->setCornerRadius(10);
    } else {
        auto *texts = new QVBoxLayout(this);
        constexpr int kTextLeft = 38;
        constexpr int kTextRight = 8;
        // The upper margin is the 6 px strip outside the box plus 6 px of padding inside it. The
        // left margin clears the document icon, which paintEvent() draws up to about x = 30.
        texts->setContentsMargins(kTextLeft, 6 + 6, kTextRight, 6);
        texts->setSpacing(1);
        auto *name = new QLabel(this);
        name->setObjectName(QStringLiteral("pending-tile-name"));
        name->setTextFormat(Qt::PlainText);
        QFont small = name->font();
        small.setPixelSize(12);
        name->setFont(small);
        // Whole lines only: the label is as tall as the lines it shows.
        name->setText(pendingTileName(_file->name(), small, width() - 6 - kTextLeft - kTextRight));
        name->setAccessibleName(_file->name());
        name->setToolTip(_file->name());
        followPaletteRole(name, &DozPalette::text);
        auto *size = new QLabel(_size(_file->size()), this);
        size->setObjectName(QStringLiteral("pending-tile-size"));
        QFont smaller = size->font();
        smaller.setPixelSize(11);
        size->setFont(smaller);
        followPaletteRole(size, &DozPalette::muted);
        texts->addWidget(name);
        texts->addWidget(size);
        texts->addStretch(1);
    }
    auto *remover = new TileRemove(this);
    remover->move(width() - 20, 0);
    // The picture widget covers the same corner, so the button has to lie above it to be seen and
    // pressed.
    remover->raise();
    connect(remover, &QPushButton::clicked, this, [this, removable] {
        // While removal is not allowed the button stays in place and swallows the click. The value
        // is fixed for the life of the tile; the tray makes new tiles at each refresh.
        if (removable)
            emit removeRequested();
    });
    remover->setProperty("active", removable);
}

void PendingTile::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixels put the 1 px outline on whole pixels: a tile 72 px wide gets a path from 0.5
    // to 65.5, which paints the columns 0 to 65 and leaves the last 6 free.
    const QRectF box(0.5, 6.5, width() - 7, height() - 7);
    QPainterPath outline;
    outline.addRoundedRect(box, 10, 10);
    painter.fillPath(outline, rgba(palette.panel));
    if (!_file->isImage())
        paintDockIcon(painter, QStringLiteral("document"), QRectF(box.left() + 8, box.center().y() - 11, 22, 22),
                      rgba(palette.muted));
    painter.setPen(QPen(rgba(palette.line), 1));
    painter.drawPath(outline);
}

// ---- ComposerDock -------------------------------------------------------------------------------

ComposerDock::ComposerDock(AppState &state, qint64 chatId, ComposerVoice *voice, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _voice(voice ? voice : &ComposerVoice::inert()),
      _draftTimer(std::make_unique<Timer>())
{
    // Everything in here is built once. What changes later, such as cards, tray tiles, suggestion
    // rows and the record bar, is put into the empty hosts made below by the refresh methods.
    setObjectName(QStringLiteral("chat-composer"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _inner = new QWidget;
    auto *column = new QVBoxLayout(_inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The whole dock is one region in which small buttons take presses within a 48 px square.
    outer->addWidget(new CompactTapTargets(_inner, false, this));

    _trayHost = new QWidget;
    _trayHost->setObjectName(QStringLiteral("pending-tray-host"));
    _trayColumn = new QVBoxLayout(_trayHost);
    _trayColumn->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_trayHost);

    _bar = new QWidget;
    _bar->setObjectName(QStringLiteral("composer-bar"));
    auto *barColumn = new QVBoxLayout(_bar);
    barColumn->setContentsMargins(0, 0, 0, 0);
    barColumn->setSpacing(4);
    _cardsHost = new QWidget;
    _cardsColumn = new QVBoxLayout(_cardsHost);
    _cardsColumn->setContentsMargins(0, 0, 0, 0);
    _cardsColumn->setSpacing(0);
    barColumn->addWidget(_cardsHost);

    _inputRow = new QWidget;
    auto *row = new QHBoxLayout(_inputRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _attachButton = new DockButton(QStringLiteral("attach"), QStringLiteral("attach"), doz::tr("Gửi tệp"), 44, false);
    connect(_attachButton, &QPushButton::clicked, this, [this] { detach(_attach(), "attach"); });
    row->addWidget(_attachButton, 0, Qt::AlignBottom);
    _commandsButton = new DockButton(QStringLiteral("commands"), QStringLiteral("commands"), doz::tr("Lệnh của bot"),
                                     44, false);
    connect(_commandsButton, &QPushButton::clicked, this, [this] {
        // The slash goes in as text, so the change runs through _textChanged() and the suggestions
        // come from the flow just as they do when it is typed.
        _field->setText(QStringLiteral("/"));
        _field->editor()->setFocus();
    });
    row->addWidget(_commandsButton, 0, Qt::AlignBottom);

    AppTextFieldSettings settings;
    settings.fieldKey = QStringLiteral("composer");
    settings.inputAction = InputAction::newline;
    settings.maxLines = 8;
    settings.minLines = 1;
    settings.autofocus = true;
    _field = new AppTextField(settings);
    connect(_field, &AppTextField::textEdited, this, [this](const QString &text) { _noteTyping(text); });
    QFont fieldFont = _field->editor()->font();
    fieldFont.setPixelSize(16);
    _field->editor()->setFont(fieldFont);
    // Setting the focus on the field as a whole lands in its inner editor, which is the widget
    // that takes the keys.
    _field->setFocusProxy(_field->editor());
    // The cursor widget wraps the field and becomes its parent, so the row below gets the wrapper
    // and not the field itself.
    _cursor = new ComposerCursor(_field);
    row->addWidget(_cursor, 1, Qt::AlignBottom);
    row->addSpacing(6);
    _sendButton = new DockButton(QStringLiteral("send"), QStringLiteral("send"), doz::tr("Gửi"), 46, true);
    connect(_sendButton, &QPushButton::clicked, this, [this] {
        if (_flow)
            detach(_flow->_send(), "composer send");
    });
    _micButton = new DockButton(QStringLiteral("mic"), QStringLiteral("mic"),
                                doz::trf("Ghi âm ({keys})", {{"keys", QStringLiteral("Ctrl+Shift+M")}}), 46, true);
    connect(_micButton, &QPushButton::clicked, this, [this] { detach(_voiceStart(true), "voice start"); });
    // Send and the microphone take turns in one place of a fixed size: the first letter typed and
    // every send swap them without laying out the window around the composer again.
    auto *sendOrMic = new QWidget;
    sendOrMic->setFixedSize(_sendButton->size().expandedTo(_micButton->size()));
    auto *turns = new QHBoxLayout(sendOrMic);
    turns->setContentsMargins(0, 0, 0, 0);
    turns->setSpacing(0);
    turns->addWidget(_sendButton);
    turns->addWidget(_micButton);
    row->addWidget(sendOrMic, 0, Qt::AlignBottom);
    barColumn->addWidget(_inputRow);

    _recordHost = new QWidget;
    auto *recordRow = new QHBoxLayout(_recordHost);
    recordRow->setContentsMargins(0, 0, 0, 0);
    barColumn->addWidget(_recordHost);
    column->addWidget(_bar);

    // The key bindings see the field's keys before the field does.
    _field->editor()->installEventFilter(this);
    if (auto *edit = _field->textEdit()) {
        connect(edit, &QPlainTextEdit::textChanged, this, &ComposerDock::_textChanged);
        connect(edit, &QPlainTextEdit::cursorPositionChanged, this, [this] {
            if (_flow)
                _flow->_hintIndex = 0;
        });
    }

    // The suggestion list lives above the dock, placed by the screen.
    _suggestionHost = new QWidget;
    _suggestionHost->setObjectName(QStringLiteral("command-suggestions-host"));
    auto *suggestionColumn = new QVBoxLayout(_suggestionHost);
    suggestionColumn->setContentsMargins(0, 0, 0, 0);
    suggestionColumn->setSpacing(0);
    // This widget of no height is visible exactly when the panel is not; _buildSuggestions()
    // switches the two together.
    _noSuggestions = new QWidget;
    _noSuggestions->setObjectName(QStringLiteral("command-suggestions-none"));
    _noSuggestions->setFixedHeight(0);
    suggestionColumn->addWidget(_noSuggestions);
    _suggestions = new SuggestionPanel;
    _suggestions->setObjectName(QStringLiteral("command-suggestions"));
    auto *panel = new QVBoxLayout(_suggestions);
    panel->setContentsMargins(0, 1, 0, 0);
    _suggestionScroll = new QScrollArea;
    _suggestionScroll->setFrameShape(QFrame::NoFrame);
    _suggestionScroll->setWidgetResizable(true);
    _suggestionScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _suggestionScroll->viewport()->setAutoFillBackground(false);
    panel->addWidget(_suggestionScroll);
    suggestionColumn->addWidget(_suggestions);
    _suggestions->hide();

    // Voice: the session's changes, the chord anywhere in the application, and leaving the app.
    if (_voice) {
        connect(_voice, &ComposerVoice::changed, this, &ComposerDock::_voiceChanged);
        connect(_voice, &ComposerVoice::entriesChanged, this, &ComposerDock::_checkVoiceReplies);
    }
    _chord = new ChordFilter(this);
    qApp->installEventFilter(_chord);
    // An application that is merely inactive is left alone, so working in another window does not
    // stop a recording. Being hidden or suspended does.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState appState) {
        if (appState == Qt::ApplicationHidden || appState == Qt::ApplicationSuspended)
            _voiceAway();
    });
}

ComposerDock::~ComposerDock()
{
    // Set before anything else: the steps below may lead back into the dock's handlers, and those
    // return at once when they see it.
    _disposed = true;
    // The filter sits on the application, which outlives the dock, and it calls into the dock at
    // each key press.
    qApp->removeEventFilter(_chord);
    if (_voice)
        disconnect(_voice, nullptr, this, nullptr);
    if (_recordingNotice) {
        // The callback is moved out and the member cleared before the call, so it runs once even
        // if the call leads back to _tellRecording().
        auto notice = std::move(_recordingNotice);
        _recordingNotice = nullptr;
        notice();
    }
    // A recording of this chat is still stopped after the dock has gone, because _stopForReview()
    // ties its delayed step to the voice session and not to the dock.
    _voiceAway();
    // Placed by the screen, which owns it once placed.
    if (_suggestionHost && !_suggestionHost->parent())
        delete _suggestionHost;
}

namespace {

// The dock's text field as the composer's flow sees it.
class DockField : public ComposerField {
public:
    // The field is held by a guarded pointer, because a shared DockField can outlive the dock.
    // Once the field is gone, value() gives an empty value and the setters do nothing.
    explicit DockField(AppTextField *input) : _input(input) {}
    ComposerValue value() const override
    {
        if (!_input)
            return ComposerValue{};
        return ComposerValue{_input->text(), _input->value().cursor};
    }
    void setValue(const ComposerValue &value) override
    {
        if (!_input)
            return;
        // The text has to go in before the caret, whose position is checked against the new text.
        // A caret of 9 with the text "abc" is put at 3; QTextCursor would refuse a position past
        // the end. Setting the position also drops a selection.
        _input->setText(value.text);
        if (QPlainTextEdit *edit = _input->textEdit()) {
            QTextCursor cursor = edit->textCursor();
            cursor.setPosition(std::clamp<int>(value.caret, 0, int(value.text.size())));
            edit->setTextCursor(cursor);
        }
    }
    void focus() override
    {
        if (_input)
            _input->editor()->setFocus();
    }

private:
    QPointer<AppTextField> _input;
};

} // namespace

std::shared_ptr<ComposerField> ComposerDock::field()
{
    return std::make_shared<DockField>(_field);
}

void ComposerDock::setFlow(Composer *flow)
{
    // The flow must not be null, since its members are reached at once. The picks report their
    // changes through a signal of their own, beside stateChanged, so both lead to refresh(). The
    // call at the end shows the state the flow already has.
    _flow = flow;
    connect(flow, &Composer::stateChanged, this, &ComposerDock::refresh);
    connect(&flow->_pickedChoices, &ValueSignal::changed, this, &ComposerDock::refresh);
    refresh();
}

// ---- Facts of the chat ---------------------------------------------------------------------------

bool ComposerDock::_saved() const
{
    return _state.chatList().isSaved(_chatId);
}

std::optional<BotInfo> ComposerDock::_record() const
{
    return composer_seams::chatRecord(_state, _chatId, _saved());
}

bool ComposerDock::_person() const
{
    // Without a connection object no chat counts as a person, which also keeps typing and
    // recording notices from being sent.
    return _state.api && _state.api->isPerson(_chatId);
}

QList<BotCommandInfo> ComposerDock::_commands() const
{
    // The saved chat, groups and chats without a record have no commands. An empty list also hides
    // the commands button in _updateButtons().
    if (_saved())
        return {};
    const std::optional<BotInfo> record = _record();
    if (!record || record->isGroup)
        return {};
    return record->commands;
}

bool ComposerDock::_filesAllowed() const
{
    return composer_seams::filesAllowed(_state, _chatId);
}

// ---- Building ------------------------------------------------------------------------------------

QString ComposerDock::hint() const
{
    if (!_flow)
        return {};
    const QWidget *frame = window();
    // The width of the whole window decides and not that of the dock, so _watchWindow() listens
    // for the window's resizes and a change brings a new hint.
    const bool wide = (frame ? frame->width() : width()) >= kWideFrom;
    const bool enterSends = _state.preferences().settings().enterSends;
    // The first case that holds wins, from the most passing state to the kind of chat. An edit
    // goes before picks and picks before staged files, so a chat that has both picks and files
    // shows the hint for picks.
    if (_flow->editing())
        return doz::tr("Sửa tin — Enter để lưu, ✕ để thôi");
    if (!_flow->_choices().isEmpty())
        return doz::tr("Thêm lời nhắn (không bắt buộc) — Enter để gửi");
    if (!_flow->staged().isEmpty())
        return doz::tr("Ghi chú cho tệp (không bắt buộc)");
    const std::optional<BotInfo> record = _record();
    if (_saved()) {
        if (!wide)
            return doz::tr("Ghi chú cho chính mình…");
        // The two wordings follow the same setting as _fieldKey(): with enterSends, Enter sends
        // and Shift+Enter breaks the line; without it, Ctrl+Enter sends and Enter breaks the line.
        return enterSends
                   ? doz::tr("Ghi chú cho chính mình…  (Enter gửi, Shift+Enter xuống dòng, dán hoặc thả ảnh vào đây)")
                   : doz::tr("Ghi chú cho chính mình…  (Ctrl+Enter gửi, Enter xuống dòng, dán hoặc thả ảnh vào đây)");
    }
    if (record && record->isGroup)
        return doz::tr("Nhắn vào nhóm…  (gõ @ để gọi một thành viên)");
    // A chat whose record is not known gets the wording for bots. Only a record that says it is a
    // person reaches the plain text at the end.
    if (!record || !record->isPerson) {
        if (!wide)
            return doz::tr("Nhắn cho bot…");
        return enterSends ? doz::tr("Nhắn cho bot…  (Enter gửi, Shift+Enter xuống dòng, dán hoặc thả ảnh vào đây)")
                          : doz::tr("Nhắn cho bot…  (Ctrl+Enter gửi, Enter xuống dòng, dán hoặc thả ảnh vào đây)");
    }
    return doz::tr("Nhắn tin");
}

void ComposerDock::refresh()
{
    // _buildTray() and _buildCards() use the flow without a check of their own and rely on this
    // one.
    if (_disposed || !_flow)
        return;
    // Tray and cards are thrown away and made again from the current state, so nothing in them may
    // hold state of its own. The record bar and an unchanged suggestion list are kept, because
    // rebuilding them would lose their place.
    _buildTray();
    _buildCards();
    _updateRecordBar();
    _updateButtons();
    _buildSuggestions();
    _updateHint();
    _watchWindow();
}

void ComposerDock::_updateButtons()
{
    if (!_flow)
        return;
    const std::optional<BotInfo> record = _record();
    const bool sending = _flow->sending();
    const bool typed = !_field->text().trimmed().isEmpty();
    const bool staged = !_flow->staged().isEmpty();
    const bool picked = !_flow->_choices().isEmpty();
    const bool editing = _flow->editing().has_value();
    _attachButton->setVisible(_filesAllowed());
    _attachButton->setEnabled(!sending);
    _commandsButton->setVisible(!_commands().isEmpty());
    // The microphone shows when there is nothing to send and voice is allowed. An empty field in
    // an open chat shows the microphone, the first letter brings the send button, and an empty
    // field in a blocked chat shows the send button, disabled.
    const bool sendShown = typed || staged || picked || editing || sending || !_voiceAllowed(record);
    _sendButton->setVisible(sendShown);
    // An edit alone shows the button without enabling it: a message emptied down to blanks cannot
    // be saved unless files or picks are there. Blanks count as no text because the text was
    // trimmed above.
    _sendButton->setEnabled(!sending && (typed || staged || picked));
    static_cast<DockButton *>(_sendButton)->setBusy(sending);
    _micButton->setVisible(!sendShown);
}

void ComposerDock::_buildCards()
{
    // The cards are stacked in a fixed order: uploads, the reply target, the picks, the message
    // being edited.
    clearColumn(_cardsColumn);
    const Composer &flow = *_flow;

    // Upload progress of large files, in staging order.
    for (const IncomingFileRef &file : flow.staged()) {
        // A row shows for a file that is on its way and larger than kProgressFromBytes. The file's
        // address is the key, both here and in the question for its progress.
        if (!flow.inFlight().contains(file.get()) || file->size() <= kProgressFromBytes)
            continue;
        auto *progress = new QWidget;
        progress->setObjectName(QStringLiteral("file-upload-row"));
        auto *line = new QHBoxLayout(progress);
        line->setContentsMargins(13, 4, 12, 4);
        line->setSpacing(8);
        line->addWidget(elided(file->name(), 13, 400, &DozPalette::text, progress), 1);
        const std::optional<double> fraction = _flow && _flow->fileSends ? _flow->fileSends->sendProgress(file.get())
                                                                         : std::nullopt;
        // A send that has no progress to report yet shows 0 %. A fraction of 0.376 is rounded to
        // 38 %.
        const long percent = fraction ? std::lround(*fraction * 100) : 0;
        auto *label = oneLine(QString::number(percent) + QLatin1Char('%'), 13, 600, &DozPalette::muted, progress);
        label->setObjectName(QStringLiteral("file-upload-progress"));
        // oneLine() lets a label shrink to nothing. Beside the stretched file name that would
        // swallow the number, so this label keeps its full width.
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        line->addWidget(label);
        _cardsColumn->addWidget(progress);
    }

    // The reply target.
    if (const std::optional<ChatMessage> &reply = flow.replyTo()) {
        const ReplyRef ref = flow._replyRef(*reply);
        const std::optional<BotInfo> record = _record();
        ComposerCard::Spec spec;
        spec.key = QStringLiteral("reply-card");
        spec.titleKey = QStringLiteral("reply-card-title");
        spec.textKey = QStringLiteral("reply-card-text");
        spec.closeKey = QStringLiteral("reply-card-clear");
        spec.title = doz::trf("Trả lời {name}",
                              {{"name", replyAuthor(ref, record ? record->name() : QString(), isGroupChat(_chatId))}});
        spec.text = replyPreview(ref);
        std::optional<ChatFile> thumbOf;
        if (ref.file) {
            const ChatFile &file = *ref.file;
            const bool visual = file.kind == QLatin1String("photo") || file.isVideo();
            // The message's own file (the reference keeps a reduced copy) decides what may load.
            const ChatFile &full = reply->file ? *reply->file : file;
            // A picture or video that is held back from a stranger must not be loaded, not even as
            // a thumbnail. Such a message falls to the branch below and gets the icon of its kind.
            if (visual && !heldFromStranger(_state, _chatId, full)) {
                spec.thumbnail = true;
                spec.thumbnailKey = QStringLiteral("reply-card-thumb");
                thumbOf = full;
            } else {
                spec.icon = file.kind == QLatin1String("voice")   ? QStringLiteral("mic")
                            : file.kind == QLatin1String("photo") ? QStringLiteral("picture")
                            : file.isVideo()                      ? QStringLiteral("video")
                                                                  : QStringLiteral("document");
            }
        }
        auto *card = new ComposerCard(spec);
        connect(card, &ComposerCard::closeRequested, this, [this] {
            if (_flow)
                _flow->clearReply();
        });
        if (thumbOf) {
            // The next refresh() throws the card away, possibly before the picture has come, so
            // the callback keeps a guarded pointer.
            QPointer<ComposerCard> target(card);
            auto bytes = PictureCache::shared().fileImage(_state.files().fileImage(*thumbOf, true, 72));
            const auto show = [target](const QByteArray &data) {
                QImage image;
                // Bytes that do not decode are dropped, and the card keeps its picture icon.
                if (target && image.loadFromData(data))
                    target->setPicture(QPixmap::fromImage(image));
            };
            // A picture that has already loaded is shown at once; waiting for its signal would
            // leave the card on the icon. Otherwise the connection holds a reference to the
            // request, which keeps it alive, and ends together with the card that serves as its
            // context.
            if (bytes->phase() == PictureBytes::Phase::loaded)
                show(bytes->bytes());
            else
                connect(bytes.get(), &PictureBytes::loaded, card,
                        [bytes, show](const QByteArray &data) { show(data); });
        }
        _cardsColumn->addWidget(card);
    }

    // The picked answers: one as a chip, several in the choices card.
    const ComposerPicks &picks = flow._choices();
    if (picks.size() == 1) {
        ComposerCard::Spec spec;
        spec.key = QStringLiteral("choice-chip");
        spec.textKey = QStringLiteral("choice-chip-text");
        spec.closeKey = QStringLiteral("choice-chip-clear");
        spec.title = flow._chipTitle(picks.first());
        spec.text = choiceLabelFor(picks.first().message, picks.first().button);
        spec.closeTooltip = doz::tr("Bỏ chọn");
        auto *card = new ComposerCard(spec);
        connect(card, &ComposerCard::closeRequested, this, [this] {
            if (_flow)
                _flow->_unpickAll();
        });
        _cardsColumn->addWidget(card);
    } else if (picks.size() > 1) {
        // The lines are made from the refreshed picks, while the ids come from the picks
        // themselves, and the two are matched by index. This needs _fresh() and choiceLines() to
        // keep the order and one line per pick. Where a line is missing, value() gives an empty
        // one instead of reading past the end.
        const ComposerPicks fresh = flow._fresh(picks);
        const QStringList lines = choiceLines(fresh, flow._openCards());
        QList<ChoiceRow> rows;
        for (int i = 0; i < picks.size(); ++i)
            rows.append({picks[i].message.id, lines.value(i)});
        auto *card = new ComposerChoicesCard(rows);
        connect(card, &ComposerChoicesCard::removeRequested, this, [this](qint64 id) {
            if (_flow)
                _flow->_unpick(id);
        });
        connect(card, &ComposerChoicesCard::clearAllRequested, this, [this] {
            if (_flow)
                _flow->_unpickAll();
        });
        _cardsColumn->addWidget(card);
    }

    // The message being edited, while no recording of this chat is in the way.
    if (const std::optional<ChatMessage> &edited = flow.editing(); edited && !_voiceHere()) {
        ComposerCard::Spec spec;
        spec.key = QStringLiteral("edit-bar");
        spec.closeKey = QStringLiteral("edit-cancel");
        spec.title = doz::tr("Sửa tin");
        // The card has a single line for the text, so line feeds become blanks. The change is made
        // on a copy, and the message being edited keeps its own.
        spec.text = QString(edited->text).replace(QLatin1Char('\n'), QLatin1Char(' '));
        spec.closeTooltip = doz::tr("Thôi sửa");
        auto *card = new ComposerCard(spec);
        connect(card, &ComposerCard::closeRequested, this, &ComposerDock::_cancelEdit);
        _cardsColumn->addWidget(card);
    }
    // The layout gives a hidden host no space, so the bar's spacing of 4 px does not leave a gap
    // above the input row when there are no cards.
    _cardsHost->setVisible(_cardsColumn->count() > 0);
}

void ComposerDock::_buildTray()
{
    clearColumn(_trayColumn);
    const QList<IncomingFileRef> &staged = _flow->staged();
    _trayHost->setVisible(!staged.isEmpty());
    // The property says whether the bar is the topmost part; with files staged, the tray lies
    // above it.
    _bar->setProperty("borderTop", staged.isEmpty());
    if (staged.isEmpty())
        return;
    auto *tray = new QWidget;
    tray->setObjectName(QStringLiteral("pending-tray"));
    auto *column = new QVBoxLayout(tray);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(8);
    auto *label = oneLine(staged.size() == 1 ? doz::tr("Tệp sẽ gửi kèm tin này")
                                             : doz::trf("{n} tệp sẽ gửi thành một album", {{"n", int(staged.size())}}),
                          12, 400, &DozPalette::muted, tray);
    label->setObjectName(QStringLiteral("pending-tray-label"));
    column->addWidget(label);
    auto *scroll = new QScrollArea(tray);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFixedHeight(74 + 4);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto *strip = new QWidget;
    auto *tiles = new QHBoxLayout(strip);
    tiles->setContentsMargins(0, 0, 0, 0);
    // A tile carries 6 px of empty strip at its right for the remove button. With 2 px more
    // between the tiles, the visible boxes stand 8 px apart.
    tiles->setSpacing(8 - 6);
    for (const IncomingFileRef &file : staged) {
        auto *tile = new PendingTile(file, !_flow->sending(), strip);
        connect(tile, &PendingTile::removeRequested, this, [this, file] {
            // The tile was made with the state at that time. A send may have begun since, and a
            // file that is being sent must not be taken out.
            if (!_flow || _flow->sending())
                return;
            _flow->unstageFile(file);
        });
        tiles->addWidget(tile, 0, Qt::AlignTop);
    }
    tiles->addStretch(1);
    scroll->setWidget(strip);
    strip->setAutoFillBackground(false); // the scroll area turned it on
    column->addWidget(scroll);
    _trayColumn->addWidget(tray);
}

void ComposerDock::_updateRecordBar()
{
    // The bar shows for a recording that runs in this chat and also for a finished clip that is
    // waiting here to be sent or dropped.
    const bool shown = _filesAllowed() && _voiceHere();
    // Whichever row hides may hold the focus; it moves to the row that shows, never on to the
    // window's next control.
    if (shown) {
        // The order matters. The record row has to be visible before it can take the focus, and
        // the input row may hide only after the focus has left it, since Qt passes the focus of a
        // hidden widget on to the next one.
        _recordHost->setVisible(true);
        parkFocus(_inputRow, _recordHost);
        _inputRow->setVisible(false);
    } else {
        _inputRow->setVisible(true);
        if (_recordHost->isVisible() && holdsFocus(_recordHost))
            _field->editor()->setFocus(Qt::OtherFocusReason);
    }
    if (_recordBar && !shown) {
        // The deletion waits for the event loop, because the click that ended the recording may
        // still be running in one of the bar's own buttons.
        _recordBar->hide();
        _recordBar->setParent(nullptr);
        _recordBar->deleteLater();
        _recordBar = nullptr;
    }
    _recordHost->setVisible(shown);
    if (!shown)
        return;
    // The voice side's bar follows the session by itself; it is made once while it shows.
    const bool wide = (window() ? window()->width() : width()) >= kWideFrom;
    if (_recordBar) {
        _recordBar->sync(wide);
        return;
    }
    if (!_recordBar && _voice) {
        // The session may return no bar. Then the row shows empty and the next refresh() asks
        // again. A bar that was made is kept and only told when the window turns wide or narrow,
        // so its buttons stay in place during a press.
        if (RecordBarView *made = _voice->makeRecordBar(_chatId, wide)) {
            connect(made, &RecordBarView::cancelAsked, this, [this] { detach(_voiceCancel(), "voice cancel"); });
            connect(made, &RecordBarView::pauseAsked, this, [this] { detach(_voicePause(), "voice pause"); });
            connect(made, &RecordBarView::resumeAsked, this, [this] { detach(_voiceResume(), "voice resume"); });
            connect(made, &RecordBarView::sendAsked, this, [this] { detach(_voiceSend(), "voice send"); });
            _recordBar = made;
            _recordHost->layout()->addWidget(made);
        }
    }
}

void ComposerDock::_buildSuggestions()
{
    const QList<ComposerHint> hints = _flow ? _flow->_suggestionsFor(_field->text()) : QList<ComposerHint>{};
    _suggestions->setVisible(!hints.isEmpty());
    _noSuggestions->setVisible(hints.isEmpty());
    QStringList shown;
    for (const ComposerHint &hint : hints)
        shown << hint.title << hint.subtitle;
    // The index can be left from a longer list: 7 with three rows becomes 2. The clamp needs at
    // least one row, hence the separate case for an empty list.
    const int highlighted = hints.isEmpty() ? 0 : std::clamp(_flow->_hintIndex, 0, int(hints.size()) - 1);
    // The same rows again (a rebuild of the screen for anything else): keep them and where the
    // list stands, and only follow the highlight.
    if (!hints.isEmpty() && shown == _shownHints && _suggestionScroll->widget()) {
        _highlightHint(highlighted);
        return;
    }
    _shownHints = shown;
    // takeWidget() gives the old rows back to the caller. They are deleted later, since a click on
    // one of them can run a hint that changes the text and so leads here while the click is still
    // being handled.
    if (QWidget *old = _suggestionScroll->takeWidget())
        old->deleteLater();
    // The map from index to row belongs to the rows just dropped, so it is emptied together with
    // them and filled again below.
    _hintKeys.clear();
    if (hints.isEmpty())
        return;
    auto *rows = new QWidget;
    auto *column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (int i = 0; i < hints.size(); ++i) {
        const ComposerHint &hint = hints[i];
        auto *row = new SuggestionRow;
        row->setObjectName(QStringLiteral("command-suggestion-%1").arg(i));
        row->setCheckable(true);
        row->setChecked(i == highlighted);
        // A click on a row must not take the focus from the field, where typing and the arrow keys
        // go on.
        row->setFocusPolicy(Qt::NoFocus);
        row->setCursor(Qt::PointingHandCursor);
        row->setMinimumHeight(40);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(12, 4, 12, 4);
        line->setSpacing(8);
        line->addSpacing(18); // the chevron, painted by the row
        auto *title = oneLine(hint.title, 14, 600, &DozPalette::text, row);
        // The title asks for the width of its text, and the subtitle beside it takes what is left
        // and is cut first.
        title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        line->addWidget(title);
        line->addWidget(elided(hint.subtitle, 13, 400, &DozPalette::muted, row), 1);
        if (i == highlighted)
            line->addWidget(enterMark(row));
        // The hint is copied into the handler, since the list it comes from ends with this method.
        connect(row, &QPushButton::clicked, this, [flow = _flow, hint] {
            if (flow)
                flow->runHint(hint);
        });
        column->addWidget(row);
        _hintKeys.insert(i, row);
    }
    _suggestionScroll->setWidget(rows);
    rows->setAutoFillBackground(false); // the scroll area turned it on
    // The list is as high as its rows up to kSuggestionsMaxHeight, and beyond that it scrolls.
    _suggestionScroll->setFixedHeight(std::min(kSuggestionsMaxHeight, rows->sizeHint().height()));
}

void ComposerDock::_watchWindow()
{
    QWidget *frame = window();
    // window() returns the dock itself as long as it has not been placed into anything, and that
    // is not a window to watch. Once the dock has moved, the filter has to leave the old window,
    // or hiding that one would still stop the recording.
    if (frame == _watchedWindow || frame == this)
        return;
    if (_watchedWindow)
        _watchedWindow->removeEventFilter(this);
    _watchedWindow = frame;
    if (frame)
        frame->installEventFilter(this);
}

void ComposerDock::paintEvent(QPaintEvent *)
{
    // One border line on top: over the tray when it shows, else over the composer bar.
    QPainter painter(this);
    const QWidget *top = _trayHost->isVisible() ? _trayHost : _bar;
    const int y = top->mapTo(this, QPoint(0, 0)).y();
    painter.fillRect(QRectF(0, y, width(), 0.5), rgba(DozPalette::of(this).line));
}

void ComposerDock::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _watchWindow();
}

void ComposerDock::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _updateHint();
    // The bar has a wide and a narrow form. A resize passes the new one to a bar that is there but
    // does not start one.
    if (_recordBar)
        _updateRecordBar();
}

void ComposerDock::_updateHint()
{
    // The hint is worked out at each resize, and setting it only when it differs spares the editor
    // a needless repaint.
    if (QPlainTextEdit *edit = _field->textEdit(); edit && _flow && edit->placeholderText() != hint())
        edit->setPlaceholderText(hint());
}

// ---- The field's listeners and keys --------------------------------------------------------------

void ComposerDock::cancelDraftSave()
{
    _draftTimer->cancel();
}

void ComposerDock::saveQueuedDraft()
{
    // With no save queued, the draft has nothing new to store. Otherwise the timer is stopped
    // first, so that it does not save the same text a second time later.
    if (!_draftTimer->isActive())
        return;
    _draftTimer->cancel();
    if (_flow)
        _flow->_saveDraft(true);
}

void ComposerDock::_textChanged()
{
    if (_disposed)
        return;
    // A change of text touches neither the tray nor the cards, so typing skips the rebuild that
    // refresh() would do for each letter.
    _typed();
    _updateButtons();
    _buildSuggestions();
}

void ComposerDock::_typed()
{
    if (!_flow)
        return;
    // Other text means another list of suggestions, so the highlight goes back to the first row.
    _flow->_hintIndex = 0;
    // During an edit the field holds the text of a sent message, which must not overwrite the
    // chat's draft. Text equal to the stored draft, as when the draft has just been put into the
    // field, needs no save.
    if (_flow->editing() || _field->text() == chat_seams::draftFor(_state, _chatId))
        return;
    QPointer<ComposerDock> self(this);
    _draftTimer->start(kDraftSaveMs, [self] {
        if (self && self->_flow)
            self->_flow->_saveDraft();
    });
}

void ComposerDock::_noteTyping(const QString &text)
{
    // Typing is reported to persons only, and not during an edit, since no new message is being
    // written then.
    if (!_person() || (_flow && _flow->editing()))
        return;
    // A field with nothing but blanks takes the typing notice back instead of renewing it.
    _state.typing().noteTyping(_chatId, text.trimmed().isEmpty() ? QStringLiteral("cancel") : QStringLiteral("typing"));
}

void ComposerDock::_movePick(int step, int rows)
{
    if (rows == 0 || !_flow)
        return;
    const int current = std::clamp(_flow->_hintIndex, 0, rows - 1);
    // The highlight wraps at both ends. In C++ the remainder of a negative number is negative,
    // hence the added rows: going up from row 0 of 5 gives -1, then 4, and going down from row 4
    // gives 5 % 5 = 0.
    const int index = ((current + step) % rows + rows) % rows;
    _flow->_hintIndex = index;
    _highlightHint(index);
    // Once the list has laid itself out, the row is brought into view.
    FrameClock::instance().afterFrame(this, [this, index] { _revealHint(index); });
}

void ComposerDock::_highlightHint(int index)
{
    for (auto it = _hintKeys.cbegin(); it != _hintKeys.cend(); ++it) {
        auto *row = qobject_cast<QPushButton *>(it.value().data());
        // The map holds guarded pointers, so a row that has been deleted reads as null and is
        // passed over.
        if (!row)
            continue;
        const bool on = it.key() == index;
        row->setChecked(on);
        // The mark exists only in the highlighted row. It is added and removed here, so the rows
        // and the scroll position survive a move of the highlight.
        QLabel *mark = row->findChild<QLabel *>(QStringLiteral("command-suggestion-enter"));
        if (on && !mark)
            row->layout()->addWidget(enterMark(row));
        else if (!on && mark)
            delete mark;
    }
}

void ComposerDock::_revealHint(int index)
{
    // This runs a frame after the key press. The list may have been rebuilt or closed by then, so
    // a missing row or a hidden panel ends it.
    QWidget *row = _hintKeys.value(index);
    if (!row || !_suggestions->isVisible())
        return;
    // The least scroll that shows the whole row: its top at the top when it lies above, its
    // bottom at the bottom when it lies below.
    QScrollBar *bar = _suggestionScroll->verticalScrollBar();
    const int from = bar->value();
    const int view = _suggestionScroll->viewport()->height();
    const int top = row->y();
    const int bottom = top + row->height();
    int to = from;
    // With rows of 40 px, a view of 120 px and the list at 0, row 4 spans 160 to 200 and lies
    // below the view, so the list goes to 200 - 120 = 80. A row that is already whole in view
    // leaves it where it is.
    if (top < from)
        to = top;
    else if (bottom > from + view)
        to = bottom - view;
    to = std::clamp(to, bar->minimum(), bar->maximum());
    if (to == from)
        return;
    if (!_hintScroll) {
        _hintScroll = new Motion(kRevealHintMs, this);
        connect(_hintScroll, &Motion::changed, this, [this](double t) {
            _suggestionScroll->verticalScrollBar()->setValue(
                int(std::lround(_hintScrollFrom + (_hintScrollTo - _hintScrollFrom) * t)));
        });
    }
    // Start and end have to be set before the motion goes back to 0. Its handler then computes the
    // present position for t = 0, and the list does not jump. A new step during a running motion
    // starts from wherever the list stands.
    _hintScrollFrom = from;
    _hintScrollTo = to;
    _hintScroll->setValue(0);
    _hintScroll->animateTo(1.0, reducedMotion() ? 0 : kRevealHintMs, easeOutCubic);
}

void ComposerDock::_cancelEdit()
{
    if (!_flow || !_flow->editing())
        return;
    // An edit that is already being sent can no longer be dropped. A send of another kind does not
    // stand in the way.
    if (_flow->sending() && _flow->busyWith() == Composer::Busy::edit)
        return;
    _flow->_restoreCompose();
    _field->editor()->setFocus();
}

QCoro::Task<> ComposerDock::_attach()
{
    if (!_flow)
        co_return;
    // The task is kept in a local, so it lives in this coroutine for the whole wait.
    auto attach = _flow->_attach();
    co_await attach;
}

bool ComposerDock::_fieldKey(QKeyEvent *key)
{
    if (!_flow)
        return false;
    const int code = key->key();
    // The keypad's Enter carries a modifier of its own. Without taking it off, the comparisons
    // below would not count that key as plain.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    const bool enter = code == Qt::Key_Return || code == Qt::Key_Enter;
    const bool plain = mods == Qt::NoModifier;
    const bool ctrl = mods == Qt::ControlModifier;
    const QList<ComposerHint> hints = _flow->_suggestionsFor(_field->text());
    // An open suggestion list comes first. The arrows move in it, Enter runs the highlighted row
    // even with Ctrl instead of sending, Tab completes it, and Escape empties the field. Any other
    // key returns false and goes on to the editor, so letters are typed and Shift+Enter breaks the
    // line.
    if (!hints.isEmpty()) {
        const int rows = int(hints.size());
        const ComposerHint &current = hints[std::clamp(_flow->_hintIndex, 0, rows - 1)];
        if (code == Qt::Key_Down && plain) {
            _movePick(+1, rows);
        } else if (code == Qt::Key_Up && plain) {
            _movePick(-1, rows);
        } else if (enter && (plain || ctrl)) {
            _flow->runHint(current);
        } else if (code == Qt::Key_Tab && plain) {
            _flow->completeHint(current);
        } else if (code == Qt::Key_Escape && plain) {
            _field->clear();
        } else {
            return false;
        }
        return true;
    }
    // Escape drops the reply only when no suggestions are open; with an open list it has already
    // been used up above.
    if (code == Qt::Key_Escape && plain && _flow->replyTo()) {
        _flow->clearReply();
        return true;
    }
    const bool enterSends = _state.preferences().settings().enterSends;
    // Ctrl+Enter sends under either setting. Plain Enter with enterSends off, like Shift+Enter,
    // returns false, and the editor puts in a line break.
    if (enter && (ctrl || (plain && enterSends))) {
        detach(_flow->_send(), "composer send");
        return true;
    }
    return false;
}

bool ComposerDock::eventFilter(QObject *watched, QEvent *event)
{
    if (_disposed)
        return false;
    // A true from _fieldKey() stops the key here, so the editor does not also act on it.
    if (watched == _field->editor() && event->type() == QEvent::KeyPress)
        return _fieldKey(static_cast<QKeyEvent *>(event));
    if (watched == _watchedWindow && event->type() == QEvent::Hide)
        _voiceAway();
    if (watched == _watchedWindow && event->type() == QEvent::Resize)
        _updateHint();
    return false;
}

// ---- Voice ---------------------------------------------------------------------------------------

bool ComposerDock::_voiceAllowed(const std::optional<BotInfo> &info) const
{
    // A chat without a record allows no voice. A group needs a signed-in user and a connection
    // that takes files for groups; any other chat needs only not to be blocked.
    if (!info)
        return false;
    if (isGroupChat(_chatId))
        return _state.user().has_value() && _state.api && _state.api->groupFiles;
    return !_state.blocks().isBlocked(_chatId);
}

bool ComposerDock::_voiceHere() const
{
    if (!_voice)
        return false;
    // Both halves are needed: a stopped recording is no longer in a phase, but its clip is held
    // for this chat until it is sent or dropped.
    return (_voice->recordingChat() == _chatId && _voice->phase() != RecPhase::none) || _voice->holdsClip(_chatId);
}

void ComposerDock::_toast(const QString &text, ToastKind kind)
{
    toast(this, text, kind);
}

QCoro::Task<> ComposerDock::_voiceStart(bool locked)
{
    QPointer<ComposerDock> self(this);
    QPointer<ComposerVoice> voice(_voice);
    if (!voice)
        co_return;
    // The refusal comes before playback is touched, so an attempt during a call leaves everything
    // as it was.
    if (voice->voiceChatBusy()) {
        _toast(doz::tr("Đang gọi thoại — kết thúc cuộc gọi để ghi tin thoại"), ToastKind::refusal);
        co_return;
    }
    voice->pausePlayback();
    co_await voice->start(_chatId, locked);
}

QCoro::Task<> ComposerDock::_voiceSend()
{
    QPointer<ComposerDock> self(this);
    QPointer<ComposerVoice> voice(_voice);
    if (!voice || !_flow)
        co_return;
    // The chat id is copied because the dock may be gone after a wait, and the clip must still go
    // back to the right chat.
    const qint64 chat = _chatId;
    // The question comes before the recording is finished, so a no leaves it running as it was.
    // After the answer the dock and the session are both looked at again.
    if (_flow->replyTo()) {
        const bool agreed = co_await _flow->_consentFirst();
        if (!self || !agreed)
            co_return;
    }
    if (!voice)
        co_return;
    voice->stopVoicePreview();
    std::optional<RecordedClip> clip;
    // A recording that runs in this chat is finished into a clip. Otherwise the clip held from an
    // earlier stop is taken, which removes it from the session, so the paths that fail below have
    // to put it back.
    if (voice->recordingChat() == chat && voice->phase() != RecPhase::none)
        clip = co_await voice->finish();
    else
        clip = voice->takeHeld(chat);
    if (!clip || !voice)
        co_return;
    // The dock went while the recording was being finished. The clip is returned to the session
    // instead of being lost with the coroutine.
    if (!self) {
        voice->putBack(chat, *clip);
        co_return;
    }
    // The reply target is read after the waits, so the one that stands now is sent, and not the
    // one from the start.
    const std::optional<ChatMessage> reply = _flow ? _flow->replyTo() : std::nullopt;
    const bool retry = _flow && _flow->fileSends && _flow->fileSends->canRetryFiles(chat);
    std::shared_ptr<const OutboxEntry> entry;
    std::optional<QString> problem;
    try {
        entry = co_await voice->sendVoiceClip(chat, *clip, reply ? std::optional<qint64>(reply->id) : std::nullopt,
                                              retry);
    } catch (const ApiException &e) {
        // The server's own words are shown when there are any, and the general text otherwise.
        // Other exceptions get the general text too.
        problem = e.message.isEmpty() ? doz::tr("Chưa gửi được tin thoại — thử lại") : e.message;
    } catch (...) {
        problem = doz::tr("Chưa gửi được tin thoại — thử lại");
    }
    if (problem) {
        // The clip goes back even when the dock has gone, so the user finds it again in this chat.
        // The toast needs the dock.
        if (voice)
            voice->putBack(chat, *clip);
        if (self)
            self->_toast(*problem, ToastKind::refusal);
        co_return;
    }
    if (!self)
        co_return;
    // The reply card stays until the fate of the entry is known, so the pair is remembered. The
    // check right after covers an entry that was already finished when the send returned.
    if (reply && entry) {
        _voiceReplies.append({entry, *reply});
        _checkVoiceReplies();
        refresh();
    }
}

QCoro::Task<> ComposerDock::_voiceCancel()
{
    QPointer<ComposerDock> self(this);
    QPointer<ComposerVoice> voice(_voice);
    if (!voice)
        co_return;
    const qint64 chat = _chatId;
    voice->stopVoicePreview();
    std::optional<RecordedClip> clip;
    if (voice->recordingChat() == chat && voice->phase() != RecPhase::none)
        clip = co_await voice->finish();
    else
        clip = voice->takeHeld(chat);
    if (!clip || !voice)
        co_return;
    // Cancelling also finishes the recording into a clip and moves it to the bin, which is what
    // gives the undo something to bring back. The undo action holds the session and the chat id
    // but not the dock, so it works after the dock has closed.
    voice->bin(chat, *clip);
    if (self) {
        undoToast(self, doz::tr("Đã huỷ bản ghi"), [voice, chat] {
            if (voice)
                voice->undoBin(chat);
        });
    }
}

QCoro::Task<> ComposerDock::_voiceResume()
{
    QPointer<ComposerVoice> voice(_voice);
    if (!voice)
        co_return;
    // The preview of the recorded part is stopped before recording goes on.
    voice->stopVoicePreview();
    co_await voice->resume();
}

QCoro::Task<> ComposerDock::_voicePause()
{
    QPointer<ComposerVoice> voice(_voice);
    if (!voice)
        co_return;
    co_await voice->pause();
}

bool ComposerDock::_voiceKey(const QKeyEvent &event)
{
    // Key-down only: a held chord repeats, and a repeat must not send what the press started.
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat() || _disposed)
        return false;
    if (event.key() != Qt::Key_M)
        return false;
    // Exactly Ctrl+Shift, or Meta+Shift where the desktop leaves Super+Shift+M to the window.
    const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
    // The modifiers must match exactly, so the chord with Alt added is left to others. The keypad
    // flag was taken off above, as it says nothing about what was held.
    if (mods != (Qt::ControlModifier | Qt::ShiftModifier) && mods != (Qt::MetaModifier | Qt::ShiftModifier))
        return false;
    // The dock may be hidden while the screen around it shows; the chord still counts then.
    if (!isVisible() && !(parentWidget() && parentWidget()->isVisible()))
        return false;
    // The filter hears the keys of the whole application, so a dock that lies behind another page
    // has to let the chord pass.
    if (_host && !_host->dockInFront())
        return false;
    if (!_voiceAllowed(_record()))
        return false;
    // The same chord starts and ends a voice message: the first press starts a locked recording,
    // the next one sends it. A clip that is waiting in this chat is sent as well.
    if (_voiceHere())
        detach(_voiceSend(), "voice send");
    else
        detach(_voiceStart(true), "voice start");
    return true;
}

void ComposerDock::_voiceChanged()
{
    if (_disposed)
        return;
    _tellRecording();
    refresh();
}

void ComposerDock::_tellRecording()
{
    // The other person is told only while sound is being taken, held or locked; in any other phase
    // the notice ends.
    const bool recording = _voice && _person() && _voice->recordingChat() == _chatId
                           && (_voice->phase() == RecPhase::holding || _voice->phase() == RecPhase::locked);
    if (recording && !_recordingNotice) {
        // personActivity() returns the call that ends the notice. As long as that is kept, further
        // changes of the session do not start a second one.
        _recordingNotice = _state.typing().personActivity(_chatId, QStringLiteral("record_voice"));
    } else if (!recording && _recordingNotice) {
        auto notice = std::move(_recordingNotice);
        _recordingNotice = nullptr;
        notice();
    }
}

void ComposerDock::_voiceAway()
{
    // Leaving takes the typing notice back and stops a recording without sending or dropping it.
    _stopTyping();
    _stopForReview(_chatId);
}

void ComposerDock::_stopForReview(qint64 chatId)
{
    QPointer<ComposerVoice> voice(_voice);
    // A recording that belongs to another chat goes on when this one is left.
    if (!voice || voice->recordingChat() != chatId || voice->phase() == RecPhase::none)
        return;
    // Right after the current step, and only when that recording still runs then.
    QTimer::singleShot(0, voice, [voice, chatId] {
        if (voice && voice->recordingChat() == chatId && voice->phase() != RecPhase::none)
            voice->stopToReview();
    });
}

void ComposerDock::_stopTyping()
{
    if (_person())
        _state.typing().noteTyping(_chatId, QStringLiteral("cancel"));
}

void ComposerDock::_checkVoiceReplies()
{
    if (_disposed || _voiceReplies.isEmpty())
        return;
    bool changed = false;
    // The loop runs over a copy, since it takes settled pairs out of the member list as it goes.
    const auto replies = _voiceReplies;
    for (const auto &reply : replies) {
        const auto &entry = reply.first;
        const auto &message = reply.second;
        // A pair is settled when the entry has finished or when it failed because the message it
        // answers no longer exists. An entry that failed for another reason stays in the list and
        // is looked at again at the next change.
        const bool gone = entry->failureCode == QLatin1String("reply_not_found");
        if (!entry->finished && !gone)
            continue;
        _voiceReplies.removeIf([&entry](const auto &pair) { return pair.first == entry; });
        // The user may have chosen another message to answer in the meantime. Comparing the ids
        // keeps that newer reply.
        if (_flow && _flow->replyTo() && _flow->replyTo()->id == message.id) {
            _flow->clearReply();
            changed = true;
        }
        if (gone) {
            FrameClock::instance().afterFrame(this, [this] {
                if (!_disposed)
                    _toast(doz::tr("Tin được trả lời không còn nữa — bấm Gửi để gửi không kèm trả lời."),
                           ToastKind::refusal);
            });
        }
    }
    // One rebuild after the loop is enough, however many replies were cleared in it.
    if (changed)
        refresh();
}

} // namespace doz
