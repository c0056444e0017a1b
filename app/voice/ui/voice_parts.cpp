#include "voice/ui/voice_parts.h"

#include "base/detach.h"
#include "conversation/ui/bubble_parts.h"
#include "media/ui/video_bubble.h"
#include "pins/ui/pin_menu.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "ui/app_parts.h"
#include "voice/ui/now_playing_bar.h"
#include "voice/ui/session_composer_voice.h"
#include "voice/ui/speaker_button.h"
#include "voice/ui/voice_bubble.h"
#include "voice/audio_devices.h"
#include "voice/voice_labels.h"
#include "voice/voice_player.h"

#include <QPointer>

namespace doz {

std::function<std::function<void()>()> videoAudioClaim(AppAudioOutput &output)
{
    return [counter = QPointer<AppAudioOutput>(&output)]() -> std::function<void()> {
        if (!counter)
            return [] {};
        return counter->begin();
    };
}

namespace {

// What plays now, over the conversation (a tap shows the played message) and over the chat list
// (a tap opens its chat).
class NowPlayingOverChat final : public ConversationBar {
public:
    QWidget *bar(AppState &state, qint64, ConversationBarHost &host) const override
    {
        return new NowPlayingBar(state, true,
                                 [&host](const Playable &item) { host.showMessage(item.chatId, item.messageId); });
    }
};

class NowPlayingOverList final : public ListBar {
public:
    QWidget *bar(AppState &state, ListBarHost &host) const override
    {
        return new NowPlayingBar(state, false, [&host](const Playable &item) { host.openChatOf(item.chatId); });
    }
};

// The pins' voice labels are the voice messages' own.
class VoicePinLabels final : public PinVoiceLabels {
public:
    std::optional<QString> voiceShort(const ChatMessage &message) const override { return doz::voiceShort(message); }
    std::optional<QString> voiceQuote(const ChatMessage &message) const override { return doz::voiceQuote(message); }
    std::optional<QString> voiceFromSavedName(const QString &name) const override
    {
        return doz::voiceFromSavedName(name);
    }
};

} // namespace

void installVoiceBubbleParts()
{
    bubbleParts().voice = [](AppState &from, const ChatMessage &message, bool mine, int width,
                             QWidget *parent) -> QWidget * {
        return new VoiceBubble(VoiceBubbleLinks::linksOf(from, message.botId), message, mine, width, parent);
    };
    bubbleParts().voiceChanged = [](QWidget *view, const ChatMessage &message) {
        if (auto *bubble = qobject_cast<VoiceBubble *>(view))
            bubble->setMessage(message);
    };
    bubbleParts().voiceLit = [](QWidget *view, const std::optional<FindHighlight> &highlight) {
        if (auto *bubble = qobject_cast<VoiceBubble *>(view))
            bubble->setHighlight(highlight);
    };
}

void addVoiceParts(AppState &state, AppParts &parts)
{
    ConversationParts &conversation = parts.home.conversation;
    conversation.pinLabels = parts.keep<VoicePinLabels>();
    conversation.bars.append(parts.keep<NowPlayingOverChat>());
    parts.home.listBars.append(parts.keep<NowPlayingOverList>());
    setVideoAudioClaim(videoAudioClaim(state.voice().audioOutput()));
    // The composer records through the app's session; the port lives as long as the state.
    auto *port = new SessionComposerVoice(state);
    port->setParent(&state);
    conversation.voice = port;
    installVoiceBubbleParts();
    installReadAloudParts();
}

void installReadAloudParts()
{
    BubbleParts &parts = bubbleParts();
    parts.speakTarget = [](AppState &from, const QList<ChatMessage> &messages) { return speakTarget(from, messages); };
    parts.speakerSlot = [](AppState &from, const ChatMessage &message, bool always, QWidget *parent) -> QWidget * {
        return new SpeakerSlot(from, message, always, parent);
    };
    parts.speakHover = [](AppState &from, std::optional<ChatMessage> message, QWidget *bubble, bool enabled,
                          QWidget *parent) -> QWidget * {
        if (!enabled || !message)
            return bubble;
        auto *hover = new SpeakHover(from, std::move(message), bubble, enabled, parent);
        return hover;
    };
    parts.speakerButton = [](AppState &from, const ChatMessage &message, int height, const QString &key,
                             QWidget *parent) -> QWidget * {
        return new SpeakerButton(from, message, height, Qt::AlignCenter, key, parent);
    };
    parts.speak = [](AppState &from, const ChatMessage &message) {
        detach(from.voice().speak(message), "voice: speak");
    };
    parts.refusedWhileRecording = [](QWidget *context, AppState &from) {
        return refusedWhileRecording(context, from.voice().voicePlayer());
    };
}

} // namespace doz
