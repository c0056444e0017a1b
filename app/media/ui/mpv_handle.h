#pragma once

// One libmpv player handle, shared by the video player and the audio engines: made with options, its
// events drained on the Qt loop, string properties read and set, commands run, and the address of a
// source followed through redirects here, so that request headers reach only the origin they were
// meant for. Rendering stays with the video player.

#include "media/ui/mpv_library.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkReply;

namespace doz {

using MpvOptions = QList<QPair<QByteArray, QByteArray>>;

// Where a source opens after its redirects, and the headers that still go with it.
struct MpvTarget {
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
};

class MpvHandle final : public QObject {
public:
    // Loads libmpv (MediaLibraryMissing), sets the options, asks for log messages of logLevel and
    // starts the handle; throws std::runtime_error when it cannot.
    explicit MpvHandle(const MpvOptions &options, const char *logLevel = "error", QObject *parent = nullptr);
    ~MpvHandle() override;
    MpvHandle(const MpvHandle &) = delete;
    MpvHandle &operator=(const MpvHandle &) = delete;

    const MpvLibrary &lib() const { return _lib; }
    mpv_handle *raw() const { return _mpv; }

    // Each event of the handle, on the Qt loop; the handler may destroy the handle.
    void onEvent(std::function<void(const mpv_event &)> handler) { _handler = std::move(handler); }
    void observe(const char *name, mpv_format format);

    // A property as text; none when it cannot be read.
    std::optional<QString> get(const QByteArray &name) const;
    QString property(const QByteArray &name) const { return get(name).value_or(QString()); }
    // Throws std::runtime_error with libmpv's reason.
    void set(const QByteArray &name, const QByteArray &value);
    void setFlag(const QByteArray &name, bool value);
    // Runs a command; throws std::runtime_error "<what>: <reason>".
    void command(const QList<QByteArray> &args, const char *what);
    // The request headers of the next loads.
    void setHeaders(const QList<QPair<QByteArray, QByteArray>> &headers);

    // Follows the address's redirects with its headers (at most five), dropping the headers once an
    // answer sends the request to another origin. Addresses that are not HTTP(S), or carry no
    // headers, are taken as they are. Destroying the handle ends a walk in progress.
    QCoro::Task<MpvTarget> follow(QUrl url, QList<QPair<QByteArray, QByteArray>> headers);

private:
    void _drain();

    const MpvLibrary &_lib;
    mpv_handle *_mpv = nullptr;
    std::function<void(const mpv_event &)> _handler;
    QNetworkAccessManager *_net = nullptr;
    QList<QPointer<QNetworkReply>> _walks;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Whether two addresses share scheme, host and port.
bool sameOrigin(const QUrl &a, const QUrl &b);

} // namespace doz
