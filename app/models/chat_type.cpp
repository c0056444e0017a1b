/*
 * Gives every caller the same table of sizes, built once from the header's defaults.
 */
#include "models/chat_type.h"

#include <QObject>

namespace doz {

const ChatType &ChatType::of(const QObject *)
{
    static const ChatType sizes;
    return sizes;
}

} // namespace doz
