#include "calls/ui/call_bar.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "calls/call_controller.h"
#include "calls/call_status.h"
#include "calls/ui/call_clock_text.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "widgets/colors.h"
#include "widgets/compact_tap.h"
#include "widgets/icons.h"
#include "widgets/palette_follower.h"
#include "widgets/round_icon_button.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QPainter>
#include <QSizePolicy>

#include <algorithm>
#include <optional>
#include <utility>

namespace doz {

namespace {

constexpr int kSmall = 30;
constexpr int kSmallIcon = 17;
constexpr int kPhoneLeft = 14;
constexpr int kPhone = 18;
constexpr int kPhoneGap = 8;

// Dark ink on the dark palette's accent, the palette's own on a light one.
QColor barInk(const DozPalette &palette)
{
    return tone(QColor(0x0B1020), rgba(palette.onTeal));
}

} // namespace

// A 30 px round button; a press anywhere in its box counts.
class CallBar::Small : public RoundIconButton {
public:
    explicit Small(const QString &key) : RoundIconButton(key, kSmall, kSmallIcon, false) {}
};

// The open area: the call icon and the words; one button spoken as "reopen the call" and its line.
class CallBar::Open : public QAbstractButton {
public:
    explicit Open(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("call-bar-open"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    void setWords(CallClockText *words) { _words = words; }
    void setInk(QColor ink)
    {
        _ink = std::move(ink);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        if (isDown())
            p.fillRect(rect(), QColor(255, 255, 255, 40));
        paintIcon(p, Icon::phone, QRectF(kPhoneLeft, (height() - kPhone) / 2.0, kPhone, kPhone), _ink);
    }
    void resizeEvent(QResizeEvent *) override
    {
        const int left = kPhoneLeft + kPhone + kPhoneGap;
        if (_words)
            _words->setGeometry(left, 0, std::max(0, width() - left - 8), height());
    }

private:
    CallClockText *_words = nullptr;
    QColor _ink;
};

CallBar::CallBar(CallController *controller, std::function<void()> onOpen, QWidget *parent)
    : QWidget(parent), _controller(controller), _onOpen(std::move(onOpen))
{
    setObjectName(QStringLiteral("call-bar"));
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_OpaquePaintEvent);

    // The two small buttons take presses within the platform's least square around them.
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 10, 0);
    row->setSpacing(0);
    _open = new Open(content);
    _words = new CallClockText(
        controller,
        [this](std::optional<std::chrono::milliseconds> elapsed) {
            if (!_controller)
                return QString();
            const QString name = _controller->peer() ? _controller->peer()->name() : QString();
            return name + QStringLiteral(" · ") + callStatusText(*_controller, elapsed);
        },
        _open);
    _words->setObjectName(QStringLiteral("call-bar-words"));
    _words->setSpoken(false); // the open area speaks it
    QFont font = _words->font();
    font.setWeight(QFont::DemiBold);
    _words->setFont(font);
    _open->setWords(_words);
    row->addWidget(_open, 1);
    _mic = new Small(QStringLiteral("call-bar-mic"));
    _end = new Small(QStringLiteral("call-bar-end"));
    row->addWidget(new CompactTapTarget(_mic), 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(new CompactTapTarget(_end), 0, Qt::AlignVCenter);
    auto *region = new CompactTapTargets(content, false, this);
    auto *whole = new QHBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addWidget(region);

    connect(_open, &QAbstractButton::clicked, this, [this] {
        if (_onOpen)
            _onOpen();
    });
    connect(_mic, &QAbstractButton::clicked, this, [this] {
        if (_controller)
            detach(_controller->setMuted(!_controller->muted()), "call mute");
    });
    connect(_end, &QAbstractButton::clicked, this, [this] {
        if (_controller)
            detach(_controller->hangup(), "call hangup");
    });
    connect(_words, &CallClockText::textChanged, this, [this](const QString &text) {
        _open->setAccessibleName(doz::tr("Mở lại cuộc gọi") + QStringLiteral(": ") + text);
    });
    _open->setAccessibleName(doz::tr("Mở lại cuộc gọi") + QStringLiteral(": ") + _words->text());
    if (controller)
        connect(controller, &CallController::changed, this, &CallBar::_build);
    followPalette(this, [this] { _build(); });
    _build();
}

CallBar::~CallBar() = default;

CallController *CallBar::controller() const
{
    return _controller;
}

void CallBar::_build()
{
    const DozPalette &palette = DozPalette::of(this);
    const QColor ink = barInk(palette);
    const bool muted = _controller && _controller->muted();
    QColor disc = ink;
    disc.setAlphaF(0.16);
    _mic->set(muted ? Icon::micOff : Icon::mic, muted ? doz::tr("Bật mic") : doz::tr("Tắt mic"), disc, ink);
    _end->set(Icon::callEnd, doz::tr("Kết thúc"), rgba(palette.danger), Qt::white);
    _open->setInk(ink);
    _words->setColour(ink);
    update();
}

void CallBar::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), rgba(DozPalette::of(this).teal));
}

} // namespace doz
