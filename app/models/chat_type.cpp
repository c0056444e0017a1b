#include "models/chat_type.h"

namespace doz {

const ChatType &ChatType::of(const QObject *)
{
    static const ChatType sizes;
    return sizes;
}

} // namespace doz
