/*
 * Keeps a read-aloud control in a footer row in step with the voice player, switching between a
 * face painted with the row and a live SpeakerButton laid over it. Player and speech-mark signals
 * lead to _refresh(), which works out the look, places or drops the button and then tells the
 * host. The button also needs the box that placed() supplies, so _placeButton() runs from both
 * sides. Layout, painting and hit tests read the stored _look and _shown instead of asking the
 * player.
 */
#include "voice/ui/speaker_footer.h"

#include "state/state.h"
#include "state/voice_state.h"
#include "voice/voice_player.h"

#include <QPainter>
#include <QWidget>

namespace doz {

SpeakerFooter::SpeakerFooter(AppState &state, ChatMessage message, bool always, RowElementHost *host)
    : _state(&state), _message(std::move(message)), _always(always), _host(host)
{
    VoicePlayer &player = state.voice().voicePlayer();
    // _follows is the context object of these connections, so they end when that member is
    // destroyed with the footer.
    for (auto signal : {&VoicePlayer::requestedChanged, &VoicePlayer::currentChanged, &VoicePlayer::playingChanged,
                        &VoicePlayer::loadingChanged})
        QObject::connect(&player, signal, &_follows, [this] { _refresh(); });
    QObject::connect(&state.voice().speechMarks, &ValueSignal::changed, &_follows, [this] { _refresh(); });
    // The look comes first, since _shows() reads it.
    _look = speakerLook(state, _message);
    _shown = _shows();
}

SpeakerFooter::~SpeakerFooter()
{
    // The button is a child of the viewport and would outlive this row. If the viewport went
    // first, the QPointer is null and the delete does nothing.
    delete _button.data();
}

bool SpeakerFooter::_shows() const
{
    return _always || _look != SpeakerLook::idle;
}

QRect SpeakerFooter::_face() const
{
    return QRect(0, (kHeight - SpeakerFace::kSize) / 2, SpeakerFace::kSize, SpeakerFace::kSize);
}

void SpeakerFooter::_refresh()
{
    if (!_state)
        return;
    const SpeakerLook look = speakerLook(*_state, _message);
    if (look == _look)
        return;
    _look = look;
    const bool shown = _shows();
    // True just when the element appears or disappears, which changes what layout() returns; with
    // _always set that never happens.
    const bool reshaped = shown != std::exchange(_shown, shown);
    // Placed before the host is told, because paint() leaves the face out while _button is set.
    _placeButton();
    if (_host)
        _host->elementChanged(*this, QRect(0, 0, SpeakerButton::kWidth, kHeight), reshaped);
}

QSize SpeakerFooter::layout(int)
{
    return _shown ? QSize(SpeakerButton::kWidth, kHeight) : QSize();
}

void SpeakerFooter::paint(QPainter &painter, QPoint at, const DozPalette &palette)
{
    // The faces that move or show progress are the button's.
    if (!_shown || _button)
        return;
    paintSpeakerFace(painter, QRectF(_face().translated(at)), _look, palette);
}

QString SpeakerFooter::partAt(QPoint point) const
{
    return _shown && QRect(0, 0, SpeakerButton::kWidth, kHeight).contains(point) ? SpeakerButton::keyOf(_message)
                                                                                 : QString();
}

bool SpeakerFooter::tap(QPoint point, Qt::MouseButton button)
{
    if (button != Qt::LeftButton || partAt(point).isEmpty() || !_state)
        return false;
    QWidget *context = _host ? _host->viewport() : nullptr;
    // A refused tap still counts as handled.
    if (context && refusedWhileRecording(context, _state->voice().voicePlayer()))
        return true;
    tapSpeaker(*_state, _message);
    return true;
}

QString SpeakerFooter::tip(QPoint point) const
{
    return partAt(point).isEmpty() ? QString() : speakerLookText(_look);
}

QString SpeakerFooter::look() const
{
    return QStringLiteral("speaker ") + (_shown ? speakerLookName(_look) : QStringLiteral("none"));
}

QString SpeakerFooter::stamp() const
{
    return _shown ? QStringLiteral("s") : QString();
}

void SpeakerFooter::placed(const QRect &box, bool selecting)
{
    _box = box;
    _selecting = selecting;
    _placeButton();
}

void SpeakerFooter::_placeButton()
{
    // The spinner, the waves and the ring over the segments are the button's.
    const bool moving = _shown && _look != SpeakerLook::idle && _look != SpeakerLook::failed;
    QWidget *viewport = _host ? _host->viewport() : nullptr;
    if (!moving || !viewport || !_state || _box.isNull()) {
        if (_button) {
            _button->hide();
            _button->deleteLater(); // later: its own click may be what ended the reading
        }
        // Cleared at once although the deletion is deferred, so paint() draws the still face again
        // and a later reading gets a new button.
        _button = nullptr;
        return;
    }
    if (!_button) {
        _button = new SpeakerButton(*_state, _message, kHeight, Qt::AlignLeft | Qt::AlignVCenter, {}, viewport);
        _button->show();
    }
    _button->move(_box.topLeft());
    // While text is being selected, the mouse events pass through the button to the viewport
    // beneath.
    _button->setAttribute(Qt::WA_TransparentForMouseEvents, _selecting);
}

} // namespace doz
