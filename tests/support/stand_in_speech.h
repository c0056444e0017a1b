#pragma once

// The stand-in's read-aloud: POST ".../messages/<id>/speech" starts a reading of the message and
// answers {"sid", "segments", "voice", "stream": true}; GET ".../speech/<sid>/<i>" sends segment i as
// mp3, chunked and paced as a server that makes the sound while it is read. The sound is the text of
// the segment spoken by espeak-ng, encoded by ffmpeg, made once per text while the tests run. A
// player's presence check ("Range: bytes=0-0") gets the first byte at once.
//
//   doz::test::StandInSpeech speech(server);
//   speech.put(4, 17, {"Một.", "Hai.", "Ba.", "Bốn."});    // four segments
//   speech.failSegment = 3;                              // its first fetch fails with 503 ...
//   speech.failAlways = true;                            // ... or every fetch does
//   speech.startStatus = 409;                            // every start is refused with {"error": startError}
//   speech.voices = {"female", "male"};                  // another voice: 400 "Giọng … không có"

#include "support/stand_in.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace doz::test {

class StandInSpeech {
public:
    explicit StandInSpeech(StandIn &server);

    // What the message reads as, one text per segment (none: no segments at all).
    void put(qint64 chat, qint64 id, const QStringList &segments);
    // For a message not put: its text, read one sentence a segment (a voice-mode start cuts it as the
    // voice chat's panel highlights it); none: 404.
    std::function<std::optional<QString>(qint64 chat, qint64 id)> textOf;

    // When not 0, every start is answered with this status and {"error": startError}.
    int startStatus = 0;
    QString startError = QStringLiteral("Chưa đọc được");
    // The voices the server reads with; a start asking another is refused with 400. Empty: any.
    QStringList voices;
    // The segment whose fetch fails with 503: its first full fetch only, or every one.
    int failSegment = -1;
    bool failAlways = false;
    // How fast a segment's bytes go out.
    qint64 bytesPerSecond = 32'000;

    // The voice each start asked for, in order, and the full fetches of segment i.
    const QStringList &askedVoices() const { return _askedVoices; }
    int fetches(int segment) const { return _fetches.value(segment); }

    // The address patterns of the two routes.
    static QRegularExpression startPattern();
    static QRegularExpression segmentPattern();
    // The text spoken as mp3 (empty when espeak-ng or ffmpeg could not make it).
    static QByteArray spoken(const QString &text);

private:
    Reply _start(const RecordedRequest &request);
    Reply _segment(const RecordedRequest &request);

    QHash<QPair<qint64, qint64>, QStringList> _texts;
    QHash<QString, QStringList> _readings; // sid → segment texts
    QStringList _askedVoices;
    QHash<int, int> _fetches;
    int _nextSid = 0;
};

} // namespace doz::test
