#include "base/serial_chain.h"

#include <QCoreApplication>

namespace doz {

void ChainGate::open()
{
    if (_open)
        return;
    _open = true;
    auto waiters = std::move(_waiters);
    _waiters.clear();
    for (auto h : waiters) {
        if (auto *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [h] { h.resume(); }, Qt::QueuedConnection);
        else
            h.resume();
    }
}

SerialChain::Turn SerialChain::take()
{
    auto mine = std::make_shared<ChainGate>();
    auto previous = std::exchange(_tail, mine);
    return Turn(std::move(previous), std::move(mine));
}

} // namespace doz
