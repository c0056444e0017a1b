/*
 * Plugs voice chats into the conversation's header by answering its questions from the app state's
 * voice chats.
 */
#include "voice_chat/ui/voice_chat_parts.h"

#include "base/detach.h"
#include "parts/ui/conversation_parts.h"
#include "state/state.h"
#include "state/voice_chats_state.h"

namespace doz {

namespace {

class VoiceChatHeaderPart final : public VoiceChatPart {
public:
    bool canVoiceChat(AppState &state, qint64 chatId) const override { return state.voiceChats().canVoiceChat(chatId); }
    void startVoiceChat(AppState &state, qint64 chatId) const override
    {
        detach(state.voiceChats().startVoiceChat(chatId), "voice chat start");
    }
    std::optional<qint64> voiceChatChat(AppState &state) const override
    {
        // No driver means no voice chat is running, hence the empty result.
        const VoiceChatDriver *driver = state.voiceChats().voiceChat();
        return driver ? std::optional<qint64>(driver->chatId()) : std::nullopt;
    }
};

} // namespace

void addVoiceChatParts(ConversationParts &parts)
{
    // Static because parts keeps only a bare pointer, which must stay valid after this function
    // returns.
    static const VoiceChatHeaderPart header;
    parts.voiceChat = &header;
}

} // namespace doz
