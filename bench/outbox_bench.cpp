// The outbox's two costs, on the real clock against the stand-in, with the account's private file
// in a temporary folder:
// - 100 texts sent at once until the stand-in made all of them, with a keychain that never answers
//   against one that answers at once (nothing on the send path may wait for the keychain);
// - 200 texts restored from the outbox at start and sent again by themselves, against the same 200
//   sent from an empty outbox.
// Rounds alternate; the medians are compared.

#include "api/api.h"
#include "base/detach.h"
#include "keyring/local_store_io.h"
#include "keyring/private_file.h"
#include "models/chat_summary.h"
#include "sending/pending_texts.h"
#include "state/chats_state.h"
#include "state/sends_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/fake_keychain.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_messages.h"
#include "support/stand_in_sync.h"
#include "support/test_helpers.h"
#include "voice/voice_queue.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;
using Steady = std::chrono::steady_clock;

constexpr qint64 kChat = 5;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Server {
    test::StandIn server;
    test::StandInAccounts accounts{server};
    test::StandInMessages messages{server};
    test::StandInSync sync{server, QStringLiteral("e"), 0};
    qint64 id = 0;
    QString token;

    Server()
    {
        sync.serve();
        id = accounts.add(QStringLiteral("bench"), QStringLiteral("password"));
        token = accounts.issueToken(id);
    }
};

// One program: a signed-in state over its own keychain and the device folder.
struct Program {
    test::FakeKeychain *keychain = new test::FakeKeychain;
    KeychainStore secure{std::unique_ptr<KeychainBackend>(keychain)};
    FolderDeviceFiles files;
    Api api;
    AppState state{&api, &secure, nullptr};

    Program(Server &s, const QString &folder, bool keychainAnswers) : files(folder), api(QUrl(s.server.origin()))
    {
        keychain->hang = !keychainAnswers;
        api.token = s.token;
        state._deviceFiles = &files;
        Account me;
        me.id = s.id;
        me.username = QStringLiteral("bench");
        state.setUser(me);
        state.session().booting = false;
        ChatSummary row;
        row.chat.id = kChat;
        row.chat.username = QStringLiteral("bot5");
        state.chatsState().learnPartner(row.chat);
        state.chatsState().setChats({row});
    }
};

// Milliseconds until the stand-in made target texts in all; 1e9 when it did not.
double until(Server &s, int target, Steady::time_point began)
{
    if (!test::spinUntil([&] { return int(s.messages.made().size()) >= target; }, 60000))
        return 1e9;
    return std::chrono::duration<double, std::milli>(Steady::now() - began).count();
}

double sendAtOnce(Server &s, bool keychainAnswers, int count)
{
    QTemporaryDir dir;
    Program p(s, dir.path(), keychainAnswers);
    const int target = int(s.messages.made().size()) + count;
    const auto began = Steady::now();
    for (int i = 0; i < count; ++i)
        detach(p.state.sends().send(kChat, QStringLiteral("tin %1").arg(i), {.retryTemporary = true}), "bench send");
    const double ms = until(s, target, began);
    test::spinUntil([&] {
        return p.state.chatsState().window(kChat).isEmpty() || !p.state.chatsState().window(kChat).last().pending;
    });
    return ms;
}

double restoreAndSend(Server &s, int count)
{
    QTemporaryDir dir;
    {
        // What an earlier run left: texts that never left the device.
        FolderDeviceFiles earlier(dir.path());
        PendingTexts outbox([&](qint64 user) { return &earlier.account(textOrigin(QUrl(s.server.origin())), user); },
                            textOrigin(QUrl(s.server.origin())));
        QList<PendingText> texts;
        const QDateTime at = QDateTime::currentDateTime();
        for (int i = 0; i < count; ++i) {
            PendingText t;
            t.chat = kChat;
            t.clientId = newVoiceClientId() + QStringLiteral(":%1").arg(SendsState::kStagedBase + 1000 + i);
            t.text = QStringLiteral("tin %1").arg(i);
            t.date = at.addMSecs(i);
            t.mayHaveArrived = false;
            texts.append(t);
        }
        test::await(outbox.save(s.id, texts));
    }
    Program p(s, dir.path(), true);
    const int target = int(s.messages.made().size()) + count;
    const auto began = Steady::now();
    detach(p.state.sends()._showPendingTexts(s.id), "bench restore");
    detach(p.state.sends()._confirmPendingTexts(), "bench confirm");
    return until(s, target, began);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Server s;
    sendAtOnce(s, true, 10); // warms the connections up

    std::vector<double> locked, open;
    for (int round = 0; round < 5; ++round) {
        locked.push_back(sendAtOnce(s, false, 100));
        open.push_back(sendAtOnce(s, true, 100));
    }
    const double l = median(locked);
    const double o = median(open);
    std::printf("100 texts: silent keychain median %.1f ms, answering keychain median %.1f ms\n", l, o);
    const double keyring = o > 0 ? l / o : 0;
    std::printf("goal: send_locked_keyring_vs_open %.2f x limit 1.5 %s\n", keyring,
                l < 1e8 && keyring > 0 && keyring <= 1.5 ? "pass" : "miss");

    std::vector<double> restored, fresh;
    for (int round = 0; round < 3; ++round) {
        restored.push_back(restoreAndSend(s, 200));
        fresh.push_back(sendAtOnce(s, true, 200));
    }
    const double r = median(restored);
    const double f = median(fresh);
    std::printf("200 texts: restored and sent median %.1f ms, sent from an empty outbox median %.1f ms\n", r, f);
    const double restore = f > 0 ? r / f : 0;
    std::printf("goal: outbox_restore_200_vs_raw %.2f x limit 2 %s\n", restore,
                r < 1e8 && restore > 0 && restore <= 2 ? "pass" : "miss");
    return 0;
}
