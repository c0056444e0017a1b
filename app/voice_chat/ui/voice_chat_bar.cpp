/*
 * Draws the folded call as a strip and keeps its words current by two paths. A change of the
 * driver runs _build, which reads the time, name and language anew and restyles buttons, dot and
 * label; a clock second runs _tick, which as a rule just bumps _ticks so that the words repaint.
 * words() mixes live driver state with the cached _clockNow and _builtName, so both must be
 * renewed before a repaint is asked for. The driver is held weakly and is tested before use, since
 * a call can go while its strip still stands.
 */
#include "voice_chat/ui/voice_chat_bar.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "appearance/ticker_mode.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "people/chat_bots.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "voice_chat/clock_label.h"
#include "voice_chat/ui/connected_clock.h"
#include "voice_chat/voice_chat_driver.h"
#include "widgets/colors.h"
#include "widgets/compact_tap.h"
#include "widgets/icons.h"
#include "widgets/round_icon_button.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QSizePolicy>

#include <chrono>
#include <optional>
#include <utility>

namespace doz {

namespace {

// Inset, dot and gap add up: the words start 14 + 9 + 9 = 32 px from the left edge, the sum
// Open::resizeEvent uses.
constexpr int kDotLeft = 14;
constexpr int kDot = 9;
constexpr int kDotGap = 9;
constexpr int kSmall = 30;
constexpr int kSmallIcon = 17;
constexpr int kButtonGap = 8;
constexpr int kRightRoom = 10;

// The bar's ink: dark on the dark palette, white on the light one.
QColor barInk()
{
    return tone(QColor(0x0B1020), QColor(Qt::white));
}

QString stateWord(VoiceChatState state)
{
    // Without a default branch a compiler can warn here when a state is added; the empty string
    // after the switch covers a value outside the enum.
    switch (state) {
    case VoiceChatState::idle:
    case VoiceChatState::listening:
    case VoiceChatState::capturing:
        return doz::tr("đang nghe");
    case VoiceChatState::sending:
        return doz::tr("đang gửi");
    case VoiceChatState::waitingBot:
        return doz::tr("đang làm");
    case VoiceChatState::speaking:
        return doz::tr("đang nói");
    case VoiceChatState::paused:
        return doz::tr("tạm dừng");
    case VoiceChatState::offline:
        return doz::tr("mất kết nối");
    case VoiceChatState::ended:
        return doz::tr("Đã kết thúc");
    }
    return {};
}

QColor dotColour(VoiceChatState state, const DozPalette &palette)
{
    // Idle, listening, capturing and ended share the ink through the default branch, and so would
    // any state added later.
    switch (state) {
    case VoiceChatState::speaking:
        return QColor::fromRgba(palette.violet);
    case VoiceChatState::sending:
    case VoiceChatState::waitingBot:
        return QColor::fromRgba(palette.amber);
    case VoiceChatState::paused:
    case VoiceChatState::offline:
        return QColor::fromRgba(palette.danger);
    default:
        return barInk();
    }
}

} // namespace

// A 30 px round button: a disc, its icon at 17 px, one label for assistive technology.
class VoiceChatBar::Small : public RoundIconButton {
public:
    explicit Small(const QString &key) : RoundIconButton(key, kSmall, kSmallIcon, true) {}
};

// The words on one line, cut with an ellipsis.
class VoiceChatBar::Words : public QWidget {
public:
    explicit Words(VoiceChatBar *bar, QWidget *parent) : QWidget(parent), _bar(bar)
    {
        setObjectName(QStringLiteral("voice-chat-bar-words"));
        // Presses go to the Open button this widget lies on, so a tap on the words counts as a tap
        // on the restore area.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        QFont font = this->font();
        font.setWeight(QFont::DemiBold);
        setFont(font);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(barInk());
        // Cut at paint time from the present width, so a resize has no stored text to bring up to
        // date.
        const QString text = fontMetrics().elidedText(_bar->words(), Qt::ElideRight, width());
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
    }

private:
    VoiceChatBar *_bar;
};

// The restore area: the status dot and the words; a tap opens the panel again.
class VoiceChatBar::Open : public QAbstractButton {
public:
    explicit Open(VoiceChatBar *bar) : QAbstractButton(bar), _bar(bar)
    {
        setObjectName(QStringLiteral("voice-chat-bar-open"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    void setDot(QColor colour)
    {
        if (_dot == colour)
            return;
        _dot = std::move(colour);
        // Repaints the dot alone; the extra pixel on each side takes in the antialiased edge and
        // the outline, which straddles the rectangle.
        update(dotRect().toAlignedRect().adjusted(-1, -1, 1, 1));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown())
            p.fillRect(rect(), QColor(255, 255, 255, 40));
        p.setPen(QPen(barInk(), 1.0));
        p.setBrush(_dot);
        p.drawEllipse(dotRect());
    }
    void resizeEvent(QResizeEvent *) override
    {
        // The words are placed by hand, not by a layout: an area 200 px wide gives them x 32 and
        // width 168, and one narrower than 32 px gives them width 0.
        const int left = kDotLeft + kDot + kDotGap;
        _bar->_words->setGeometry(left, 0, std::max(0, width() - left), height());
    }

private:
    // The 8 px ellipse and its 1 px outline together fill the 9 px dot: x runs from 14.5 to 22.5,
    // and at height 44 y runs from 18 to 26.
    QRectF dotRect() const { return QRectF(kDotLeft + 0.5, (height() - kDot) / 2.0 + 0.5, kDot - 1, kDot - 1); }
    VoiceChatBar *_bar;
    QColor _dot;
};

VoiceChatBar::VoiceChatBar(AppState &state, VoiceChatDriver *driver, std::function<QDateTime()> now, QWidget *parent)
    : QWidget(parent), _state(state), _driver(driver), _now(std::move(now))
{
    setFixedHeight(kHeight);
    // Qt erases nothing behind an opaque widget, so paintEvent has to fill the whole exposed
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, kRightRoom, 0);
    row->setSpacing(0);
    _open = new Open(this);
    // Must exist before _open gets its first resize, because Open::resizeEvent writes through this
    // pointer.
    _words = new Words(this, _open);
    row->addWidget(_open, 1);

    // Each 30 px button also takes presses within the platform's least square around it.
    auto *buttons = new QWidget;
    auto *pair = new QHBoxLayout(buttons);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(kButtonGap);
    _mic = new Small(QStringLiteral("voice-chat-bar-mic"));
    _end = new Small(QStringLiteral("voice-chat-bar-end"));
    pair->addWidget(new CompactTapTarget(_mic));
    pair->addWidget(new CompactTapTarget(_end));
    row->addWidget(new CompactTapTargets(buttons, false), 0, Qt::AlignVCenter);

    connect(_open, &QAbstractButton::clicked, this, [this] {
        if (_driver)
            _driver->restore();
    });
    connect(_mic, &QAbstractButton::clicked, this, [this] {
        if (_driver)
            _driver->toggleMute();
    });
    connect(_end, &QAbstractButton::clicked, this, [this] {
        if (_driver)
            _driver->end();
    });
    connect(&_ticks, &ValueSignal::changed, this, [this] {
        _words->update();
        _open->setAccessibleName(doz::tr("Mở lại cuộc gọi") + QStringLiteral(": ") + words());
    });
    if (_driver)
        connect(_driver, &KeptVoiceChat::changed, this, &VoiceChatBar::_build);
    // Before the call connects a new name or language shows at once; after, the next second does.
    connect(&_state, &AppState::changed, this, [this] {
        // With the clock running, _tick makes the same comparison, so an app change needs no work
        // here.
        if (_clockRunning)
            return;
        if (_name() != _builtName || appLanguage() != _builtLanguage)
            _build();
    });
    // Comes last because it writes to the area, the words and both buttons.
    _build();
}

VoiceChatBar::~VoiceChatBar()
{
    // The loop knows the strip by its address, so its registrations are withdrawn before that
    // address goes stale.
    PacedLoop::removeClockListener(this);
    PacedLoop::cancel(this);
}

VoiceChatDriver *VoiceChatBar::driver() const
{
    return _driver;
}

QString VoiceChatBar::_name() const
{
    if (!_driver)
        return {};
    // The bot list's name wins; a bot missing there, or one with an empty name, falls back to the
    // name the driver holds.
    if (std::optional<BotInfo> bot = _state.chatsState().bots().get(_driver->chatId()); bot && !bot->name().isEmpty())
        return bot->name();
    return _driver->botName();
}

QString VoiceChatBar::words() const
{
    const QString dot = QStringLiteral(" · ");
    if (!_driver)
        return {};
    if (_driver->ringing())
        return _builtName + dot + doz::tr("Đang gọi…");
    // The span ends at _clockNow, not at the moment of painting, so repaints within one second
    // agree. Connected at 10:00:00 with _clockNow at 10:01:05, the label is made from 65000 ms.
    QString clock = doz::tr("Đang gọi…");
    if (std::optional<QDateTime> at = _driver->connectedAt())
        clock = clockLabel(std::chrono::milliseconds(at->msecsTo(_clockNow)));
    return _builtName + dot + stateWord(_driver->view().state) + dot + clock;
}

void VoiceChatBar::_build()
{
    // Renewed first, with the name, because words() reads both for the accessible name below.
    // Without a clock function the system time serves.
    _clockNow = _now ? _now() : QDateTime::currentDateTime();
    _builtName = _name();
    _builtLanguage = appLanguage();
    _syncClock();
    const DozPalette &palette = DozPalette::of(this);
    const QColor ink = barInk();
    const bool muted = _driver && _driver->muted();
    QColor disc = ink;
    disc.setAlphaF(0.16);
    _mic->set(muted ? Icon::micOff : Icon::mic, muted ? doz::tr("Bật mic") : doz::tr("Tắt mic"), disc, ink);
    _end->set(Icon::callEnd, doz::tr("Kết thúc"), QColor::fromRgba(palette.danger), Qt::white);
    _open->setDot(dotColour(_driver ? _driver->view().state : VoiceChatState::idle, palette));
    _open->setAccessibleName(doz::tr("Mở lại cuộc gọi") + QStringLiteral(": ") + words());
    _words->update();
    update();
}

void VoiceChatBar::_syncClock()
{
    // A ringing or finished call has no running time to show. No other line of the class writes
    // _clockRunning, so the tests in _tick and in the app-change handler rest on this call.
    const bool connected = _driver && !_driver->finished() && _driver->connectedAt().has_value();
    followConnectedClock(this, connected, _clockRunning, [this] { _tick(); });
}

void VoiceChatBar::_tick()
{
    // A skipped second loses nothing: the time is worked out from two absolute moments, not
    // counted, so the next tick that runs shows the right value.
    if (animationsDisabled() || !TickerMode::tickersOn(this))
        return;
    _clockNow = _now ? _now() : QDateTime::currentDateTime();
    if (_name() != _builtName || appLanguage() != _builtLanguage) {
        _build();
        return;
    }
    // The number is not shown anywhere; raising it is what makes _ticks signal.
    if (_clockRunning)
        _ticks.setValue(_ticks.value() + 1);
}

void VoiceChatBar::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.fillRect(event->rect(), QColor::fromRgba(DozPalette::of(this).teal));
}

} // namespace doz
