#pragma once

// The stand-in's reading voices: GET "/api/v1/voices" lists them ({"voices": [...], "default": id}),
// lists none, or fails with 500; GET "/api/v1/voices/<id>/sample" sends the voice's sample as WAV:
// a one-second tone made with ffmpeg while the tests run, or for the demo its name spoken by
// espeak-ng. A stalled voice's sample sends nothing until StandIn::release(). The requests (their
// "Authorization" included) are the server's records.
//
//   doz::test::StandInVoices voices(server);
//   voices.list = {StandInVoices::voice("lan", "Lan", "female", "bac")};
//   voices.answer = StandInVoices::Answer::failure;   // the next listings fail
//   voices.stall("lan");                               // lan's sample never starts

#include "support/stand_in.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>

namespace doz::test {

class StandInVoices {
public:
    enum class Answer { list, none, failure };

    explicit StandInVoices(StandIn &server);

    Answer answer = Answer::list;
    // The voices listed; at first the eight the client has built in.
    QJsonArray list;
    QString defaultId;
    // Samples speak the voice's name (espeak-ng, then ffmpeg) instead of the tone.
    bool spoken = false;

    static QJsonObject voice(const QString &id, const QString &name, const QString &gender, const QString &region = {});
    // The voice's sample answers nothing until the server's release.
    void stall(const QString &voiceId);
    // The sample requests so far, in order.
    QList<RecordedRequest> samples() const;
    // The voice ids of those requests.
    QStringList sampled() const;
    static QRegularExpression samplePattern();
    // A one-second 440 Hz tone as 16-bit mono WAV (empty when ffmpeg could not make it).
    static QByteArray tone();

private:
    Reply _sample(const RecordedRequest &request);

    StandIn &_server;
};

} // namespace doz::test
