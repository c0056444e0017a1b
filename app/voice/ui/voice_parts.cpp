/*
 * Registers the app's voice features with the screens through their lists of parts. addVoiceParts
 * is the entry: it fills in the conversation and home parts, installs the claim that playing
 * videos make on the sound output, and calls the two row functions below it. The part classes hold
 * no state of their own; their const methods get the app state by argument or context and build a
 * bar, row element, button or menu entry when asked. Footer, menu and hover button all go through
 * speakTarget, so they agree on which message would be read aloud.
 */
#include "voice/ui/voice_parts.h"

#include "base/detach.h"
#include "appearance/doz_palette.h"
#include "parts/ui/bubble_menu_entry.h"
#include "parts/ui/conversation_parts.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/row_part.h"
#include "l10n/l10n.h"
#include "media/ui/video_bubble.h"
#include "pins/ui/pin_menu.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "parts/ui/app_parts.h"
#include "parts/ui/home_parts.h"
#include "voice/ui/audio_devices_section.h"
#include "voice/ui/now_playing_bar.h"
#include "voice/ui/session_composer_voice.h"
#include "voice/ui/speaker_button.h"
#include "voice/ui/speaker_footer.h"
#include "voice/ui/voice_element.h"
#include "widgets/controls/text_fields.h"
#include "voice/audio_devices.h"
#include "voice/voice_labels.h"
#include "voice/voice_player.h"

#include <QColor>
#include <QLabel>
#include <QPointer>

#include <memory>

namespace doz {

std::function<std::function<void()>()> videoAudioClaim(AppAudioOutput &output)
{
    // The claim can be kept longer than the output lives, so it watches it through a QPointer.
    // Once the output is gone the caller still gets a release to call, one that does nothing, and
    // needs no check of its own.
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
        auto *bar = new NowPlayingBar(state, true);
        // The bar is also the connection's context, so the connection ends with the bar. The host
        // is captured by reference and must outlive it.
        QObject::connect(bar, &NowPlayingBar::opened, bar,
                         [&host](const Playable &item) { host.showMessage(item.chatId, item.messageId); });
        return bar;
    }
};

class NowPlayingOverList final : public ListBar {
public:
    QWidget *bar(AppState &state, ListBarHost &host) const override
    {
        auto *bar = new NowPlayingBar(state, false);
        QObject::connect(bar, &NowPlayingBar::opened, bar,
                         [&host](const Playable &item) { host.openChatOf(item.chatId); });
        return bar;
    }
};

// The pins' voice labels are the voice messages' own.
class VoicePinLabels final : public PinVoiceLabels {
public:
    // The doz:: prefix is needed in these three: inside the class the member's name hides the free
    // function, and an unqualified call would be the member calling itself.
    std::optional<QString> voiceShort(const ChatMessage &message) const override { return doz::voiceShort(message); }
    std::optional<QString> voiceQuote(const ChatMessage &message) const override { return doz::voiceQuote(message); }
    std::optional<QString> voiceFromSavedName(const QString &name) const override
    {
        return doz::voiceFromSavedName(name);
    }
};

// The painted voice element of every voice and audio message.
class VoiceRowPart final : public RowPart {
public:
    std::unique_ptr<RowElement> element(Slot slot, const RowPartContext &context,
                                        const ChatMessage &message) const override
    {
        // Null means that this part has nothing for the slot. The app state is required because
        // the element's links to the player and the transcripts are taken from it.
        if (slot != Slot::voice || !context.state)
            return nullptr;
        auto made = std::make_unique<VoiceElement>(VoiceLinks::linksOf(*context.state, context.chatId), message,
                                                   context.mine, context.host);
        // The find's words are set before the element is handed out, so its first painting can
        // already light them.
        made->setHighlight(context.highlight);
        return made;
    }
};

// Reading a message aloud: the footer's speaker, the button beside the hovered bubble and the
// menu's "Đọc to", each for the bubble's newest readable message.
class ReadAloudRowPart final : public RowPart {
public:
    std::unique_ptr<RowElement> element(Slot slot, const RowPartContext &context, const ChatMessage &) const override
    {
        // The row is needed here as well as the state, because the target is chosen among all of
        // the row's messages and not from the single message passed in.
        if (slot != Slot::footer || !context.state || !context.row)
            return nullptr;
        const std::optional<ChatMessage> target = speakTarget(*context.state, context.row->messages);
        if (!target)
            return nullptr;
        return std::make_unique<SpeakerFooter>(*context.state, *target, target->voiceReply, context.host);
    }
    QList<BubbleMenuEntry> menuEntries(AppState &state, const QList<ChatMessage> &messages) const override
    {
        if (!speakTarget(state, messages))
            return {};
        BubbleMenuEntry speak{QStringLiteral("speak"), doz::tr("Đọc to"), QStringLiteral("speaker")};
        // The colour is read from the current palette each time the entries are built, so a
        // changed palette shows the next time they are asked for.
        speak.colour = QColor::fromRgba(DozPalette::current().tealText);
        return {speak};
    }
    bool choose(QWidget *context, AppState &state, const QList<ChatMessage> &messages,
                const QString &value) const override
    {
        // False says that the value is not this part's. Past this point the answer is true even
        // when nothing gets spoken, since the choice was still this part's to handle.
        if (value != QLatin1String("speak"))
            return false;
        const std::optional<ChatMessage> target = speakTarget(state, messages);
        // The target is looked up again because the messages may have changed since the entry was
        // offered. The recording check comes last, so it runs only when there is a target and a
        // widget to pass to it. The speech runs detached: choose returns without waiting for it.
        if (target && context && !refusedWhileRecording(context, state.voice().voicePlayer()))
            detach(state.voice().speak(*target), "voice: speak");
        return true;
    }
    std::optional<ChatMessage> hoverTarget(AppState &state, const MessageRow &row) const override
    {
        std::optional<ChatMessage> target = speakTarget(state, row.messages);
        if (!target || target->voiceReply)
            return std::nullopt; // a voice reply's button stands in its footer
        return target;
    }
    QWidget *hoverButton(AppState &state, const ChatMessage &target, const QString &key, QWidget *parent) const override
    {
        return new SpeakerButton(state, target, 32, Qt::AlignCenter, key, parent);
    }
};

} // namespace

// The list stores a plain pointer, so the part is a static that lives as long as the program. Each
// call appends it once more, so call this once for each ConversationParts.
void addVoiceRowParts(ConversationParts &parts)
{
    static const VoiceRowPart voice;
    parts.rows.append(&voice);
}

void addReadAloudRowParts(ConversationParts &parts)
{
    static const ReadAloudRowPart readAloud;
    parts.rows.append(&readAloud);
}

namespace {

// The microphone and speaker block of the settings.
class AudioSettingsPart final : public SettingsSection {
public:
    QWidget *section(AppState &state, QWidget *parent) const override { return new AudioDevicesSection(state, parent); }
};

} // namespace

void addVoiceParts(AppState &state, AppParts &parts)
{
    // Parts made with keep are held by AppParts while the lists carry pointers to them, so
    // AppParts has to outlive the screens built from it.
    ConversationParts &conversation = parts.home.conversation;
    conversation.pinLabels = parts.keep<VoicePinLabels>();
    conversation.bars.append(parts.keep<NowPlayingOverChat>());
    parts.home.listBars.append(parts.keep<NowPlayingOverList>());
    setVideoAudioClaim(videoAudioClaim(state.voice().audioOutput()));
    // The composer records through the app's session; the port lives as long as the state.
    auto *port = new SessionComposerVoice(state);
    port->setParent(&state);
    conversation.voice = port;
    addVoiceRowParts(conversation);
    addReadAloudRowParts(conversation);
    parts.home.settings.append(parts.keep<AudioSettingsPart>());
}

} // namespace doz
