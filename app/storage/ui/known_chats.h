#pragma once

#include "models/chat_summary.h"

#include <QtGlobal>

#include <optional>

namespace doz {

// The chats the account knows, for the names and avatars the storage screens show.
class KnownChats {
public:
    virtual ~KnownChats() = default;
    // The partner of a chat, none when it is not known.
    virtual std::optional<BotInfo> chatInfo(qint64 chatId) const = 0;
};

} // namespace doz
