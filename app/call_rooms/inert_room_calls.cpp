// The program's room calls until the rooms subsystem lands: they hold nothing and do nothing.

#include "call_rooms/room_calls.h"

namespace doz {

RoomCallsHost::~RoomCallsHost() = default;
RoomCalls::~RoomCalls() = default;

QCoro::Task<> RoomCalls::leave()
{
    co_return;
}

namespace {

class InertRoomCalls : public RoomCalls {
public:
    RoomPhase phase() const override { return RoomPhase::idle; }
    void dismiss() override {}
    void dispose() override {}
    bool hasLiveRooms() const override { return false; }
    void onChats(const QList<ChatSummary> &) override {}
    void onFrame(const QJsonObject &) override {}
    void restorePending() override {}
    void showScreen() override {}
};

} // namespace

std::unique_ptr<RoomCalls> makeInertRoomCalls(RoomCallsArgs)
{
    return std::make_unique<InertRoomCalls>();
}

} // namespace doz
