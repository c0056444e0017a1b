#pragma once

// The host's network events as the state object hears them: true when the network came back,
// false when it went away.

#include <QObject>

namespace doz {

class NetworkEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed(bool back);
};

} // namespace doz
