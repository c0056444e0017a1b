#include "support/stand_in_home.h"

#include "models/chat_file.h"
#include "support/stand_in_history.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

namespace doz::test {

namespace {

constexpr qint64 kGroupBase = 1'000'000'000'000;
// The ids of the bot chats that fill a large home.
constexpr qint64 kFillerBotBase = 100'000;

Reply refused()
{
    return Reply::json(401, QJsonObject{{"error", QString::fromUtf8(StandInAccounts::signedOut)}});
}

// Lines the account wrote start with "> ".
const QString kMine = QStringLiteral("> ");

} // namespace

qint64 StandInHome::Chat::lastId() const
{
    return messages.isEmpty() ? 0 : messages.last().toObject().value("id").toInteger();
}

StandInHome::StandInHome(StandIn &server, StandInAccounts &accounts, qint64 accountId, Size size)
    : _accounts(accounts), _files(server), _accountId(accountId),
      _folders(server,
               [this](const RecordedRequest &r) -> std::optional<Reply> {
                   const qint64 who = _accounts.callerOf(r);
                   if (!who)
                       return refused();
                   if (who != _accountId)
                       return Reply::json(200, QJsonObject{{"version", 0}, {"folders", QJsonArray()}});
                   return std::nullopt;
               }),
      _storage(server,
               [this](const RecordedRequest &r) -> std::optional<Reply> {
                   const qint64 who = _accounts.callerOf(r);
                   if (!who)
                       return refused();
                   if (who == _accountId)
                       return std::nullopt;
                   // Another account stores nothing yet.
                   if (r.path.endsWith(QLatin1String("/files")))
                       return Reply::json(200, QJsonObject{{"items", QJsonArray()}, {"next", QJsonValue::Null}});
                   if (r.path.endsWith(QLatin1String("/delete")))
                       return Reply::json(200, QJsonObject{{"deleted", 0}, {"freed", 0}});
                   return Reply::json(200, QJsonObject{{"used", 0},
                                                       {"quota", _storage.quota},
                                                       {"free", _storage.quota},
                                                       {"pct", 0},
                                                       {"categories", QJsonArray()},
                                                       {"chats", QJsonArray()}});
               }),
      _server(server), _messages(std::make_unique<StandInMessages>(server, 100'000)), _uploads(server), _seen(server),
      _search([this] {
          QList<SearchableMessage> all;
          for (qint64 id : std::as_const(_order)) {
              const Chat &chat = _chats[id];
              for (const QJsonValue &message : chat.messages)
                  all.append({id, chat.kind, message.toObject()});
          }
          return all;
      })
{
    // Large sends are only counted; pictures and other files up to 50 MB can be opened once sent.
    _uploads.keepBytes = false;
    _uploads.keepBytesUpTo = 50LL * 1024 * 1024;
    _messages->receiptFile = [this](const QString &uploadId) {
        QJsonObject file = _uploads.fileOf(uploadId);
        const QByteArray bytes = _uploads.bytes(uploadId);
        if (!file.isEmpty() && !bytes.isEmpty()) {
            const QString id = QStringLiteral("sent-") + uploadId;
            _files.add(id, bytes, file.value("mime").toString().toLatin1());
            file.insert("id", id);
        }
        return file;
    };
    _messages->savedChatId = accountId;
    _messages->accept = [this](const RecordedRequest &r) { return _accounts.callerOf(r) == _accountId; };
    _messages->onMade = [this](const QJsonObject &message) { sent(message); };
    // Forwards and saves copy the demo's own messages; the copies of files arrive a moment later.
    _messages->sourceOf = [this](qint64 chat, qint64 id) -> std::optional<QJsonObject> {
        const auto found = _chats.constFind(chat);
        if (found == _chats.cend())
            return std::nullopt;
        for (const QJsonValue &message : found->messages) {
            if (message.toObject().value("id").toInteger() == id)
                return message.toObject();
        }
        return std::nullopt;
    };
    _speech = std::make_unique<StandInSpeech>(server);
    _voices = std::make_unique<StandInVoices>(server);
    _voices->spoken = true;
    _speech->textOf = [this](qint64 chat, qint64 id) -> std::optional<QString> {
        const std::optional<QJsonObject> message = _messages->sourceOf(chat, id);
        if (!message)
            return std::nullopt;
        return message->value("text").toString();
    };
    _messages->onCopying = [this] { QTimer::singleShot(1500, &_answers, [this] { _messages->finishCopies(); }); };
    // A new voice message is transcribed when the client asks for it (the account's auto-text setting);
    // any voice message of the home can be asked again or, when its own, corrected.
    _messages->voiceTranscript = [](qint64, bool autoText) {
        return autoText ? QJsonObject{{"status", "pending"}} : QJsonObject();
    };
    _transcripts.accept = _messages->accept;
    _transcripts.messageOf = _messages->sourceOf;
    _transcripts.changed = [this](const QJsonObject &message) {
        keep(message);
        transcribeLater(message);
    };
    const qint64 project = -kGroupBase - 10;
    // A few chats with a short conversation, the newest of the list.
    add("bot",
        {{"id", 200},
         {"username", "tro_ly"},
         {"name", "Trợ lý DOZ"},
         // Long enough that the intro card cuts it at six lines.
         {"description", "Trợ lý trả lời câu hỏi, lập kế hoạch trong ngày, nhắc việc đúng giờ và tóm tắt những gì đã "
                         "bàn. Trợ lý đọc cả tệp đính kèm và ảnh, trả lời bằng tiếng Việt hoặc tiếng Anh tuỳ câu hỏi, "
                         "ghi nhớ những điều anh/chị ghim trong cuộc trò chuyện, chia việc lớn thành từng bước nhỏ và "
                         "báo lại khi mỗi bước xong. Gõ một lệnh bên dưới hoặc bấm Bắt đầu để trò chuyện."},
         // The composer's commands button and suggestion list offer these.
         {"commands", QJsonArray{QJsonObject{{"command", "help"}, {"description", "Trợ giúp"}},
                                 QJsonObject{{"command", "plan"}, {"description", "Lập kế hoạch hôm nay"}},
                                 QJsonObject{{"command", "remind"}, {"description", "Nhắc việc"}}}}},
        {"> Chào trợ lý, hôm nay có gì cần làm?",
         "Chào anh! Có ba việc: gửi báo cáo tuần, gọi cho chị Lan và xem lại bản thiết kế.",
         "Anh muốn em nhắc việc nào trước?"},
        1);
    {
        // The assistant's question carries buttons: three reminders and a link.
        const auto press = [](const char *text, const char *data) {
            return QJsonObject{{"text", text}, {"callback_data", data}};
        };
        QJsonObject question = _chats[200].messages.last().toObject();
        question.insert(
            "buttons",
            QJsonArray{QJsonArray{press("Báo cáo tuần", "nhac:bao-cao")},
                       QJsonArray{press("Gọi chị Lan", "nhac:lan"), press("Bản thiết kế", "nhac:thiet-ke")},
                       QJsonArray{QJsonObject{{"text", "Mở lịch tuần"}, {"url", "https://lich.example/tuan"}}}});
        // A spoken answer: its read-aloud button stays in the footer.
        question.insert("voice_reply", true);
        QJsonArray &messages = _chats[200].messages;
        messages.replace(messages.size() - 1, question);
        // Its list of the day's work points to its plan: the bubble shows the live plan card.
        QJsonObject listed = messages[1].toObject();
        listed.insert("card", QJsonObject{{"type", "plan"}, {"plan_id", "demo0001"}});
        messages.replace(1, listed);
    }
    add("person",
        {{"id", 3000},
         {"username", "lan"},
         {"name", "Lan"},
         {"kind", "person"},
         {"contact", true},
         {"avatar", "p-artist"}},
        {"Chiều nay họp lúc mấy giờ vậy?", "> 3 giờ nhé, phòng lớn.", "Ok, hẹn gặp!"}, 1);
    add("person", {{"id", 3001}, {"username", "minh"}, {"name", "Minh"}, {"kind", "person"}, {"contact", true}},
        {"> Minh ơi, gửi mình tài liệu hôm qua với.", "Đây, mình gửi rồi đó."}, 0);
    add("group",
        {{"id", project},
         {"title", "Nhóm dự án"},
         {"members", QJsonArray{QJsonObject{{"id", 3000}, {"name", "Lan"}, {"is_bot", false}, {"avatar", "p-artist"}},
                                QJsonObject{{"id", 3001}, {"name", "Minh"}, {"is_bot", false}},
                                QJsonObject{{"id", 200}, {"name", "Trợ lý DOZ"}, {"is_bot", true}}}}},
        {"Mọi người xem bản nháp mới chưa?", "> Mình xem rồi, ổn đấy.",
         "Tuần sau mình chốt nhé. Ai rảnh thì vào @chay_bo chạy cùng!", "Đồng ý!"},
        2);
    addPicture(3000, QStringLiteral("demo-photo-lan"), 0x4f86c6, QStringLiteral("Phòng họp lớn nè"), false);
    addPicture(project, QStringLiteral("demo-photo-draft"), 0xd9823b, QStringLiteral("> Bản nháp trang chủ"), true);
    // An album of three, a tall picture, and a text linking two pictures (shown through the
    // link-picture proxy).
    addPicture(3000, QStringLiteral("demo-album-1"), 0x3f9c7a, QString(), false,
               {.album = QStringLiteral("demo-album")});
    addPicture(3000, QStringLiteral("demo-album-2"), 0xc0569b, QString(), false,
               {.album = QStringLiteral("demo-album"), .width = 480, .height = 640});
    addPicture(3000, QStringLiteral("demo-album-3"), 0x6a5acd, QStringLiteral("Ảnh buổi dã ngoại"), false,
               {.album = QStringLiteral("demo-album")});
    addPicture(project, QStringLiteral("demo-photo-tall"), 0x2e8b57, QStringLiteral("Sơ đồ trang"), false,
               {.width = 300, .height = 900});
    for (const auto &[link, rgb] : {std::pair{QStringLiteral("https://anh.example/bien.png"), 0x1e90ffu},
                                    std::pair{QStringLiteral("https://anh.example/nui.jpg"), 0x8b5a2bu}})
        _files.addLinkImage(link, pngBytes(600, 400, rgb));
    {
        Chat &minh = _chats[3001];
        minh.messages.append(
            QJsonObject{{"id", ++_nextMessage},
                        {"bot_id", 3001},
                        {"sender", "bot"},
                        {"text", "Ảnh chuyến đi: https://anh.example/bien.png và https://anh.example/nui.jpg."},
                        {"date", minh.messages.last().toObject().value("date").toInteger() + 30}});
    }
    // Someone the user does not know sent a picture: it waits behind a tap.
    add("person",
        {{"id", 3100}, {"username", "nguoi_la"}, {"name", "Người lạ"}, {"kind", "person"}, {"stranger", true}},
        {"Chào bạn, mình gửi ảnh nhé."}, 1);
    addPicture(3100, QStringLiteral("demo-photo-stranger"), 0xb22222, QString(), false, {.fromStranger = true});

    // The rest of the list: one message each.
    static const char *const kNames[] = {"An", "Bình", "Chi", "Dũng", "Giang", "Hà", "Khánh", "Ngọc", "Phúc", "Quân"};
    const auto oneLine = [this](bool mine) {
        const QString text = QStringLiteral("Tin nhắn %1").arg(_nextMessage + 1);
        return QStringList{mine ? kMine + text : text};
    };
    for (int i = 1; i < 16; ++i) {
        const qint64 id = 200 + i;
        const qint64 unread = i % 4 == 1 ? i + 1 : 0;
        add("bot",
            {{"id", id}, {"username", QStringLiteral("bot%1").arg(i)}, {"name", QStringLiteral("Bot %1").arg(i + 1)}},
            oneLine(unread == 0 && _order.size() % 3 == 0), unread);
    }
    for (int i = 2; i < 16; ++i) {
        const qint64 id = 3000 + i;
        const QString name = QString::fromUtf8(kNames[i % 10]) + (i >= 10 ? QStringLiteral(" %1").arg(i) : QString());
        const qint64 unread = i % 5 == 2 ? 2 : 0;
        add("person", {{"id", id}, {"username", QStringLiteral("user%1").arg(i)}, {"name", name}, {"kind", "person"}},
            oneLine(unread == 0 && _order.size() % 3 == 0), unread);
    }
    for (int i = 1; i < 8; ++i) {
        const qint64 id = -kGroupBase - (10 + i);
        QJsonArray members{QJsonObject{{"id", 3000 + i}, {"name", QString::fromUtf8(kNames[i])}, {"is_bot", false}}};
        if (i % 2 == 0)
            members.append(
                QJsonObject{{"id", 200 + i}, {"name", QStringLiteral("Bot %1").arg(i + 1)}, {"is_bot", true}});
        const qint64 unread = i % 3 == 0 ? 4 : 0;
        add("group", {{"id", id}, {"title", QStringLiteral("Nhóm %1").arg(i + 1)}, {"members", members}},
            oneLine(unread == 0 && _order.size() % 3 == 0), unread);
    }
    // A bot chat with no messages yet: the bot's intro card, with more commands than it lists at first.
    add("bot",
        {{"id", 280},
         {"username", "thoi_tiet_bot"},
         {"name", "Thời tiết"},
         {"description", "Dự báo thời tiết theo giờ cho nơi anh/chị chọn.\nGõ /homnay để xem nhanh, hoặc đặt "
                         "giờ nhắc mỗi sáng."},
         {"commands", QJsonArray{QJsonObject{{"command", "homnay"}, {"description", "Thời tiết hôm nay"}},
                                 QJsonObject{{"command", "maiday"}, {"description", "Dự báo ngày mai"}},
                                 QJsonObject{{"command", "tuan"}, {"description", "Cả tuần tới"}},
                                 QJsonObject{{"command", "noi"}, {"description", "Đổi nơi xem"}},
                                 QJsonObject{{"command", "nhac"}, {"description", "Nhắc mỗi sáng"}},
                                 QJsonObject{{"command", "help"}, {"description", "Trợ giúp"}}}}},
        {}, 0);
    // A long history to scroll and jump through: ten thousand messages by default, last in the list
    // unless the list is filled up below.
    QStringList longHistory;
    longHistory.reserve(size.messages);
    for (int i = 1; i <= size.messages; ++i)
        longHistory.append(i % 7 == 0 ? kMine + QStringLiteral("Câu hỏi số %1").arg(i)
                                      : QStringLiteral("Ghi chép số %1").arg(i));
    add("bot", {{"id", 260}, {"username", "nhat_ky"}, {"name", "Nhật ký"}}, longHistory, 0);
    // A large account: older one-message bot chats up to the asked size, every tenth one unread.
    for (int i = 1; _order.size() < size.chats; ++i) {
        const qint64 id = kFillerBotBase + i;
        add("bot",
            {{"id", id}, {"username", QStringLiteral("kenh_%1").arg(i)}, {"name", QStringLiteral("Kênh %1").arg(i)}},
            oneLine(i % 3 == 0), i % 10 == 0 ? 1 : 0);
    }
    // Folders: work and family across both sections, one of bots only, and an empty one (it shows in
    // both chat sections, with its own empty page).
    _folders.add(QStringLiteral("Công việc"), QStringLiteral("💼"), {project, 3000, 3001, 200});
    _folders.add(QStringLiteral("Gia đình"), QStringLiteral("🏠"), {3002, 3003, 3007, -kGroupBase - 11});
    _folders.add(QStringLiteral("Bot hay dùng"), QStringLiteral("🤖"), {200, 201, 202, 205});
    _folders.add(QStringLiteral("Đọc sau"), QStringLiteral("📌"), {});

    // One pinned chat and two muted ones.
    _prefs.insert(3001, QJsonObject{{"pinned_at", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0}});
    _prefs.insert(201, QJsonObject{{"mute", "always"}});
    _prefs.insert(project, QJsonObject{{"mute", "night"}});
    seedStorage(project);
    seedSaved();
    seedSeen(project);
    // Bot 3's short video, to play inline and full screen, and a large one whose download stops part
    // way, to cancel from its download button (it cannot play).
    addVideo(202, QStringLiteral("demo-video-clip"), QStringLiteral("demo-clip.mp4"), QStringLiteral("dao-bien.mp4"),
             320, 180);
    addVideo(202, QStringLiteral("demo-video-large"), QString(), QStringLiteral("phim-tai-lieu.mp4"), 1280, 720,
             120LL * 1024 * 1024);
    // Bot 3's two voice messages, not yet heard: the first one played to its end starts the second.
    // The first has a transcript long enough to fold; the second's failed and comes out when asked again.
    addVoice(202, QStringLiteral("demo-voice-1"), QStringLiteral("demo-voice-1.m4a"), 3478,
             {0,  14, 15, 20, 24, 20, 18, 16, 19, 24, 20, 17, 18, 19, 19, 17, 9,  0,  0,  0,  0,  0,  21, 21, 20,
              19, 16, 15, 21, 20, 20, 18, 16, 0,  21, 23, 19, 19, 15, 3,  8,  14, 21, 24, 19, 18, 15, 15, 0,  8,
              6,  19, 21, 20, 20, 20, 18, 17, 19, 22, 24, 19, 0,  1,  0,  2,  21, 22, 22, 20, 19, 12, 16, 20, 22,
              17, 0,  1,  12, 16, 21, 24, 24, 22, 22, 21, 20, 20, 19, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0},
             QJsonObject{{"status", "ok"},
                         {"text", "Chào bạn, mình vừa xem xong bản báo cáo tuần. Phần số liệu bán hàng rất rõ ràng, "
                                  "nhưng mục chi phí vận chuyển còn thiếu tháng mười một. Bạn bổ sung giúp mình "
                                  "trước thứ sáu nhé, rồi mình gửi cả nhóm xem lại một lượt. Cảm ơn bạn nhiều!"},
                         {"language", "vi"}});
    addVoice(202, QStringLiteral("demo-voice-2"), QStringLiteral("demo-voice-2.m4a"), 4043,
             {0,  20, 22, 19, 18, 7,  8,  10, 21, 24, 19, 15, 15, 11, 7,  7,  20, 20, 20, 21, 18, 9,  17, 24, 22,
              20, 18, 16, 14, 0,  0,  0,  0,  0,  0,  7,  18, 23, 24, 22, 21, 15, 15, 17, 22, 17, 16, 15, 10, 18,
              23, 19, 19, 13, 13, 15, 21, 22, 4,  0,  0,  5,  7,  21, 22, 21, 19, 13, 18, 23, 19, 19, 16, 17, 21,
              13, 14, 0,  18, 21, 19, 18, 18, 17, 8,  15, 23, 22, 18, 0,  1,  0,  0,  0,  0,  0,  0,  0,  0,  0},
             QJsonObject{{"status", "failed"}});
    // Asked again, the second one comes out a moment later (transcribeLater).
    // Bot 3's files: a group of three to save one by one or all at once, and a large one that stops
    // part way, to watch and cancel. The report and the group have share links; the others have none.
    const QList<std::pair<QString, qint64>> group{
        {QStringLiteral("demo-doc-report"),
         addDocument(202, QStringLiteral("demo-doc-report"), QStringLiteral("bao-cao-tuan.pdf"),
                     QByteArray("%PDF-1.4\n% DOZ demo: bao cao tuan\n"), QStringLiteral("demo-docs"))},
        {QStringLiteral("demo-doc-plan"),
         addDocument(202, QStringLiteral("demo-doc-plan"), QStringLiteral("ke-hoach-thang-12.xlsx"),
                     QByteArray("DOZ demo: ke hoach thang 12\n"), QStringLiteral("demo-docs"))},
        {QStringLiteral("demo-doc-notes"),
         addDocument(202, QStringLiteral("demo-doc-notes"), QStringLiteral("ghi-chu-hop.txt"),
                     QByteArray("Ghi chu buoi hop: chot ban thiet ke tuan sau.\n"), QStringLiteral("demo-docs"))}};
    // The report's link has reached its daily download cap; an older link of the notes has ended.
    _shares.add({.id = 9001,
                 .chat = 202,
                 .file = group[0].first,
                 .message = group[0].second,
                 .title = QStringLiteral("bao-cao-tuan.pdf"),
                 .alert = QStringLiteral("daily_cap"),
                 .views = 48,
                 .downloads = 20});
    for (const auto &[file, message] : group)
        _shares.add({.id = 9002,
                     .chat = 202,
                     .file = file,
                     .message = message,
                     .album = true,
                     .title = QStringLiteral("Tài liệu tuần"),
                     .views = 12,
                     .downloads = 5});
    _shares.add({.id = 8990,
                 .chat = 202,
                 .file = group[2].first,
                 .message = group[2].second,
                 .status = QStringLiteral("expired"),
                 .title = QStringLiteral("ghi-chu-hop.txt")});
    _shares.nowSeconds = [] { return QDateTime::currentSecsSinceEpoch(); };
    _shares.fileOf = [this](qint64 chat, const QString &fileId) -> std::pair<QString, qint64> {
        for (const QJsonValue &m : std::as_const(_chats[chat].messages)) {
            const QJsonObject file = m.toObject().value("file").toObject();
            if (file.value("id").toString() == fileId)
                return {file.value("name").toString(), m.toObject().value("id").toInteger()};
        }
        return {fileId, 0};
    };
    // The short video has had a link behind a password for an hour, for a week; the stand-in keeps
    // a random password of its own for it.
    const auto [clipName, clipMessage] = _shares.fileOf(202, QStringLiteral("demo-video-clip"));
    _shares.add({.id = 9004,
                 .chat = 202,
                 .file = QStringLiteral("demo-video-clip"),
                 .message = clipMessage,
                 .title = clipName,
                 .password = QString::number(QRandomGenerator::system()->generate64(), 36),
                 .expiresDays = 7,
                 .views = 5,
                 .downloads = 2,
                 .createdAt = QDateTime::currentSecsSinceEpoch() - 3600});
    addDocument(202, QStringLiteral("demo-doc-large"), QStringLiteral("du-lieu-khach-hang.zip"), QByteArray(),
                QString(), 200LL * 1024 * 1024);

    // Deleting, clearing and pins; the assistant and Lan have pinned messages.
    const auto indexOf = [this](qint64 chat, qint64 id) -> qsizetype {
        const QJsonArray &messages = _chats[chat].messages;
        for (qsizetype i = 0; i < messages.size(); ++i) {
            if (messages[i].toObject().value("id").toInteger() == id)
                return i;
        }
        return -1;
    };
    _deletions = std::make_unique<StandInDeletions>(
        server, StandInDeletions::Messages{
                    [this, indexOf](qint64 chat, qint64 id) { return _chats.contains(chat) && indexOf(chat, id) >= 0; },
                    [this, indexOf](qint64 chat, qint64 id) {
                        const qsizetype at = indexOf(chat, id);
                        if (at >= 0)
                            _chats[chat].messages.removeAt(at);
                    },
                    [this](qint64 chat) {
                        QList<qint64> ids;
                        for (const QJsonValue &m : _chats.value(chat).messages)
                            ids.append(m.toObject().value("id").toInteger());
                        return ids;
                    },
                    [this, indexOf](qint64 chat, qint64 id) {
                        const qsizetype at = indexOf(chat, id);
                        return at >= 0 ? _chats[chat].messages[at].toObject().value("text").toString() : QString();
                    }});
    _deletions->pushEvents = true;
    _deletions->accept = [this](const RecordedRequest &r) { return _accounts.callerOf(r) == _accountId; };
    _deletions->seesNoPins = [this](const RecordedRequest &r) {
        const qint64 who = _accounts.callerOf(r);
        return who && who != _accountId;
    };
    // The assistant's chat has every message of its conversation pinned (the first one kept in the
    // bot's memory), so its pin bar has three pins to cycle; Lan's chat has one.
    for (const QJsonValue &value : std::as_const(_chats[200].messages)) {
        const QJsonObject message = value.toObject();
        const bool first = message == _chats[200].messages.first().toObject();
        _deletions->pin(200, message.value("id").toInteger(), first, message.value("text").toString());
    }
    const QJsonObject lan = _chats[3000].messages.first().toObject();
    _deletions->pin(3000, lan.value("id").toInteger(), false, lan.value("text").toString());
    // The assistant works through a plan of three groups, one job of it failed a while ago.
    _plans.set(200, StandInPlans::demoPlan(double(QDateTime::currentSecsSinceEpoch())));
    _deletions->planPart = _plans.barPart();
    // Its newest message asks with three answer options; the evaluator scores them a while later.
    askWithOptions(40'000);

    const QJsonObject noChats{{"chats", QJsonArray()}};
    const QJsonObject noPrefs{{"settings", QJsonObject()}, {"chats", QJsonObject()}, {"drafts", QJsonObject()}};
    server.replace("GET", "/api/v1/chats").handle([this, noChats](const RecordedRequest &r) {
        return answer(
            r,
            [this] {
                QJsonArray rows;
                for (qint64 id : std::as_const(_order)) {
                    const Chat &chat = _chats[id];
                    QJsonObject row{{chat.kind, chat.record},
                                    {"unread", chat.unread},
                                    {"read_id", std::max<qint64>(0, chat.lastId() - chat.unread)},
                                    {"bot_read_id", chat.lastId()}};
                    if (!chat.messages.isEmpty())
                        row.insert("last_message", chat.messages.last());
                    if (!chat.room.isEmpty())
                        row.insert("room", chat.room);
                    rows.append(row);
                }
                return Reply::json(200,
                                   QJsonObject{{"chats", rows}, {"sync", QJsonObject{{"epoch", "demo"}, {"pts", 0}}}});
            },
            noChats);
    });
    server.onMatch("GET", QRegularExpression(QStringLiteral("^/api/v1/(chats|people|groups)/(\\d+)/messages$")))
        .handle([this](const RecordedRequest &r) {
            const qint64 who = _accounts.callerOf(r);
            if (!who)
                return refused();
            // Another account holds none of the demo's chats: a person it writes to is a new chat.
            return who == _accountId ? history(r) : unknownHistory(r);
        });
    server.replace("GET", "/api/v1/prefs").handle([this, noPrefs](const RecordedRequest &r) {
        return answer(
            r, [this] { return Reply::json(200, prefsJson()); }, noPrefs);
    });
    // Settings (theme, wallpaper, language ...) are kept by the account service; the demo account's
    // answer carries its chat preferences too.
    server.replace("PUT", "/api/v1/prefs/settings")
        .handle([this, saving = _accounts.savingSettings()](const RecordedRequest &r) {
            Reply reply = saving(r);
            if (reply.status != 200 || _accounts.callerOf(r) != _accountId)
                return reply;
            return Reply::json(200, prefsJson());
        });
    server.onMatch("PUT", QRegularExpression(QStringLiteral("^/api/v1/prefs/chats/(-?\\d+)$")))
        .handle([this, noPrefs](const RecordedRequest &r) {
            return answer(
                r,
                [this, &r] {
                    const qint64 id = r.path.section(QLatin1Char('/'), -1).toLongLong();
                    const QJsonObject change = r.json().toObject();
                    QJsonObject pref = _prefs.value(id);
                    if (change.contains("mute"))
                        pref.insert("mute", change.value("mute").toString());
                    if (change.contains("pinned")) {
                        if (!change.value("pinned").toBool())
                            pref.remove("pinned_at");
                        else if (!pref.contains("pinned_at"))
                            pref.insert("pinned_at", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
                    }
                    _prefs.insert(id, pref);
                    return Reply::json(200, prefsJson());
                },
                noPrefs);
        });
    server.replace("GET", "/api/v1/saved").handle([this](const RecordedRequest &r) {
        return answer(
            r,
            [this] {
                const Chat &saved = _chats[_accountId];
                QJsonObject summary{{"count", saved.messages.size()}, {"bytes", 0}};
                if (!saved.messages.isEmpty())
                    summary.insert("last_message", saved.messages.last());
                return Reply::json(200, QJsonObject{{"chat", summary}});
            },
            QJsonObject{{"chat", QJsonObject{{"count", 0}, {"bytes", 0}}}});
    });
    server.on("GET", StandInSearch::path).handle([this](const RecordedRequest &r) {
        return answer(
            r, [this, &r] { return _search.answer(r); }, QJsonObject{{"results", QJsonArray()}});
    });
    // A press on one of the assistant's buttons: it answers over the live socket.
    server.on("POST", "/api/v1/chats/200/callback").handle([this](const RecordedRequest &r) {
        if (_accounts.callerOf(r) != _accountId)
            return Reply::json(401, QJsonObject{{"error", "Chưa đăng nhập."}});
        const QString data = r.json().toObject().value("data").toString();
        if (data.startsWith(QLatin1String("clpick:"))) {
            pickedWithButton(data);
            return Reply::json(200, QJsonObject());
        }
        const QString label = data == QLatin1String("nhac:bao-cao") ? QStringLiteral("gửi báo cáo tuần")
                              : data == QLatin1String("nhac:lan")   ? QStringLiteral("gọi cho chị Lan")
                                                                    : QStringLiteral("xem lại bản thiết kế");
        const QJsonObject reply{{"id", _messages->takeId()},
                                {"bot_id", 200},
                                {"sender", "bot"},
                                {"text", QStringLiteral("Dạ, 20 giây nữa em nhắc anh %1.").arg(label)},
                                {"date", QDateTime::currentSecsSinceEpoch()}};
        QTimer::singleShot(300, &_answers, [this, reply] {
            _chats[200].messages.append(reply);
            _server.ws().broadcastJson(QJsonObject{{"type", "message"}, {"message", reply}});
        });
        // The reminder itself comes while the user is elsewhere: a desktop notification with a reply field.
        QTimer::singleShot(20000, &_answers, [this, label] {
            const QJsonObject reminder{{"id", _messages->takeId()},
                                       {"bot_id", 200},
                                       {"sender", "bot"},
                                       {"text", QStringLiteral("Nhắc anh: %1.").arg(label)},
                                       {"date", QDateTime::currentSecsSinceEpoch()}};
            _chats[200].messages.append(reminder);
            _server.ws().broadcastJson(QJsonObject{{"type", "message"}, {"message", reminder}});
        });
        // And Lan writes in the project group: her notification shows her own picture.
        QTimer::singleShot(25000, &_answers, [this] {
            const qint64 project = -kGroupBase - 10;
            const QJsonObject said{{"id", _messages->takeId()},
                                   {"bot_id", project},
                                   {"sender", "bot"},
                                   {"text", QStringLiteral("Mọi người ơi, 15 phút nữa họp nhé.")},
                                   {"date", QDateTime::currentSecsSinceEpoch()},
                                   {"from", QJsonObject{{"id", 3000}, {"name", "Lan"}, {"avatar", "p-artist"}}}};
            _chats[project].messages.append(said);
            _server.ws().broadcastJson(QJsonObject{{"type", "message"}, {"message", said}});
        });
        return Reply::json(200, QJsonObject());
    });
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/chats/(\\d+)/messages/(\\d+)/listened$")))
        .handle([this](const RecordedRequest &r) {
            return answer(
                r, [this, &r] { return listened(r); }, QJsonObject());
        });
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/(chats|people|groups)/(\\d+)/read$")))
        .handle([this](const RecordedRequest &r) {
            return answer(
                r, [this, &r] { return read(chatIdOf(r)); },
                QJsonObject{{"read_id", 0}, {"bot_read_id", 0}, {"unread", 0}});
        });
}

QJsonObject StandInHome::personRecord(qint64 personId) const
{
    const auto found = _chats.constFind(personId);
    return found != _chats.cend() && found->kind == QLatin1String("person") ? found->record : QJsonObject();
}

void StandInHome::add(const QString &kind, const QJsonObject &record, const QStringList &lines, qint64 unread)
{
    const qint64 id = record.value("id").toInteger();
    const qint64 last = QDateTime::currentSecsSinceEpoch() - _minutesAgo * 60;
    _minutesAgo += 37;
    Chat chat{kind, record, {}, unread};
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool mine = lines[i].startsWith(kMine);
        QJsonObject message{{"id", ++_nextMessage},
                            {"bot_id", id},
                            {"sender", mine ? "user" : "bot"},
                            {"text", mine ? lines[i].mid(kMine.size()) : lines[i]},
                            {"date", last - 60 * (lines.size() - 1 - i)}};
        if (kind == QLatin1String("group")) {
            const QJsonArray members = record.value("members").toArray();
            message.insert("from", mine ? ownAuthor() : members.at(i % members.size()));
        }
        chat.messages.append(message);
    }
    _chats.insert(id, chat);
    _order.append(id);
}

void StandInHome::putGroup(const QJsonObject &group)
{
    const qint64 id = group.value("id").toInteger();
    const auto found = _chats.find(id);
    if (found != _chats.end()) {
        found->record = group;
        return;
    }
    _chats.insert(id, Chat{QStringLiteral("group"), group, {}, 0});
    _order.prepend(id);
}

void StandInHome::setRoom(qint64 chatId, const QJsonObject &room)
{
    if (const auto chat = _chats.find(chatId); chat != _chats.end())
        chat->room = room;
}

void StandInHome::addRoomRecord(qint64 chatId, const QString &roomId, const QString &text, qint64 secondsAgo)
{
    if (const auto chat = _chats.find(chatId); chat != _chats.end())
        chat->messages.append(QJsonObject{{"id", ++_nextMessage},
                                          {"bot_id", chatId},
                                          {"sender", "bot"},
                                          {"text", text},
                                          {"room", roomId},
                                          {"date", QDateTime::currentSecsSinceEpoch() - secondsAgo}});
}

void StandInHome::dropChat(qint64 chatId)
{
    _chats.remove(chatId);
    _order.removeAll(chatId);
}

void StandInHome::addPicture(qint64 chatId, const QString &fileId, quint32 rgb, const QString &caption, bool mine,
                             const PictureShape &shape)
{
    Chat &chat = _chats[chatId];
    const QByteArray bytes = pngBytes(shape.width, shape.height, rgb);
    _files.add(fileId, bytes, "image/png", pngBytes(shape.width / 4, shape.height / 4, rgb));
    QJsonObject file{{"id", fileId},           {"kind", "photo"},      {"name", fileId + QStringLiteral(".png")},
                     {"mime", "image/png"},    {"size", bytes.size()}, {"width", shape.width},
                     {"height", shape.height}, {"thumb", true}};
    if (shape.fromStranger)
        file.insert("from_stranger", true);
    const qint64 date = chat.messages.last().toObject().value("date").toInteger() + 30;
    QJsonObject message{{"id", ++_nextMessage},
                        {"bot_id", chatId},
                        {"sender", mine ? "user" : "bot"},
                        {"text", caption.startsWith(kMine) ? caption.mid(kMine.size()) : caption},
                        {"date", date},
                        {"file", file}};
    if (!shape.album.isEmpty())
        message.insert("album", shape.album);
    if (chat.kind == QLatin1String("group"))
        message.insert("from", mine ? ownAuthor() : chat.record.value("members").toArray().first());
    chat.messages.append(message);
}

void StandInHome::addVideo(qint64 chatId, const QString &fileId, const QString &media, const QString &name, int width,
                           int height, qint64 streamedBytes)
{
    qint64 size = streamedBytes;
    if (streamedBytes > 0) {
        _files.addStream(fileId, streamedBytes, {.stallAfter = streamedBytes / 5});
    } else {
        QFile source(QStringLiteral(DOZ_STANDIN_MEDIA "/") + media);
        if (!source.open(QIODevice::ReadOnly))
            return;
        const QByteArray bytes = source.readAll();
        _files.add(fileId, bytes, "video/mp4");
        size = bytes.size();
    }
    Chat &chat = _chats[chatId];
    const QJsonObject file{{"id", fileId}, {"kind", "video"}, {"name", name},    {"mime", "video/mp4"},
                           {"size", size}, {"width", width},  {"height", height}};
    const qint64 date = chat.messages.last().toObject().value("date").toInteger() + 30;
    chat.messages.append(QJsonObject{{"id", ++_nextMessage},
                                     {"bot_id", chatId},
                                     {"sender", "bot"},
                                     {"text", ""},
                                     {"date", date},
                                     {"file", file}});
}

void StandInHome::addVoice(qint64 chatId, const QString &fileId, const QString &media, qint64 durationMs,
                           const QList<int> &waveform, const QJsonObject &transcript)
{
    QFile source(QStringLiteral(DOZ_STANDIN_MEDIA "/") + media);
    if (!source.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = source.readAll();
    _files.add(fileId, bytes, "audio/mp4");
    Chat &chat = _chats[chatId];
    const QJsonObject file{
        {"id", fileId},
        {"kind", "voice"},
        {"name", "voice.m4a"},
        {"mime", "audio/mp4"},
        {"size", bytes.size()},
        {"voice", QJsonObject{{"duration_ms", durationMs},
                              {"waveform", packWaveform(waveform)},
                              {"listened", false},
                              {"transcript", transcript.isEmpty() ? QJsonValue() : QJsonValue(transcript)}}}};
    const qint64 date = chat.messages.last().toObject().value("date").toInteger() + 30;
    const QJsonObject message{{"id", ++_nextMessage}, {"bot_id", chatId}, {"sender", "bot"},
                              {"text", ""},           {"date", date},     {"file", file}};
    chat.messages.append(message);
}

Reply StandInHome::listened(const RecordedRequest &request)
{
    const QStringList parts = request.path.split(QLatin1Char('/'));
    const auto chat = _chats.find(parts.value(4).toLongLong());
    const qint64 id = parts.value(6).toLongLong();
    if (chat == _chats.end())
        return Reply::json(404, QJsonObject{{"error", "not found"}});
    for (QJsonValueRef value : chat->messages) {
        QJsonObject message = value.toObject();
        if (message.value("id").toInteger() != id)
            continue;
        QJsonObject file = message.value("file").toObject();
        QJsonObject voice = file.value("voice").toObject();
        voice.insert("listened", true);
        file.insert("voice", voice);
        message.insert("file", file);
        value = message;
        return Reply::json(200, QJsonObject());
    }
    return Reply::json(404, QJsonObject{{"error", "not found"}});
}

qint64 StandInHome::addDocument(qint64 chatId, const QString &fileId, const QString &name, const QByteArray &bytes,
                                const QString &album, qint64 streamedBytes)
{
    Chat &chat = _chats[chatId];
    if (streamedBytes > 0)
        _files.addStream(fileId, streamedBytes, {.stallAfter = streamedBytes / 5});
    else
        _files.add(fileId, bytes, "application/octet-stream");
    const QJsonObject file{{"id", fileId},
                           {"kind", "document"},
                           {"name", name},
                           {"mime", "application/octet-stream"},
                           {"size", streamedBytes > 0 ? streamedBytes : bytes.size()}};
    const qint64 date = chat.messages.last().toObject().value("date").toInteger() + 30;
    QJsonObject message{{"id", ++_nextMessage}, {"bot_id", chatId}, {"sender", "bot"},
                        {"text", ""},           {"date", date},     {"file", file}};
    if (!album.isEmpty())
        message.insert("album", album);
    chat.messages.append(message);
    return _nextMessage;
}

QJsonValue StandInHome::ownAuthor() const
{
    // The account's own messages in a group carry it as their author, as everyone else's do.
    const QJsonObject me = _accounts.accountJson(_accountId);
    return QJsonObject{{"id", _accountId},
                       {"username", me.value("username")},
                       {"name", me.value("name")},
                       {"is_bot", false}};
}

void StandInHome::seedSaved()
{
    Chat saved{QStringLiteral("saved"), QJsonObject{{"id", _accountId}}, {}, 0};
    const qint64 date = QDateTime::currentSecsSinceEpoch() - 90 * 60;
    saved.messages.append(QJsonObject{{"id", ++_nextMessage},
                                      {"bot_id", _accountId},
                                      {"sender", "user"},
                                      {"text", "Ghi chú cho mình: mua quà sinh nhật Minh"},
                                      {"date", date - 240}});
    const QJsonObject lan = _chats[3000].messages.first().toObject();
    saved.messages.append(QJsonObject{{"id", ++_nextMessage},
                                      {"bot_id", _accountId},
                                      {"sender", "user"},
                                      {"text", lan.value("text")},
                                      {"date", date - 120},
                                      {"saved_from", QJsonObject{{"chat", 3000},
                                                                 {"kind", "person"},
                                                                 {"name", "Lan"},
                                                                 {"mid", lan.value("id")},
                                                                 {"date", lan.value("date")},
                                                                 {"sender", "them"},
                                                                 {"sender_name", "Lan"}}}});
    const qint64 project = -kGroupBase - 10;
    for (const QJsonValue &value : std::as_const(_chats[project].messages)) {
        const QJsonObject own = value.toObject();
        if (own.value("sender").toString() != QLatin1String("user"))
            continue;
        saved.messages.append(QJsonObject{{"id", ++_nextMessage},
                                          {"bot_id", _accountId},
                                          {"sender", "user"},
                                          {"text", own.value("text")},
                                          {"date", date},
                                          {"saved_from", QJsonObject{{"chat", project},
                                                                     {"kind", "group"},
                                                                     {"name", "Nhóm dự án"},
                                                                     {"mid", own.value("id")},
                                                                     {"date", own.value("date")},
                                                                     {"sender", "me"}}}});
        break;
    }
    _chats.insert(_accountId, saved);
}

void StandInHome::seedSeen(qint64 project)
{
    const QJsonArray members = _chats[project].record.value("members").toArray();
    for (const QJsonValue &member : members) {
        const QJsonObject person = member.toObject();
        if (!person.value("is_bot").toBool())
            _seen.member(project, QJsonObject{{"id", person.value("id")},
                                              {"username", person.value("name").toString().toLower()},
                                              {"name", person.value("name")}});
    }
    const QJsonArray &messages = _chats[project].messages;
    qint64 ownId = 0;
    for (const QJsonValue &value : messages) {
        if (value.toObject().value("sender").toString() == QLatin1String("user"))
            ownId = value.toObject().value("id").toInteger();
    }
    _seen.read(project, 3001, ownId, false);
    _seen.read(project, 3000, _chats[project].lastId(), false);
}

qint64 StandInHome::chatIdOf(const RecordedRequest &request)
{
    const QStringList parts = request.path.split(QLatin1Char('/'));
    const qint64 id = parts.at(4).toLongLong();
    return parts.at(3) == QLatin1String("groups") ? -kGroupBase - id : id;
}

void StandInHome::seedStorage(qint64 project)
{
    constexpr qint64 kMb = 1024 * 1024;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    constexpr qint64 kDay = 86'400;
    _storage.setChat(200, {.type = "bot", .title = "Trợ lý DOZ"});
    _storage.setChat(3000, {.type = "person", .title = "Lan", .kind = "person"});
    _storage.setChat(project, {.type = "group", .title = "Nhóm dự án"});
    _storage.setChat(_accountId, {.type = "saved", .title = "Tin nhắn lưu trữ"});
    const struct {
        const char *id;
        qint64 chat;
        const char *category;
        const char *name;
        qint64 size;
        qint64 daysAgo;
        const char *sender;
    } files[] = {
        {"demo-photo-lan", 3000, "photo", "phong-hop.jpg", 2 * kMb, 1, "bot"},
        {"demo-photo-draft", project, "photo", "ban-nhap.png", 3 * kMb, 2, "me"},
        {"demo-video-trip", 3000, "video", "chuyen-di-da-lat.mp4", 1400 * kMb, 40, "bot"},
        {"demo-video-demo", project, "video", "demo-san-pham.mov", 620 * kMb, 95, "me"},
        {"demo-file-report", 200, "file", "bao-cao-quy-3.pdf", 18 * kMb, 12, "bot"},
        {"demo-file-design", project, "file", "thiet-ke.fig", 240 * kMb, 200, "me"},
        {"demo-audio-podcast", _accountId, "audio", "podcast-tuan.mp3", 85 * kMb, 30, "me"},
        {"demo-voice-1", 3000, "voice", "voice-1.ogg", 1 * kMb, 3, "me"},
        {"demo-voice-2", 200, "voice", "voice-2.ogg", kMb / 2, 5, "bot"},
        {"demo-other-archive", _accountId, "other", "sao-luu.zip", 900 * kMb, 400, "me"},
    };
    for (const auto &f : files) {
        const QString id = QString::fromUtf8(f.id);
        const QString category = QString::fromUtf8(f.category);
        _storage.add({.id = id,
                      .chat = f.chat,
                      .category = category,
                      .name = QString::fromUtf8(f.name),
                      .size = f.size,
                      .date = now - f.daysAgo * kDay,
                      .sender = QString::fromUtf8(f.sender),
                      .duration = category == QLatin1String("video") ? 65 + f.daysAgo : 0});
        // Something to open; the pictures of the chats already have their own bytes.
        if (!_files.has(id))
            _files.add(id, QByteArray("DOZ demo file ") + f.id + '\n', "application/octet-stream",
                       pngBytes(320, 240, 0x3b6ea5 + quint32(f.daysAgo) * 0x0b0907));
    }
    // A camera roll long enough to page through, one photo the user removed that Lan still holds,
    // and one video kept on a node the client does not know (it shows its placeholder).
    for (int i = 0; i < 130; ++i) {
        const QString id = QStringLiteral("demo-roll-%1").arg(i);
        const quint32 colour = 0x2a4d69 + quint32(i % 24) * 0x060a0c;
        _storage.add({.id = id,
                      .chat = i % 3 ? project : 3000,
                      .category = QStringLiteral("photo"),
                      .name = QStringLiteral("IMG_%1.jpg").arg(4100 + i),
                      .size = 400 * 1024 + (i * 37 % 90) * 20 * 1024,
                      .date = now - (3 + i) * kDay,
                      .sender = QStringLiteral("me")});
        _files.add(id, pngBytes(64, 48, colour), "image/png", pngBytes(320, 240, colour));
    }
    _storage.add({.id = QStringLiteral("demo-photo-kept"),
                  .chat = 3000,
                  .category = QStringLiteral("photo"),
                  .name = QStringLiteral("anh-chung.jpg"),
                  .size = 5 * kMb,
                  .date = now - 20 * kDay,
                  .heldBy = true,
                  .dropped = true});
    _files.add(QStringLiteral("demo-photo-kept"), pngBytes(64, 48, 0x8a5a44), "image/png",
               pngBytes(320, 240, 0x8a5a44));
    _storage.add({.id = QStringLiteral("demo-video-node"),
                  .chat = project,
                  .category = QStringLiteral("video"),
                  .name = QStringLiteral("hop-tuan.mp4"),
                  .size = 75 * kMb,
                  .date = now - 9 * kDay,
                  .duration = 1'805,
                  .home = QStringLiteral("https://node-2.doz.invalid")});
}

Reply StandInHome::answer(const RecordedRequest &request, const std::function<Reply()> &seeded,
                          const QJsonObject &fresh) const
{
    const qint64 who = _accounts.callerOf(request);
    if (!who)
        return refused();
    return who == _accountId ? seeded() : Reply::json(200, fresh);
}

QJsonObject StandInHome::prefsJson() const
{
    QJsonObject chats;
    for (auto it = _prefs.cbegin(); it != _prefs.cend(); ++it)
        chats.insert(QString::number(it.key()), it.value());
    return {{"settings", _accounts.settings(_accountId)}, {"chats", chats}, {"drafts", QJsonObject()}};
}

Reply StandInHome::read(qint64 chatId)
{
    const auto chat = _chats.find(chatId);
    if (chat == _chats.end())
        return Reply::json(404, QJsonObject{{"error", "Không tìm thấy chat."}});
    chat->unread = 0;
    return Reply::json(200, QJsonObject{{"read_id", chat->lastId()}, {"bot_read_id", chat->lastId()}, {"unread", 0}});
}

void StandInHome::keep(const QJsonObject &message)
{
    const auto chat = _chats.find(message.value("bot_id").toInteger());
    if (chat == _chats.end())
        return;
    for (QJsonValueRef value : chat->messages) {
        if (value.toObject().value("id").toInteger() == message.value("id").toInteger())
            value = message;
    }
}

void StandInHome::transcribeLater(const QJsonObject &message)
{
    const QJsonObject file = message.value("file").toObject();
    // A clip of a voice chat is always heard: the assistant answers what it said.
    const bool voiceChat = message.value("voice_mode").toBool();
    const auto waits = [voiceChat](const QJsonObject &voice) {
        const QString status = voice.value("transcript").toObject().value("status").toString();
        return status == QLatin1String("pending") || (voiceChat && status != QLatin1String("ok"));
    };
    if (!waits(file.value("voice").toObject()))
        return;
    const qint64 chatId = message.value("bot_id").toInteger();
    const qint64 id = message.value("id").toInteger();
    // The stand-in hears nothing: the seeded clip says its own words, any other this sentence.
    const QString said = file.value("id").toString() == QLatin1String("demo-voice-2")
                             ? QStringLiteral("Nhớ mang theo áo mưa nhé, chiều nay trời có thể mưa to.")
                             : QStringLiteral("Mình vừa gửi tin thoại thử, bạn nghe có rõ không?");
    QTimer::singleShot(voiceChat ? 800 : 2000, &_answers, [this, chatId, id, said, waits] {
        std::optional<QJsonObject> current = _messages->sourceOf(chatId, id);
        if (!current)
            return;
        QJsonObject file = current->value("file").toObject();
        QJsonObject voice = file.value("voice").toObject();
        if (!waits(voice))
            return;
        voice.insert("transcript", QJsonObject{{"status", "ok"}, {"text", said}, {"language", "vi"}});
        file.insert("voice", voice);
        current->insert("file", file);
        keep(*current);
        _server.ws().broadcastJson(QJsonObject{{"type", "message_edited"}, {"message", *current}});
    });
}

void StandInHome::sent(const QJsonObject &message)
{
    const qint64 chatId = message.value("bot_id").toInteger();
    const auto chat = _chats.find(chatId);
    if (chat == _chats.end())
        return;
    chat->messages.append(message);
    transcribeLater(message);
    // The Saved chat is not a row of the chat list.
    if (chatId != _accountId) {
        _order.removeOne(chatId);
        _order.prepend(chatId);
    }
    if (onSent)
        onSent(message);
    // The assistant answers texts, and the voice messages of a voice chat.
    const bool voiceChat = message.value("voice_mode").toBool()
                           && message.value("file").toObject().value("kind").toString() == QLatin1String("voice");
    if (chatId != 200 || (message.contains("file") && !voiceChat)
        || (!voiceChat && message.value("text").toString().isEmpty()))
        return;
    // A voice chat's answer is read in two pieces, so the panel's highlight moves on once.
    const QString text = voiceChat ? QStringLiteral(
                             "Em nghe rõ rồi. Chiều nay trời có thể mưa rào ở vài nơi, gió nhẹ và mát.\n"
                             "Bạn nhớ mang theo áo mưa khi ra ngoài, và đi đường cẩn thận vì mặt đường trơn nhé.")
                                   : QStringLiteral("Em đã nhận: \u201c%1\u201d").arg(message.value("text").toString());
    // The assistant answers a moment later, the way a bot's message reaches the client: over the live socket.
    const QJsonObject answer{{"id", _messages->takeId()},
                             {"bot_id", chatId},
                             {"sender", "bot"},
                             {"text", text},
                             {"date", QDateTime::currentSecsSinceEpoch()}};
    // Meanwhile it shows that it is working on it, the way a bot's typing frames do.
    QTimer::singleShot(200, &_answers, [this, chatId, voiceChat] {
        QJsonObject typing{{"type", "typing"},
                           {"bot_id", chatId},
                           {"action", "typing"},
                           {"from_name", "Trợ lý DOZ"},
                           {"status", "đang soạn câu trả lời"},
                           {"started_at", QDateTime::currentSecsSinceEpoch()}};
        if (voiceChat)
            typing.insert("jobs", QJsonArray{QJsonObject{{"title", "Xem dự báo thời tiết"}, {"status", "đang tra cứu"}},
                                             QJsonObject{{"title", "Soạn câu trả lời"}}});
        _server.ws().broadcastJson(typing);
    });
    QTimer::singleShot(1500, &_answers, [this, chatId, answer] {
        _chats[chatId].messages.append(answer);
        _server.ws().broadcastJson(QJsonObject{{"type", "message"}, {"message", answer}});
    });
    // An answer to the open question brings the next one.
    QJsonObject question;
    for (const QJsonValue &m : std::as_const(chat->messages))
        if (m.toObject().value("id").toInteger() == _questionId)
            question = m.toObject();
    if (StandInPlans::answersDemo(question, message.value("text").toString()))
        QTimer::singleShot(3000, &_answers, [this] { askWithOptions(8000); });
}

void StandInHome::askWithOptions(qint64 scoreMs)
{
    const qint64 id = _messages->takeId();
    const int round = _questionRound++;
    _questionId = id;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject question = StandInPlans::demoQuestion(id, 200, now, round, false);
    _chats[200].messages.append(question);
    _server.ws().broadcastJson(QJsonObject{{"type", "message"}, {"message", question}});
    QTimer::singleShot(scoreMs, &_answers, [this, id, now, round] {
        QJsonArray &messages = _chats[200].messages;
        for (qsizetype i = 0; i < messages.size(); ++i)
            if (messages[i].toObject().value("id").toInteger() == id) {
                const QJsonObject scored = StandInPlans::demoQuestion(id, 200, now, round, true);
                messages.replace(i, scored);
                _server.ws().broadcastJson(QJsonObject{{"type", "message_edited"}, {"message", scored}});
            }
    });
}

void StandInHome::pickedWithButton(const QString &data)
{
    QJsonArray &messages = _chats[200].messages;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages[i].toObject().value("id").toInteger() != _questionId)
            continue;
        const QJsonObject picked = StandInPlans::demoPicked(messages[i].toObject(), data);
        if (picked.isEmpty())
            return;
        messages.replace(i, picked);
        _server.ws().broadcastJson(QJsonObject{{"type", "message_edited"}, {"message", picked}});
        QTimer::singleShot(3000, &_answers, [this] { askWithOptions(8000); });
        return;
    }
}

Reply StandInHome::unknownHistory(const RecordedRequest &request)
{
    // A person the account has not written to yet has a chat without messages.
    if (request.path.startsWith(QLatin1String("/api/v1/people/")))
        return historyReply(request, QJsonObject{{"read_id", 0}, {"unread", 0}}, {});
    return Reply::json(404, QJsonObject{{"error", "Không tìm thấy chat."}});
}

Reply StandInHome::history(const RecordedRequest &request) const
{
    const auto chat = _chats.constFind(chatIdOf(request));
    if (chat == _chats.cend())
        return unknownHistory(request);
    QList<QJsonObject> messages;
    messages.reserve(chat->messages.size());
    for (const QJsonValue &message : chat->messages)
        messages.append(message.toObject());
    return historyReply(
        request,
        QJsonObject{{chat->kind, chat->record}, {"read_id", chat->lastId() - chat->unread}, {"unread", chat->unread}},
        messages);
}

} // namespace doz::test
