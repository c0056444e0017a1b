#pragma once

// The one network path of the media players. libmpv never opens a chat's address itself: an HTTP(S)
// source is handed to it as "dozmedia://<n>", a stream of ours whose bytes the app's own network
// client reads on a thread of its own. So Qt checks the certificate, the desktop's proxy applies, the
// request headers (a session token or ticket) reach only the origin they were meant for, and nothing
// inside a file (a playlist, a reference, a description of a network session) can make the player
// fetch or open anything else. libmpv reads the stream on its own threads; a read waits for bytes
// there, never on the UI thread, and a stop or the end of the handle wakes it.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

class QObject;
struct mpv_handle;

namespace doz {

struct MpvLibrary;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The scheme libmpv opens our streams by.
inline constexpr const char kMediaScheme[] = "dozmedia";

// The streams of one libmpv handle.
class MediaStreams {
public:
    // What a stream has to say, on the loop of home: a diagnostic (never a token or an address), and
    // whether a stream that had been playing lost its bytes (the player then sees a partial file).
    using Report = std::function<void(const QString &line, bool lost)>;

    MediaStreams(QObject *home, Report report);
    ~MediaStreams();
    MediaStreams(const MediaStreams &) = delete;
    MediaStreams &operator=(const MediaStreams &) = delete;

    // Registers the scheme on a started handle; throws std::runtime_error when libmpv refuses.
    void attach(const MpvLibrary &lib, mpv_handle *handle);

    // What libmpv is to open for an address: an HTTP(S) address becomes one of our streams (its
    // headers stay here), "asset:///…" the shipped file, a local path itself. Any other scheme is
    // refused with std::runtime_error "Failed to open: …".
    QByteArray address(const QString &url, const HeaderList &headers);
    // Where the addresses of the next load begin.
    quint64 mark() const;
    // Once libmpv was told to load what came after the mark, the addresses before it are forgotten and
    // their streams still waiting for an answer give up, so that the new load does not wait behind
    // them. (Told before the load, libmpv would take the old open's end for a failure of its own.)
    void retire(quint64 mark);
    // Ends every stream, also one waiting for its answer: before the handle goes.
    void cancelAll();

    struct Impl;

private:
    std::unique_ptr<Impl> _d;
};

// The demuxer's options for every handle: only the containers the app plays, and no protocol for
// nested opens (nothing inside a file is fetched).
QByteArray mediaDemuxerOptions();

} // namespace doz
