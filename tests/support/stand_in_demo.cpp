/*
 * Turns a fixed table of four chats into canned JSON answers: one history route per chat and one
 * shared chat list. A single loop numbers and dates the messages, registers each history and
 * appends the matching list row, so both views agree on the last message and the read position.
 * The handlers run later, on each request, and compare the caller with the demo id, so the
 * accounts object must outlive the routes.
 */
#include "support/stand_in_demo.h"

#include "engine/clock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace doz::test {

namespace {

struct DemoLine {
    bool theirs;
    const char *text;
};

// kind doubles as the JSON key under which record is sent, so its spelling is part of the answers.
// lines run oldest first and must not be empty, because the last one becomes the list's last
// message.
struct DemoChat {
    qint64 id;
    QString kind; // "bot", "person" or "group"
    QJsonObject record;
    QString path; // the history's path
    QList<DemoLine> lines;
    qint64 unread;
};

QJsonObject sender(qint64 id, const QString &name)
{
    return QJsonObject{{"id", id}, {"username", name.toLower()}, {"name", name}};
}

} // namespace

void serveDemoChats(StandIn &server, StandInAccounts &accounts, qint64 demoId)
{
    // The id is negative while the history path below names the group 1, so each chat carries its
    // path instead of having it built from the id.
    const qint64 group = -1'000'000'000'001;
    const QList<DemoChat> chats = {
        {2001,
         "bot",
         QJsonObject{{"id", 2001},
                     {"username", "tro_ly"},
                     {"name", "Trợ lý DOZ"},
                     {"description", "Trợ lý trả lời câu hỏi và lập kế hoạch"}},
         "/api/v1/chats/2001/messages",
         {{false, "Chào trợ lý, hôm nay có gì cần làm?"},
          {true, "Chào anh! Có ba việc: gửi báo cáo tuần, gọi cho chị Lan và xem lại bản thiết kế."},
          {true, "Anh muốn em nhắc việc nào trước?"}},
         1},
        {3001,
         "person",
         QJsonObject{{"id", 3001}, {"username", "lan"}, {"name", "Lan"}, {"contact", true}},
         "/api/v1/people/3001/messages",
         {{true, "Chiều nay họp lúc mấy giờ vậy?"}, {false, "3 giờ nhé, phòng lớn."}, {true, "Ok, hẹn gặp!"}},
         1},
        {3002,
         "person",
         QJsonObject{{"id", 3002}, {"username", "minh"}, {"name", "Minh"}, {"contact", true}},
         "/api/v1/people/3002/messages",
         {{false, "Minh ơi, gửi mình tài liệu hôm qua với."}, {true, "Đây, mình gửi rồi đó."}},
         0},
        {group,
         "group",
         QJsonObject{{"id", group},
                     {"username", "du_an"},
                     {"title", "Nhóm dự án"},
                     {"member_count", 4},
                     {"my_role", "member"}},
         "/api/v1/groups/1/messages",
         {{true, "Mọi người xem bản nháp mới chưa?"},
          {false, "Mình xem rồi, ổn đấy."},
          {true, "Tuần sau mình chốt nhé."},
          {true, "Đồng ý!"}},
         2},
    };

    auto rows = std::make_shared<QJsonArray>();
    const qint64 now = Clock::current().nowMs() / 1000;
    // Ids run on across the chats: the bot's messages get 1 to 3, Lan's 4 to 6, Minh's 7 and 8,
    // the group's 9 to 12.
    qint64 nextId = 1;
    for (qsizetype c = 0; c < chats.size(); ++c) {
        const DemoChat &chat = chats[c];
        QJsonArray messages;
        // In seconds. Each chat starts an hour before the previous one, so the table's order is
        // also newest first.
        const qint64 start = now - 3600 * (c + 1);
        for (qsizetype i = 0; i < chat.lines.size(); ++i) {
            const DemoLine &line = chat.lines[i];
            QJsonObject message{{"id", nextId++},
                                {"bot_id", chat.id},
                                {"sender", line.theirs ? "bot" : "user"},
                                {"text", QString::fromUtf8(line.text)},
                                {"date", start + 60 * i}};
            if (chat.kind == QLatin1String("group") && line.theirs)
                message.insert("from", sender(4001 + i % 2, i % 2 ? QStringLiteral("Hà") : QStringLiteral("Tuấn")));
            messages.append(message);
        }
        const QJsonObject last = messages.last().toObject();
        // Ids within a chat are consecutive, so subtracting the unread count gives the last read
        // message: the group ends at 12 with 2 unread, so read_id is 10.
        rows->append(QJsonObject{{chat.kind, chat.record},
                                 {"last_message", last},
                                 {"read_id", last.value("id").toInteger() - chat.unread},
                                 {"unread", chat.unread}});
        const QJsonObject history{{chat.kind, chat.record},
                                  {"messages", messages},
                                  {"read_id", last.value("id").toInteger() - chat.unread}};
        // history is captured by value because the loop's locals are gone when a request arrives.
        server.on("GET", chat.path).handle([&accounts, demoId, history](const RecordedRequest &request) {
            if (accounts.callerOf(request) != demoId)
                return Reply::json(404, QJsonObject{{"error", "not found"}});
            return Reply::json(200, history);
        });
    }
    // The shared pointer keeps the rows alive after this function returns. Other callers get a
    // normal 200 with an empty list here, not the 404 of the histories.
    server.replace("GET", "/api/v1/chats").handle([&accounts, demoId, rows](const RecordedRequest &request) {
        const QJsonArray listed = accounts.callerOf(request) == demoId ? *rows : QJsonArray();
        return Reply::json(200, QJsonObject{{"chats", listed}, {"sync", QJsonObject{{"epoch", "demo"}, {"pts", 0}}}});
    });
}

} // namespace doz::test
