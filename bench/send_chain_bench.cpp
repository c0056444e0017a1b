// The cost of sending in order: from AppState's send (staging, the chat's chain, the retry driver,
// the pending-text write) until the stand-in holds the POST, against Api::sendText posting the
// same text to the same stand-in in the same run. Samples alternate; each send is let finish
// before the next starts. The median of 200 of each is compared.

#include "api/api.h"
#include "base/detach.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_messages.h"
#include "support/test_helpers.h"
#include "support/test_keyring.h"

#include <QCoreApplication>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace doz;
using Steady = std::chrono::steady_clock;

constexpr qint64 kChat = 5;
constexpr int kSamples = 200;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QCoro::Task<> finish(QCoro::Task<> task, bool *done)
{
    try {
        co_await task;
    } catch (...) {
    }
    *done = true;
}

QCoro::Task<> finishJson(QCoro::Task<QJsonObject> task, bool *done)
{
    try {
        co_await task;
    } catch (...) {
    }
    *done = true;
}

struct Bench {
    test::StandIn server;
    test::StandInAccounts accounts{server};
    test::StandInMessages messages{server};
    test::TestKeyring keyring;
    Api api{QUrl(server.origin())};
    Api raw{QUrl(server.origin())};
    AppState state{&api, &keyring, nullptr};
    Steady::time_point heard;
    int n = 0;

    Bench()
    {
        const qint64 id = accounts.add(QStringLiteral("bench"), QStringLiteral("password"));
        api.token = accounts.issueToken(id);
        raw.token = api.token;
        Account me;
        me.id = id;
        me.username = QStringLiteral("bench");
        state.setUser(me);
        state.session().booting = false;
        ChatSummary row;
        row.chat.id = kChat;
        row.chat.username = QStringLiteral("bot5");
        state.chatsState().learnPartner(row.chat);
        state.chatsState().setChats({row});
        QObject::connect(&server, &test::StandIn::requestReceived, [this](int) { heard = Steady::now(); });
    }

    // From the call until the stand-in holds the request, in milliseconds; the send then ends.
    template<typename Start>
    double sample(Start start)
    {
        heard = {};
        bool done = false;
        const auto began = Steady::now();
        start(&done);
        if (!test::spinUntil([this] { return heard != Steady::time_point{}; })
            || !test::spinUntil([&] { return done; }))
            return 1e9;
        server.clearRequests();
        // Keep the chat's window small, as an open chat's is.
        state.chatsState().trimHistory(kChat, 50);
        return std::chrono::duration<double, std::milli>(heard - began).count();
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench bench;
    std::vector<double> viaState;
    std::vector<double> viaApi;
    for (int i = 0; i < kSamples + 10; ++i) {
        const QString text = QStringLiteral("tin số %1").arg(i);
        const double a = bench.sample([&](bool *done) {
            detach(finish(bench.state.sends().send(kChat, text, {.retryTemporary = true}), done), "bench send");
        });
        const double b = bench.sample([&](bool *done) {
            detach(finishJson(bench.raw.sendText(kChat, text, Api::newClientId()), done), "bench raw send");
        });
        if (i >= 10) { // the first few warm the connections up
            viaState.push_back(a);
            viaApi.push_back(b);
        }
    }
    const double s = median(viaState);
    const double r = median(viaApi);
    std::printf("send median %.3f ms, raw sendText median %.3f ms\n", s, r);
    const double ratio = r > 0 ? s / r : 0;
    const bool pass = s > 0 && r > 0 && ratio <= 1.5;
    std::printf("goal: send_enqueue_to_request_vs_raw %.2f x limit 1.5 %s\n", ratio, pass ? "pass" : "miss");
    return 0;
}
