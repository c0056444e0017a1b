// doz-stand-in: the stand-in service as a program, for trying the client against it by hand
// (scripts/run --local). Serves an in-memory account service (sign up, sign in, sign out) with a
// demo account whose password is made at each start and printed, a second account with a fresh home (its
// password printed too), a seeded home for the demo (about forty chats, some with a short conversation,
// keeping what the account sends; the assistant bot answers a text over the live socket), its people, contacts and
// blocks, the directory of bots and public groups, empty answers for what a fresh session asks, the preset avatar
// catalogue, chat files of seeded bytes streamed in pieces
// ("--stream-file ID:BYTES", for trying and measuring downloads), and the live socket until SIGTERM or SIGINT.
// "--chats N" fills the demo's list up to N chats and "--messages N" sets how many messages its long chat
// (260) holds, so that figures of a large account can be reproduced.
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_avatars.h"
#include "support/stand_in_files.h"
#include "support/stand_in_home.h"
#include "support/stand_in_directory.h"
#include "support/stand_in_people.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <sys/signalfd.h>

#include <csignal>
#include <utility>
#include <cstdio>
#include <unistd.h>

namespace {

void script(doz::test::StandIn &server)
{
    server.ws().selectProtocol(QStringLiteral("zazazid"));
}

} // namespace

int main(int argc, char **argv)
{
    // Blocked before any thread starts, so the signals reach only the descriptor below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signalFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::perror("doz-stand-in: signalfd");
        return 1;
    }

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString portFile;
    QList<std::pair<QString, qint64>> streams;
    doz::test::StandInHome::Size size;
    qint64 uploadRate = 0;
    for (int i = 1; i < args.size(); ++i) {
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        const QString spec = args[i] == QLatin1String("--stream-file") ? next : QString();
        bool sized = false;
        const qint64 bytes = spec.section(QLatin1Char(':'), -1).toLongLong(&sized);
        bool counted = false;
        const int count = next.toInt(&counted);
        if (args[i] == QLatin1String("--port-file") && !next.isEmpty()) {
            portFile = args[++i];
        } else if (sized && bytes >= 0 && spec.contains(QLatin1Char(':'))) {
            streams.append({spec.section(QLatin1Char(':'), 0, -2), bytes});
            ++i;
        } else if (args[i] == QLatin1String("--chats") && counted && count >= 0 && count <= 100'000) {
            size.chats = count;
            ++i;
        } else if (args[i] == QLatin1String("--messages") && counted && count >= 1 && count <= 1'000'000) {
            size.messages = count;
            ++i;
        } else if (args[i] == QLatin1String("--upload-rate") && next.toLongLong() > 0) {
            uploadRate = next.toLongLong();
            ++i;
        } else {
            std::fprintf(stderr, "usage: doz-stand-in [--port-file FILE] [--stream-file ID:BYTES]... [--chats N] "
                                 "[--messages N] [--upload-rate BYTES_PER_S]\n");
            return 2;
        }
    }

    doz::test::StandIn server;
    doz::test::StandInAccounts accounts(server); // sign-up, sign-in, the session check, sign-out
    // Files go up through stored uploads, as the service offers them.
    // The client takes the entry only with a non-empty "url".
    accounts.limits.insert("store", QJsonObject{{"url", server.origin()}, {"chunk", 8388608}});
    doz::test::StandInAvatars avatars(server); // the preset catalogue with its entity tag
    script(server);
    // The demo account: no password is built in, a new one is printed at each start. So is the second
    // account's, whose home is a fresh account's, for signing out and switching accounts by hand.
    const auto newPassword = [] {
        QByteArray random(9, '\0');
        QRandomGenerator::system()->generate(random.begin(), random.end());
        return QString::fromLatin1(random.toHex());
    };
    const QString demoPassword = newPassword();
    const qint64 demoId = accounts.add(QStringLiteral("demo"), demoPassword, QStringLiteral("Demo"));
    const QString guestPassword = newPassword();
    accounts.add(QStringLiteral("khach"), guestPassword, QStringLiteral("Khách"));
    // Chats with people are on for the demo account: the people section's new-message screen.
    // Group members' reads are shown (who has seen a message, the group ticks).
    // Files of bot chats can be shared by link.
    accounts.setFeatures(demoId, QJsonObject{{"people_chat", true}, {"group_files", true}, {"share_links", true}});
    doz::test::StandInHome home(server, accounts, demoId, size); // the demo account's chat list
    // The people the demo account meets: its person chats, two people to find by name, and its
    // bots, all of whom it can add, block and report.
    doz::test::StandInPeople people(server);
    people.addPerson({{"id", 3000}, {"username", "lan"}, {"name", "Lan"}, {"contact", true}});
    people.addPerson({{"id", 3001}, {"username", "minh"}, {"name", "Minh"}, {"contact", true}});
    static const char *const kNames[] = {"An", "Bình", "Chi", "Dũng", "Giang", "Hà", "Khánh", "Ngọc", "Phúc", "Quân"};
    for (int i = 2; i < 16; ++i) {
        const QString name = QString::fromUtf8(kNames[i % 10]) + (i >= 10 ? QStringLiteral(" %1").arg(i) : QString());
        people.addPerson({{"id", 3000 + i}, {"username", QStringLiteral("user%1").arg(i)}, {"name", name}});
    }
    people.addPerson({{"id", 3100}, {"username", "hoa"}, {"name", "Hoa Nguyễn"}, {"stranger", true}});
    people.addPerson({{"id", 3101}, {"username", "nguyenan"}, {"name", "Nguyễn An"}, {"stranger", true}});
    // People with no chat yet, to find on the new-message screen, two of them online; and the
    // contacts the new-message screen and the calls section list.
    people.addPerson(
        {{"id", 3102}, {"username", "thu_tran"}, {"name", "Trần Thu"}, {"status", QJsonObject{{"online", true}}}});
    people.addPerson(
        {{"id", 3103}, {"username", "nguyenvy"}, {"name", "Nguyễn Vy"}, {"status", QJsonObject{{"online", true}}}});
    people.addPerson({{"id", 3104}, {"username", "anhtuan"}, {"name", "Anh Tuấn"}});
    for (qint64 id : {3000, 3001, 3002, 3003, 3104})
        people.addContact(id);
    people.addBot({{"id", 200}, {"username", "tro_ly"}, {"name", "Trợ lý DOZ"}});
    for (int i = 1; i < 16; ++i)
        people.addBot({{"id", 200 + i},
                       {"username", QStringLiteral("bot%1").arg(i)},
                       {"name", QStringLiteral("Bot %1").arg(i + 1)}});
    // The directory the home search asks: the same bots, two bots without a chat yet and public
    // groups to find.
    doz::test::StandInDirectory directory(server);
    directory.addBot({{"id", 200}, {"username", "tro_ly"}, {"name", "Trợ lý DOZ"}});
    for (int i = 1; i < 16; ++i)
        directory.addBot({{"id", 200 + i},
                          {"username", QStringLiteral("bot%1").arg(i)},
                          {"name", QStringLiteral("Bot %1").arg(i + 1)}});
    directory.addBot({{"id", 240}, {"username", "dich_thuat"}, {"name", "Dịch thuật"}});
    directory.addBot({{"id", 241}, {"username", "thoi_tiet"}, {"name", "Thời tiết Hà Nội"}});
    directory.addGroup({{"id", 900}, {"username", "yeu_sach"}, {"title", "Hội yêu sách"}, {"member_count", 128}});
    directory.addGroup({{"id", 901}, {"username", "chay_bo"}, {"title", "Chạy bộ Hà Nội"}, {"member_count", 42}});
    // Uploads read at a home line's pace when asked, so that a file on its way shows its ring turning
    // (or, when large, its share rising) for a few seconds.
    home.uploads().readRate = uploadRate;
    // The streamed files join the home's file store: one store answers every file request.
    for (const auto &[id, bytes] : std::as_const(streams))
        home.files().addStream(id, bytes);

    QSocketNotifier notifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
        }
        app.quit();
    });

    if (!portFile.isEmpty()) {
        // Written whole and renamed, so a reader never sees a partial number.
        const QString temp = portFile + QStringLiteral(".tmp");
        QFile file(temp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(QByteArray::number(server.port())) < 0
            || !file.flush()) {
            std::fprintf(stderr, "doz-stand-in: cannot write %s\n", qPrintable(temp));
            return 1;
        }
        file.close();
        QFile::remove(portFile);
        if (!QFile::rename(temp, portFile)) {
            std::fprintf(stderr, "doz-stand-in: cannot write %s\n", qPrintable(portFile));
            return 1;
        }
    }
    std::fprintf(stderr, "doz-stand-in: serving %s\n", qPrintable(server.origin()));
    std::fprintf(stderr, "doz-stand-in: demo account: username demo, password %s\n", qPrintable(demoPassword));
    std::fprintf(stderr, "doz-stand-in: second account: username khach, password %s\n", qPrintable(guestPassword));
    const int code = app.exec();
    ::close(signalFd);
    return code;
}
