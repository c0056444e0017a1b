#include "net/network_events.h"

#include <QNetworkInformation>
#include <QTimer>

namespace doz {

namespace {

// Loading the reachability backend maps a plugin and asks the system bus; it waits until the first
// frames are out, as a change within the first second of a start cannot be told from the start.
constexpr int kLoadAfterMs = 1000;

} // namespace

ReachabilityEvents::ReachabilityEvents(QObject *parent) : NetworkEvents(parent)
{
    QTimer::singleShot(kLoadAfterMs, this, [this] { _load(); });
}

void ReachabilityEvents::_load()
{
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return;
    QNetworkInformation *info = QNetworkInformation::instance();
    if (!info)
        return;
    connect(info, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                if (reachability == QNetworkInformation::Reachability::Online)
                    emit changed(true);
                else if (reachability == QNetworkInformation::Reachability::Disconnected)
                    emit changed(false);
            });
}

} // namespace doz
