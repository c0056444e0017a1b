/*
 * Gives the type name and the sequence number of whatever operation a StoreOp holds, by visiting
 * the variant; the names are fixed at compile time.
 */
#include "store/store_batch.h"

namespace doz::store {

namespace {
// Left without a definition, so an operation type added to StoreOp but not named below fails to
// compile in opName.
template<typename T>
struct OpName;
#define DOZ_OP_NAME(T)                                                                                                 \
    template<>                                                                                                         \
    struct OpName<T> {                                                                                                 \
        static constexpr const char *value = #T;                                                                       \
    };
DOZ_OP_NAME(PutOp)
DOZ_OP_NAME(DeleteOp)
DOZ_OP_NAME(ReactionOp)
DOZ_OP_NAME(VoiceListenedOp)
DOZ_OP_NAME(FilesGoneOp)
DOZ_OP_NAME(BlockOp)
DOZ_OP_NAME(WipeChatOp)
DOZ_OP_NAME(DropChatOp)
DOZ_OP_NAME(TooLongOp)
DOZ_OP_NAME(PageOp)
DOZ_OP_NAME(ClampHomeOp)
DOZ_OP_NAME(RehomeOp)
DOZ_OP_NAME(HomesOp)
DOZ_OP_NAME(UsedAtOp)
DOZ_OP_NAME(ChatRowOp)
DOZ_OP_NAME(DropHomeOp)
DOZ_OP_NAME(TouchOp)
DOZ_OP_NAME(KeepOp)
#undef DOZ_OP_NAME
} // namespace

const char *opName(const StoreOp &op)
{
    // The visitor sees a const reference; decay strips that, because OpName is specialised for the
    // plain types.
    return std::visit([](const auto &o) { return OpName<std::decay_t<decltype(o)>>::value; }, op);
}

qint64 opSeq(const StoreOp &op)
{
    return std::visit([](const auto &o) { return o.seq; }, op);
}

} // namespace doz::store
