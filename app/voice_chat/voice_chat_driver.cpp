#include "voice_chat/voice_chat_driver.h"

#include "voice_chat/voice_chat_links.h"

namespace doz {

VoiceChatLinks::~VoiceChatLinks() = default;

VoiceChatDriver::~VoiceChatDriver() = default;

} // namespace doz
