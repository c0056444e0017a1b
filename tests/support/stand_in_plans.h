#pragma once

// The plans of bot chats as the server keeps them: the plan and hidden-at time that a chat's pin-bar
// answer carries ("plan", "hidden_at"), hiding and showing it again (PUT and DELETE
// .../plan/hidden, recorded like every request), and "plan" frames pushed on the live socket of
// this server or of a node. Faults are scripted on the exact path, which wins over these routes:
//
//   StandInPlans plans(server);
//   deletions.planPart = plans.barPart();                           // pin bars carry the plans
//   plans.set(200, StandInPlans::plan("abcd1234", 3, {...}, {...}));
//   server.on("PUT", "/api/v1/chats/200/plan/hidden").json(500, {});
//   plans.pushPlan(200);                                           // on this server's socket
//   plans.pushPlan(200, &node);                                    // on a node's socket

#include "support/stand_in.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>

namespace doz::test {

class StandInPlans {
public:
    explicit StandInPlans(StandIn &server);

    // The chat's plan from now on; clear leaves the chat without one.
    void set(qint64 chat, const QJsonObject &plan);
    void clear(qint64 chat);
    QJsonValue planOf(qint64 chat) const; // null when none
    double hiddenAt(qint64 chat) const { return _hiddenAt.value(chat, 0); }

    // What a pin-bar answer carries of the chat's plan, for StandInDeletions::planPart.
    std::function<void(qint64 chat, QJsonObject &bar)> barPart() const;
    // The chat's "plan" frame as it stands; pushPlan sends it on the socket of via (this server
    // when none).
    QJsonObject frame(qint64 chat) const;
    void pushPlan(qint64 chat, StandIn *via = nullptr) const;

    // A plan record: groups as (id, title), items and unfiled jobs as made by item and job below.
    static QJsonObject plan(const QString &planId, qint64 revision, const QList<std::pair<qint64, QString>> &groups,
                            const QJsonArray &items, const QJsonArray &unfiled = {});
    static QJsonObject item(qint64 id, qint64 group, const QString &title, const QString &status,
                            const QJsonObject &times = {});
    static QJsonObject job(const QString &id, const QString &state, const QJsonObject &times = {});

    // The assistant's plan of the demo account: three groups of work, with items in every state,
    // and 120 items done or cancelled a day ago and more.
    static QJsonObject demoPlan(double nowSecs);
    // The assistant's live jobs as its "typing" frames list them: the build of the doing item and
    // the unfiled clean-up, started as the demo plan says of a plan made at startSecs, with token
    // counts, an estimate and a step that move with the clock.
    static QJsonArray demoJobs(double startSecs, double nowSecs);
    // Pushes the chat's typing frame with demoJobs now and every few seconds, while owner lives.
    void runDemoWork(qint64 chat, QObject *owner);
    // The assistant's questions with three answer options (round 0, 1, … by turns), one lone
    // "clpick:" button per option: pending until the evaluator's scores come (scored true).
    static QJsonObject demoQuestion(qint64 id, qint64 chat, qint64 dateSecs, int round, bool scored);
    // Whether a reply's text answers one of the options of a question made by demoQuestion.
    static bool answersDemo(const QJsonObject &question, const QString &reply);
    // The question once a press of the option with this callback data picked it (the pick line
    // joins its text); empty when the data answers none of its options.
    static QJsonObject demoPicked(const QJsonObject &question, const QString &data);

private:
    Reply hide(const RecordedRequest &request);
    Reply show(const RecordedRequest &request);

    StandIn &_server;
    QHash<qint64, QJsonObject> _plans;
    QHash<qint64, double> _hiddenAt;
};

} // namespace doz::test
