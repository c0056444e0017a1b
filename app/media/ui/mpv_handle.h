#pragma once

// One libmpv player handle, shared by the video player and the audio engines: made with options, its
// events drained on the Qt loop, string properties read and set, commands run, and the address of a
// source turned into what libmpv may open (media_stream.h): a chat's bytes come only through the
// app's own network client, and libmpv opens no network, playlist or reference of its own. Rendering
// stays with the video player.

#include "media/ui/media_stream.h"
#include "media/ui/mpv_library.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace doz {

using MpvOptions = QList<QPair<QByteArray, QByteArray>>;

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
    // What to load for an address and its request headers (MediaStreams::address); throws
    // std::runtime_error "Failed to open: …" for an address the app does not play.
    QByteArray media(const QString &address, const HeaderList &headers) { return _streams->address(address, headers); }
    MediaStreams &streams() { return *_streams; }

private:
    void _drain();
    void _streamSaid(const QString &line, bool lost);

    const MpvLibrary &_lib;
    mpv_handle *_mpv = nullptr;
    std::function<void(const mpv_event &)> _handler;
    std::unique_ptr<MediaStreams> _streams;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace doz
