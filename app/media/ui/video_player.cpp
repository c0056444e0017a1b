/*
 * Shows a video engine's picture in a widget and turns clicks, keys and seek-bar drags into engine
 * calls. Those calls run as detached coroutines; their outcome comes back through the engine's
 * status signal, which refreshes the bar and the centre mark and puts up or removes the failure
 * card. The bar is refilled from the status at each refresh, except that a value held in _drag
 * overrides the position until the seek has finished. A timer fades the bar out during playback,
 * and _show() brings it back and starts the timer again.
 */
#include "media/ui/video_player.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "widgets/compact_tap.h"
#include "files/ui/download_button.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "widgets/controls/motion.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace doz {

namespace {

// The integer division drops the part below a millisecond: 1,234,567 µs gives 1234 and then 1.234.
double seconds(Micros t)
{
    // Millisecond precision, as the bar shows it.
    return double(t.count() / 1000) / 1000.0;
}

// Rounds to the nearest millisecond instead of truncating, so a value such as 1.234 that is stored
// slightly low in binary still comes back as 1,234,000 µs.
Micros microsOf(double s)
{
    return Micros(std::llround(s * 1000.0) * 1000);
}

} // namespace

// ------------------------------------------------------------------------------------ symbols

void paintVideoGlyph(QPainter &p, VideoGlyph glyph, const QRectF &box, const QColor &colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The symbols are drawn on a 24 by 24 grid. Moving to the box's corner before scaling keeps
    // the offset in the caller's pixels. The pen scales as well: 2 units in a 34 px box come out
    // about 2.8 px wide.
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const auto stroke = [&](const QPainterPath &path) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    };
    const auto fill = [&](const QPainterPath &path) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(path);
    };
    QPainterPath path;
    switch (glyph) {
    case VideoGlyph::play:
        path.moveTo(8, 5);
        path.lineTo(19, 12);
        path.lineTo(8, 19);
        path.closeSubpath();
        fill(path);
        break;
    case VideoGlyph::pause:
        path.addRect(6, 5, 4, 14);
        path.addRect(14, 5, 4, 14);
        fill(path);
        break;
    case VideoGlyph::replay: {
        // Qt counts arc angles in degrees anticlockwise from three o'clock, so the negative sweep
        // runs clockwise. Starting at 150 and sweeping 300 leaves a 60 degree gap on the left,
        // with the arrow head at its upper end.
        path.arcMoveTo(QRectF(5, 5, 14, 14), 150);
        path.arcTo(QRectF(5, 5, 14, 14), 150, -300);
        stroke(path);
        QPainterPath head;
        head.moveTo(3.5, 5.5);
        head.lineTo(5.6, 10.5);
        head.lineTo(10, 8);
        head.closeSubpath();
        fill(head);
        break;
    }
    case VideoGlyph::volume:
    case VideoGlyph::volumeOff: {
        path.moveTo(3, 9);
        path.lineTo(7, 9);
        path.lineTo(12, 5);
        path.lineTo(12, 19);
        path.lineTo(7, 15);
        path.lineTo(3, 15);
        path.closeSubpath();
        fill(path);
        QPainterPath waves;
        // Both arcs are centred on the three o'clock direction: -50 plus 100 ends at +50, and -55
        // plus 110 ends at +55.
        if (glyph == VideoGlyph::volume) {
            waves.arcMoveTo(QRectF(9, 8, 8, 8), -50);
            waves.arcTo(QRectF(9, 8, 8, 8), -50, 100);
            waves.arcMoveTo(QRectF(8, 4, 14, 16), -55);
            waves.arcTo(QRectF(8, 4, 14, 16), -55, 110);
        } else {
            waves.moveTo(15, 9);
            waves.lineTo(21, 15);
            waves.moveTo(21, 9);
            waves.lineTo(15, 15);
        }
        stroke(waves);
        break;
    }
    case VideoGlyph::fullScreen:
        // Four separate corner strokes with their elbows at the outer corners (4 and 20); the exit
        // symbol puts the elbows at 9 and 15 instead, so the corners point inwards.
        path.moveTo(4, 9);
        path.lineTo(4, 4);
        path.lineTo(9, 4);
        path.moveTo(15, 4);
        path.lineTo(20, 4);
        path.lineTo(20, 9);
        path.moveTo(20, 15);
        path.lineTo(20, 20);
        path.lineTo(15, 20);
        path.moveTo(9, 20);
        path.lineTo(4, 20);
        path.lineTo(4, 15);
        stroke(path);
        break;
    case VideoGlyph::fullScreenExit:
        path.moveTo(4, 9);
        path.lineTo(9, 9);
        path.lineTo(9, 4);
        path.moveTo(15, 4);
        path.lineTo(15, 9);
        path.lineTo(20, 9);
        path.moveTo(20, 15);
        path.lineTo(15, 15);
        path.lineTo(15, 20);
        path.moveTo(9, 20);
        path.lineTo(9, 15);
        path.lineTo(4, 15);
        stroke(path);
        break;
    case VideoGlyph::camera:
    case VideoGlyph::cameraOff:
        path.addRoundedRect(QRectF(2.5, 7, 13, 10), 2, 2);
        // The lens outline is left open on the body's side. Filling closes it implicitly, and when
        // stroked the body's right edge at x = 15.5 stands in for the missing line.
        path.moveTo(15.5, 10.5);
        path.lineTo(21.5, 7.5);
        path.lineTo(21.5, 16.5);
        path.lineTo(15.5, 13.5);
        if (glyph == VideoGlyph::camera) {
            fill(path);
        } else {
            stroke(path);
            QPainterPath cross;
            cross.moveTo(3, 3);
            cross.lineTo(21, 21);
            stroke(cross);
        }
        break;
    case VideoGlyph::refresh: {
        path.arcMoveTo(QRectF(5, 5, 14, 14), 60);
        path.arcTo(QRectF(5, 5, 14, 14), 60, -320);
        stroke(path);
        QPainterPath head;
        head.moveTo(19.5, 3.5);
        head.lineTo(19.5, 9.5);
        head.lineTo(13.5, 9.5);
        head.closeSubpath();
        fill(head);
        break;
    }
    case VideoGlyph::download:
        path.moveTo(12, 4);
        path.lineTo(12, 15);
        path.moveTo(7, 10.5);
        path.lineTo(12, 15.5);
        path.lineTo(17, 10.5);
        path.moveTo(5, 20);
        path.lineTo(19, 20);
        stroke(path);
        break;
    }
    p.restore();
}

QString videoTime(Micros duration)
{
    // Whole seconds, rounded down, with a negative duration shown as zero. 3,725,900,000 µs gives
    // 3725 s, so h = 1, m = 62 % 60 = 2 and s = 5, written "1:02:05"; 65 s has no hour part and is
    // written "1:05".
    const qint64 total = std::max<qint64>(0, duration.count() / 1'000'000);
    const qint64 h = total / 3600;
    const qint64 m = total / 60 % 60;
    const qint64 s = total % 60;
    const QString ss = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    if (h == 0)
        return QString::number(m) + QLatin1Char(':') + ss;
    return QString::number(h) + QLatin1Char(':') + QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0'))
           + QLatin1Char(':') + ss;
}

// -------------------------------------------------------------------------------- small parts

// A surface that runs its action when the primary button is pressed and let go over it.
class VideoTapSurface : public QWidget {
public:
    explicit VideoTapSurface(std::function<void()> onTap, QWidget *parent = nullptr)
        : QWidget(parent), _onTap(std::move(onTap))
    {
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // A press of another button while the left one is held sets this back to false, so the tap
        // is dropped. Accepting the event keeps it from travelling on to the parent, where it
        // could count as a tap on the player.
        _pressed = event->button() == Qt::LeftButton;
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        const bool tap = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
        // The flag is cleared before the action runs, so an action that handles further events
        // finds no press pending.
        _pressed = false;
        if (tap && _onTap)
            _onTap();
    }

private:
    std::function<void()> _onTap;
    bool _pressed = false;
};

// A square symbol button of the bar.
class VideoBarButton : public VideoTapSurface {
public:
    VideoBarButton(const QString &key, int side, int symbol, std::function<void()> onTap, QWidget *parent = nullptr)
        : VideoTapSurface(std::move(onTap), parent), _symbol(symbol)
    {
        setObjectName(key);
        setFixedSize(side, side);
        setCursor(Qt::PointingHandCursor);
        // Without focus of its own, a clicked button leaves the keyboard focus where it was, so
        // the player's keys go on working.
        setFocusPolicy(Qt::NoFocus);
    }
    void setGlyph(VideoGlyph glyph, const QString &tooltip)
    {
        // Syncing the bar calls this on each status change, so an unchanged symbol and tooltip
        // must not cause a repaint. The tooltip is compared too, because a new button already
        // holds the play symbol but has no tooltip yet.
        if (glyph == _glyph && tooltip == toolTip())
            return;
        _glyph = glyph;
        setToolTip(tooltip);
        update();
    }
    VideoGlyph glyph() const { return _glyph; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // Centres the symbol in the button: a 20 px symbol on a 34 px side leaves 7 px all round.
        const QRectF box((width() - _symbol) / 2.0, (height() - _symbol) / 2.0, _symbol, _symbol);
        paintVideoGlyph(p, _glyph, box, Qt::white);
    }

private:
    int _symbol;
    VideoGlyph _glyph = VideoGlyph::play;
};

// The time of the bar: white tabular figures on one line that fade out at the end when they do not fit.
class VideoTimeText : public QWidget {
public:
    VideoTimeText(double pixels, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("video-time"));
        QFont f = font();
        // Pixel sizes are whole numbers here and halves round away from zero, so 11.5 becomes 12.
        f.setPixelSize(int(std::lround(pixels)));
        setFont(f);
        // Clicks and moves over the time fall through to the bar beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setText(const QString &text)
    {
        // Setting the text does not resize the widget; the bar places its parts again after it has
        // set a new text.
        if (text == _text)
            return;
        _text = text;
        update();
    }
    QString text() const { return _text; }
    // Rounds up and adds 2 px of slack, so text given exactly this width passes the check in
    // paintEvent: an advance of 61.3 gives 64.
    int naturalWidth() const { return int(std::ceil(QFontMetricsF(font()).horizontalAdvance(_text))) + 2; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const bool fits = naturalWidth() <= width();
        if (fits) {
            p.setPen(Qt::white);
        } else {
            // The gradient covers the last 18 px, or the whole widget when it is narrower than
            // that. Text takes its colour from the pen, so the pen's brush is what makes the
            // figures fade.
            QLinearGradient fade(std::max(0, width() - 18), 0, width(), 0);
            fade.setColorAt(0, Qt::white);
            fade.setColorAt(1, QColor(255, 255, 255, 0));
            p.setPen(QPen(QBrush(fade), 1));
        }
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, _text);
    }

private:
    QString _text;
};

// The seek bar: a 3 px track, teal before the thumb, with a white thumb; dragging reports values
// and never seeks by itself.
class VideoSeekBar : public QWidget {
public:
    // The halo is the margin kept free at both ends of the track, which leaves room for the thumb
    // at the extremes; paintEvent and valueAt() both use it.
    VideoSeekBar(int thumb, int halo, QWidget *parent) : QWidget(parent), _thumb(thumb), _halo(halo)
    {
        setObjectName(QStringLiteral("video-seek"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    std::function<void(double)> onDrag; // start and each move
    // Called once when the left button is released after a drag, with the value at that point. The
    // owner does the seeking.
    std::function<void(double)> onEnd;

    // The one place where the shown value changes. A drag moves the thumb by a round trip: onDrag
    // gives the value to the owner, which calls this again with it.
    void setRange(double max, double value, bool enabled)
    {
        _max = max;
        _value = value;
        setEnabled(enabled);
        update();
    }
    double value() const { return _value; }
    double max() const { return _max; }
    bool dragging() const { return _dragging; }
    // The value at an x of the widget.
    double valueAt(double x) const
    {
        // The span is at least 1 so a very narrow widget never divides by zero, and the clamp
        // handles a pointer dragged past either end. With a width of 224 and a halo of 12 the span
        // is 200, so x = 112 gives half of _max.
        const double span = std::max(1.0, width() - 2.0 * _halo);
        return std::clamp((x - _halo) / span, 0.0, 1.0) * _max;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double y = height() / 2.0;
        const double left = _halo;
        // Never left of the start, so the track has no negative length when the widget is narrower
        // than two halos.
        const double right = std::max(left, width() - double(_halo));
        const double fraction = _max > 0 ? std::clamp(_value / _max, 0.0, 1.0) : 0.0;
        // The inverse of valueAt(), which keeps the thumb under the pointer: a width of 224, a
        // halo of 12 and a fraction of 0.5 give 12 + 200 * 0.5 = 112.
        const double at = left + (right - left) * fraction;
        p.fillRect(QRectF(left, y - 1.5, right - left, 3), QColor(255, 255, 255, 64));
        p.fillRect(QRectF(left, y - 1.5, at - left, 3), QColor::fromRgba(DozPalette::of(this).teal));
        // A disabled bar, as used while the duration is unknown, shows its track without a thumb.
        if (isEnabled()) {
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(at, y), _thumb, _thumb);
        }
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (!isEnabled() || event->button() != Qt::LeftButton)
            return;
        _dragging = true;
        if (onDrag)
            onDrag(valueAt(event->position().x()));
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        event->accept();
        // Qt keeps sending moves to the pressed widget while the button is down, even outside its
        // edges, so a drag goes on there with clamped values.
        if (_dragging && onDrag)
            onDrag(valueAt(event->position().x()));
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        if (!_dragging || event->button() != Qt::LeftButton)
            return;
        // Cleared before onEnd, so dragging() already answers false while the owner handles the
        // final value.
        _dragging = false;
        if (onEnd)
            onEnd(valueAt(event->position().x()));
    }

private:
    int _thumb;
    int _halo;
    double _max = 1.0;
    double _value = 0.0;
    bool _dragging = false;
};

// ------------------------------------------------------------------------------- failure card

namespace {

// A text button with a symbol before its words.
class CardButton : public VideoTapSurface {
public:
    CardButton(const QString &key, VideoGlyph glyph, const QString &text, std::function<void()> onTap)
        : VideoTapSurface(std::move(onTap)), _glyph(glyph), _text(text)
    {
        setObjectName(key);
        setCursor(Qt::PointingHandCursor);
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::DemiBold);
        setFont(f);
        setAccessibleName(text);
        // Must come after setFont(), because sizeHint() measures the words with the current font.
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override
    {
        // The text width plus an 18 px symbol, a 6 px gap and 8 px of padding at each side. Text
        // of 50.2 px gives 51 + 40 = 91. paintEvent uses the same numbers, so a change here must
        // be made there too.
        return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(_text))) + 18 + 6 + 16, 34};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QColor colour = QColor::fromRgba(DozPalette::of(this).tealText);
        paintVideoGlyph(p, _glyph, QRectF(8, (height() - 18) / 2.0, 18, 18), colour);
        p.setPen(colour);
        p.drawText(QRectF(8 + 18 + 6, 0, width() - 32, height()), Qt::AlignLeft | Qt::AlignVCenter, _text);
    }

private:
    VideoGlyph _glyph;
    QString _text;
};

// The row of the card's buttons: side by side when they fit, else one under the other.
class CardButtons : public QWidget {
public:
    // Takes the buttons over as children, so they are destroyed with the row. The list keeps their
    // order for placing them.
    explicit CardButtons(QList<QWidget *> buttons) : _buttons(std::move(buttons))
    {
        for (QWidget *b : _buttons)
            b->setParent(this);
    }
    // Must agree with resizeEvent, which makes the same one-row test. Buttons 100 and 90 wide need
    // 190: a width of 250 gives one row of 34, a width of 180 gives two rows, 68 high.
    int heightForWidth(int w) const override { return fitsOnOneRow(w) ? 34 : 34 * int(_buttons.size()); }
    bool hasHeightForWidth() const override { return true; }
    QSize sizeHint() const override { return {rowWidth(), 34}; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        if (fitsOnOneRow(width())) {
            // Centres the buttons as a group: at a width of 250, buttons of 100 and 90 start at
            // (250 - 190) / 2 = 30 and at 130.
            int x = (width() - rowWidth()) / 2;
            for (QWidget *b : _buttons) {
                b->move(x, 0);
                x += b->width();
            }
        } else {
            int y = 0;
            for (QWidget *b : _buttons) {
                b->move((width() - b->width()) / 2, y);
                y += b->height();
            }
        }
    }

private:
    int rowWidth() const
    {
        int w = 0;
        for (QWidget *b : _buttons)
            w += b->width();
        return w;
    }
    bool fitsOnOneRow(int w) const { return rowWidth() <= w; }

    QList<QWidget *> _buttons;
};

} // namespace

VideoFailureCard::VideoFailureCard(const QString &text, bool canRetry, QWidget *parent) : QWidget(parent), _text(text)
{
    setObjectName(QStringLiteral("video-failure"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    // This stretch and the equal one at the end keep the contents in the middle of the card's
    // height.
    column->addStretch(1);
    // An empty widget that only reserves space in the layout; the card's paintEvent draws the
    // symbol at its position.
    auto *symbol = new QWidget;
    symbol->setFixedSize(30, 30);
    symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    // paintEvent finds the slot by this name, so both places must use the same string.
    symbol->setObjectName(QStringLiteral("video-failure-symbol"));
    _label = new QLabel(text);
    QFont f = _label->font();
    f.setPixelSize(13);
    _label->setFont(f);
    _label->setAlignment(Qt::AlignCenter);
    _label->setWordWrap(true);
    QPalette pal = _label->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(DozPalette::of(this).muted));
    _label->setPalette(pal);
    column->addWidget(_label);
    QList<QWidget *> buttons;
    // Retry is offered on request, while the download button is there in either case. The buttons
    // report through the card's signals and do nothing themselves.
    if (canRetry)
        buttons.append(new CardButton(QStringLiteral("video-retry"), VideoGlyph::refresh, doz::tr("Thử lại"),
                                      [this] { emit retryAsked(); }));
    buttons.append(new CardButton(QStringLiteral("video-save"), VideoGlyph::download, doz::tr("Tải về"),
                                  [this] { emit downloadAsked(); }));
    column->addWidget(new CardButtons(buttons));
    column->addStretch(1);
}

void VideoFailureCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const DozPalette &palette = DozPalette::of(this);
    // A parent paints before its children, so this background and the symbol lie beneath the label
    // and the buttons.
    p.fillRect(rect(), QColor::fromRgba(palette.ink));
    // The crossed-out camera sits in the column's first slot.
    if (auto *symbol = findChild<QWidget *>(QStringLiteral("video-failure-symbol")))
        paintVideoGlyph(p, VideoGlyph::cameraOff, QRectF(symbol->geometry()), QColor::fromRgba(palette.muted));
}

// ------------------------------------------------------------------------------------ overlay

// The spinner or the centre play mark; paints only and lets every pointer event through.
class VideoPlayerView::Overlay : public QWidget {
public:
    explicit Overlay(VideoPlayerView *view) : QWidget(view), _view(view)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Holds the loop builder just as long as the spinner is visible. An existing one is kept when
    // the status changes again during buffering, so it is not rebuilt each time. A completed or
    // failed video does not count as buffering, even if that flag is still set.
    void sync()
    {
        const VideoStatus &s = _view->_status();
        const bool spinning = s.buffering && !s.completed && s.error.isEmpty();
        if (spinning && !_spin)
            _spin = std::make_unique<PacedLoopBuilder>(this, &downloadSpin());
        else if (!spinning)
            _spin.reset();
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VideoStatus &s = _view->_status();
        // After an error nothing is drawn here, since the failure card covers the player.
        if (!s.error.isEmpty())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        if (s.buffering && !s.completed) {
            const QRectF box(centre.x() - 15, centre.y() - 15, 30, 30);
            p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
            // drawArc takes sixteenths of a degree and counts anticlockwise, so the minus sign
            // turns the spinner clockwise: a value of 0.25 gives -1440, a quarter turn. The arc
            // itself spans 270 degrees.
            const int start = int(std::lround(-downloadSpin().value() * 360.0 * 16));
            // The inset is half of the 3 px pen, which keeps the stroke inside the 30 px box.
            p.drawArc(box.adjusted(1.5, 1.5, -1.5, -1.5), start, 270 * 16);
            return;
        }
        // Reached when the video is not buffering; during plain playback the overlay stays empty.
        // At the end of the video the replay symbol takes the place of the play symbol.
        if (!s.playing) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 153));
            p.drawEllipse(centre, 28, 28);
            paintVideoGlyph(p, s.completed ? VideoGlyph::replay : VideoGlyph::play,
                            QRectF(centre.x() - 17, centre.y() - 17, 34, 34), Qt::white);
        }
    }

private:
    VideoPlayerView *_view;
    std::unique_ptr<PacedLoopBuilder> _spin;
};

// ---------------------------------------------------------------------------------------- bar

class VideoPlayerView::Bar : public QWidget {
public:
    explicit Bar(VideoPlayerView *view) : QWidget(view), _view(view)
    {
        setObjectName(QStringLiteral("video-bar-shield"));
        // Lets moves without a pressed button arrive, so hovering over the bar keeps it shown.
        setMouseTracking(true);
        const bool small = view->_in.inlineForm;
        const int side = small ? 34 : 48;
        const int symbol = small ? 20 : 26;
        // The callbacks hold a guarded pointer, which turns null once the player is destroyed, and
        // they check it before use.
        QPointer<VideoPlayerView> self(view);
        _toggle = new VideoBarButton(QStringLiteral("video-toggle"), side, symbol, [self] {
            if (self) {
                self->_toggle();
            }
        });
        _mute = new VideoBarButton(QStringLiteral("video-mute"), side, symbol, [self] {
            if (!self)
                return;
            detach(self->_in.engine->setMuted(!self->_status().muted), "video mute");
            self->_show();
        });
        _full = new VideoBarButton(QStringLiteral("video-fullscreen"), side, symbol, [self] {
            if (!self)
                return;
            emit self->fullScreenAsked();
            // Checked a second time because a slot connected to the signal may destroy the player.
            if (self)
                self->_show();
        });
        _time = new VideoTimeText(small ? 11.5 : 13, this);
        _seek = new VideoSeekBar(small ? 5 : 7, small ? 12 : 18, this);
        _seek->onDrag = [self](double value) {
            if (!self)
                return;
            // While dragging, the value is just recorded and the bar redrawn from it; the engine
            // hears nothing until the release.
            self->_drag = value;
            self->_bar();
        };
        _seek->onEnd = [self](double value) {
            if (!self)
                return;
            // Stays set until _seekTo() has finished. Without it the thumb would go back to the
            // old position while the engine is still seeking.
            self->_drag = value;
            detach(self->_seekTo(value), "video seek");
        };
        // The order matters: place() addresses these as _targets[0] for play, [1] for mute and [2]
        // for full screen.
        for (VideoBarButton *b : {_toggle, _mute, _full}) {
            auto *target = new CompactTapTarget(b, this);
            _targets.append(target);
        }
    }

    void sync()
    {
        const VideoStatus &s = _view->_status();
        const double d = seconds(s.duration);
        // With no duration yet the seek bar is disabled, and its range of 1.0 is just a filler.
        // The value is 0 then unless a drag is held.
        const bool works = d > 0;
        // A held drag value wins over the engine's position. Both the thumb and the time text use
        // v, so the time runs along with the thumb.
        const double v = _view->_drag ? *_view->_drag : (works ? std::clamp(seconds(s.position), 0.0, d) : 0.0);
        _seek->setRange(works ? d : 1.0, v, works);
        _time->setText(videoTime(microsOf(v)) + QStringLiteral(" / ") + videoTime(s.duration));
        _toggle->setGlyph(s.playing ? VideoGlyph::pause : VideoGlyph::play,
                          s.playing ? doz::tr("Tạm dừng") : doz::tr("Phát"));
        _mute->setGlyph(s.muted ? VideoGlyph::volumeOff : VideoGlyph::volume,
                        s.muted ? doz::tr("Bật tiếng") : doz::tr("Tắt tiếng"));
        const bool full = _view->_in.fullScreen;
        _full->setGlyph(full ? VideoGlyph::fullScreenExit : VideoGlyph::fullScreen,
                        full ? doz::tr("Thoát toàn màn hình") : doz::tr("Toàn màn hình"));
        // Comes after setText() because the width of the time decides where the seek bar starts in
        // the one-row form.
        place();
    }

    // The bar's height at a width.
    int heightAt(int w) const
    {
        // Takes the width as an argument because _layout() asks before the bar has its new size.
        // In the larger form and full screen, one row needs 4 + 10 + 48 = 62; below kOneRowMin the
        // seek bar's own line is added. The sizes must match those in place().
        const bool small = _view->_in.inlineForm;
        const int side = small ? 34 : 48;
        const int top = small ? 0 : 4;
        const int bottom = _view->_in.fullScreen ? 10 : 0;
        return top + bottom + side + (w >= kOneRowMin ? 0 : kSeekLine);
    }
    bool oneRow() const { return width() >= kOneRowMin; }
    VideoSeekBar *seek() const { return _seek; }
    VideoTimeText *time() const { return _time; }

    void place()
    {
        const bool small = _view->_in.inlineForm;
        const int side = small ? 34 : 48;
        const int top = small ? 0 : 4;
        const int left = 4;
        const int right = width() - 4;
        // At a width of 500 with 34 px buttons and an 80 px time: play at 4, time at 42, seek bar
        // from 126 to 428, mute at 428 and full screen at 462, ending at 496. The seek bar takes
        // what is left over, down to zero.
        if (oneRow()) {
            int x = left;
            _targets[0]->setGeometry(x, top, side, side);
            x += side;
            const int timeWidth = _time->naturalWidth();
            _time->setGeometry(x + 4, top, timeWidth, side);
            x += timeWidth + 8;
            const int seekRight = right - 2 * side;
            _seek->setGeometry(x, top, std::max(0, seekRight - x), side);
            _targets[1]->setGeometry(seekRight, top, side, side);
            _targets[2]->setGeometry(seekRight + side, top, side, side);
        } else {
            _seek->setGeometry(left, top, right - left, kSeekLine);
            const int y = top + kSeekLine;
            _targets[0]->setGeometry(left, y, side, side);
            const int timeRight = right - 2 * side;
            // In two rows the time gets the space between the play and mute buttons, whatever its
            // text needs. When that is too little, the text fades out at its end.
            _time->setGeometry(left + side + 4, y, std::max(0, timeRight - left - side - 4), side);
            _targets[1]->setGeometry(timeRight, y, side, side);
            _targets[2]->setGeometry(timeRight + side, y, side, side);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, 166)); }
    void resizeEvent(QResizeEvent *) override { place(); }
    // The bar takes every tap, so a tap on it never plays or pauses.
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::BackButton) {
            // An ignored event goes on to the parent, so the back button gets through the bar to
            // the player, which ignores it as well and passes it further up.
            event->ignore();
            return;
        }
        event->accept();
        _view->_show();
    }
    // Mirrors the press: the same button must be let through on release too, or the parent would
    // see half a click.
    void mouseReleaseEvent(QMouseEvent *event) override { event->setAccepted(event->button() != Qt::BackButton); }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        event->accept();
        _view->_show();
    }

private:
    VideoPlayerView *_view;
    VideoBarButton *_toggle;
    VideoBarButton *_mute;
    VideoBarButton *_full;
    VideoTimeText *_time;
    VideoSeekBar *_seek;
    QList<CompactTapTarget *> _targets;
};

// ------------------------------------------------------------------------------------- player

VideoPlayerView::VideoPlayerView(VideoPlayerInputs inputs, QWidget *parent)
    : QWidget(parent), _in(std::move(inputs)), _fade(std::make_unique<Motion>(kFadeMs))
{
    setObjectName(QStringLiteral("video-player"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(false);
    // The engine supplies the widget that shows the picture. It becomes a child of the player and
    // ignores the mouse, so clicks on the picture reach the player's own handlers.
    _picture = _in.engine->view();
    _picture->setParent(this);
    _picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Creation order is stacking order: the overlay lies above the picture and the bar above the
    // overlay.
    _overlay = new Overlay(this);
    _barView = new Bar(this);
    // The button exists in the inline form outside full screen; elsewhere _download must be
    // checked before use.
    if (_in.inlineForm && !_in.fullScreen) {
        _download = new DownloadButton(_in.progress, _in.fileSize, this);
        _download->setObjectName(QStringLiteral("video-download"));
        connect(_download, &DownloadButton::downloadAsked, this, &VideoPlayerView::downloadAsked);
        connect(_download, &DownloadButton::cancelAsked, this, &VideoPlayerView::cancelAsked);
    }
    // Set before the handler is connected, so the starting value does not run it.
    _fade->setValue(1.0);
    connect(_fade.get(), &Motion::changed, this, [this](double value) {
        if (value >= 1.0) {
            // At full opacity the effect is removed, which also deletes it, so the bar is painted
            // directly and not through an offscreen image. The next fade creates a new one.
            _barView->setGraphicsEffect(nullptr);
            return;
        }
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(_barView->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(_barView);
            _barView->setGraphicsEffect(effect);
        }
        effect->setOpacity(value);
    });
    // Recorded before listening starts, so the first change is compared with the real state and
    // not taken for a start or a stop.
    _lastPlaying = _status().playing;
    _listening = connect(&_in.engine->status(), &VideoStatusValue::changed, this, [this] { _changed(); });
    // The signal reports later changes, so the current status has to be applied once by hand,
    // including an error that is already there.
    _bar();
    _failed();
    _later();
}

VideoPlayerView::~VideoPlayerView()
{
    _hide.cancel();
    // Left to Qt, the connection would last until the QObject base is destroyed, when the members
    // that _changed() uses are already gone.
    disconnect(_listening);
}

QWidget *VideoPlayerView::bar() const
{
    return _barView;
}

QString VideoPlayerView::timeText() const
{
    // The text as shown, so during a drag it holds the dragged time and not the engine's position.
    return _barView->time()->text();
}

// Brings the bar and the overlay in line with the status and _drag. Call it after changing either.
void VideoPlayerView::_bar()
{
    _barView->sync();
    _overlay->sync();
}

void VideoPlayerView::_failed()
{
    const QString error = _status().error;
    if (error.isEmpty()) {
        if (_failure) {
            delete _failure;
            // Back to null, so a later error builds a new card and _layout() does not touch the
            // deleted one.
            _failure = nullptr;
        }
        _barView->setVisible(true);
        return;
    }
    _barView->setVisible(false);
    // The card's text does not depend on the error, so a card that is already up can stay as it
    // is.
    if (_failure)
        return;
    _failure = new VideoFailureCard(doz::tr("Không phát được video này."), false, this);
    connect(_failure, &VideoFailureCard::downloadAsked, this, &VideoPlayerView::downloadAsked);
    // The card is in no layout, and no resize need follow, so it gets its size here; _layout()
    // keeps it up to date afterwards.
    _failure->setGeometry(rect());
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    _failure->show();
    // The new card would otherwise lie above the download button, which was created earlier.
    if (_download)
        _download->raise();
}

void VideoPlayerView::_changed()
{
    const bool playing = _status().playing;
    _bar();
    _failed();
    // Just a switch between playing and paused affects the hiding. Calling _later() at every
    // change, such as a new position, would keep rearming the timer during playback. When playback
    // stops, the bar is brought back.
    if (playing != _lastPlaying) {
        _lastPlaying = playing;
        if (playing)
            _later();
        else
            _show();
    }
}

void VideoPlayerView::_show()
{
    // Mouse moves call this constantly, so the fade is started only if the bar is hidden, while
    // the timer is started again each time.
    if (!_shown)
        _setShown(true);
    _later();
}

void VideoPlayerView::_later()
{
    QPointer<VideoPlayerView> self(this);
    // The conditions are tested when the timer fires, not when it is set, so a bar that is paused
    // or being dragged stays up. Nothing rearms the timer in that case; the end of a seek or the
    // next _show() does.
    _hide.start(kHideMs, [self] {
        if (self && self->_status().playing && !self->_drag)
            self->_setShown(false);
    });
}

void VideoPlayerView::_setShown(bool shown)
{
    _shown = shown;
    // A faded bar is still in place at zero opacity. Letting the mouse through makes a click there
    // reach the player instead of an invisible button.
    _barView->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    setCursor(shown ? Qt::PointingHandCursor : Qt::BlankCursor);
    _fade->animateTo(shown ? 1.0 : 0.0, kFadeMs);
}

void VideoPlayerView::_toggle()
{
    detach(_toggleTask(), "video toggle");
}

QCoro::Task<> VideoPlayerView::_toggleTask()
{
    // The player may be destroyed while the engine is working, so the guarded pointer is taken
    // before the wait and checked after it.
    QPointer<VideoPlayerView> self(this);
    VideoEngine *engine = _in.engine;
    if (!_status().playing)
        co_await engine->play();
    else
        co_await engine->pause();
    if (self)
        self->_show();
}

// Ends a drag: waits for the engine, then gives the bar back to the reported position.
QCoro::Task<> VideoPlayerView::_seekTo(double value)
{
    QPointer<VideoPlayerView> self(this);
    co_await _in.engine->seek(microsOf(value));
    if (!self)
        co_return;
    // Dropped after the seek and before _bar(), so the refresh reads the engine's position.
    // _later() follows because a timer that fired while _drag was set did nothing.
    _drag.reset();
    _bar();
    _later();
}

void VideoPlayerView::_nudge(qint64 deltaUs)
{
    const VideoStatus &s = _status();
    // Counts from the reported position and keeps the result inside the video: 3 s with a step of
    // -5 s gives -2 s, which becomes 0.
    Micros target = s.position + Micros(deltaUs);
    if (target < Micros(0))
        target = Micros(0);
    // A duration of zero means it is not known yet, so there is no upper limit to apply.
    if (s.duration > Micros(0) && target > s.duration)
        target = s.duration;
    detach(_in.engine->seek(target), "video nudge");
    _show();
}

void VideoPlayerView::_tap()
{
    // Takes the focus so that the space bar and the arrow keys work after a click.
    setFocus(Qt::MouseFocusReason);
    _toggle();
}

// Returns true when the key was used. With false, keyPressEvent() ignores the event and it goes on
// to the parent.
bool VideoPlayerView::_key(QKeyEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    // Play, mute and full screen refuse repeats, since holding the key would flip them back and
    // forth. The arrow keys accept them, so holding one keeps stepping.
    const bool repeat = event->isAutoRepeat();
    switch (event->key()) {
    case Qt::Key_Space:
        if (repeat)
            return false;
        _toggle();
        return true;
    case Qt::Key_Escape:
        // Outside full screen Escape is left to the surroundings. Inside, it sends the same signal
        // that is used for entering, so the receiver has to know the current state.
        if (!_in.fullScreen)
            return false;
        emit fullScreenAsked();
        return true;
    case Qt::Key_Left:
        _nudge(-kNudgeUs);
        return true;
    case Qt::Key_Right:
        _nudge(kNudgeUs);
        return true;
    case Qt::Key_M:
        if (repeat)
            return false;
        detach(_in.engine->setMuted(!_status().muted), "video mute");
        return true;
    case Qt::Key_F:
        if (repeat)
            return false;
        emit fullScreenAsked();
        return true;
    default:
        return false;
    }
}

void VideoPlayerView::keyPressEvent(QKeyEvent *event)
{
    // The bubble's own keys come without modifiers; the rest goes on to the screen.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        // Shift is not in the mask, so Shift with F still counts as F.
        event->ignore();
        return;
    }
    if (_key(event))
        event->accept();
    else
        event->ignore();
}

void VideoPlayerView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        // The mouse's back button belongs to the page around the player.
        event->ignore();
        return;
    }
    _pressed = true;
    event->accept();
}

void VideoPlayerView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // A tap needs the press and the release both on the player; dragging off before letting go
    // cancels it.
    const bool tap = _pressed && rect().contains(event->position().toPoint());
    _pressed = false;
    event->accept();
    if (tap)
        _tap();
}

void VideoPlayerView::paintEvent(QPaintEvent *)
{
    // The picture is drawn on black.
    QPainter(this).fillRect(rect(), Qt::black);
}

void VideoPlayerView::mouseMoveEvent(QMouseEvent *event)
{
    // Mouse tracking is on, so plain hovering arrives here and brings back the bar and the cursor.
    event->accept();
    _show();
}

// Places the children by hand, as the player has no layout. It has to run when the size changes
// and when the player is first shown.
void VideoPlayerView::_layout()
{
    _picture->setGeometry(rect());
    _overlay->setGeometry(rect());
    // The bar's height depends on its width, so it is asked for first and then measured up from
    // the bottom edge: 34 px in a player 360 high puts the bar at y = 326.
    const int h = _barView->heightAt(width());
    _barView->setGeometry(0, height() - h, width(), h);
    if (_failure)
        _failure->setGeometry(rect());
    if (_download) {
        // Resized before it is moved, because its position, 8 px from the top right corner, is
        // worked out from its width.
        _download->resize(_download->sizeHint());
        _download->move(width() - 8 - _download->width(), 8);
        _download->raise();
    }
}

void VideoPlayerView::resizeEvent(QResizeEvent *)
{
    _layout();
}

void VideoPlayerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Done again on showing, so the children are in place even without a resize beforehand.
    _layout();
    // In full screen the keys, Escape among them, should work without a click first.
    if (_in.fullScreen)
        setFocus(Qt::OtherFocusReason);
}

} // namespace doz
