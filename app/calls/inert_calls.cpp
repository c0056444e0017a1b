// The program's call parts until the calls subsystem lands: they hold nothing and do nothing, so
// that the state object can make, feed and stop them as it will make the real ones.

#include "calls/call_controller.h"

namespace doz {

CallHost::~CallHost() = default;
CallController::~CallController() = default;

namespace {

class InertCallController : public CallController {
public:
    CallPhase phase() const override { return CallPhase::idle; }
    void cancelExit() override {}
    void dispose() override {}
    void hangup() override {}
    QCoro::Task<> hangupBeforeExit() override { co_return; }
    void networkChanged() override {}
    void onFrame(const QJsonObject &) override {}
    void restorePending() override {}
    void socketState(bool) override {}
};

} // namespace

std::unique_ptr<CallController> makeInertCallController(CallControllerArgs)
{
    return std::make_unique<InertCallController>();
}

} // namespace doz
