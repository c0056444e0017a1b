// The cost of a desktop notification: from notifyMessage (the picture found on disk, the chain, the
// bridge, the host's channel service and its daemon layer) until the notification daemon holds the
// Notify call, against a bare QtDBus Notify with the same arguments on the same bus to the same
// daemon. Samples alternate; each ends before the next starts. The median of 200 of each is compared.

#include "base/debug_log.h"
#include "base/detach.h"
#include "desktop/mac_bridge.h"
#include "desktop/notify_io.h"
#include "engine/method_channel.h"
#include "files/avatar_file_io.h"
#include "host/fdo_notifications.h"
#include "host/mac_native.h"
#include "support/fake_notifications.h"
#include "support/stand_in_files.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace doz;
using Steady = std::chrono::steady_clock;

constexpr int kSamples = 200;
constexpr int kWarmUp = 10;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QCoro::Task<> finish(QCoro::Task<bool> task, bool *done)
{
    co_await task;
    *done = true;
}

struct Bench {
    explicit Bench(const QString &address)
        : daemon(address), bare(QDBusConnection::connectToBus(address, QStringLiteral("notify-bench-bare")))
    {
        daemon.onNotify = [this](const test::FakeNotifications::Posted &) { heard = Steady::now(); };
        native.attach(&messenger, nullptr);
        native.setNotificationLayer(std::make_unique<host::FdoNotifications>(
            QDBusConnection::connectToBus(address, QStringLiteral("notify-bench-host")),
            [](const QString &, const QString &, std::optional<QString>) {}));
        MacBridge::shared().attach(&messenger);
    }

    // From the start until the daemon holds the call, in milliseconds.
    template<typename Start>
    double sample(Start start)
    {
        heard = {};
        const auto began = Steady::now();
        start();
        if (!test::spinUntil([this] { return heard != Steady::time_point{}; }))
            return 1e9;
        return std::chrono::duration<double, std::milli>(heard - began).count();
    }

    test::FakeNotifications daemon;
    QDBusConnection bare;
    engine::Messenger messenger;
    host::MacNative native;
    Steady::time_point heard;
};

// The same call as the host made for a post, sent without anything in front of it.
QDBusMessage bareNotify(const test::FakeNotifications::Posted &post)
{
    QDBusMessage notify = QDBusMessage::createMethodCall(
        host::FdoNotifications::serviceName, host::FdoNotifications::objectPath,
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    notify << post.app << 0u << post.icon << post.summary << post.body << post.actions << post.hints << post.timeout;
    return notify;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The host's diagnostic lines are not what is measured.
    setDebugPrintSink([](const QString &) {});
    const QString address = test::privateTestBus();
    if (address.isEmpty()) {
        std::printf("no private bus (dbus-daemon missing)\n");
        std::printf("goal: notify_post_vs_bare_dbus 0 x limit 3 miss\n");
        return 0;
    }
    Bench bench(address);
    if (!bench.daemon.start()) {
        std::printf("goal: notify_post_vs_bare_dbus 0 x limit 3 miss\n");
        return 0;
    }
    // The sender's picture is on disk already, as after the first notification of a chat.
    test::await(writeAvatarFile(QStringLiteral("bench-128.jpg"), test::pngBytes(128, 128, 0x2e8b57)));

    std::vector<double> viaClient;
    std::vector<double> viaBus;
    for (int i = 0; i < kSamples + kWarmUp; ++i) {
        const QString id = QStringLiteral("chat:%1").arg(i + 1);
        bool answered = false;
        const double a = bench.sample([&] {
            detach(finish(notifyMessage(QStringLiteral("Nhóm"), QStringLiteral("tin số %1").arg(i), id,
                                        {std::nullopt, QStringLiteral("bench"), {}, false}),
                          &answered),
                   "bench post");
        });
        // The host's answer ends the post's turn in the chain before the next one starts.
        test::spinUntil([&] { return answered; });
        const test::FakeNotifications::Posted post = bench.daemon.posts.constLast();
        if (i == 0 && !post.hints.contains(QStringLiteral("image-path")))
            std::printf("the post went without its picture\n");
        const double b = bench.sample([&] { bench.bare.asyncCall(bareNotify(post)); });
        // Both answers land before the next sample starts.
        test::spinOnce();
        if (i >= kWarmUp) {
            viaClient.push_back(a);
            viaBus.push_back(b);
        }
    }
    const double c = median(viaClient);
    const double r = median(viaBus);
    std::printf("post median %.3f ms, bare Notify median %.3f ms\n", c, r);
    const double ratio = r > 0 ? c / r : 0;
    const bool pass = c > 0 && r > 0 && ratio <= 3;
    std::printf("goal: notify_post_vs_bare_dbus %.2f x limit 3 %s\n", ratio, pass ? "pass" : "miss");
    return 0;
}
