#pragma once

// The stack's media with no devices: listing finds none, and no microphone opens.

#include "calls/call_devices.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz::test {

class NoMedia : public WebrtcMedia {
public:
    QCoro::Task<QList<MediaDevice>> enumerateDevices() override { co_return QList<MediaDevice>{}; }
    QCoro::Task<std::shared_ptr<MicStream>> getUserMedia(std::optional<QString>) override
    {
        throw std::runtime_error("no microphone here");
        co_return std::shared_ptr<MicStream>();
    }
    QCoro::Task<> selectInput(QString) override { co_return; }
    QCoro::Task<> selectOutput(QString) override { co_return; }
};

} // namespace doz::test
