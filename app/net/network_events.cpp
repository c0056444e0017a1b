#include "net/network_events.h"

#include <QNetworkInformation>

namespace doz {

ReachabilityEvents::ReachabilityEvents(QObject *parent) : NetworkEvents(parent)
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
