/*
 * Draws the pieces of a message bubble by hand: the filled shape with outline and shadow, the
 * forwarded-from line, the box for a deleted file, the row for a file and the small clock or error
 * mark. One look value drives the frame's fill, the outline laid over its content and the shadow;
 * the shadow is painted through a caller's painter because it reaches past the frame's rectangle.
 * Shadow images are kept in a static cache by radii and colour. Size hints and paint code repeat
 * the same paddings, so a change to one needs the same change in the other.
 */
#include "conversation/ui/bubble_views.h"

#include "conversation/ui/bubble.h"
#include "conversation/ui/bubble_icons.h"
#include "conversation/ui/marks.h"
#include "base/detach.h"
#include "l10n/l10n.h"

#include <QFontMetrics>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextLayout>
#include <QtWidgets/qdrawutil.h>

#include <algorithm>
#include <cmath>

#include <qcoro/qcorotask.h>

namespace doz {
namespace {

// Counts the box passes, not a radius: each pass spreads the shape by one pixel, so two passes
// spread it by two.
constexpr int kBlur = 2;
constexpr int kShadowDrop = 1;

// One pass of a box blur over the alpha of a premultiplied image, in both directions.
void boxBlur(QImage &image, int radius)
{
    const int w = image.width();
    const int h = image.height();
    // The copy shares its pixels until scanLine() detaches the image, so the loop reads unblurred
    // values while it writes. Reading from the image itself would smear each result into the next
    // pixel.
    QImage copy = image;
    for (int y = 0; y < h; ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(copy.constScanLine(y));
        QRgb *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int r = 0, g = 0, b = 0, a = 0, n = 0;
            for (int k = -radius; k <= radius; ++k) {
                // Clamping repeats the edge pixel: at x = 0 with radius 1 the columns read are 0,
                // 0 and 1, so n stays 3 at the borders too.
                const int xx = std::clamp(x + k, 0, w - 1);
                r += qRed(in[xx]);
                g += qGreen(in[xx]);
                b += qBlue(in[xx]);
                a += qAlpha(in[xx]);
                ++n;
            }
            // Averaging premultiplied channels keeps each colour at or below its alpha, as the
            // format demands. A row 0, 255, 0 becomes 85 at the middle pixel; the integer division
            // rounds down.
            out[x] = qRgba(r / n, g / n, b / n, a / n);
        }
    }
    // The vertical half starts from the horizontal result, so both halves together average a
    // square of 3 by 3 pixels for radius 1.
    copy = image;
    for (int y = 0; y < h; ++y) {
        QRgb *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int r = 0, g = 0, b = 0, a = 0, n = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int yy = std::clamp(y + k, 0, h - 1);
                const QRgb p = reinterpret_cast<const QRgb *>(copy.constScanLine(yy))[x];
                r += qRed(p);
                g += qGreen(p);
                b += qBlue(p);
                a += qAlpha(p);
                ++n;
            }
            out[x] = qRgba(r / n, g / n, b / n, a / n);
        }
    }
}

// The corner size of the nine-patch: the largest radius and the blur's reach.
int patchCorner(const CornerRadii &radii)
{
    // One size serves all four corners, so a patch with mixed radii, say 16 and 4, reserves room
    // for 16 everywhere. bubbleShadowPatch and paintShadow must both take the size from here, or
    // the cuts would miss the corners.
    const qreal largest = std::max({radii.topLeft, radii.topRight, radii.bottomLeft, radii.bottomRight});
    return int(std::ceil(largest)) + BubbleFrame::kShadowReach;
}

} // namespace

QImage bubbleShadowPatch(const CornerRadii &radii, QColor colour)
{
    // Entries stay until the program ends, one per combination of radii and colour. The table has
    // no lock, so calls have to come from one thread.
    static QHash<QString, QImage> made;
    const QString key = QStringLiteral("%1/%2/%3/%4/%5")
                            .arg(radii.topLeft)
                            .arg(radii.topRight)
                            .arg(radii.bottomRight)
                            .arg(radii.bottomLeft)
                            .arg(colour.rgba());
    const auto found = made.constFind(key);
    if (found != made.cend())
        return *found;
    const int corner = patchCorner(radii);
    // The one extra pixel is the middle that gets stretched. With a largest radius of 16 the shape
    // inside the reach is 33 wide: two corners of 16 and one straight pixel between them.
    const int side = corner * 2 + 1;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the image before the
        // blur copies and rewrites the pixels.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal inset = BubbleFrame::kShadowReach;
        painter.fillPath(radii.path(QRectF(inset, inset, side - 2 * inset, side - 2 * inset)), colour);
    }
    // Two box passes of radius 1 come close to a gaussian of blur 2.
    for (int pass = 0; pass < kBlur; ++pass)
        boxBlur(image, 1);
    made.insert(key, image);
    return image;
}

// ---- The frame ----

class BubbleFrame::Overlay : public QWidget {
public:
    explicit Overlay(BubbleFrame *frame) : QWidget(frame), _frame(frame)
    {
        // The overlay covers the whole frame; without this attribute it would take the clicks
        // meant for the content under it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Look &look = _frame->_look;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen one pixel wide is centred on its path, so the half pixel inset puts the line
        // exactly on the outermost pixels. In a box 100 wide the path runs from 0.5 to 99.5.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (look.outline) {
            // Drawn over the content, without the sides where segments meet.
            painter.save();
            // Cutting one pixel row removes just the horizontal line at a joint. A middle piece
            // loses its top and bottom lines and keeps both sides, so the stacked pieces read as
            // one outline.
            QRectF clip = rect();
            if (!look.firstPiece)
                clip.setTop(clip.top() + 1);
            if (!look.lastPiece)
                clip.setBottom(clip.bottom() - 1);
            painter.setClipRect(clip);
            painter.setPen(QPen(*look.outline, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(look.radii.path(box));
            painter.restore();
        }
    }

private:
    BubbleFrame *_frame;
};

// The frame owns both helpers as child widgets. Content added later is stacked above them, until
// raiseOverlay() or a resize lifts them again.
BubbleFrame::BubbleFrame(QWidget *parent)
    : QWidget(parent), _overlay(new Overlay(this)), _flashOutline(new FlashOutline(this, CornerRadii{}))
{
}

void BubbleFrame::setLook(const Look &look)
{
    // An equal look returns early, so setting the same look again costs no repaint.
    if (look == _look)
        return;
    _look = look;
    // The flash outline has to be handed the radii, while the overlay reads the frame's look each
    // time it paints and needs just a repaint.
    _flashOutline->setRadii(look.radii);
    update();
    _overlay->update();
}

void BubbleFrame::resizeEvent(QResizeEvent *)
{
    // The overlay is in no layout here, so its geometry follows the frame by hand. The flash
    // outline is raised last and ends up on top.
    _overlay->setGeometry(rect());
    _overlay->raise();
    _flashOutline->raise();
}

void BubbleFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    // A segment is filled as part of a taller bubble, with the first and last flags telling which
    // ends are real ends; a whole bubble fills its own rounded path.
    if (_look.segment) {
        JoinedBubbleDecoration{_look.fill, _look.radii, _look.firstPiece, _look.lastPiece}.paint(painter, box);
    } else {
        painter.fillPath(_look.radii.path(box), _look.fill);
    }
}

// Needed after children are added to the frame: a new child lies above its siblings and would hide
// the outline.
void BubbleFrame::raiseOverlay()
{
    _overlay->raise();
    _flashOutline->raise();
}

// Expects the frame's rectangle in the painter's coordinates, and has to run before the bubble is
// drawn over it. Draws nothing for a look without a shadow or for a segment.
void BubbleFrame::paintShadow(QPainter &painter, const QRect &frameRect) const
{
    if (!_look.shadow || _look.segment)
        return;
    const QImage patch = bubbleShadowPatch(_look.radii, *_look.shadow);
    const int corner = patchCorner(_look.radii);
    // Grows the rectangle by the reach on each side, then moves it down by the drop, so the shadow
    // shows more below the bubble than above it.
    const QRect target = frameRect.adjusted(-kShadowReach, -kShadowReach + kShadowDrop, kShadowReach,
                                            kShadowReach + kShadowDrop);
    // The corners are copied at their own size and the one-pixel middle is stretched, so one
    // cached patch serves bubbles of different sizes.
    qDrawBorderPixmap(&painter, target, QMargins(corner, corner, corner, corner), QPixmap::fromImage(patch));
}

// ---- Forwarded-from line ----

ForwardLine::ForwardLine(const QString &text, QColor colour, QWidget *parent)
    : QWidget(parent), _text(text), _colour(colour)
{
    setObjectName(QStringLiteral("forward-from"));
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    // Assistive tools get the whole text even when the painted line is cut with an ellipsis.
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ForwardLine::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Icon 14, gap 4, the text and one spare pixel: a text 100 wide asks for 119, and painting
    // then has 101 for it, so it is not elided.
    return {14 + 4 + metrics.horizontalAdvance(_text) + 1, std::max(16, metrics.height())};
}

QSize ForwardLine::minimumSizeHint() const
{
    // Leaves 24 pixels for the text, which lets a narrow bubble shrink the line and elide it.
    return {14 + 4 + 24, sizeHint().height()};
}

void ForwardLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBubbleIcon(painter, QStringLiteral("forward"), QRectF(0, (height() - 14) / 2.0, 14, 14), _colour);
    const QFontMetrics metrics(font());
    const int x = 18;
    painter.setPen(_colour);
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(_text, Qt::ElideRight, width() - x));
}

// ---- Gone files ----

GoneFileBox::GoneFileBox(const ChatFile &file, QColor text, QColor fill, QWidget *parent)
    : QWidget(parent), _text(goneFileText(file.kind, file.size)), _colour(text), _fill(fill)
{
    setObjectName(QStringLiteral("gone-file-") + file.id);
    setAccessibleName(_text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize GoneFileBox::sizeHint() const
{
    const QFontMetrics metrics(font());
    // A text 100 wide gives 146, and paintEvent takes off 36 on the left and 10 on the right,
    // which leaves exactly 100.
    return {10 + 18 + 8 + metrics.horizontalAdvance(_text) + 10, std::max(18, metrics.height()) + 16};
}

void GoneFileBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(box, _fill);
    paintBubbleIcon(painter, QStringLiteral("hidden-picture"), QRectF(10, (height() - 18) / 2.0, 18, 18), _colour);
    painter.setPen(_colour);
    const QFontMetrics metrics(font());
    const int x = 10 + 18 + 8;
    painter.drawText(QRect(x, 0, width() - x - 10, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(_text, Qt::ElideRight, width() - x - 10));
}

void GoneFileBox::mousePressEvent(QMouseEvent *event)
{
    // Taken so that nothing under the box reacts; a deleted file has nothing to open.
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        event->ignore();
}

// Mirrors the press: the left button ends here, and other buttons go on to the parent.
void GoneFileBox::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        event->ignore();
}

// ---- File rows ----

namespace {
// Side of the square that holds the ring. With the padding and a gap of 10, the text starts at x =
// 56.
constexpr int kRing = 36;
constexpr int kRowPad = 10;

QFont nameFont(const QFont &base)
{
    QFont f = base;
    f.setWeight(QFont::DemiBold);
    return f;
}

QFont sizeFont(const QFont &base)
{
    QFont f = base;
    f.setPixelSize(12);
    return f;
}

// The name laid out at most two lines in width, the second cut with an ellipsis.
QStringList nameLines(const QString &name, const QFont &font, int width)
{
    QStringList lines;
    QTextLayout layout(name, font);
    layout.beginLayout();
    int consumed = 0;
    while (lines.size() < 2) {
        // A line has no length until it gets a width, and the next line starts where this one
        // ended. A short name gets no valid second line, which ends the loop.
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(1, width));
        if (lines.size() == 1) {
            // The second line takes the whole rest of the name, not just what the layout fitted,
            // so the ellipsis stands for everything left out.
            lines.append(QFontMetrics(font).elidedText(name.mid(line.textStart()), Qt::ElideRight, width));
            consumed = name.size();
            break;
        }
        lines.append(name.mid(line.textStart(), line.textLength()));
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    Q_UNUSED(consumed);
    // Callers can count on one or two lines, so the height has room for a name line even when the
    // name is empty.
    if (lines.isEmpty())
        lines.append(QString());
    return lines;
}
} // namespace

FileRow::FileRow(const ChatFile &file, std::optional<double> progress, const Look &look, std::function<void()> onOpen,
                 QWidget *parent, QWidget *mark)
    : QWidget(parent), _name(file.name), _mark(mark), _progress(progress), _look(look), _onOpen(std::move(onOpen))
{
    // Reparenting makes the row the owner of the mark; resizeEvent places it.
    if (_mark)
        _mark->setParent(this);
    _sizeLine = _size(file.size);
    if (!file.id.isEmpty())
        _sizeLine += QStringLiteral(" · ") + doz::tr("bấm để tải");
    setAccessibleName(_name + QStringLiteral(", ") + _sizeLine);
    if (_onOpen)
        setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts ask heightForWidth() only when the policy says so; a name that wraps to a second
    // line needs the taller row.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize FileRow::sizeHint() const
{
    const int text = std::max(QFontMetrics(nameFont(font())).horizontalAdvance(_name),
                              QFontMetrics(sizeFont(font())).horizontalAdvance(_sizeLine));
    // The spare pixel keeps the wider text from wrapping at its own hint: a text 120 wide gives
    // 187, which leaves 121 for it.
    const int width = kRowPad + kRing + 10 + text + kRowPad + 1;
    return {width, heightForWidth(width)};
}

QSize FileRow::minimumSizeHint() const
{
    return {kRowPad + kRing + 10 + 60 + kRowPad, heightForWidth(kRowPad + kRing + 10 + 60 + kRowPad)};
}

// Has to match the sums in paintEvent. With a name line of 17 and a size line of 15, one line
// makes 34, less than the ring, so the row is 56 high; two lines make 53 and the row 73.
int FileRow::heightForWidth(int width) const
{
    const int textWidth = width - kRowPad - kRing - 10 - kRowPad;
    const int lines = int(nameLines(_name, nameFont(font()), textWidth).size());
    const int text = lines * QFontMetrics(nameFont(font())).height() + 2 + QFontMetrics(sizeFont(font())).height();
    return std::max(kRing, text) + 2 * kRowPad;
}

void FileRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(box, _look.fill);

    // The download ring: a faint track and the fetched part over it, a download arrow inside
    // (the download mark draws it instead when the row has one).
    const QRectF ring(kRowPad + 2, (height() - kRing) / 2.0 + 2, kRing - 4, kRing - 4);
    if (!_mark) {
        QColor track = _look.ring;
        track.setAlphaF(0.25f);
        painter.setPen(QPen(track, 2.5));
        painter.drawEllipse(ring);
        if (_progress && *_progress > 0) {
            painter.setPen(QPen(_look.ring, 2.5, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arcs in sixteenths of a degree from three o'clock, and negative spans run
            // clockwise. The arc starts at the top; progress 0.25 gives a span of -1440, a quarter
            // turn.
            painter.drawArc(ring, 90 * 16, -int(std::round(std::clamp(*_progress, 0.0, 1.0) * 360 * 16)));
        }
        paintBubbleIcon(painter, QStringLiteral("download"), ring.adjusted(8, 8, -8, -8), _look.ring);
    }

    const int x = kRowPad + kRing + 10;
    const int textWidth = width() - x - kRowPad;
    const QFont name = nameFont(font());
    const QStringList lines = nameLines(_name, name, textWidth);
    const int lineHeight = QFontMetrics(name).height();
    const int sizeHeight = QFontMetrics(sizeFont(font())).height();
    // Centres the name lines and the size line as one block: in a row 56 high a block of 34 starts
    // at y = 11.
    int y = (height() - (int(lines.size()) * lineHeight + 2 + sizeHeight)) / 2;
    painter.setFont(name);
    painter.setPen(_look.text);
    for (const QString &line : lines) {
        painter.drawText(QRect(x, y, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
    y += 2;
    painter.setFont(sizeFont(font()));
    QColor faded = _look.text;
    faded.setAlphaF(0.8f);
    painter.setPen(faded);
    painter.drawText(QRect(x, y, textWidth, sizeHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(sizeFont(font())).elidedText(_sizeLine, Qt::ElideRight, textWidth));
}

void FileRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (_mark) {
        const QSize mark = _mark->sizeHint();
        // Centres the mark on the ring's square, also when it is larger: a mark 44 wide starts at
        // x = 6. Its size hint is read at each resize of the row.
        _mark->setGeometry(kRowPad + (kRing - mark.width()) / 2, (height() - mark.height()) / 2, mark.width(),
                           mark.height());
    }
}

void FileRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && _onOpen) {
        _pressed = true;
        event->accept();
        return;
    }
    // Ignored presses go on to the parent, as do left clicks on a row that has nothing to open.
    event->ignore();
}

void FileRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && _pressed) {
        _pressed = false;
        event->accept();
        // A release outside the row cancels the click. The pressed flag is already cleared when
        // the callback runs.
        if (rect().contains(event->position().toPoint()) && _onOpen)
            _onOpen();
        return;
    }
    event->ignore();
}

// ---- Marks ----

MetaMark::MetaMark(Shape shape, QColor colour, QWidget *parent) : QWidget(parent), _shape(shape), _colour(colour)
{
    setFixedSize(12, 12);
    if (shape == Shape::clock) {
        setObjectName(QStringLiteral("pending-mark"));
    } else {
        setObjectName(QStringLiteral("send-failed-mark"));
        // The failure text beside it says it all; the mark itself is not read out.
        setAccessibleName(QString());
        setAccessibleDescription(QString());
    }
}

void MetaMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Any shape but the clock is drawn as the error icon, matching the object names set in the
    // constructor.
    paintBubbleIcon(painter, _shape == Shape::clock ? QStringLiteral("clock") : QStringLiteral("error"), QRectF(rect()),
                    _colour);
}

} // namespace doz
