/*
 * Turns the registry's device notices into words and shows them in two ways. The toasts react to
 * each notice once, unless an open voice chat panel in a wide window is there to tell it. The line
 * reads the registry's latest notice instead and works out from its age whether to show. While a
 * notice is fresh and animations are on, a second clock makes the line check again, and the same
 * check drops the clock's listener once the notice is too old.
 */
#include "voice/ui/audio_device_notices.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "engine/clock.h"
#include "state/state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "voice_chat/voice_chat_driver.h"
#include "widgets/bubble_icons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/page_kit.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace doz {

QString deviceNoticeTitle(const DeviceNotice &notice)
{
    // A reused device is named the same way whether it is a microphone or a speaker; only a
    // fallback to the default needs the kind.
    if (notice.type == DeviceNotice::Reused)
        return doz::trf("Đã dùng lại {name}", {{"name", notice.label}});
    return notice.kind == DeviceKind::input ? doz::tr("Đã chuyển về micro mặc định")
                                            : doz::tr("Đã chuyển về loa mặc định");
}

QString deviceNoticeDetail(const DeviceNotice &notice)
{
    if (notice.type == DeviceNotice::Reused)
        return {};
    return doz::trf("{name} vừa ngắt. Cắm lại là tự dùng lại.", {{"name", notice.label}});
}

// ----------------------------------------------------------------------------------------- toasts

AudioDeviceToasts::AudioDeviceToasts(AppState &state, QWidget *home) : QObject(home), _state(state), _home(home)
{
    AudioDevices &devices = state.voice().audioDevices();
    if (devices.supported())
        connect(&devices, &AudioDevices::noticed, this, &AudioDeviceToasts::_noticed);
}

void AudioDeviceToasts::_noticed(const DeviceNotice &notice)
{
    if (!_home)
        return;
    // The voice chat panel's own line tells it while the panel is open in a wide window.
    const VoiceChatDriver *chat = _state.voiceChats().voiceChat();
    // All four conditions must hold to drop the toast: with an unfinished chat that is not
    // minimized, a window 1000 px wide shows none, while one of 999 still does.
    if (chat && !chat->finished() && !chat->view().minimized && _home->window()->width() >= kPanelTakesFromWidth)
        return;
    const QString detail = deviceNoticeDetail(notice);
    const QString title = deviceNoticeTitle(notice);
    toast(_home, detail.isEmpty() ? title : title + QLatin1Char('\n') + detail, ToastKind::notice);
}

// ------------------------------------------------------------------------------------------- line

AudioDeviceNoticeLine::AudioDeviceNoticeLine(AppState &state, const DozPalette &palette, QWidget *parent)
    : QWidget(parent), _devices(&state.voice().audioDevices())
{
    setObjectName(QStringLiteral("voice-chat-device-notice"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(2);
    auto *top = new QHBoxLayout;
    top->setSpacing(6);
    top->addStretch(1);
    auto *icon = new QLabel(this);
    icon->setPixmap(bubbleIcon(QStringLiteral("info"), QColor::fromRgba(palette.tealText)).pixmap(15, 15));
    top->addWidget(icon);
    _title = new QLabel(this);
    _title->setFont(typeFont(_title->font(), TypeStyle{13.5}));
    QPalette titleInk = _title->palette();
    titleInk.setColor(QPalette::WindowText, QColor::fromRgba(palette.tealText));
    _title->setPalette(titleInk);
    top->addWidget(_title);
    top->addStretch(1);
    column->addLayout(top);
    _detail = new QLabel(this);
    _detail->setAlignment(Qt::AlignHCenter);
    _detail->setWordWrap(true);
    _detail->setFont(typeFont(_detail->font(), TypeScale::detail));
    QPalette detailInk = _detail->palette();
    detailInk.setColor(QPalette::WindowText, QColor::fromRgba(palette.muted));
    _detail->setPalette(detailInk);
    column->addWidget(_detail);
    if (_devices->supported())
        connect(_devices, &AudioDevices::lastNoticeChanged, this, &AudioDeviceNoticeLine::_changed);
    // Picks up a notice that came before the line was made: one that is 2 seconds old still shows,
    // for the 4 that remain.
    _changed();
}

AudioDeviceNoticeLine::~AudioDeviceNoticeLine()
{
    // The clock is shared and outlives this widget, so the listener has to be taken off here.
    if (_tick)
        SecondClock::instance().removeListener(std::exchange(_tick, 0));
}

bool AudioDeviceNoticeLine::_visible() const
{
    if (!_devices || !_devices->supported() || !_devices->lastNotice())
        return false;
    // The age counts from the notice's own time, not from when the line appeared. A notice stamped
    // at 10000 ms shows at 15999 and no longer at 16000.
    return Clock::current().nowMs() - _devices->lastNotice()->at.toMSecsSinceEpoch() < kShownMs;
}

QString AudioDeviceNoticeLine::title() const
{
    return _title->text();
}

QString AudioDeviceNoticeLine::detail() const
{
    // isHidden is true only for a label hidden on purpose, so the text can be read even before the
    // window is on screen.
    return _detail->isHidden() ? QString() : _detail->text();
}

void AudioDeviceNoticeLine::_sync()
{
    const bool tick = _visible() && !animationsDisabled();
    // Acts only when the need changes. _changed runs at each tick, and without the test of _tick
    // each run would add another listener.
    if (tick && !_tick) {
        QPointer<AudioDeviceNoticeLine> self(this);
        _tick = SecondClock::instance().addListener([self] {
            // Off the clock's own turn: the listener leaves the clock there.
            QMetaObject::invokeMethod(
                self,
                [self] {
                    // The call is queued, so the line may be gone by the time it runs; the pointer
                    // is tested at that point.
                    if (self)
                        self->_changed();
                },
                Qt::QueuedConnection);
        });
    } else if (!tick && _tick) {
        SecondClock::instance().removeListener(std::exchange(_tick, 0));
    }
}

void AudioDeviceNoticeLine::_changed()
{
    // Comes first so that the tick which finds the notice too old removes the listener and then
    // hides the line in the same pass.
    _sync();
    const bool shown = _visible();
    if (shown) {
        const DeviceNotice &notice = *_devices->lastNotice();
        const QString title = deviceNoticeTitle(notice);
        const QString detail = deviceNoticeDetail(notice);
        // Compared before the labels are overwritten. Ticks repeat this method with the same
        // words, and without the test a screen reader would announce them each second. A hidden
        // line counts as news, so the same words are announced again when they return.
        const bool news = title != _title->text() || detail != _detail->text() || isHidden();
        _title->setText(title);
        _detail->setText(detail);
        _detail->setVisible(!detail.isEmpty());
        setAccessibleName(detail.isEmpty() ? title : title + QLatin1Char('\n') + detail);
        setVisible(true);
        if (news) {
            // A live region: screen readers announce the new words.
            QAccessibleEvent event(this, QAccessible::Alert);
            QAccessible::updateAccessibility(&event);
        }
    } else {
        setVisible(false);
    }
}

} // namespace doz
