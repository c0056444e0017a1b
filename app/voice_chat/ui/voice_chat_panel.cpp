/*
 * Shows the running call in full, over the window or docked in a side column. _build is the full
 * refresh: it stores the time and a snapshot of the app state, then fills header, mascot, lines,
 * card, hint and buttons, which read those two and so depend on that order. Between refreshes a
 * clock second renews the clock and the waiting title, and a segment change of the player renews
 * the card alone. Taps go to the driver, whose changed signal leads back into _build. The driver
 * is held weakly and may vanish before the panel does.
 */
#include "voice_chat/ui/voice_chat_panel.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "appearance/ticker_mode.h"
#include "avatars/ui/avatar.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "models/plan.h"
#include "models/user_settings.h"
#include "people/chat_bots.h"
#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "state/voice_state.h"
#include "voice/ui/audio_device_menu.h"
#include "voice/ui/audio_device_notices.h"
#include "voice/voice_player.h"
#include "voice_chat/clock_label.h"
#include "voice_chat/reading_spans.h"
#include "voice_chat/ring_level.h"
#include "voice_chat/ui/connected_clock.h"
#include "voice_chat/ui/mascot/mascot_controller.h"
#include "voice_chat/ui/mascot/mascot_frame.h"
#include "voice_chat/ui/mascot/voice_mascot.h"
#include "voice_chat/voice_chat_driver.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLayoutItem>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QSizePolicy>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

namespace doz {

// The values are positional, so they depend on the order in which Form declares its fields;
// reordering those changes both layouts.
const VoiceChatPanel::Form VoiceChatPanel::kFull{34, 176, 36, 28, 36, 116};
const VoiceChatPanel::Form VoiceChatPanel::kDocked{32, 160, 18, 18, 20, 104};

namespace {

constexpr int kSide = 24;
constexpr int kHeaderButton = 36;
constexpr int kDockedDiameter = 56;
constexpr int kWarningSide = 12;
// Distance from the panel's bottom edge up to the warning's bottom edge, used by _placeWarning.
constexpr int kWarningBottomFull = 166;
constexpr int kWarningBottomDocked = 120;
constexpr int kCardBar = 3;
constexpr int kCardPad = 14;

enum class Glyph { chevronDown, headset, headsetOff, speaker, headphones, equaliser, dots, micOff, callEnd };

QColor atOpacity(QRgb colour, double opacity)
{
    // The given opacity replaces the colour's own alpha and is not multiplied with it: a
    // half-transparent colour asked for at 0.16 comes out at 0.16.
    QColor c = QColor::fromRgba(colour);
    c.setAlphaF(opacity);
    return c;
}

void paintHeadset(QPainter &p, const QRectF &b, const QColor &colour, bool crossed)
{
    // Sizes are shares of the box's width, so the shape scales with its button; the height counts
    // only for the end of the slash.
    const double w = b.width();
    // The stroke is 9 % of the width but at least 1.5: a 20 px box gets 1.8, a 12 px box would get
    // 1.08 and is raised to 1.5.
    QPen pen(colour, std::max(1.5, w * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF arc(b.left() + w * 0.14, b.top() + w * 0.14, w * 0.72, w * 0.72);
    // Qt measures arcs in sixteenths of a degree; this is the upper half of the circle.
    p.drawArc(arc, 0, 180 * 16);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(b.left() + w * 0.1, b.top() + w * 0.5, w * 0.2, w * 0.34), w * 0.06, w * 0.06);
    p.drawRoundedRect(QRectF(b.right() - w * 0.3, b.top() + w * 0.5, w * 0.2, w * 0.34), w * 0.06, w * 0.06);
    if (crossed) {
        p.setPen(pen);
        p.drawLine(QPointF(b.left() + w * 0.12, b.top() + w * 0.12),
                   QPointF(b.right() - w * 0.12, b.bottom() - w * 0.12));
    }
}

void paintGlyph(QPainter &p, Glyph glyph, const QRectF &b, const QColor &colour)
{
    // Pen, brush and render hint are changed below, so the caller's painter is put back as it was
    // at the end.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double w = b.width();
    QPen pen(colour, std::max(1.5, w * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (glyph) {
    case Glyph::chevronDown:
        p.setPen(pen);
        p.drawPolyline(QList<QPointF>{{b.left() + w * 0.22, b.top() + w * 0.38},
                                      {b.center().x(), b.top() + w * 0.64},
                                      {b.right() - w * 0.22, b.top() + w * 0.38}});
        break;
    case Glyph::headset:
    case Glyph::headsetOff:
    case Glyph::headphones:
        paintHeadset(p, b, colour, glyph == Glyph::headsetOff);
        break;
    case Glyph::speaker: {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        QPainterPath cone;
        cone.moveTo(b.left() + w * 0.12, b.top() + w * 0.38);
        cone.lineTo(b.left() + w * 0.3, b.top() + w * 0.38);
        cone.lineTo(b.left() + w * 0.52, b.top() + w * 0.18);
        cone.lineTo(b.left() + w * 0.52, b.top() + w * 0.82);
        cone.lineTo(b.left() + w * 0.3, b.top() + w * 0.62);
        cone.lineTo(b.left() + w * 0.12, b.top() + w * 0.62);
        cone.closeSubpath();
        p.drawPath(cone);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Starting at -50 degrees and spanning 100, each wave is centred on the horizontal, to the
        // right of the cone.
        p.drawArc(QRectF(b.left() + w * 0.4, b.top() + w * 0.3, w * 0.3, w * 0.4), -50 * 16, 100 * 16);
        p.drawArc(QRectF(b.left() + w * 0.36, b.top() + w * 0.16, w * 0.5, w * 0.68), -50 * 16, 100 * 16);
        break;
    }
    case Glyph::equaliser: {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        const double bar = w * 0.12;
        const double heights[] = {0.36, 0.7, 0.5, 0.84, 0.42};
        for (int i = 0; i < 5; ++i) {
            const double h = w * heights[i];
            // The bars share the middle 80 % of the width. For a width of 100 each bar is 12 wide
            // and they start at 10, 27, 44, 61 and 78, so the last one ends at 90.
            const double x = b.left() + w * 0.1 + i * (w * 0.8 - bar) / 4;
            p.drawRoundedRect(QRectF(x, b.center().y() - h / 2, bar, h), bar / 2, bar / 2);
        }
        break;
    }
    case Glyph::dots: {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        const double r = w * 0.1;
        for (int i = -1; i <= 1; ++i)
            p.drawEllipse(QPointF(b.center().x() + i * w * 0.32, b.center().y()), r, r);
        break;
    }
    case Glyph::micOff:
        paintIcon(p, Icon::micOff, b, colour);
        break;
    case Glyph::callEnd:
        paintIcon(p, Icon::callEnd, b, colour);
        break;
    }
    p.restore();
}

bool listeningGroup(VoiceChatState state)
{
    // The states in which it is the user's turn; Ring uses them both to pick its look and to
    // decide whether to follow the microphone level.
    return state == VoiceChatState::idle || state == VoiceChatState::listening || state == VoiceChatState::capturing;
}

QString routeLabel(VoiceRoute route)
{
    switch (route) {
    case VoiceRoute::speaker:
        return doz::tr("Loa ngoài");
    case VoiceRoute::headset:
        return doz::tr("Tai nghe");
    case VoiceRoute::earpiece:
        return doz::tr("Máy|loa trong");
    }
    return {};
}

QString clockOf(const QDateTime &from, const QDateTime &to)
{
    return clockLabel(std::chrono::milliseconds(from.msecsTo(to)));
}

} // namespace

// What the last build showed of the app state; a tick that finds it changed rebuilds the panel.
struct VoiceChatPanel::Shown {
    QString name;
    QString avatar;
    QString language;
    QList<std::pair<QString, QString>> jobs; // the first three, while waiting for the bot
    // Compares member by member, so a field added to this struct counts as a reason to rebuild
    // without further code.
    bool operator==(const Shown &) const = default;
};

// Words laid out in the width, at most maxLines of them, the last cut with an ellipsis; one range
// may carry a background.
class VoiceChatPanel::Text : public QWidget {
public:
    Text(const QString &key, TypeStyle style, int maxLines, Qt::Alignment align, QWidget *parent = nullptr)
        : QWidget(parent), _maxLines(maxLines), _align(align)
    {
        setObjectName(key);
        setFont(typeFont(font(), style));
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The height depends on how the words wrap, so the layout has to ask for it at the width
        // it is about to give.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    const QString &text() const { return _text; }
    void setText(const QString &text)
    {
        if (text == _text)
            return;
        // A one-line text keeps its height while it has words: the clock's second repaints it alone.
        const bool relayout = _maxLines != 1 || text.isEmpty() != _text.isEmpty();
        _text = text;
        setAccessibleName(text);
        if (relayout)
            updateGeometry();
        update();
    }
    void setColour(const QColor &colour)
    {
        if (colour == _colour)
            return;
        _colour = colour;
        update();
    }
    void setMaxLines(int lines)
    {
        if (lines == _maxLines)
            return;
        // Zero or less means no limit, because _lay tests for a positive one.
        _maxLines = lines;
        updateGeometry();
        update();
    }
    // The span [from, to) on colour; an empty range marks nothing.
    void setMark(int from, int to, const QColor &colour)
    {
        if (from == _markFrom && to == _markTo && colour == _mark)
            return;
        // A mark changes the background and not the wrapping, so a repaint is enough and the
        // layout is left alone.
        _markFrom = from;
        _markTo = to;
        _mark = colour;
        update();
    }
    std::pair<int, int> mark() const { return {_markFrom, _markTo}; }
    // The lines shown at the present width.
    int lines() const { return _lay(width(), nullptr); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // A text without words takes no height, so an empty line closes up but for the spacing of
        // the layout around it.
        return _text.isEmpty() ? 0 : _lay(width, nullptr) * QFontMetrics(font()).lineSpacing();
    }
    QSize sizeHint() const override
    {
        // Without a width there is nothing to wrap against, so 240 px is assumed for the estimate.
        const int w = width() > 0 ? width() : 240;
        return {w, heightForWidth(w)};
    }
    // The width may shrink to nothing, as the words wrap or are cut, but the height asked for has
    // to hold the lines that result.
    QSize minimumSizeHint() const override { return {0, heightForWidth(width() > 0 ? width() : 240)}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // With no colour set, the palette is asked at paint time, so the words follow a change of
        // palette by themselves.
        p.setPen(_colour.isValid() ? _colour : QColor::fromRgba(DozPalette::of(this).text));
        p.setFont(font());
        _lay(width(), &p);
    }

private:
    // Lays the text out in width; paints it when p is given; the line count.
    int _lay(int width, QPainter *p) const
    {
        if (_text.isEmpty() || width <= 0)
            return 0;
        // A line feed of the text breaks the line; the offsets stay those of the text.
        QString laid = _text;
        laid.replace(u'\n', QChar::LineSeparator);
        QTextLayout layout(laid, font());
        // The mark is applied for painting only, since a background does not alter the line count;
        // an empty range is skipped.
        if (p && _markTo > _markFrom) {
            QTextLayout::FormatRange range;
            range.start = _markFrom;
            range.length = _markTo - _markFrom;
            range.format.setBackground(_mark);
            layout.setFormats({range});
        }
        QTextOption option(_align);
        // A word longer than a line is broken inside rather than left to run out of the widget.
        option.setWrapMode(_maxLines == 1 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        const QFontMetrics metrics(font());
        layout.beginLayout();
        int count = 0;
        bool cut = false;
        int lastStart = 0;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // This extra line is created just to learn that more text follows; it gets no width or
            // position and is not painted.
            if (_maxLines > 0 && count == _maxLines) {
                cut = true;
                break;
            }
            line.setLineWidth(width);
            line.setPosition(QPointF(0, count * metrics.lineSpacing()));
            // Kept so that, if the text is cut, the last visible line can be made anew from here.
            lastStart = line.textStart();
            ++count;
        }
        layout.endLayout();
        // Without wrapping, a long text stays on one line and the loop sees nothing left over, so
        // its width is measured instead.
        if (_maxLines == 1 && metrics.horizontalAdvance(_text) > width)
            cut = true;
        if (!p)
            return count;
        // With a limit of two and text enough for three lines, count is 2 and drawn is 1: the
        // first line comes from the layout, the second is painted below with its ellipsis.
        const int drawn = cut ? count - 1 : count;
        for (int i = 0; i < drawn; ++i)
            layout.lineAt(i).draw(p, QPointF(0, 0));
        if (!cut)
            return count;
        // The last line shows the rest on one line, cut with an ellipsis.
        const QString rest = _text.mid(lastStart).simplified();
        const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
        const QRect box(0, (count - 1) * metrics.lineSpacing(), width, metrics.lineSpacing());
        p->drawText(box, int(_align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        return count;
    }

    QString _text;
    int _maxLines;
    Qt::Alignment _align;
    QColor _colour;
    int _markFrom = 0;
    int _markTo = 0;
    QColor _mark;
};

// A 36 px button with one glyph: the header's minimise and barge-in buttons.
class VoiceChatPanel::IconButton : public QAbstractButton {
public:
    IconButton(const QString &key, const QString &label, QWidget *parent = nullptr) : QAbstractButton(parent)
    {
        setObjectName(key);
        setFixedSize(kHeaderButton, kHeaderButton);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setText(label);
        setAccessibleName(label);
    }
    void set(Glyph glyph, QRgb DozPalette::*role)
    {
        if (glyph == _glyph && role == _role)
            return;
        _glyph = glyph;
        // The colour is kept as a pointer to a palette member and looked up while painting, so a
        // change of palette needs no new call.
        _role = role;
        update();
    }
    Glyph glyph() const { return _glyph; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        if (isDown() || underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(atOpacity(palette.text, 0.08));
            p.drawEllipse(QRectF(rect()));
        }
        // The 8 px inset leaves a 20 px glyph inside the 36 px button.
        paintGlyph(p, _glyph, QRectF(8, 8, kHeaderButton - 16, kHeaderButton - 16), QColor::fromRgba(palette.*_role));
    }

private:
    Glyph _glyph = Glyph::chevronDown;
    QRgb DozPalette::*_role = &DozPalette::text;
};

// A round call button: the disc with its glyph and the label under it. Given a press-down action
// it is a press-and-hold button: lifting or losing the press runs the press-up action, and a tap
// does nothing more.
class VoiceChatPanel::RoundButton : public QWidget {
public:
    struct Look {
        Glyph glyph = Glyph::micOff;
        QString label;
        // Outranks on: with a fill set, the glyph is white and the on flag has no effect on the
        // painting.
        std::optional<QRgb> fill;
        bool on = false;
        std::function<void()> tap;
        std::function<void()> down;
        std::function<void()> up;
    };

    explicit RoundButton(const QString &key, QWidget *parent = nullptr) : QWidget(parent)
    {
        const QString base = key.isEmpty() ? QStringLiteral("voice-chat-button") : key;
        setObjectName(key);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        _disc = new Disc(this);
        _disc->setObjectName(base + QStringLiteral("-circle"));
        _label = new Text(base + QStringLiteral("-label"), {15.5}, 2, Qt::AlignHCenter);
        column->addWidget(_disc, 0, Qt::AlignHCenter);
        column->addWidget(_label);
        column->addStretch(1);
    }

    void set(Look look)
    {
        _disc->look = std::move(look);
        _disc->setText(_disc->look.label);
        _disc->setAccessibleName(_disc->look.label);
        _label->setText(_disc->look.label);
        // The label's height is fixed, so it must be worked out again once its words have changed.
        _fit();
        _disc->update();
    }
    void setCell(int width, int diameter)
    {
        setFixedWidth(width);
        _disc->setFixedSize(diameter, diameter);
        // The docked disc of 56 px takes the small form, with 13 for the label and 6 px above it;
        // discs of 64 px and more take 15.5 and 8.
        const bool small = diameter < 64;
        _label->setFont(typeFont(font(), {small ? 13.0 : 15.5}));
        static_cast<QVBoxLayout *>(layout())->setSpacing(small ? 6 : 8);
        _fit();
    }
    QAbstractButton *disc() const { return _disc; }

private:
    // The label takes the lines it needs in the cell (two at most).
    void _fit()
    {
        // Until setCell has fixed the width, the maximum is still Qt's unlimited value, and 116 px
        // stands in for the cell.
        _label->setFixedHeight(_label->heightForWidth(maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : 116));
    }

    class Disc : public QAbstractButton {
    public:
        explicit Disc(QWidget *parent) : QAbstractButton(parent)
        {
            setCursor(Qt::PointingHandCursor);
            setFocusPolicy(Qt::NoFocus);
            connect(this, &QAbstractButton::clicked, this, [this] {
                // A click on a hold button is ignored even if a tap action is set; its work is
                // done by the press and the release.
                if (!look.down && look.tap)
                    look.tap();
            });
        }
        Look look;

    protected:
        void mousePressEvent(QMouseEvent *event) override
        {
            if (!look.down || event->button() != Qt::LeftButton)
                return QAbstractButton::mousePressEvent(event);
            // Set before the action runs, so that if the action itself leads to the disc being
            // hidden, lift() finds the hold and ends it.
            _holding = true;
            setDown(true);
            look.down();
        }
        void mouseReleaseEvent(QMouseEvent *event) override
        {
            // During a hold the pointer's position is not tested: a release outside the disc ends
            // it just as one inside does.
            if (!_holding)
                return QAbstractButton::mouseReleaseEvent(event);
            lift();
        }
        void mouseMoveEvent(QMouseEvent *event) override
        {
            // Sliding off the disc does not end a hold; moves are simply not passed on while it
            // lasts.
            if (!_holding)
                QAbstractButton::mouseMoveEvent(event);
        }
        void hideEvent(QHideEvent *event) override
        {
            // A disc hidden while held may get no release, which would leave the hold open;
            // without a hold this does nothing.
            lift();
            QAbstractButton::hideEvent(event);
        }
        bool event(QEvent *event) override
        {
            // The press is lost to a grab elsewhere: the hold ends as a release would end it.
            if (event->type() == QEvent::UngrabMouse)
                lift();
            return QAbstractButton::event(event);
        }
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const DozPalette &palette = DozPalette::of(this);
            const QRectF disc = QRectF(rect()).adjusted(1, 1, -1, -1);
            QColor icon;
            if (look.fill) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor::fromRgba(*look.fill));
                icon = Qt::white;
            } else if (look.on) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor::fromRgba(palette.text));
                icon = QColor::fromRgba(palette.panel);
            } else {
                p.setPen(Qt::NoPen);
                p.setBrush(atOpacity(palette.shadow, 0.18));
                // A second disc, 1.5 px lower, is painted first as a soft shadow under the
                // translucent face.
                p.drawEllipse(disc.translated(0, 1.5));
                p.setPen(QPen(atOpacity(palette.line, 0.9), 1.0));
                p.setBrush(atOpacity(palette.text, palette.isLight() ? 0.06 : 0.1));
                icon = QColor::fromRgba(palette.text);
            }
            p.drawEllipse(disc);
            if (isDown()) {
                p.setPen(Qt::NoPen);
                p.setBrush(atOpacity(palette.text, 0.12));
                p.drawEllipse(disc);
            }
            const double side = width() * 0.42;
            paintGlyph(p, look.glyph, QRectF((width() - side) / 2, (height() - side) / 2, side, side), icon);
        }
        bool hitButton(const QPoint &pos) const override
        {
            // Only the circle inscribed in the square counts as a hit. Squares are compared to
            // spare a root: at 56 px the limit is 784, the square of the 28 px radius.
            const QPointF d = QPointF(pos) - QRectF(rect()).center();
            return d.x() * d.x() + d.y() * d.y() <= width() * width() / 4.0;
        }

    private:
        void lift()
        {
            // Release, ungrab and hide can all follow from one press; this test lets the up action
            // run once for it.
            if (!_holding)
                return;
            // Cleared before the up action runs, since that action can lead to a rebuild or a hide
            // that comes back here.
            _holding = false;
            setDown(false);
            if (look.up)
                look.up();
        }
        // Kept outside look, because set() may replace the look during a hold, for instance when
        // the press changes the driver and the panel rebuilds. lift() then uses the up action of
        // the look in place at that moment.
        bool _holding = false;
    };

    Disc *_disc;
    Text *_label;
};

// The mascot's fallback: an outer ring, a level disc that swells with the microphone while the
// user may speak, and the core with its glyph. It repaints only when its state, its muted flag or
// the level step changes.
class VoiceChatPanel::Ring : public QWidget {
public:
    Ring(VoiceChatDriver *driver, int size, QWidget *parent = nullptr) : QWidget(parent), _level(driver->level())
    {
        setObjectName(QStringLiteral("voice-chat-ring"));
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(&_level, &ValueSignal::changed, this, [this] { update(); });
    }
    void set(VoiceChatState state, bool muted)
    {
        const bool changed = state != _state || muted != _muted;
        _state = state;
        _muted = muted;
        // Runs even when state and flag are unchanged, because it also depends on the animation
        // setting and on visibility.
        _follow();
        if (changed)
            update();
    }
    double level() const { return _level.value(); }

protected:
    // Hidden behind the mascot it follows nothing.
    void showEvent(QShowEvent *) override { _follow(); }
    void hideEvent(QHideEvent *) override { _follow(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const bool speaking = _state == VoiceChatState::speaking;
        // Sending, waiting, paused, offline and ended: nobody is speaking or being listened to, so
        // the core is plain and there is no level disc.
        const bool quiet = !speaking && !listeningGroup(_state);
        const QRgb colour = speaking ? palette.violet : palette.teal;
        const double s = width();
        const QPointF centre = QRectF(rect()).center();
        auto disc = [&](double d) { return QRectF(centre.x() - d / 2, centre.y() - d / 2, d, d); };

        p.setPen(QPen(atOpacity(colour, quiet ? 0.5 : 0.28), 1.5));
        p.setBrush(Qt::NoBrush);
        // Smaller than the widget by the pen's width, so the stroke is not clipped at the edge.
        p.drawEllipse(disc(s - 1.5));
        if (!quiet) {
            p.setPen(Qt::NoPen);
            p.setBrush(atOpacity(colour, 0.1));
            // A level of 0 gives 84 % of the size and a level of 1 the whole: in a ring of 100 px
            // the disc goes from 84 to 100.
            p.drawEllipse(disc(s * (0.84 + 0.16 * _level.value())));
        }
        const double core = s * 0.56;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(quiet ? palette.panelHigh : colour));
        p.drawEllipse(disc(core));
        const QColor muted = QColor::fromRgba(palette.muted);
        if (_state == VoiceChatState::sending) {
            const double side = core * 0.34;
            paintGlyph(p, Glyph::dots, disc(side), muted);
        } else {
            const double side = core * (quiet ? 0.3 : 0.5);
            paintGlyph(p, Glyph::equaliser, disc(side), quiet ? muted : QColor(Qt::white));
        }
    }

private:
    // The level is followed only while it is the user's turn, the microphone is open, motion is
    // allowed and the ring can be seen; if one of these fails, following stops.
    void _follow() { _level.setEnabled(listeningGroup(_state) && !_muted && !animationsDisabled() && isVisible()); }

    RingLevel _level;
    // Begins in a state outside the listening group, so a ring shown before the first set()
    // follows nothing.
    VoiceChatState _state = VoiceChatState::ended;
    bool _muted = false;
};

// The card: what the user said, or the reading (stopped, or being read with its highlight).
class VoiceChatPanel::Card : public QWidget {
public:
    explicit Card(QWidget *parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("voice-chat-card"));
        auto *column = new QVBoxLayout(this);
        // The left margin also counts the bar, 14 + 3 = 17 px, so the words keep the same distance
        // from it as from the other edges.
        column->setContentsMargins(kCardPad + kCardBar, kCardPad, kCardPad, kCardPad);
        column->setSpacing(6);
        heading = new Text(QStringLiteral("voice-chat-card-heading"), TypeScale::caption, 1, Qt::AlignLeft);
        body = new Text(QStringLiteral("voice-chat-reading"), TypeScale::body, 0, Qt::AlignLeft);
        column->addWidget(heading);
        column->addWidget(body);
    }
    Text *heading;
    Text *body;
    // The left bar's colour; none without a reading.
    QColor bar;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        QPainterPath shape;
        // Moved in by half a pixel, the 1 px outline falls on whole pixels and stays inside the
        // widget.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        p.setPen(QPen(QColor::fromRgba(palette.line), 1.0));
        p.setBrush(QColor::fromRgba(palette.panelHigh));
        p.drawPath(shape);
        if (bar.isValid()) {
            // The bar is a plain rectangle; the clip rounds it off at the card's corners.
            p.setClipPath(shape);
            p.fillRect(QRectF(0, 0, kCardBar, height()), bar);
        }
    }
};

// Laid over the panel's lower part when the user turns barge-in on: loudspeakers let the bot hear
// itself where the platform cancels no echo.
class VoiceChatPanel::Warning : public QWidget {
public:
    explicit Warning(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("voice-chat-barge-in-warning"));
        setAccessibleName(doz::tr("Ngắt lời bằng giọng"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(14, 12, 14, 10);
        column->setSpacing(6);
        text = new Text(QStringLiteral("voice-chat-barge-in-warning-text"), TypeScale::detail, 0, Qt::AlignLeft);
        text->setText(doz::tr("Chỉ bật khi đeo tai nghe kín. Loa hoặc tai nghe hở sẽ làm bot tự nghe chính mình."));
        setAccessibleDescription(text->text());
        close = new OutlineButton(doz::tr("Đóng"), this);
        close->setObjectName(QStringLiteral("voice-chat-barge-in-warning-close"));
        column->addWidget(text);
        column->addWidget(close, 0, Qt::AlignRight);
        // Hidden explicitly, since a child left alone would appear together with its parent.
        hide();
    }
    void open()
    {
        // Asking again for an open warning must not have it read out a second time.
        if (isVisible())
            return;
        show();
        raise();
        // A live region: the warning is read out as it appears.
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
    Text *text;
    QPushButton *close;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        p.setPen(QPen(QColor::fromRgba(palette.amber), 1.0));
        p.setBrush(QColor::fromRgba(palette.panelHigh));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

VoiceChatPanel::VoiceChatPanel(AppState &state, VoiceChatDriver *driver, bool docked, std::function<QDateTime()> now,
                               QWidget *parent)
    : QWidget(parent), _state(state), _driver(driver), _docked(docked), _now(std::move(now))
{
    // The constructor uses the driver without further tests, so null is not allowed here; later
    // code does test it, because the driver can be destroyed under the panel.
    Q_ASSERT(driver);
    setObjectName(QStringLiteral("voice-chat-panel"));
    setProperty("docked", docked);
    const Form &form = docked ? kDocked : kFull;

    auto *outer = new QVBoxLayout(this);
    // The side margins belong to the inner column alone, so that the button row gets the full
    // width that _placeButtons divides into cells.
    outer->setContentsMargins(0, 16, 0, form.gapUnderButtons);
    outer->setSpacing(0);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(kSide, 0, kSide, 0);
    body->setSpacing(0);
    outer->addLayout(body, 1);

    // Header.
    _header = new QWidget;
    auto *head = new QHBoxLayout(_header);
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(10);
    _minimize = new IconButton(QStringLiteral("voice-chat-minimize"), doz::tr("Thu nhỏ"));
    _avatarSlot = new QWidget;
    // The slot has a fixed size of its own, so the header does not shift while _buildHeader swaps
    // the avatar inside it.
    _avatarSlot->setFixedSize(form.avatar, form.avatar);
    // A layout made with a widget as its parent installs itself there, so the result need not be
    // kept; the next line reaches it through layout().
    new QHBoxLayout(_avatarSlot);
    _avatarSlot->layout()->setContentsMargins(0, 0, 0, 0);
    auto *words = new QWidget;
    auto *wordsColumn = new QVBoxLayout(words);
    wordsColumn->setContentsMargins(0, 0, 0, 0);
    wordsColumn->setSpacing(1);
    _nameLine = new Text(QStringLiteral("voice-chat-name"), {15, QFont::Bold}, 1, Qt::AlignLeft);
    _clock = new Text(QStringLiteral("voice-chat-clock"), TypeScale::note, 1, Qt::AlignLeft);
    wordsColumn->addWidget(_nameLine);
    wordsColumn->addWidget(_clock);
    // The barge-in switch sits in the header over the window and among the round buttons when
    // docked. Only the second branch makes _headset, which _buildHeader tests before use.
    if (docked) {
        head->addWidget(_avatarSlot);
        head->addWidget(words, 1);
        head->addWidget(new AudioDeviceChip(state, DozPalette::of(this), {}));
        head->addWidget(_minimize);
    } else {
        _headset = new IconButton(QStringLiteral("voice-chat-headset"), doz::tr("Ngắt lời bằng giọng"));
        head->addWidget(_minimize);
        head->addStretch(1);
        head->addWidget(_avatarSlot);
        head->addWidget(words, 0);
        words->setMinimumWidth(80);
        // The bound makes a long name end in an ellipsis instead of pushing the headset button
        // aside.
        words->setMaximumWidth(220);
        head->addStretch(1);
        head->addWidget(_headset);
        connect(_headset, &QAbstractButton::clicked, this, &VoiceChatPanel::_toggleBargeIn);
    }
    body->addWidget(_header);
    connect(_minimize, &QAbstractButton::clicked, this, [this] { _driver ? _driver->minimize() : void(); });

    // The mascot, in the reading voice's style; the ring stands in once drawing has failed. While the
    // chat is paused or offline its switch holds every motion inside.
    body->addSpacing(form.gapAboveMascot);
    // Handed to the mascot as its fallback, yet kept here as well, because _build goes on setting
    // its state whether or not it is on show.
    _ring = new Ring(driver, form.mascot);
    _mascot = new VoiceMascot(
        {.source = std::make_shared<DriverMascotSource>(driver),
         .appState = &state,
         .styleOf = [&state] { return mascotStyleFor(state.preferences().settings(), state.preferences().voices()); },
         .size = form.mascot,
         .fallback = _ring,
         .label = doz::tr("Linh vật DOZ Chat")});
    _mascotTicks = new TickerMode(_mascot);
    body->addWidget(_mascot, 0, Qt::AlignHCenter);
    body->addSpacing(form.gapBelowMascot);

    _title = new Text(QStringLiteral("voice-chat-title"), {20, QFont::Bold}, 2, Qt::AlignHCenter);
    body->addWidget(_title);
    body->addSpacing(6);
    _lines = new QWidget;
    new QVBoxLayout(_lines);
    _lines->layout()->setContentsMargins(0, 0, 0, 0);
    _lines->layout()->setSpacing(2);
    body->addWidget(_lines);
    if (docked)
        body->addWidget(new AudioDeviceNoticeLine(state, DozPalette::of(this)));
    body->addSpacing(14);

    _card = new Card;
    auto *cardBox = new QWidget;
    auto *cardColumn = new QVBoxLayout(cardBox);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->addWidget(_card);
    // The stretch takes up spare height, so a short card stays at the top and is not drawn out
    // over the whole area.
    cardColumn->addStretch(1);
    _cardArea = new QScrollArea;
    _cardArea->setObjectName(QStringLiteral("voice-chat-card-area"));
    _cardArea->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the area, so the card's text wraps there and no horizontal
    // scrolling is needed.
    _cardArea->setWidgetResizable(true);
    _cardArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _cardArea->setWidget(cardBox);
    // The area takes the panel's own background.
    _cardArea->viewport()->setAutoFillBackground(false);
    cardBox->setAutoFillBackground(false);
    body->addWidget(_cardArea, 1);

    _hint = new Text(QStringLiteral("voice-chat-hint"), TypeScale::detail, 2, Qt::AlignHCenter);
    body->addSpacing(12);
    body->addWidget(_hint);
    body->addSpacing(14);

    // The button row, painted apart from the rest.
    _controls = new QWidget;
    _controls->setObjectName(QStringLiteral("voice-chat-controls-boundary"));
    // The cells follow the panel's width (resizeEvent), never the other way round.
    _controls->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *row = new QHBoxLayout(_controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch(1);
    // The order is a contract with _buildButtons, which goes by index: 0 is barge-in or the audio
    // route, 1 ends the call, 2 is the microphone.
    for (const char *key : {docked ? "voice-chat-headset" : "voice-chat-route", "voice-chat-end", "voice-chat-mic"}) {
        auto *button = new RoundButton(QString::fromLatin1(key));
        _buttons << button;
        row->addWidget(button, 0, Qt::AlignTop);
    }
    row->addStretch(1);
    outer->addWidget(_controls);

    // A child outside every layout, so it can lie over the other parts; _placeWarning gives it its
    // place.
    _warning = new Warning(this);
    connect(_warning->close, &QAbstractButton::clicked, _warning, &QWidget::hide);

    // Lets a segment change redo the card alone, without a full _build and its work on header,
    // lines and buttons.
    _highlight = std::make_unique<PacedListenableBuilder>(_card->body, [this] { _buildCard(); });
    connect(driver, &KeptVoiceChat::changed, this, &VoiceChatPanel::_build);
    // The light path of a clock second. The title is touched only while waiting for the bot, the
    // one state whose title contains a running time.
    connect(&_ticks, &ValueSignal::changed, this, [this] {
        _clock->setText(clockText());
        if (_driver && _driver->view().state == VoiceChatState::waitingBot)
            _title->setText(titleText());
    });
    // Before the call connects a new name, picture or language shows at once; after, the next
    // second does.
    connect(&_state, &AppState::changed, this, [this] {
        // The setting can be switched off outside the panel. The test stands before the early
        // return, so it also works while the clock runs.
        if (_warning->isVisible() && !_state.preferences().voiceBargeIn())
            _warning->hide();
        if (_clockRunning)
            return;
        Shown now = _shown();
        // The jobs are made equal on purpose of this comparison, so a change in them alone
        // rebuilds nothing here; _tick compares them too.
        now.jobs = _built->jobs;
        if (now != *_built)
            _build();
    });
    // Also makes the first snapshot, which the handler above and _tick dereference without a test.
    _build();
}

VoiceChatPanel::~VoiceChatPanel()
{
    PacedLoop::removeClockListener(this);
    PacedLoop::cancel(this);
    // The link's lambda uses _highlight, which is destroyed with the members, before QObject would
    // drop the connection by itself.
    QObject::disconnect(_playerLink);
}

VoiceChatDriver *VoiceChatPanel::driver() const
{
    return _driver;
}

std::pair<int, int> VoiceChatPanel::buttonCell(bool docked, int width, int cells)
{
    // The cell is the smaller of the form's width and an equal share of the panel; the lower bound
    // of one keeps a count of zero from dividing by zero.
    const int cell = std::min(docked ? kDocked.cellWidth : kFull.cellWidth, width / std::max(1, cells));
    // Over the window a cell of 110 px gives a disc of 70; a cell of 100 would give 60 and is
    // raised to 64, a cell of 120 would give 80 and is held at 76.
    const int diameter = docked ? kDockedDiameter : std::clamp(cell - 40, 64, 76);
    return {cell, diameter};
}

QString VoiceChatPanel::_name() const
{
    if (!_driver)
        return {};
    // Follows the rule of the bar: a non-empty name from the bot list first, then the driver's, so
    // both shapes of the call show the same name.
    if (std::optional<BotInfo> bot = _state.chatsState().bots().get(_driver->chatId()); bot && !bot->name().isEmpty())
        return bot->name();
    return _driver->botName();
}

QString VoiceChatPanel::_avatarKey() const
{
    if (!_driver)
        return {};
    const std::optional<BotInfo> bot = _state.chatsState().bots().get(_driver->chatId());
    return bot ? bot->avatar : QString();
}

VoiceChatPanel::Shown VoiceChatPanel::_shown() const
{
    Shown shown{_name(), _avatarKey(), appLanguage(), {}};
    // In other states the list stays empty, so work going on in the chat does not make two
    // snapshots differ.
    if (_driver && _driver->view().state == VoiceChatState::waitingBot) {
        const QList<WorkJob> jobs = _state.typing().workJobs(_driver->chatId());
        // Only the first three jobs enter the snapshot: with five jobs, a new status on the fourth
        // leaves it equal and causes no rebuild.
        for (qsizetype i = 0; i < std::min<qsizetype>(3, jobs.size()); ++i)
            shown.jobs.append({jobs[i].title, jobs[i].status});
    }
    return shown;
}

QString VoiceChatPanel::clockText() const
{
    QString clock = doz::tr("Đang gọi…");
    // Measured to the stored _clockNow, so the text moves on only when _build or _tick has renewed
    // that time.
    if (_driver && _driver->connectedAt())
        clock = clockOf(*_driver->connectedAt(), _clockNow);
    return doz::tr("Gọi thoại") + QStringLiteral(" · ") + clock;
}

QString VoiceChatPanel::titleText() const
{
    if (!_driver)
        return {};
    // A call that still rings shows this whatever its state says, so the test comes before the
    // switch.
    if (_driver->ringing())
        return doz::tr("Đang gọi…");
    const VoiceChatView view = _driver->view();
    // The snapshot's name is preferred, so the title agrees with the header even if the app state
    // has changed since the last build.
    const QString name = _built ? _built->name : _name();
    switch (view.state) {
    case VoiceChatState::idle:
    case VoiceChatState::listening:
    case VoiceChatState::capturing:
        return doz::tr("Đang nghe...");
    case VoiceChatState::sending:
        return doz::tr("Đang chuyển chữ...");
    case VoiceChatState::waitingBot:
        // Without a start time the wait is shown as zero rather than left out.
        return doz::trf("{name} đang làm việc · {time}",
                        {{"name", name},
                         {"time", view.waitingSince ? clockOf(*view.waitingSince, _clockNow)
                                                    : clockLabel(std::chrono::microseconds(0))}});
    case VoiceChatState::speaking:
        return doz::trf("{name} đang nói", {{"name", name}});
    case VoiceChatState::paused:
        return doz::tr("Tạm dừng|trạng thái");
    case VoiceChatState::offline:
        return doz::tr("Mất kết nối — đang thử lại");
    case VoiceChatState::ended:
        return doz::tr("Đã kết thúc");
    }
    return {};
}

void VoiceChatPanel::_build()
{
    if (!_driver)
        return;
    // Time and snapshot come before the rest: the clock, the title, the header, the job lines and
    // the card all read them.
    _clockNow = _now ? _now() : QDateTime::currentDateTime();
    _built = std::make_unique<Shown>(_shown());
    // Follows the snapshot, because the clock it may start calls _tick, and that compares against
    // _built.
    _syncClock();
    _buildHeader();
    const VoiceChatView view = _driver->view();
    _ring->set(view.state, _driver->muted());
    _mascotTicks->setEnabled(view.state != VoiceChatState::paused && view.state != VoiceChatState::offline);
    _title->setText(titleText());
    _buildLines();
    _followPlayer();
    _buildCard();
    _highlight->built();
    QString hint;
    // Only a reading can be interrupted, so in the other states the hint is empty and its line is
    // hidden below.
    if (view.state == VoiceChatState::speaking) {
        const bool bargeIn = _driver->bargeIn();
        if (_docked)
            hint = bargeIn ? doz::tr("Nói hoặc nhấn Space để ngắt") : doz::tr("Nhấn Space hoặc chạm để ngắt");
        else
            hint = bargeIn ? doz::tr("Nói hoặc chạm để ngắt lời") : doz::tr("Chạm để ngắt lời");
    }
    _hint->setText(hint);
    _hint->setColour(QColor::fromRgba(DozPalette::of(this).muted));
    _hint->setVisible(!hint.isEmpty());
    _buildButtons();
    // Checked here as well as on app changes, so a driver change cannot leave the warning up after
    // the setting went off.
    if (_warning->isVisible() && !_state.preferences().voiceBargeIn())
        _warning->hide();
    // Uses the same test as the press handlers, so the hand shows just where a tap on the free
    // area would act.
    if (_tapActs())
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

void VoiceChatPanel::_buildHeader()
{
    const Form &form = _docked ? kDocked : kFull;
    const QString name = _built->name;
    auto *avatar = static_cast<Avatar *>(_avatar);
    // Name and picture are given to an avatar when it is made, so a change of either means a new
    // one; otherwise the widget is kept through rebuilds.
    if (!avatar || avatar->spec().name != name || avatar->spec().key != _built->avatar) {
        // Null on the first build, where delete does nothing; later, deleting the widget also
        // takes it out of the slot's layout.
        delete _avatar;
        _avatar = new Avatar(_driver->chatId(), name, _built->avatar, form.avatar, false, true, _avatarSlot);
        _avatar->setObjectName(QStringLiteral("voice-chat-avatar"));
        _avatarSlot->layout()->addWidget(_avatar);
        // A child made under a parent that is already visible starts hidden.
        _avatar->show();
    }
    _nameLine->setText(name);
    _clock->setText(clockText());
    _clock->setColour(QColor::fromRgba(DozPalette::of(this).muted));
    if (_headset)
        _headset->set(_driver->bargeIn() ? Glyph::headset : Glyph::headsetOff,
                      _driver->bargeIn() ? &DozPalette::teal : &DozPalette::muted);
}

void VoiceChatPanel::_buildLines()
{
    const DozPalette &palette = DozPalette::of(this);
    // takeAt hands the item over to the caller, so both it and its widget are deleted here. The
    // spacer put before a notice has no widget, and deleting null is harmless.
    while (QLayoutItem *item = _lines->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto add = [this](const QString &key, const QString &text, QRgb colour) {
        auto *line = new Text(key, TypeScale::body, 2, Qt::AlignHCenter, _lines);
        line->setText(text);
        line->setColour(QColor::fromRgba(colour));
        _lines->layout()->addWidget(line);
        line->show();
    };
    const VoiceChatView view = _driver->view();
    // While the call rings no state line is shown; a notice can still follow below.
    if (!_driver->ringing()) {
        switch (view.state) {
        case VoiceChatState::paused:
            // A pause that waits for the user offers to go on; any other pause explains what holds
            // the audio.
            if (_driver->waitsForTap())
                add(QStringLiteral("voice-chat-resume"), doz::tr("Chạm để tiếp tục"), palette.teal);
            else
                add(QStringLiteral("voice-chat-held"),
                    doz::tr("Cuộc gọi hoặc ứng dụng khác đang dùng âm thanh — hết là em nghe tiếp, hoặc chạm để "
                            "thử lại"),
                    palette.muted);
            break;
        case VoiceChatState::idle:
        case VoiceChatState::listening:
        case VoiceChatState::capturing:
            add(QStringLiteral("voice-chat-hold-hint"),
                _driver->holdToTalk() ? doz::tr("Giữ nút micro để nói")
                                      : doz::tr("Nói tự nhiên. Ngừng một chút là em gửi."),
                palette.muted);
            break;
        case VoiceChatState::waitingBot: {
            // A bare ellipsis tells no more than the title already does, so it gets no line.
            if (!view.botStatus.isEmpty() && view.botStatus != QStringLiteral("…"))
                add(QStringLiteral("voice-chat-status"), view.botStatus, palette.muted);
            // Numbers the job lines from 0 in their object names. They come from the snapshot and
            // not from the live list, so what is on screen is what _tick compares against.
            int n = 0;
            for (const auto &[title, status] : _built->jobs)
                add(QStringLiteral("voice-chat-job-%1").arg(n++),
                    QStringLiteral("• ") + title + (status.isEmpty() ? QString() : QStringLiteral(" · ") + status),
                    palette.muted);
            break;
        }
        default:
            break;
        }
    }
    // These two notices are the ones that get a line; any other value adds nothing here.
    if (view.notice == VoiceChatNotice::sentMore || view.notice == VoiceChatNotice::sendFailed) {
        static_cast<QVBoxLayout *>(_lines->layout())->addSpacing(4);
        const bool sent = view.notice == VoiceChatNotice::sentMore;
        add(QStringLiteral("voice-chat-notice"),
            sent ? doz::tr("Đã gửi thêm — bot sẽ làm sau") : doz::tr("Chưa gửi được — tin chờ trong chat"),
            sent ? palette.teal : palette.amber);
    }
}

void VoiceChatPanel::_followPlayer()
{
    // The player may not exist yet when the panel is made, so it is looked up again at each build
    // and linked only when it differs from the last one.
    VoicePlayer *player = _state.voice().voicePlayerIfMade();
    if (player == _player)
        return;
    // The former player is unlinked first, or its segment changes would go on redoing a card that
    // no longer follows it.
    QObject::disconnect(_playerLink);
    _player = player;
    if (player)
        _playerLink = connect(player, &VoicePlayer::segmentChanged, this, [this] { _highlight->changed(); });
}

void VoiceChatPanel::_buildCard()
{
    if (!_driver)
        return;
    // Needed here too, because _highlight can call this method without a _build before it.
    _followPlayer();
    const DozPalette &palette = DozPalette::of(this);
    const VoiceChatView view = _driver->view();
    const bool speaking = view.state == VoiceChatState::speaking;
    // A reading is shown while the bot speaks, and after a stop for as long as there is text of
    // it. It outranks the transcript, which appears only while sending or waiting.
    const bool reading = speaking || (_driver->readingStopped() && !_driver->readingText().isEmpty());
    const bool transcript = !reading && !view.transcript.isEmpty()
                            && (view.state == VoiceChatState::sending || view.state == VoiceChatState::waitingBot);
    _card->setVisible(reading || transcript);
    if (!reading && !transcript)
        return;
    const QString name = _built ? _built->name : _name();
    Text *body = _card->body;
    if (transcript) {
        _card->heading->setText(doz::tr("Anh|người nói").toUpper());
        // One widget serves transcript and reading in turn; its object name tells which of the two
        // it holds.
        body->setObjectName(QStringLiteral("voice-chat-transcript"));
        body->setText(view.transcript);
        body->setMaxLines(12);
        body->setColour(QColor::fromRgba(palette.text));
        // Clears the highlight a former reading may have left, since the body is reused.
        body->setMark(0, 0, {});
        _card->bar = QColor();
    } else if (!speaking) {
        _card->heading->setText(doz::trf("{name} · đã dừng", {{"name", name}}).toUpper());
        body->setObjectName(QStringLiteral("voice-chat-reading"));
        body->setText(_driver->readingText());
        body->setMaxLines(6);
        body->setColour(QColor::fromRgba(palette.muted));
        body->setMark(0, 0, {});
        _card->bar = QColor::fromRgba(palette.line);
    } else {
        _card->heading->setText(name.toUpper());
        body->setObjectName(QStringLiteral("voice-chat-reading"));
        body->setText(_driver->readingText());
        // No line limit: the whole reading can be scrolled, and as nothing is cut, no marked words
        // fall into the ellipsis line.
        body->setMaxLines(0);
        body->setColour(QColor::fromRgba(palette.text));
        // The mark comes from the text, the player's current segment and the offset at which the
        // reading started. With no player the segment counts as 0; with no result the old mark is
        // cleared.
        const std::optional<std::pair<int, int>> mark = readingMark(
            _driver->readingText(), _player ? _player->segment() : 0, _driver->readingStart());
        if (mark)
            body->setMark(mark->first, mark->second, atOpacity(palette.violet, palette.isLight() ? 0.16 : 0.32));
        else
            body->setMark(0, 0, {});
        _card->bar = QColor::fromRgba(palette.violet);
    }
    _card->heading->setColour(QColor::fromRgba(palette.muted));
    // The bar's colour is a plain field that triggers nothing when set, so the repaint is asked
    // for here.
    _card->update();
}

void VoiceChatPanel::_buildButtons()
{
    const DozPalette &palette = DozPalette::of(this);
    const bool third = _cells() == 3;
    // The actions stay in the buttons after this call, so they hold the driver weakly and do
    // nothing once it is gone.
    QPointer<VoiceChatDriver> chat(_driver);
    if (_docked) {
        const bool on = _driver->bargeIn();
        _buttons[0]->set({.glyph = on ? Glyph::headset : Glyph::headsetOff,
                          .label = doz::tr("Ngắt lời bằng giọng"),
                          .on = on,
                          .tap = [this] { _toggleBargeIn(); }});
    } else if (third) {
        const VoiceRoute route = _driver->route();
        _buttons[0]->set({.glyph = route == VoiceRoute::headset ? Glyph::headphones : Glyph::speaker,
                          .label = routeLabel(route),
                          .on = route == VoiceRoute::speaker,
                          .tap = [chat] {
                              if (!chat)
                                  return;
                              const QList<VoiceRoute> &routes = chat->routes();
                              // Steps to the next route and wraps around: with three routes, index
                              // 2 leads to (2 + 1) % 3 = 0. A current route that is not in the
                              // list starts again at the first.
                              const qsizetype at = routes.indexOf(chat->route());
                              chat->setRoute(at < 0 ? routes.first() : routes[(at + 1) % routes.size()]);
                          }});
    }
    _buttons[0]->setVisible(third);
    _buttons[1]->set({.glyph = Glyph::callEnd, .label = doz::tr("Kết thúc"), .fill = palette.danger, .tap = [chat] {
                          chat ? chat->end() : void();
                      }});
    // The glyph is the same in both cases; the label and the filled disc tell whether the
    // microphone is muted.
    RoundButton::Look mic{.glyph = Glyph::micOff,
                          .label = _driver->muted() ? doz::tr("Bật tiếng") : doz::tr("Tắt tiếng"),
                          .on = _driver->muted()};
    // In hold-to-talk mode the button opens the microphone by press and release and no longer
    // mutes, so it gets the pair of actions and no tap.
    if (_driver->holdToTalk()) {
        mic.down = [chat] { chat ? chat->holdDown() : void(); };
        mic.up = [chat] { chat ? chat->holdUp() : void(); };
    } else {
        mic.tap = [chat] { chat ? chat->toggleMute() : void(); };
    }
    _buttons[2]->set(std::move(mic));
    // The number of cells can change with the list of routes, so the widths are divided anew after
    // each build.
    _placeButtons();
}

int VoiceChatPanel::_cells() const
{
    // The choice applies to the whole condition: docked there are three cells in any case, over
    // the window the third appears once there are two routes to switch between.
    return _docked || (_driver && _driver->routes().size() > 1) ? 3 : 2;
}

void VoiceChatPanel::_placeButtons()
{
    const auto [cell, diameter] = buttonCell(_docked, width(), _cells());
    for (RoundButton *button : std::as_const(_buttons))
        button->setCell(cell, diameter);
}

void VoiceChatPanel::_toggleBargeIn()
{
    PrefsState &prefs = _state.preferences();
    const bool on = !prefs.voiceBargeIn();
    prefs.setVoiceBargeIn(on);
    // The warning belongs to switching on; switching off also closes one that is still open.
    if (on)
        _warning->open();
    else
        _warning->hide();
    _placeWarning();
}

void VoiceChatPanel::_placeWarning()
{
    const int bottom = _docked ? kWarningBottomDocked : kWarningBottomFull;
    const int w = std::max(0, width() - 2 * kWarningSide);
    // The text wraps, so the height follows from the width. In a docked panel of 380 by 600 the
    // warning is 356 wide, and if it needs 90 px its top lies at 600 - 120 - 90 = 390; a panel too
    // low for it puts it at 0.
    const int h = _warning->layout()->totalHeightForWidth(w);
    _warning->setGeometry(kWarningSide, std::max(0, height() - bottom - h), w, h);
}

bool VoiceChatPanel::_tapActs() const
{
    if (!_driver)
        return false;
    const VoiceChatState state = _driver->view().state;
    // The free area acts in two cases: it interrupts a reading and takes up a held pause. In a
    // pause that is not held a tap here has no effect.
    return state == VoiceChatState::speaking || (state == VoiceChatState::paused && _driver->held());
}

void VoiceChatPanel::mousePressEvent(QMouseEvent *event)
{
    _pressed = event->button() == Qt::LeftButton && _tapActs();
    // A press that would do nothing is left unaccepted, so Qt offers it to the parent widget.
    event->setAccepted(_pressed);
}

void VoiceChatPanel::mouseReleaseEvent(QMouseEvent *event)
{
    // The flag is cleared whatever follows. The state is tested a second time because the reading
    // may have ended between press and release, and that test also covers a driver that has gone.
    const bool pressed = std::exchange(_pressed, false);
    if (pressed && rect().contains(event->position().toPoint()) && _tapActs())
        _driver->tap();
}

void VoiceChatPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Cells are fixed in width and the warning lies outside the layouts, so neither follows a new
    // size by itself.
    _placeButtons();
    _placeWarning();
}

void VoiceChatPanel::_syncClock()
{
    // Same rule as in the bar: the clock runs from the connection to the end of the call.
    const bool connected = _driver && !_driver->finished() && _driver->connectedAt().has_value();
    followConnectedClock(this, connected, _clockRunning, [this] { _tick(); });
}

void VoiceChatPanel::_tick()
{
    if (animationsDisabled() || !_driver)
        return;
    _clockNow = _now ? _now() : QDateTime::currentDateTime();
    // A new name, picture, language or job needs the full build, which renews the clock and the
    // title as well, so the light path is skipped.
    if (_shown() != *_built) {
        _build();
        return;
    }
    if (_clockRunning)
        _ticks.setValue(_ticks.value() + 1);
}

void VoiceChatPanel::paintEvent(QPaintEvent *event)
{
    QPainter(this).fillRect(event->rect(), QColor::fromRgba(DozPalette::of(this).panel));
}

} // namespace doz
