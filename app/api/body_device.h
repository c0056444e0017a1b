#pragma once

// A request body read as it goes out, for bodies too big to hold whole (a multipart batch of
// files). It rides on the request in the attribute range Qt leaves to extensions of the network
// access, and only the client of writes (which sends a request at most once) reads it: a request that
// carries one goes through that client whatever its method.
//
// The device is open and sequential, and its size() is the body's exact length, declared up front. A
// read that fails (-1) before size() bytes fails the request: it never ends as a shorter body.

#include <QIODevice>
#include <QMetaType>
#include <QNetworkRequest>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<QIODevice>)

namespace doz {

inline constexpr auto kBodyDeviceAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);

inline void setBodyDevice(QNetworkRequest &request, std::shared_ptr<QIODevice> device)
{
    request.setAttribute(kBodyDeviceAttribute, QVariant::fromValue(std::move(device)));
}

// The request's body device, or null.
inline std::shared_ptr<QIODevice> bodyDevice(const QNetworkRequest &request)
{
    return request.attribute(kBodyDeviceAttribute).value<std::shared_ptr<QIODevice>>();
}

} // namespace doz
