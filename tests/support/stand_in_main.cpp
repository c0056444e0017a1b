// doz-stand-in: the stand-in service as a program, for trying the client against it by hand
// (scripts/run --local). Serves an in-memory account service (sign up, sign in, sign out) with a
// demo account whose password is made at each start and printed, a second account with a fresh home (its
// password printed too), a seeded home for the demo (about forty chats, some with a short conversation,
// keeping what the account sends; the assistant bot answers a text over the live socket, and a reminder button
// brings its reminder 20 s later and a group member's message with her picture 25 s later, desktop notifications
// when the window is elsewhere), its people, contacts and
// blocks, the directory of bots and public groups, its groups (made, found, previewed, joined and left), its voice
// messages transcribed (a new one's text comes a moment later) and corrected, its share links,
// empty answers for what a fresh session asks, TURN tickets, the preset avatar
// catalogue, chat files of seeded bytes streamed in pieces
// ("--stream-file ID:BYTES", for trying and measuring downloads), and the live socket until SIGTERM or SIGINT.
// With "--turn" it starts the tests' TURN server on a free port and Lan takes part in calls: she answers
// the demo's calls after 2 s and calls it 3 s after it writes her "gọi mình" (relay only, a soft tone).
// The group "Nhóm thử gọi" has a running room with Lan in it: she holds its key (epoch 1, sealed to
// each device that joins), talks in it with a beeping 440 Hz tone through the stand-in media server on
// the loopback (with "--turn"), and rings the demo into it 3 s after "gọi mình" is written in the group.
// "--chats N" fills the demo's list up to N chats and "--messages N" sets how many messages its long chat
// (260) holds, so that figures of a large account can be reproduced.
#include "support/stand_in.h"
#include "support/status_notifier_watcher.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_avatars.h"
#include "support/stand_in_bots.h"
#include "support/stand_in_call_person.h"
#include "support/stand_in_calls.h"
#include "support/stand_in_files.h"
#include "support/stand_in_groups.h"
#include "support/stand_in_home.h"
#include "support/stand_in_directory.h"
#include "support/stand_in_people.h"
#include "support/stand_in_room_keys.h"
#include "support/stand_in_room_member.h"
#include "support/stand_in_rooms.h"
#include "support/media_room/media_room_stand_in.h"
#include "support/test_turn_server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/signalfd.h>

#include <csignal>
#include <memory>
#include <utility>
#include <cstdio>
#include <unistd.h>

namespace {

// The trial group's rooms: the running one, with Lan in it, and one that ended.
const QString kRoom = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kRoomSession = QStringLiteral("gc_fedcba9876543210fedcba9876543210");
const QString kEndedRoom = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kLanInRoom = QStringLiteral("p_00000000000000b2");

void script(doz::test::StandIn &server)
{
    server.ws().selectProtocol(QStringLiteral("zazazid"));
}

// Where the TURN server listens: the client's ICE agent gathers on the machine's own addresses, not
// the loopback, and reaches no relay on the loopback from there. The first IPv4 address of an
// interface that is up; the loopback when there is none.
QString turnAddress()
{
    for (const QNetworkInterface &face : QNetworkInterface::allInterfaces()) {
        const auto flags = face.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : face.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                return entry.ip().toString();
        }
    }
    return QStringLiteral("127.0.0.1");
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
    bool trayWatcher = false;
    bool turn = false;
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
        } else if (args[i] == QLatin1String("--tray-watcher")) {
            trayWatcher = true;
        } else if (args[i] == QLatin1String("--turn")) {
            turn = true;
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
                                 "[--messages N] [--tray-watcher] [--turn] [--upload-rate BYTES_PER_S]\n");
            return 2;
        }
    }

    doz::test::StandIn server;
    doz::test::StandInAccounts accounts(server); // sign-up, sign-in, the session check, sign-out
    // Files go up through stored uploads, as the service offers them.
    // The client takes the entry only with a non-empty "url".
    accounts.limits.insert("store", QJsonObject{{"url", server.origin()}, {"chunk", 8388608}});
    doz::test::StandInAvatars avatars(server); // the preset catalogue with its entity tag
    // TURN tickets for the signed-in account, for the TURN server started with --turn.
    doz::test::StandInCalls calls(server);
    calls.callerOf = [&accounts](const doz::test::RecordedRequest &r) { return accounts.callerOf(r); };
    // Call frames pass between the signed-in accounts.
    calls.accountOf = [&accounts](const QString &token) { return accounts.accountOfToken(token); };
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
    // Files of bot chats can be shared by link. Bots' messages can be read aloud. It has calls and
    // group call rooms.
    // Its voice messages are transcribed. Its assistant offers a hands-free voice chat.
    accounts.setFeatures(demoId, QJsonObject{{"people_chat", true},
                                             {"group_files", true},
                                             {"share_links", true},
                                             {"tts", true},
                                             {"stt", true},
                                             {"voice_chat", true},
                                             {"calls", true},
                                             {"group_calls", true}});
    doz::test::StandInHome home(server, accounts, demoId, size); // the demo account's chat list
    // A call's other side: a person of the demo's chats as their row names them, else an account.
    calls.personOf = [&accounts, &home](qint64 id) {
        const QJsonObject person = home.personRecord(id);
        return person.isEmpty() ? accounts.accountJson(id) : person;
    };
    // The release records of both desktop builds name the running release: no update is offered
    // (a package could only come over HTTPS from the service's own host).
    for (const char *platform : {"macos", "linux"}) {
        server.on("GET", QStringLiteral("/api/v1/desktop/") + QLatin1String(platform))
            .json(200, QJsonObject{{"version", DOZ_APP_VERSION}, {"url", ""}, {"sha256", ""}});
    }
    // The demo's share links in the assistant's chat, enough of both tabs to page through, beside Bot
    // 3's: one set of links, so that a new one is named after its file and dated now.
    home.shares().seedDemo(200, QDateTime::currentSecsSinceEpoch());
    home.runDemoWork();
    // The people the demo account meets: its person chats, two people to find by name, and its
    // bots, all of whom it can add, block and report.
    doz::test::StandInPeople people(server);
    // Lan takes calls from the demo.
    people.addPerson({{"id", 3000},
                      {"username", "lan"},
                      {"name", "Lan"},
                      {"contact", true},
                      {"avatar", "p-artist"},
                      {"can_call", true}});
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
    // Someone the demo has blocked, to unblock from the blocked list, and privacy choices that are
    // not all the defaults.
    people.addPerson({{"id", 3105}, {"username", "quang_pham"}, {"name", "Phạm Quang"}});
    people.setBlocked({3105});
    accounts.setPrivacy(demoId, {{"find", "everyone"},
                                 {"message", "contacts"},
                                 {"last_seen", "contacts"},
                                 {"read_receipts", true},
                                 {"avatar", "everyone"}});
    people.addBot({{"id", 200},
                   {"username", "tro_ly"},
                   {"name", "Trợ lý DOZ"},
                   {"description", "Trả lời câu hỏi, tóm tắt tài liệu và nhắc việc cho anh/chị."}});
    // What the demo exchanged with Lan, for her profile's tabs.
    QJsonArray lanFiles;
    const std::pair<const char *, const char *> kLanFiles[] = {{"so-do-trang.pdf", "document"},
                                                               {"anh-bia.png", "photo"},
                                                               {"gioi-thieu.mp4", "video"},
                                                               {"ghi-am-hop.m4a", "voice"}};
    for (int i = 0; i < 4; ++i)
        lanFiles.append(QJsonObject{{"id", 9001 - i * 10},
                                    {"bot_id", 3000},
                                    {"date", 1'772'668'800 - i * 86'400},
                                    {"file", QJsonObject{{"id", QStringLiteral("demo-f%1").arg(i + 1)},
                                                         {"name", QString::fromLatin1(kLanFiles[i].first)},
                                                         {"size", 245760 * (i + 1)},
                                                         {"kind", QString::fromLatin1(kLanFiles[i].second)}}}});
    people.setShared(3000, "files", lanFiles);
    people.setShared(
        3000, "links",
        {QJsonObject{{"id", 9002},
                     {"bot_id", 3000},
                     {"date", 1'772'582'400},
                     {"text", "Bản nháp ở đây: https://anh.example/ban-nhap."}},
         QJsonObject{{"id", 8992},
                     {"bot_id", 3000},
                     {"date", 1'772'496'000},
                     {"text", "Ghi chú buổi họp hôm qua, có cả phần việc của từng người và hạn nộp, anh xem trước "
                              "rồi góp ý giúp em nhé: https://anh.example/ghi-chu-hop"}}});
    people.setShared(3000, "media", {});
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
    // Groups: the demo owns its project group, and two public groups (one with bots) can be found,
    // previewed and joined; a group it makes, joins or leaves comes into or goes from its list.
    doz::test::StandInGroups groups(server, demoId);
    groups.accept = [&accounts, demoId](const doz::test::RecordedRequest &r) { return accounts.callerOf(r) == demoId; };
    groups.joined = [&home](const QJsonObject &group) { home.putGroup(group); };
    groups.left = [&home](qint64 chatId) { home.dropChat(chatId); };
    // The demo account owns two bots of its chat list (the weather bot's chat is still empty) and sees
    // the assistant's AI usage on its info page. No token is printed: each shows once, in the client.
    doz::test::StandInBots bots(server);
    bots.add(doz::test::StandInBots::bot(280, QStringLiteral("thoi_tiet_bot"), QStringLiteral("Thời tiết")));
    bots.add(doz::test::StandInBots::bot(201, QStringLiteral("bot1"), QStringLiteral("Bot 2")));
    bots.deleted = [&home](qint64 id) { home.dropChat(id); };
    bots.setUsage(200, doz::test::StandInBots::demoUsage(QDateTime::currentSecsSinceEpoch()));
    // The demo account changes its own picture and those of the groups it owns.
    avatars.setAccount(demoId);
    groups.keepUpload = [&avatars](const QByteArray &picture) { return avatars.keepUpload(picture); };
    const QJsonObject me = accounts.accountJson(demoId);
    groups.addAccount({{"id", demoId}, {"username", me.value("username")}, {"name", me.value("name")}});
    groups.addAccount({{"id", 3000}, {"username", "lan"}, {"name", "Lan"}, {"avatar", "p-artist"}});
    groups.addAccount({{"id", 3001}, {"username", "minh"}, {"name", "Minh"}});
    groups.addAccount({{"id", 3102}, {"username", "thu_tran"}, {"name", "Trần Thu"}});
    groups.addAccount({{"id", 200}, {"username", "tro_ly"}, {"name", "Trợ lý DOZ"}, {"is_bot", true}});
    groups.addAccount({{"id", 240}, {"username", "dich_thuat"}, {"name", "Dịch thuật"}, {"is_bot", true}});
    groups.addAccount({{"id", 241}, {"username", "thoi_tiet"}, {"name", "Thời tiết Hà Nội"}, {"is_bot", true}});
    // More people to add to a group: a search for "mi" finds a dozen of them.
    static const char *const kMinhs[] = {"Anh",    "Châu", "Đức", "Hằng", "Khôi", "Nhật",
                                         "Phương", "Quân", "Thư", "Tú",   "Vy",   "Yến"};
    for (int i = 0; i < 12; ++i)
        groups.addAccount({{"id", 3200 + i},
                           {"username", QStringLiteral("minh_%1").arg(i + 1)},
                           {"name", QStringLiteral("Minh ") + QString::fromUtf8(kMinhs[i])}});
    const qint64 project = groups.add(
        {.id = 10,
         .title = QStringLiteral("Nhóm dự án"),
         .members = {{demoId, "owner"}, {3000, "admin"}, {3001, "member"}, {200, "leader"}}});
    home.putGroup(groups.record(project));
    // The group for trying group calls: Lan is in its room, which runs now (its row and header show it
    // live). The service's records of its calls: an earlier room that ended, and the running one.
    const qint64 trial = groups.add(
        {.id = 30, .title = QStringLiteral("Nhóm thử gọi"), .members = {{demoId, "owner"}, {3000, "member"}}});
    home.putGroup(groups.record(trial));
    const QJsonObject lanInRoom{{"id", 3000}, {"name", "Lan"}, {"avatar", "p-artist"}};
    home.setRoom(trial, QJsonObject{{"room_id", kRoom},
                                    {"session", kRoomSession},
                                    {"people", 1},
                                    {"started_at", double(QDateTime::currentSecsSinceEpoch() - 600)},
                                    {"title", "Nhóm thử gọi"},
                                    {"group_id", 30}});
    home.addRoomRecord(trial, kEndedRoom, QStringLiteral("Cuộc gọi nhóm đã kết thúc · 12 phút"), 3000);
    home.addRoomRecord(trial, kRoom, QStringLiteral("Lan đã bắt đầu cuộc gọi nhóm"), 600);
    // The room's service: joins answer with the room's session, and the key coordinator holds Lan's
    // key side (epoch 1, sealed to each device that joins).
    doz::test::StandInRoomKeys roomKeys(server);
    doz::test::StandInRooms rooms(server, roomKeys);
    rooms.session = kRoomSession;
    rooms.name = QStringLiteral("Demo");
    rooms.reply = QJsonObject{{"ice_servers", QJsonArray{}}};
    // The demo's call history: calls with Lan and Minh, and the trial group's earlier room.
    {
        const double now = double(QDateTime::currentSecsSinceEpoch());
        const QJsonObject lan{{"id", 3000},
                              {"username", "lan"},
                              {"name", "Lan"},
                              {"avatar", "p-artist"},
                              {"can_call", true}};
        const QJsonObject minh{{"id", 3001}, {"username", "minh"}, {"name", "Minh"}, {"can_call", true}};
        using doz::test::StandInCalls;
        calls.addCall(demoId, StandInCalls::entry("demo-call-1", lan, true, "missed", now - 600));
        calls.addCall(demoId, StandInCalls::entry("demo-call-2", lan, true, "missed", now - 900));
        calls.addCall(demoId, StandInCalls::entry("demo-call-3", minh, false, "answered", now - 3600 * 3, 125));
        calls.addCall(demoId, StandInCalls::entry("demo-call-4", lan, false, "busy", now - 86400));
        calls.addCall(demoId, StandInCalls::entry("demo-call-5", minh, true, "answered", now - 86400 * 2, 3725));
        calls.addRoom(demoId, QJsonObject{{"id", "gc_0123456789abcdef0123456789abcdef"},
                                          {"room_id", kEndedRoom},
                                          {"title", ""},
                                          {"group_id", 30},
                                          {"missed", false},
                                          {"started_at", now - 3000 - 720},
                                          {"duration", 720},
                                          {"people", 2}});
    }
    // A group the demo is a plain member of: its info shows the member's view, the link and leaving.
    const qint64 english = groups.add(
        {.id = 11,
         .title = QStringLiteral("Lớp tiếng Anh"),
         .username = QStringLiteral("lop_tieng_anh"),
         .members = {{3000, "owner"}, {3102, "admin"}, {demoId, "member"}, {240, "leader"}}});
    home.putGroup(groups.record(english));
    const qint64 books = groups.add({.id = 900,
                                     .title = QStringLiteral("Hội yêu sách"),
                                     .username = QStringLiteral("yeu_sach"),
                                     .about = QStringLiteral("Mỗi tuần một cuốn sách, cùng đọc và trò chuyện."),
                                     .isPublic = true,
                                     .members = {{3000, "owner"}, {3102, "member"}}});
    const qint64 running = groups.add(
        {.id = 901,
         .title = QStringLiteral("Chạy bộ Hà Nội"),
         .username = QStringLiteral("chay_bo"),
         .about = QStringLiteral("Sáng thứ bảy chạy quanh hồ Tây, ai cũng có thể tham gia."),
         .isPublic = true,
         .members = {{3001, "owner"}, {3102, "admin"}, {240, "member"}, {241, "member"}}});
    directory.addGroup(groups.preview(books));
    directory.addGroup(groups.preview(running));
    // Uploads read at a home line's pace when asked, so that a file on its way shows its ring turning
    // (or, when large, its share rising) for a few seconds.
    home.uploads().readRate = uploadRate;
    // The streamed files join the home's file store: one store answers every file request.
    for (const auto &[id, bytes] : std::as_const(streams))
        home.files().addStream(id, bytes);

    // Lan takes part in calls over the tests' TURN server: she answers the demo's calls and calls it
    // back when it asks her to.
    doz::test::TestTurnServer turnServer;
    const QString turnAt = turn ? turnAddress() : QString();
    std::unique_ptr<doz::test::StandInCallPerson> lan;
    if (turn && !doz::test::TestTurnServer::available()) {
        std::fprintf(stderr, "doz-stand-in: turnserver is not installed: nobody answers calls\n");
    } else if (turn && !turnServer.start(turnAt)) {
        std::fprintf(stderr, "doz-stand-in: the TURN server did not start (%s): nobody answers calls\n",
                     qPrintable(turnServer.error()));
    } else if (turn) {
        calls.turnHost = turnAt;
        calls.turnPort = turnServer.port();
        lan = std::make_unique<doz::test::StandInCallPerson>(
            calls, doz::test::StandInCallPerson::Options{.account = 3000, .address = turnAt});
    }
    // Lan in the trial group's room: her tone goes through the stand-in media server, on the loopback,
    // when people take part in calls (the media needs GStreamer); her key side is there in any case.
    doz::test::MediaRoomStandIn roomMedia;
    rooms.reply.insert("url", roomMedia.url());
    doz::test::StandInRoomMember lanTalks(
        roomKeys, roomMedia, {.session = kRoomSession, .identity = kLanInRoom, .account = 3000, .name = "Lan"});
    if (turn) {
        roomMedia.carryMedia();
        lanTalks.start();
    }
    // A ring reaches the demo account's own live connections only.
    const auto ringDemo = [&server, &accounts, demoId, lanInRoom] {
        const QJsonObject ring{{"type", "room_ring"},     {"room_id", kRoom},  {"session", kRoomSession},
                               {"title", "Nhóm thử gọi"}, {"from", lanInRoom}, {"expires_in", 30}};
        for (doz::test::WsConnection *c : server.ws().connections()) {
            const QByteArray bearer = c->handshake().headers.value("authorization");
            if (c->isOpen() && bearer.startsWith("Bearer ")
                && accounts.accountOfToken(QString::fromLatin1(bearer.mid(7))) == demoId)
                c->sendJson(ring);
        }
    };
    home.onSent = [&lan, &accounts, demoId, trial, &app, ringDemo](const QJsonObject &message) {
        if (!message.value("text").toString().contains(QStringLiteral("gọi mình"), Qt::CaseInsensitive))
            return;
        if (lan && message.value("bot_id").toInteger() == 3000)
            lan->callBackLater(doz::BotInfo::fromPerson(accounts.accountJson(demoId)));
        // In the trial group Lan rings the demo into her room a moment later.
        if (message.value("bot_id").toInteger() == trial)
            QTimer::singleShot(3000, &app, ringDemo);
    };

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
    if (lan)
        std::fprintf(stderr, "doz-stand-in: TURN server on %s:%u, Lan answers calls\n", qPrintable(turnAt),
                     unsigned(turnServer.port()));
    // A bare virtual display has no panel to show tray icons: the tests' watcher stands in for one on
    // the session bus, unless the desktop runs its own.
    std::unique_ptr<doz::test::StatusNotifierWatcher> watcher;
    if (trayWatcher) {
        watcher = std::make_unique<doz::test::StatusNotifierWatcher>();
        if (watcher->running())
            std::fprintf(stderr, "doz-stand-in: tray watcher on the session bus\n");
    }
    const int code = app.exec();
    ::close(signalFd);
    return code;
}
