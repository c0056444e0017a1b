/*
 * Runs a Python script at most once per process and hands its JSON output to the tests; a failure
 * is recorded against the calling test and gives an empty object.
 */
#include "room_keys_fixtures.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace roomkeys {

QJsonObject independentVectors()
{
    // The result is kept even when the run failed, so later callers get the same empty object and
    // fail at the check below.
    static const QJsonObject vectors = [] {
        QProcess helper;
        helper.start(QStringLiteral(DOZ_PYTHON), {QStringLiteral(DOZ_SOURCE_DIR "/tests/support/room_vectors.py")});
        if (!helper.waitForFinished(60000) || helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0) {
            ADD_FAILURE() << "room_vectors.py did not run: " << helper.errorString().toStdString() << "\n"
                          << helper.readAllStandardError().toStdString();
            return QJsonObject();
        }
        return QJsonDocument::fromJson(helper.readAllStandardOutput()).object();
    }();
    if (vectors.isEmpty())
        ADD_FAILURE() << "no known answers from room_vectors.py";
    return vectors;
}

} // namespace roomkeys
