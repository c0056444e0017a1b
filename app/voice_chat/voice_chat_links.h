#pragma once

// Everything the hands-free voice chat needs of the rest of the app passes through one object: a
// status line for the user, sending a captured clip as a voice message, reading a bot message
// aloud on the app's one player and steering that reading, waking the voice outbox, the audio
// route, and whether the player is audible. The app state gives each start links of its own.

#include "voice_chat/voice_chat_background.h"

#include <QMetaObject>
#include <QString>

#include <functional>
#include <stdexcept>
#include <utility>

#include <qcoro/qcorotask.h>

class QObject;

namespace doz {

struct RecordedClip;

// A reading that was dropped: its message is gone.
class ReadingDropped : public std::runtime_error {
public:
    ReadingDropped() : std::runtime_error("reading dropped") {}
};

class VoiceChatLinks {
public:
    // Given the segment count of a reading: the first segment to play and how many to keep.
    using ReadingWindow = std::function<std::pair<int, int>(int segments)>;

    virtual ~VoiceChatLinks();

    virtual void say(const QString &text) = 0;
    // Queues the clip as the chat's voice message (the outbox owns it then); the entry's client id.
    // A clip that arrives after its session or account ended is deleted and refused.
    virtual QCoro::Task<QString> sendClip(qint64 chatId, RecordedClip clip) = 0;
    // Reads the message aloud; completes when the reading has ended, was stopped or was replaced.
    // Fails with ReadingDropped when the message was deleted before or during it.
    virtual QCoro::Task<> speak(qint64 chatId, qint64 messageId, ReadingWindow window) = 0;
    // These three touch only a reading of the voice chat, never another item that plays.
    virtual QCoro::Task<> pauseSpeaking() = 0;
    virtual QCoro::Task<> resumeSpeaking() = 0;
    virtual QCoro::Task<> stopSpeaking() = 0;
    // The reading's segment that plays.
    virtual int readingSegment() = 0;
    // Failed voice sends are tried now.
    virtual void flushOutbox() = 0;
    virtual void setRoute(VoiceRoute route) = 0;
    // Follows whether the player's sound comes out, until the receiver goes or the connection is cut.
    virtual QMetaObject::Connection audible(QObject *receiver, std::function<void(bool)> onChange) = 0;
};

} // namespace doz
