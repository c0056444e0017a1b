// A message row as a painted element: what it shows, where its parts lie, what a point hits and
// that its layout is kept per width; headless at fixed widths.

#include "appearance/doz_palette.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/message_row_text.h"
#include "models/chat_message.h"
#include "storage/storage_format.h"

#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QString>

#include <gtest/gtest.h>

#include <functional>

namespace message_row_element_test {

using namespace doz;

namespace {

// Own and incoming messages both carry this id in botId; what tells the two sides apart in these
// tests is fromBot alone.
constexpr qint64 kGroupChat = -kGroupIdBase - 9;
constexpr int kWidth = 420;

// Incoming messages all get the same sender, id 31 with username lan, which the avatar's hit
// target later repeats. Own messages leave from untouched, so groupFacts() has no sender to copy
// for them.
ChatMessage message(qint64 id, bool fromBot, const QString &text)
{
    ChatMessage m;
    m.id = id;
    m.botId = kGroupChat;
    m.fromBot = fromBot;
    m.text = text;
    // The time grows by 60'000 ms per id, so messages 10, 11 and 12 of an album lie one minute
    // apart. An expected look that names the first message's time therefore fails if the meta line
    // took the time of another message.
    m.date = QDateTime::fromMSecsSinceEpoch(1'773'000'000'000 + id * 60'000, Qt::UTC);
    if (fromBot) {
        MessageSender sender;
        sender.id = 31;
        sender.name = QStringLiteral("Lan");
        sender.username = QStringLiteral("lan");
        m.from = sender;
    }
    return m;
}

// The size is not set here, so the cases whose look names one fill it in themselves. An empty id
// still gives the name ".jpg", which the staged picture overwrites. The 800 by 600 frame has the
// 4:3 shape that the red test picture matches.
ChatFile photo(const QString &id)
{
    ChatFile file;
    file.id = id;
    file.kind = QStringLiteral("photo");
    file.name = id + QStringLiteral(".jpg");
    file.width = 800;
    file.height = 600;
    return file;
}

// Name and id are one string, so the target of a file hit matches both. The kind stays unset,
// unlike in photo(), and the mime type is given instead.
ChatFile document(const QString &name, qint64 size)
{
    ChatFile file;
    file.id = name;
    file.name = name;
    file.mime = QStringLiteral("application/pdf");
    file.size = size;
    return file;
}

// The dates are built in UTC while the row shows local time, so the expected text is converted the
// same way at run time and holds in any time zone.
QString hhmm(const ChatMessage &m)
{
    return m.date.toLocalTime().toString(QStringLiteral("HH:mm"));
}

// An incoming message reserves the avatar column whether or not the avatar itself is drawn;
// passing false keeps the column empty and the bubble in the same place. An own message yields
// default facts.
ElementFacts groupFacts(const ChatMessage &first, bool avatar)
{
    ElementFacts facts;
    if (first.fromBot) {
        facts.sender = first.from;
        facts.avatarColumn = true;
        facts.avatarShown = avatar;
    }
    return facts;
}

// Takes the list by value and moves it in; the segment fields keep their defaults, so the row
// stands for whole messages and not for a piece of one.
MessageRow rowOf(QList<ChatMessage> messages)
{
    MessageRow row;
    row.messages = std::move(messages);
    return row;
}

// One row of the look table. The members are functions because the facts and the expected text are
// derived from the row already built, for example from its first message's time.
struct LookCase {
    const char *name;
    std::function<MessageRow()> row;
    std::function<ElementFacts(const MessageRow &)> facts;
    std::function<QString(const MessageRow &)> look;
    std::function<void(MessageElement &)> before; // what the painter sets before the layout, if anything
};

} // namespace

// look() gives one line per shown part, from top to bottom, with the side of the row first. The
// whole string is compared, so a part too many fails as surely as a missing one.
TEST(MessageRowElement, LooksDescribeWhatEachKindOfRowShows)
{
    const LookCase cases[] = {
        {"own text, read, edited",
         [] {
             ChatMessage m = message(1, false, QStringLiteral("Xem https://example.com/sach nhé @minh"));
             m.edited = true;
             return rowOf({m});
         },
         [](const MessageRow &) {
             ElementFacts facts;
             // Turns the expected "ticks sent" into "ticks read"; the own picture below leaves it
             // at its default and expects "sent".
             facts.read = true;
             // The cases that expect a mention or a command set this. The picture links case
             // leaves it unset and still counts two links.
             facts.tokens = true;
             return facts;
         },
         [](const MessageRow &r) {
             return QStringLiteral("own\ntext 1 lines links 1 mentions 1\nmeta đã sửa · %1 ticks read")
                 .arg(hhmm(r.messages.first()));
         }},
        {"their text with sender, avatar and quote",
         [] {
             ChatMessage m = message(2, true, QStringLiteral("Đồng ý, gõ /help nếu cần"));
             ReplyRef reply;
             reply.id = 1;
             reply.name = QStringLiteral("Bạn");
             reply.text = QStringLiteral("Xem nhé");
             m.reply = reply;
             return rowOf({m});
         },
         [](const MessageRow &r) {
             // With the avatar asked for, the look has both an avatar and a sender line; the album
             // case passes false and keeps only the sender line.
             ElementFacts facts = groupFacts(r.messages.first(), true);
             facts.tokens = true;
             // The key is the command without its slash and the value the form with it; the text's
             // "/help" is then counted as one command.
             facts.commands.insert(QStringLiteral("help"), QStringLiteral("/help"));
             return facts;
         },
         [](const MessageRow &r) {
             return QStringLiteral("theirs\navatar\nsender Lan\nquote Bạn: Xem nhé\ntext 1 lines commands 1\nmeta %1")
                 .arg(hhmm(r.messages.first()));
         }},
        {"album of three with a caption",
         [] {
             QList<ChatMessage> album;
             for (int i = 0; i < 3; ++i) {
                 // Only the first picture carries text, and it comes out as one caption below the
                 // whole album.
                 ChatMessage m = message(10 + i, true, i == 0 ? QStringLiteral("Chuyến đi") : QString());
                 m.file = photo(QStringLiteral("a%1").arg(i));
                 // The shared album value joins the three messages into one frame. Picture index 0
                 // is on show, which reads as "album 1/3".
                 m.album = QStringLiteral("trip");
                 album.append(m);
             }
             return rowOf(album);
         },
         [](const MessageRow &r) { return groupFacts(r.messages.first(), false); },
         [](const MessageRow &r) {
             return QStringLiteral("theirs\nsender Lan\npictures 3 album 1/3\ntext 1 lines\nmeta %1")
                 .arg(hhmm(r.messages.first()));
         }},
        {"own single picture, sent",
         [] {
             ChatMessage m = message(20, false, QString());
             m.file = photo(QStringLiteral("p"));
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             return QStringLiteral("own\npicture\nmeta %1 ticks sent").arg(hhmm(r.messages.first()));
         }},
        {"their file with a reaction",
         [] {
             ChatMessage m = message(30, true, QString());
             // 245'000 bytes divided by 1024 is about 239.3, and the look expects 240 KB.
             m.file = document(QStringLiteral("ke-hoach.pdf"), 245'000);
             // The reaction belongs to the meta line and stands before the time there.
             m.reaction = QStringLiteral("👍");
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             return QStringLiteral("theirs\nfile ke-hoach.pdf 240 KB\nmeta 👍 %1").arg(hhmm(r.messages.first()));
         }},
        {"own video as its still card",
         [] {
             ChatMessage m = message(41, false, QString());
             ChatFile file;
             file.id = QStringLiteral("v");
             file.kind = QStringLiteral("video");
             file.name = QStringLiteral("clip.mp4");
             file.mime = QStringLiteral("video/mp4");
             m.file = file;
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             return QStringLiteral("own\nvideo clip.mp4 still\nmeta %1 ticks sent").arg(hhmm(r.messages.first()));
         }},
        {"their voice with the bot's buttons",
         [] {
             ChatMessage m = message(42, true, QString());
             ChatFile file;
             file.id = QStringLiteral("n");
             file.kind = QStringLiteral("voice");
             VoiceInfo voice;
             // 12'400 ms is 12.4 seconds and reads as 0:12.
             voice.durationMs = 12'400;
             file.voice = voice;
             m.file = file;
             // The outer list holds the button rows and each inner list the buttons of one row, so
             // two buttons and then one give two "buttons" lines.
             m.buttons = {
                 {{QStringLiteral("Có"), QStringLiteral("y"), {}}, {QStringLiteral("Không"), QStringLiteral("n"), {}}},
                 {{QStringLiteral("Huỷ"), QStringLiteral("c"), {}}}};
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             return QStringLiteral("theirs\nvoice 0:12\nmeta %1\nbuttons Có | Không\nbuttons Huỷ")
                 .arg(hhmm(r.messages.first()));
         }},
        {"their file while it downloads",
         [] {
             ChatMessage m = message(31, true, QString());
             m.file = document(QStringLiteral("ke-hoach.pdf"), 245'000);
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             return QStringLiteral("theirs\nfile ke-hoach.pdf 240 KB downloading 37%\nmeta %1")
                 .arg(hhmm(r.messages.first()));
         },
         [](MessageElement &e) {
             RowMediaLive live;
             // One entry for the row's one file: 370 of 1000 bytes done gives the 37% in the
             // expected line.
             live.files = {DownloadProgress{DownloadPhase::running, 370, 1000, {}}};
             e.setMediaLive(live);
         }},
        {"own file while it sends",
         [] {
             ChatMessage m = message(32, false, QString());
             // The unsent file has an empty id. Its name is set after document() returns, because
             // a name passed to document() would be copied into the id as well.
             m.pending = true;
             m.file = document(QString(), 245'000);
             m.file->id.clear();
             m.file->name = QStringLiteral("bao-cao.pdf");
             return rowOf({m});
         },
         [](const MessageRow &) {
             ElementFacts facts;
             // A whole percentage, while the live upload value set before the layout is a
             // fraction: 40 here and 0.4 there describe the same progress. The expected look has
             // it in the meta line and not in the file line.
             facts.uploadShare = 40;
             return facts;
         },
         [](const MessageRow &) { return QStringLiteral("own\nfile bao-cao.pdf 240 KB\nmeta pending share 40%"); },
         [](MessageElement &e) {
             RowMediaLive live;
             // The file has no download, but it keeps its slot in the list, empty.
             live.files = {std::nullopt};
             live.upload = 0.4;
             e.setMediaLive(live);
         }},
        {"a gone picture above its caption",
         [] {
             ChatMessage m = message(33, true, QStringLiteral("Ảnh cũ"));
             m.file = photo(QStringLiteral("g"));
             // goneFileText() builds the expected line from the kind and this size, so both have
             // to match what the row holds.
             m.file->size = 2048;
             m.file->gone = true;
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             return QStringLiteral("theirs\ngone %1\ntext 1 lines\nmeta %2")
                 .arg(goneFileText(QStringLiteral("photo"), 2048), hhmm(r.messages.first()));
         }},
        {"own picture still being sent",
         [] {
             ChatMessage m = message(37, false, QString());
             m.pending = true;
             // A pending picture with an empty id shows as "staged" with its name, where a pending
             // document keeps its ordinary "file" line.
             m.file = photo(QString());
             m.file->name = QStringLiteral("chup.png");
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &) { return QStringLiteral("own\nstaged chup.png\nmeta pending"); }},
        {"pictures held back from a stranger",
         [] {
             QList<ChatMessage> album;
             for (int i = 0; i < 2; ++i) {
                 ChatMessage m = message(34 + i, true, QString());
                 m.file = photo(QStringLiteral("h%1").arg(i));
                 // Two pictures of 1024 bytes add up to the 2 KB offered: held back, the album
                 // becomes one line with the count and the total size.
                 m.file->size = 1024;
                 m.album = QStringLiteral("held");
                 album.append(m);
             }
             return rowOf(album);
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             return QStringLiteral("theirs\nheld Bấm để tải 2 ảnh (2 KB)\nmeta %1").arg(hhmm(r.messages.first()));
         },
         [](MessageElement &e) { e.setHeld(true); }},
        {"picture links under the text",
         [] { return rowOf({message(36, true, QStringLiteral("https://a.vn/1.png https://b.vn/2.jpg"))}); },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &r) {
             // The addresses stay as links in the text and are shown a second time as an album of
             // two below it, because the case switches the link album on.
             return QStringLiteral("theirs\ntext 1 lines links 2\nlink album 1/2\nmeta %1")
                 .arg(hhmm(r.messages.first()));
         },
         [](MessageElement &e) { e.setLinkAlbum(true); }},
        {"own pending text",
         [] {
             ChatMessage m = message(40, false, QStringLiteral("đang gửi"));
             m.pending = true;
             return rowOf({m});
         },
         [](const MessageRow &) { return ElementFacts(); },
         [](const MessageRow &) { return QStringLiteral("own\ntext 1 lines\nmeta pending"); }},
    };
    // Each case runs in a fixed order: the row, its facts, the element, the optional setup, the
    // layout and then the look. One row object feeds both the facts and the expectation.
    for (const LookCase &c : cases) {
        const MessageRow row = c.row();
        MessageElement element(row, c.facts(row));
        // Live media, the held state and the link album are set ahead of layout(), so that the
        // parts are laid out for what the row will show.
        if (c.before)
            c.before(element);
        element.layout(kWidth);
        EXPECT_EQ(element.look(), c.look(row)) << c.name;
    }
}

// Three messages make up this row: 50 with the caption, the quote and a picture, 51 with the
// second picture, and 52 with a file. Their different ids let each hit show which message a part
// belongs to.
TEST(MessageRowElement, PointsHitThePartsUnderThem)
{
    ChatMessage first = message(50, true, QStringLiteral("Ảnh ở https://example.com/a và hỏi @minh"));
    ReplyRef reply;
    reply.id = 7;
    reply.name = QStringLiteral("Bạn");
    reply.text = QStringLiteral("Gửi ảnh đi");
    first.reply = reply;
    first.file = photo(QStringLiteral("x0"));
    first.album = QStringLiteral("al");
    ChatMessage second = message(51, true, QString());
    second.file = photo(QStringLiteral("x1"));
    second.album = QStringLiteral("al");
    ChatMessage third = message(52, true, QString());
    third.file = document(QStringLiteral("so-lieu.xlsx"), 2048);
    const MessageRow row = rowOf({first, second, third});
    ElementFacts facts = groupFacts(first, true);
    facts.tokens = true;
    MessageElement element(row, facts);
    element.layout(kWidth);

    // The expected RowHit lists the part, the message id, the index and the target. An index of -1
    // marks parts that occur once, such as the sender or the quote.
    struct HitCase {
        RowHit::Part part;
        int index;
        RowHit expected;
    };
    // Sender, quote, caption tokens and the picture on show answer with message 50. Meta and
    // avatar answer with 52, the last message of the row.
    const HitCase cases[] = {
        {RowHit::Part::sender, 0, {RowHit::Part::sender, 50, -1, {}}},
        {RowHit::Part::quote, 0, {RowHit::Part::quote, 50, -1, {}}},
        {RowHit::Part::picture, 0, {RowHit::Part::picture, 50, 0, {}}},
        {RowHit::Part::file, 0, {RowHit::Part::file, 52, 0, QStringLiteral("so-lieu.xlsx")}},
        {RowHit::Part::link, 0, {RowHit::Part::link, 50, 0, QStringLiteral("https://example.com/a")}},
        {RowHit::Part::mention, 0, {RowHit::Part::mention, 50, 0, QStringLiteral("minh")}},
        {RowHit::Part::meta, 0, {RowHit::Part::meta, 52, -1, {}}},
        {RowHit::Part::avatar, 0, {RowHit::Part::avatar, 52, -1, QStringLiteral("lan")}},
    };
    for (const HitCase &c : cases) {
        // Goes both ways: partRect() gives the box of a part and hitTest() at its centre has to
        // name that part again. The box is checked first, since an empty one has no meaningful
        // centre.
        const QRect box = element.partRect(c.part, c.index);
        ASSERT_FALSE(box.isEmpty()) << partName(c.part).toStdString();
        EXPECT_EQ(element.hitTest(box.center()), c.expected) << partName(c.part).toStdString();
    }
    // The album's frame names the picture on show; a thumbnail of its strip names its own.
    const QRect thumb = element.albumThumbRect(RowHit::Part::picture, 1);
    ASSERT_FALSE(thumb.isEmpty());
    EXPECT_EQ(element.hitTest(thumb.center()), (RowHit{RowHit::Part::picture, 51, 1, {}}));
    // Taken while picture 0 is on show. The same point is hit again after the index changes, so
    // the answer for message 51 comes from the new index and not from another place.
    const QPoint frame = element.partRect(RowHit::Part::picture).topLeft() + QPoint(20, 20);
    element.setAlbumIndex(RowHit::Part::picture, 1);
    EXPECT_EQ(element.hitTest(frame), (RowHit{RowHit::Part::picture, 51, 1, {}}));
    // Plain text between the tokens, the bubble's padding, and beside the bubble.
    const QRect link = element.partRect(RowHit::Part::link);
    // Four pixels left of the link, on the same line, lies the plain text before it: it counts as
    // text and has no token of its own.
    EXPECT_EQ(element.hitTest(QPoint(link.left() - 4, link.center().y())).part, RowHit::Part::text);
    const QRect bubble = element.bubbleRect();
    EXPECT_EQ(element.hitTest(bubble.topLeft() + QPoint(3, 3)).part, RowHit::Part::bubble);
    // QRect::right() is the last column inside the box, so adding 5 lands outside the bubble.
    EXPECT_EQ(element.hitTest(QPoint(bubble.right() + 5, bubble.center().y())).part, RowHit::Part::none);
}

// Button indexes run on through the rows: 0 and 1 are in the first row and 2 in the second. A hit
// gives the button's visible text as its target, not the second value stored with it.
TEST(MessageRowElement, ButtonsUnderTheBubbleHitByTheirPlace)
{
    ChatMessage m = message(90, true, QStringLiteral("Chọn một"));
    m.buttons = {{{QStringLiteral("Có"), QStringLiteral("y"), {}}, {QStringLiteral("Không"), QStringLiteral("n"), {}}},
                 {{QStringLiteral("Huỷ"), QStringLiteral("c"), {}}}};
    MessageElement element(rowOf({m}), {});
    // The height that layout() returns covers the buttons too, not only the bubble; the check on
    // the bottom edges relies on that.
    const int height = element.layout(kWidth);
    const QStringList texts = {QStringLiteral("Có"), QStringLiteral("Không"), QStringLiteral("Huỷ")};
    for (int i = 0; i < texts.size(); ++i) {
        const QRect box = element.partRect(RowHit::Part::button, i);
        EXPECT_GT(box.top(), element.bubbleRect().bottom()) << i;
        EXPECT_LE(box.bottom(), height) << i;
        EXPECT_EQ(element.hitTest(box.center()), (RowHit{RowHit::Part::button, 90, i, texts[i]})) << i;
    }
    // The two buttons of the first row share it; the last has a row of its own.
    EXPECT_EQ(element.partRect(RowHit::Part::button, 0).top(), element.partRect(RowHit::Part::button, 1).top());
    EXPECT_GT(element.partRect(RowHit::Part::button, 2).top(), element.partRect(RowHit::Part::button, 1).bottom());
}

// A button keeps at least its own width: a short neighbour gives up its room, a line too long for
// the bubble wraps, and only a button wider than the whole block is elided.
TEST(MessageRowElement, ButtonsShowTheirWholeTextAndWrapWhenTheLineIsFull)
{
    const auto b = [](const char *text) { return ChatButton{QString::fromUtf8(text), QString::fromUtf8(text), {}}; };
    // Each case gives one row of buttons in the message and the number of painted lines it should
    // break into.
    struct Case {
        const char *name;
        QList<ChatButton> line;
        int lines; // wrapped lines the row takes
    };
    const Case cases[] = {
        {"short beside long", {b("OK"), b("Bản thiết kế")}, 1},
        {"three on one", {b("Có"), b("Không"), b("Bản thiết kế")}, 1},
        {"too many", {b("Bản thiết kế"), b("Kế hoạch chi tiết"), b("Xem lại toàn bộ"), b("Bản thiết kế mới")}, 2},
    };
    for (const Case &c : cases) {
        ChatMessage m = message(91, true, QStringLiteral("Chọn"));
        m.buttons = {c.line};
        MessageElement element(rowOf({m}), {});
        element.layout(kWidth);
        // The first button marks the left edge of the block; the other boxes and the width of the
        // block are measured from it.
        const QRect first = element.partRect(RowHit::Part::button, 0);
        QSet<int> tops;
        int right = first.left();
        for (int i = 0; i < c.line.size(); ++i) {
            const QRect box = element.partRect(RowHit::Part::button, i);
            // rowButtonSize() gives the width the text asks for, so a box at least this wide has
            // no need to elide it.
            EXPECT_GE(box.width(), rowButtonSize(c.line[i].text, false).width()) << c.name << " " << i;
            EXPECT_GE(box.left(), first.left()) << c.name << " " << i;
            right = std::max(right, box.right());
            // Buttons on one line share a top edge, so the number of different tops is the number
            // of lines: four buttons over two tops mean that the row wrapped once.
            tops.insert(box.top());
        }
        EXPECT_EQ(int(tops.size()), c.lines) << c.name;
        // Both edges are inclusive, hence the added 1: a block from column 40 to column 299 is 260
        // pixels wide.
        EXPECT_GE(right - first.left() + 1, kRowButtonsMin) << c.name;
    }
    // Wider than any bubble: the one button takes the whole block and its text is elided there.
    ChatMessage m = message(92, true, QStringLiteral("Chọn"));
    m.buttons = {{b("Bản thiết kế của cả dự án lớn, với mọi trang, mọi bảng và mọi ghi chú kèm theo")}};
    MessageElement element(rowOf({m}), {});
    element.layout(kWidth);
    // This is the one button that may be narrower than its text asks for; the next check holds its
    // right edge within the row.
    EXPECT_LT(element.partRect(RowHit::Part::button, 0).width(), rowButtonSize(m.buttons[0][0].text, false).width());
    EXPECT_LE(element.partRect(RowHit::Part::button, 0).right(), kWidth);
}

// The incoming row has its avatar switched off but its column kept, so its bubble has to start
// after the empty column.
TEST(MessageRowElement, OwnRowsStandRightAndOthersLeftOfTheAvatarColumn)
{
    const ChatMessage mine = message(60, false, QStringLiteral("ok"));
    const ChatMessage theirs = message(61, true, QStringLiteral("ok"));
    MessageElement own(rowOf({mine}), {});
    MessageElement other(rowOf({theirs}), groupFacts(theirs, false));
    own.layout(kWidth);
    other.layout(kWidth);
    // The edge is inclusive: in a row 420 wide the last column is 419.
    EXPECT_EQ(own.bubbleRect().right(), kWidth - 1);
    EXPECT_EQ(other.bubbleRect().left(), 40); // the avatar and its gap
    EXPECT_EQ(own.height(), own.bubbleRect().height() + 4);
}

TEST(MessageRowElement, PictureLinksFollowTheTextOfEachRowMadeAgain)
{
    // Texts of one length with other links, and the same text made again: each row shows the links
    // of its own text.
    const QString first = QStringLiteral("xem https://a.vn/1.png nhé");
    const QString second = QStringLiteral("xem https://b.vn/2.jpg nhé");
    const QString none = QStringLiteral("xem https://a.vn/1.txt nhé");
    // Guards the table itself: if the two texts differed in length, a mix-up between texts of
    // equal length could go unnoticed.
    ASSERT_EQ(first.size(), second.size());
    const struct {
        QString text;
        QStringList links;
    } cases[] = {{first, {QStringLiteral("https://a.vn/1.png")}},
                 {first, {QStringLiteral("https://a.vn/1.png")}},
                 {second, {QStringLiteral("https://b.vn/2.jpg")}},
                 {none, {}},
                 {first, {QStringLiteral("https://a.vn/1.png")}}};
    // Each round makes a new element with the same message id, 90. Links remembered by id or by
    // length alone would leak from one round into the next, and the return to the first text at
    // the end checks the way back.
    for (const auto &c : cases) {
        MessageElement element(rowOf({message(90, true, c.text)}), {});
        element.setLinkAlbum(true);
        EXPECT_EQ(element.linkPictures(), c.links) << c.text.toStdString();
    }
}

TEST(MessageRowElement, LayoutIsKeptPerWidthAndWrapsNarrower)
{
    const QString words =
        QStringLiteral("Một đoạn văn khá dài để xuống dòng nhiều lần khi bong bóng hẹp lại. ").repeated(6);
    MessageElement element(rowOf({message(70, false, words)}), {});
    const int wide = element.layout(760);
    // Asking again for the same width returns the same height and leaves the count of layouts at
    // 1; only the narrower width makes it 2.
    EXPECT_EQ(element.layout(760), wide);
    EXPECT_EQ(element.layouts(), 1);
    const int narrow = element.layout(300);
    EXPECT_EQ(element.layouts(), 2);
    EXPECT_GT(narrow, wide);
    EXPECT_LE(element.bubbleRect().width(), 300);
}

TEST(MessageRowElement, SegmentsOfALongTextShowTheirOwnPieceAndJoin)
{
    QString text;
    // Each sentence carries its own number, so no stretch of the text repeats and the check that
    // one piece does not contain the other means something.
    for (int i = 0; text.size() < 9000; ++i)
        text += QStringLiteral("Câu số %1 của một bức thư rất dài. ").arg(i);
    const ChatMessage m = message(95, true, text);
    MessageRow first = rowOf({m});
    first.segmentCount = 3;
    MessageRow middle = first;
    // Segments count from zero, so segment 1 reads as "segment 2/3". It gets the same facts as the
    // first piece, yet shows no sender line.
    middle.segment = 1;
    MessageElement top(first, groupFacts(m, false));
    MessageElement inner(middle, groupFacts(m, false));
    top.layout(kWidth);
    inner.layout(kWidth);
    EXPECT_TRUE(top.look().startsWith(QStringLiteral("theirs\nsegment 1/3\nsender Lan\ntext ")))
        << top.look().toStdString();
    EXPECT_TRUE(inner.look().startsWith(QStringLiteral("theirs\nsegment 2/3\ntext "))) << inner.look().toStdString();
    EXPECT_FALSE(inner.text().isEmpty());
    EXPECT_LT(inner.text().size(), text.size());
    EXPECT_FALSE(top.text().contains(inner.text()));
    // The middle piece has no room below it: it meets the next piece without a gap.
    EXPECT_EQ(inner.partRect(RowHit::Part::sender), QRect());
}

TEST(MessageRowElement, AFlashOutlinesTheBubbleWhileTheRowIsFlashing)
{
    DozPalette palette = DozPalette::light();
    MessageElement element(rowOf({message(85, false, QStringLiteral("đây rồi"))}), {});
    const int height = element.layout(kWidth);
    const QRect bubble = element.bubbleRect();
    // One pixel below the top edge at the middle of the width, away from the rounded corners: here
    // the pixel differs from the fill only if something is drawn along the edge.
    const QPoint edge(bubble.center().x(), bubble.top() + 1);
    for (const double flash : {0.0, 1.0}) {
        QImage image(kWidth, height, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is read.
            QPainter painter(&image);
            RowPaint paint;
            paint.palette = &palette;
            paint.flashOpacity = flash;
            element.paint(painter, QRect(0, 0, kWidth, height), paint);
        }
        // Without a flash the pixel has to be exactly the bubble's fill, and at full flash it has
        // to be something else.
        EXPECT_EQ(image.pixel(edge) == palette.mineBubble, flash == 0) << flash;
    }
}

TEST(MessageRowElement, AnArrivedPictureFillsItsFrameAndTheRestStayPlaceholders)
{
    DozPalette palette = DozPalette::light();
    QList<ChatMessage> album;
    for (int i = 0; i < 2; ++i) {
        ChatMessage m = message(100 + i, false, QString());
        m.file = photo(QStringLiteral("q%1").arg(i));
        m.album = QStringLiteral("pair");
        album.append(m);
    }
    MessageElement element(rowOf(album), {});
    const int height = element.layout(kWidth);
    // Paints the element as it is now into a new transparent image of the same size, so two calls
    // can be compared pixel by pixel. The layout was made once, before both.
    const auto paintNow = [&] {
        QImage image(kWidth, height, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        RowPaint paint;
        paint.palette = &palette;
        element.paint(painter, QRect(0, 0, kWidth, height), paint);
        return image;
    };
    // The album's frame shows the first picture; the second shows as its thumbnail in the strip.
    const QPoint first = element.partRect(RowHit::Part::picture, 0).center();
    const QPoint second = element.albumThumbRect(RowHit::Part::picture, 1).center();
    const QImage before = paintNow();
    // 64 by 48 has the same 4:3 shape as the 800 by 600 the message announces, so the picture can
    // cover the frame, centre included.
    QImage red(64, 48, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // The index counts the pictures of the row, so only the first slot is filled. No new layout is
    // asked for; painting again is enough.
    element.setPicture(0, red);
    EXPECT_TRUE(element.hasPicture(0));
    EXPECT_FALSE(element.hasPicture(1));
    const QImage after = paintNow();
    // Rules out that the placeholder was already red, which would make the next check pass for
    // nothing.
    EXPECT_NE(before.pixel(first), QColor(Qt::red).rgba());
    EXPECT_EQ(after.pixel(first), QColor(Qt::red).rgba());
    EXPECT_EQ(after.pixel(second), before.pixel(second));
}

TEST(MessageRowElement, PaintsTheBubbleFillInsideItsBoxOnly)
{
    DozPalette palette = DozPalette::light();
    MessageElement element(rowOf({message(80, false, QStringLiteral("xin chào"))}), {});
    const int height = element.layout(kWidth);
    QImage image(kWidth, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        RowPaint paint;
        paint.palette = &palette;
        element.paint(painter, QRect(0, 0, kWidth, height), paint);
    }
    const QRect bubble = element.bubbleRect();
    EXPECT_EQ(image.pixel(bubble.left() + 6, bubble.center().y()), palette.mineBubble);
    // A short own bubble stands at the right and leaves room beside it. The image began
    // transparent, so an alpha of 0 means that nothing was painted there.
    EXPECT_EQ(qAlpha(image.pixel(bubble.left() - 10, bubble.center().y())), 0);
}

} // namespace message_row_element_test
