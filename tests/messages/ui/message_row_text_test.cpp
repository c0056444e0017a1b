// The text side of painted rows through the real row painter: sender colours, the order of the
// column, the meta line of pending, failed, pinned and read rows, the via line, the quote and the
// Saved-from line with their taps, the pieces of long texts, the selection over a row's text, and
// review pictures of both themes.

#include "conversation/ui/row_fixture.h"

#include "messages/ui/marks.h"
#include "messages/ui/message_list.h"
#include "appearance/start_colors.h"
#include "messages/ui/message_row_text.h"
#include "messages/ui/rich_text.h"
#include "messages/ui/segment_list.h"
#include "search/ui/highlight_span.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/sends_state.h"
#include "widgets/frame_clock.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace doz::test {
namespace {

// Whether any pixel of the box has this colour (within a step of antialiasing when near).
bool rowTextInked(const QImage &image, const QRect &box, const QColor &colour, int near = 0)
{
    // The box is cut to the image first, so a part that reaches past the edge is still searched.
    // An empty box leaves nothing to walk through and gives false. Each channel may differ by up
    // to near; alpha is not compared.
    for (int y = std::max(0, box.top()); y <= std::min(image.height() - 1, box.bottom()); ++y)
        for (int x = std::max(0, box.left()); x <= std::min(image.width() - 1, box.right()); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (std::abs(qRed(pixel) - colour.red()) <= near && std::abs(qGreen(pixel) - colour.green()) <= near
                && std::abs(qBlue(pixel) - colour.blue()) <= near)
                return true;
        }
    return false;
}

// The username follows from the id: 31 gives "u31".
MessageSender rowSender(const QString &name, qint64 id = 31)
{
    MessageSender sender;
    sender.id = id;
    sender.name = name;
    sender.username = QStringLiteral("u%1").arg(id);
    return sender;
}

// Both themes are asked for the same name, so a wrong hash shows up in both columns. The empty
// name is a valid input and gets a colour as well.
TEST(SenderColor, HashesUtf16UnitsIntoSevenColoursPerTheme)
{
    struct Case {
        QString name;
        QRgb light, dark;
    };
    const Case cases[] = {
        {"", 0xFF0F766E, 0xFF5EEAD4},
        {"a", 0xFFC2410C, 0xFFFB923C},
        {"ab", 0xFF1D4ED8, 0xFF60A5FA},
        {"Nguyễn Văn An", 0xFFBE185D, 0xFFF472B6},
        // A surrogate pair and a hash that wraps past 2^31.
        {"Lan 🌸 Phạm Thị Hồng Nhung", 0xFFB45309, 0xFFFBBF24},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rowNameColour(c.name, Brightness::light).rgba(), c.light) << c.name.toStdString();
        EXPECT_EQ(rowNameColour(c.name, Brightness::dark).rgba(), c.dark) << c.name.toStdString();
    }
}

TEST_F(RowTest, ASenderKeepsOneColourInEveryChatAndAnEmptyAuthorLabelHasNone)
{
    const DozPalette &palette = DozPalette::dark();
    const QString name = QStringLiteral("Nguyễn Văn An");
    const QColor colour = rowNameColour(name, palette.brightness);
    // Two group ids with one sender: the look has to name the sender, and the sender's box has to
    // hold the colour computed once above, so the chat plays no part in it.
    for (const qint64 chat : {kRowGroup, kRowGroup - 1}) {
        ChatMessage m = fixtureMessage(chat, 3, true, "chào");
        m.from = rowSender(name);
        const MessageElement &element = show({m});
        EXPECT_TRUE(element.look().contains("sender " + name)) << chat;
        EXPECT_TRUE(rowTextInked(paintShown(palette), element.partRect(RowHit::Part::sender), colour)) << chat;
    }

    // A quoted message in a group is labelled by the reply author in that author's colour, and a
    // quote whose label comes out empty gets no accent.
    ChatMessage quoted = fixtureMessage(kRowGroup, 8, true, "trả lời");
    quoted.from = rowSender("Chi", 32);
    ReplyRef ref;
    ref.id = 1;
    ref.fromBot = true;
    ref.name = "Bình";
    ref.text = "gốc";
    quoted.reply = ref;
    const MessageElement &named = show({quoted});
    EXPECT_TRUE(named.look().contains("quote Bình: gốc")) << named.look().toStdString();
    EXPECT_TRUE(named.facts().quoteAccent);
    EXPECT_TRUE(rowTextInked(paintShown(palette), named.partRect(RowHit::Part::quote),
                             rowNameColour("Bình", palette.brightness)));
    // The reply was copied into the message, so the changed reference has to be assigned again
    // before the row is shown.
    ref.name.clear();
    quoted.reply = ref;
    const MessageElement &unnamed = show({quoted});
    EXPECT_FALSE(unnamed.facts().quoteAccent);
    // Looks for the same colour in the same part as before. Only the name was taken away, so the
    // accent has to be gone with it.
    EXPECT_FALSE(rowTextInked(paintShown(palette), unnamed.partRect(RowHit::Part::quote),
                              rowNameColour("Bình", palette.brightness)));
}

TEST_F(RowTest, TheColumnKeepsItsOrderWithEveryPartPresent)
{
    // One message carries the quote, the saved-from line, the forward line, the sender, a picture
    // and a text. The file comes from a second message, since a message has room for one.
    ChatMessage head = fixtureMessage(kRowGroup, 10, true, "xem nhé");
    head.from = rowSender("Bình");
    // A deleted reply brings no name, which is why the quote line expected below has nothing
    // before its colon.
    head.reply = ReplyRef::makeDeleted(1);
    SavedFrom saved;
    saved.chat = 3;
    saved.name = "Nguồn";
    head.savedFrom = saved;
    ForwardFrom fwd;
    fwd.id = 4;
    fwd.name = "Bạn cũ";
    head.forwardFrom = fwd;
    ChatFile photo;
    photo.botId = kRowGroup;
    photo.id = "p1";
    photo.kind = "photo";
    head.file = photo;
    ChatMessage doc = fixtureMessage(kRowGroup, 11, true);
    doc.from = head.from;
    ChatFile pdf;
    pdf.botId = kRowGroup;
    pdf.id = "d1";
    pdf.kind = "document";
    pdf.mime = "application/pdf";
    pdf.name = "d1.pdf";
    doc.file = pdf;
    const MessageElement &element = show({head, doc});
    const RowHit::Part order[] = {RowHit::Part::quote,  RowHit::Part::savedFrom, RowHit::Part::forward,
                                  RowHit::Part::sender, RowHit::Part::picture,   RowHit::Part::file,
                                  RowHit::Part::text,   RowHit::Part::meta};
    // Each part lies below the one before it, inside the bubble.
    int lastBottom = element.bubbleRect().top();
    for (const RowHit::Part part : order) {
        const QRect box = element.partRect(part);
        ASSERT_FALSE(box.isEmpty()) << partName(part).toStdString();
        // bottom() is the last line inside a box, so a strictly greater top means that the two
        // parts share no line.
        EXPECT_GT(box.top(), lastBottom) << partName(part).toStdString();
        EXPECT_TRUE(element.bubbleRect().contains(box)) << partName(part).toStdString();
        lastBottom = box.bottom();
    }
    EXPECT_TRUE(element.look().contains("quote : Tin đã bị xoá")) << element.look().toStdString();
    EXPECT_TRUE(element.look().contains("saved-from Từ Nguồn")) << element.look().toStdString();
}

TEST_F(RowTest, APendingOwnRowShowsItsClockAndUploadShareButNoTicks)
{
    // The id lies just past kStagedBase, where this test and the review pictures put messages that
    // are not sent yet.
    ChatMessage pending = fixtureMessage(kRowBot, SendsState::kStagedBase + 1, false, "đang gửi");
    pending.pending = true;
    auto file = std::make_shared<IncomingFile>(QStringLiteral("a.pdf"), QByteArray("x"),
                                               QStringLiteral("application/pdf"));
    // The share is found through the file: this list ties the message to the file object, and the
    // progress is stored under that same shared pointer. A second file object with equal content
    // would be another key.
    state->sends()._s().stagedFiles.append({pending, file});
    state->sends()._s().fileProgress[file] = 0.365;
    // 0.365 is 36.5 percent and has to show as 37, so the share is rounded and not cut off.
    EXPECT_EQ(show({pending}).meta(), (RowMeta{.text = "09:05", .pending = true, .share = 37}));
    EXPECT_TRUE(show({pending}).look().endsWith("meta pending share 37%")) << show({pending}).look().toStdString();

    // The counterpart: a sent own message has ticks and the time in its meta line, and no pending
    // mark.
    const MessageElement &sent = show({fixtureMessage(kRowBot, 40, false, "đã gửi")});
    EXPECT_TRUE(sent.meta().ticks);
    EXPECT_FALSE(sent.meta().pending);
    EXPECT_TRUE(sent.look().endsWith("meta 09:05 ticks sent")) << sent.look().toStdString();
}

TEST_F(RowTest, AFailedSendOffersRetryAndDiscardInsteadOfItsShare)
{
    // A send the retry driver gave up on, as the sending state keeps it.
    const ChatMessage staged = state->sends().stage(kRowBot, "không qua");
    // Built by hand in the state a send is left in after giving up: not running, with a problem
    // text. That text is what the failed line shows before its two actions.
    auto send = std::make_shared<SendsState::PendingSend>();
    send->chat = kRowBot;
    send->session = state->guard();
    send->text = staged.text;
    send->staged = {staged};
    send->running = false;
    send->problem = doz::tr("Chưa gửi được");
    // The entry pairs the staged message with its send, and sendProblem() and _sendOf() are later
    // asked with that message.
    state->sends()._s()._pendingSends.append({staged, send});
    auto file = std::make_shared<IncomingFile>(QStringLiteral("a.pdf"), QByteArray("x"),
                                               QStringLiteral("application/pdf"));
    // Progress of a file is present in the state as well, and the failed row still has to show no
    // share.
    state->sends()._s().fileProgress[file] = 0.5;

    const MessageElement &failed = show({staged});
    EXPECT_TRUE(failed.meta().failed);
    EXPECT_FALSE(failed.meta().share);
    EXPECT_TRUE(failed.look().endsWith("meta failed\nfailed Chưa gửi được | Gửi lại | Xoá"))
        << failed.look().toStdString();
    EXPECT_LT(failed.partRect(RowHit::Part::retry).right(), failed.partRect(RowHit::Part::discard).left());

    // "Gửi lại" hands the message back to the sending state, which takes the problem away.
    EXPECT_TRUE(tap(RowHit::Part::retry));
    EXPECT_TRUE(send->userRetry);
    EXPECT_FALSE(state->sends().sendProblem(staged));
    EXPECT_TRUE(show({staged}).partRect(RowHit::Part::retry).isEmpty());

    // Failed again, then discarded: the send ends and its copy leaves.
    send->running = false;
    send->problem = doz::tr("Chưa gửi được");
    show({staged});
    EXPECT_TRUE(tap(RowHit::Part::discard));
    EXPECT_TRUE(send->done);
    // The send is marked done at once, but it leaves the list only later, so the test lets events
    // run for up to two seconds before it checks.
    spinUntil([&] { return !state->sends()._sendOf(staged); }, 2000);
    EXPECT_FALSE(state->sends()._sendOf(staged));
}

TEST_F(RowTest, ViaShowsInTheMetaRowOfASingleRowAndAtTheTopOfALongMessageOnly)
{
    ChatMessage single = fixtureMessage(kRowBot, 3, true, "ngắn");
    single.via = "Trợ lý";
    const MessageElement &one = show({single});
    // In a row that is not cut into pieces, via shares the meta line and comes before the time,
    // and there is no separate via part.
    EXPECT_EQ(one.meta().text, "qua Trợ lý · 09:05");
    EXPECT_TRUE(one.partRect(RowHit::Part::via).isEmpty());

    // 9000 letters without a space or a line break, so the text has to be cut without a natural
    // place to do it.
    ChatMessage long_ = fixtureMessage(kRowBot, 4, true, QString(9000, QLatin1Char('b')));
    long_.via = "Trợ lý";
    const int count = int(segmentsFor(long_)->size());
    // With a single piece the first would also be the last, and the checks below could not tell
    // the two apart.
    ASSERT_GT(count, 1);
    const DozPalette &palette = DozPalette::dark();
    for (int segment = 0; segment < count; ++segment) {
        const MessageElement &piece = show({long_}, 500, segment, count);
        const bool first = segment == 0;
        const bool last = segment == count - 1;
        const QRect via = piece.partRect(RowHit::Part::via);
        // Compares two conditions: the first piece must have the via line, and the others must
        // not.
        EXPECT_EQ(!via.isEmpty(), first) << segment;
        if (first) {
            EXPECT_LT(via.bottom(), piece.partRect(RowHit::Part::text).top());
        }
        EXPECT_EQ(!piece.partRect(RowHit::Part::meta).isEmpty(), last) << segment;
        if (last) {
            // The last piece shows only the time, since via already stands at the top of the
            // first.
            EXPECT_EQ(piece.meta().text, "09:05");
        }
        // The pieces meet without corners where they join: a join's corner is the bubble's fill.
        const QImage image = paintShown(palette);
        const QRect bubble = piece.bubbleRect();
        // The expected corners come from rowCorners() with the same first and last flags: a radius
        // of 0 means the corner pixel has the fill, and a rounded one leaves it uncovered.
        const CornerRadii radii = rowCorners(false, first, last);
        EXPECT_EQ(image.pixel(bubble.topLeft()) == palette.theirBubble, radii.topLeft == 0) << segment;
        EXPECT_EQ(image.pixel(bubble.bottomRight()) == palette.theirBubble, radii.bottomRight == 0) << segment;
    }
}

TEST_F(RowTest, ARebuildKeepsTheChildrenWhoseInputsDidNotChange)
{
    ChatMessage m = fixtureMessage(kRowBot, 9, true, "một");
    m.reply = ReplyRef::makeDeleted(2);
    MessageRow row;
    row.messages = {m};
    // The painter is driven as a list would drive it: rowsChanged() hands over the rows,
    // heightOf() builds and lays out the element, and elementOf() looks it up by the row's key.
    ElementRowPainter &painter = painterOf(kRowBot);
    shownRows = {row};
    painter.rowsChanged(shownRows, lookups);
    painter.heightOf(row, 500);
    const MessageElement *element = painter.elementOf(row.key());
    // The same row asked again, even after a new build of the rows, keeps its element and layout.
    painter.rowsChanged(shownRows, lookups);
    painter.heightOf(row, 500);
    EXPECT_EQ(painter.elementOf(row.key()), element);
    EXPECT_EQ(element->layouts(), 1);

    // An edit changes the text and the meta line; the quote stays.
    m.text = "hai";
    m.edited = true;
    row.messages = {m};
    shownRows = {row};
    painter.rowsChanged(shownRows, lookups);
    painter.heightOf(row, 500);
    // Looked up anew because the edit may have replaced the element; the earlier pointer is not
    // used after this.
    const MessageElement *edited = painter.elementOf(row.key());
    EXPECT_EQ(edited->text(), "hai");
    EXPECT_EQ(edited->meta().text, "đã sửa · 09:05");
    EXPECT_TRUE(edited->look().contains("quote : Tin đã bị xoá"));
}

// Covers the time between released() and the next frame: a row asked for again within the frame
// gets its old element back, and after the frame it gets a new one.
TEST_F(RowTest, ARowLetGoAndBuiltAgainWithinTheFrameKeepsItsElementAndAfterTheFrameIsMadeAnew)
{
    MessageRow row;
    row.messages = {fixtureMessage(kRowBot, 9, true, "một")};
    ElementRowPainter &painter = painterOf(kRowBot);
    shownRows = {row};
    painter.rowsChanged(shownRows, lookups);
    painter.heightOf(row, 500);
    const MessageElement *element = painter.elementOf(row.key());
    // A list placed around a new row lets every row go and builds them again at once.
    painter.released(row.key());
    // Once released, the element can no longer be looked up, even though it is still kept for a
    // quick return.
    EXPECT_EQ(painter.elementOf(row.key()), nullptr);
    // No frame has passed since the release, so the old element comes back with its layout and the
    // count stays at 1.
    painter.heightOf(row, 500);
    EXPECT_EQ(painter.elementOf(row.key()), element);
    EXPECT_EQ(element->layouts(), 1);

    // Let go for a whole frame, the row is laid out anew when it comes back.
    painter.heightOf(row, 400);
    EXPECT_EQ(element->layouts(), 2);
    painter.released(row.key());
    // Runs one frame, after which the released element is no longer kept.
    FrameClock::pumpFrame();
    painter.heightOf(row, 400);
    ASSERT_NE(painter.elementOf(row.key()), nullptr);
    // The layout count proves that the element is new: the old one stood at 2. Comparing addresses
    // would prove little, since a new object may be given a freed one's address.
    EXPECT_EQ(painter.elementOf(row.key())->layouts(), 1);
}

TEST_F(RowTest, TicksSayWhoHasTheMessageAndColourTheRead)
{
    const DozPalette &palette = DozPalette::dark();
    // Each case names the end of the look, the label and the colour of the ticks. The saved chat
    // has no colour to check, so its column is empty.
    const struct {
        const char *what;
        qint64 chat;
        bool read, groupFiles;
        const char *look;
        const char *label;
        std::optional<QRgb> colour;
    } cases[] = {
        {"saved, unread", kRowSelf, false, false, "ticks sent saved", "Đã lưu", std::nullopt},
        {"saved, read", kRowSelf, true, false, "ticks read saved", "Đã lưu", std::nullopt},
        {"person, unread", kRowPerson, false, false, "ticks sent person", "Đã gửi", palette.mineMuted},
        {"person, read", kRowPerson, true, false, "ticks read person", "Đã xem", palette.teal},
        // A group's read mark is taken only with group files; without them its rows read like a bot's.
        {"bot, read", kRowBot, true, false, "ticks read", "Bot đã nhận", palette.tealText},
        {"group without group files", kRowGroup, false, false, "ticks sent", "Đã gửi, bot chưa nhận",
         palette.mineMuted},
        {"group with group files", kRowGroup, true, true, "ticks read group", "Đã xem", palette.teal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The account is set again in each round, since the groupFiles feature decides whether a
        // group's read mark counts.
        Account me = account(kRowSelf);
        me.features.groupFiles = c.groupFiles;
        state->setUser(me);
        // Each chat's unread case comes before its read one: read marks only grow.
        if (c.read)
            state->chatsState()._sawReads(c.chat, ReadState{0, 100, 0});
        const MessageElement &element = show({fixtureMessage(c.chat, 40, false, QStringLiteral("chào"))});
        const RowMeta &meta = element.meta();
        // Compares the end of the look, so a further word such as "group" or "person" after the
        // ticks fails the cases that expect none.
        EXPECT_TRUE(element.look().endsWith(QString::fromUtf8(c.look))) << element.look().toStdString();
        EXPECT_EQ(meta.read, c.read);
        // The label is computed from the flags in the row's own meta, which ties the words for the
        // ticks to what the row shows.
        SentTicks::Inputs ticks;
        ticks.read = meta.read;
        ticks.saved = meta.saved;
        ticks.person = meta.person;
        ticks.groupSeen = meta.groupSeen;
        EXPECT_EQ(SentTicks::labelFor(ticks), QString::fromUtf8(c.label));
        // The colour is checked twice: as the function returns it and, when it is opaque, as
        // pixels in the meta box, with a tolerance of 6 per channel for smoothed edges.
        if (c.colour) {
            EXPECT_EQ(rowTicksColour(meta, palette), QColor::fromRgba(*c.colour));
            // The ticks are drawn in it (a see-through colour blends with the bubble).
            if (qAlpha(*c.colour) == 255)
                EXPECT_TRUE(rowTextInked(paintShown(palette), element.partRect(RowHit::Part::meta),
                                         QColor::fromRgba(*c.colour), 6));
        }
    }
}

TEST_F(RowTest, APinnedRowShowsThePinAndTheMindWhenRemembered)
{
    // Three of the four combinations: remember is a field of the pin entry, so there is no
    // remembered message without a pin.
    for (const auto &[pinned, remembered] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, false}}) {
        // The actions object is kept from round to round, so the last round would still see the
        // earlier pin without this.
        actions->pinned.reset();
        if (pinned) {
            PinEntry entry;
            // Matches the id of the message shown below; the entry marks only the row with this
            // id.
            entry.messageId = 50;
            entry.remember = remembered;
            actions->pinned = entry;
        }
        const MessageElement &element = show({fixtureMessage(kRowBot, 50, true, QStringLiteral("ghim"))});
        EXPECT_EQ(element.meta().pinned, pinned);
        EXPECT_EQ(element.meta().remembered, remembered);
        const QString look = element.look();
        EXPECT_EQ(look.contains("meta pin"), pinned) << look.toStdString();
        EXPECT_EQ(look.contains("pin remembered"), remembered) << look.toStdString();
    }
    // The pin widens the line by its mark; the mind by its own.
    RowMeta plain{.text = "09:05"};
    RowMeta pin = plain;
    pin.pinned = true;
    RowMeta mind = pin;
    mind.remembered = true;
    // Two comparisons in a chain: time alone, time with the pin, and then both marks. Each mark
    // has to add width of its own.
    EXPECT_GT(rowMetaWidth(pin), rowMetaWidth(plain));
    EXPECT_GT(rowMetaWidth(mind), rowMetaWidth(pin));
}

TEST_F(RowTest, EachKindOfQuotedMessageSaysWhatTheTableSays)
{
    // Builds a reply by An; an empty kind means no file at all. The file's name is in none of the
    // expected lines: a photo is named by its kind and a voice message also by its length.
    const auto quoting = [](const QString &text, const QString &kind = QString()) {
        ReplyRef ref;
        ref.id = 70;
        ref.fromBot = true;
        ref.name = QStringLiteral("An");
        ref.text = text;
        if (!kind.isEmpty()) {
            ChatFile file;
            file.id = QStringLiteral("f1");
            file.kind = kind;
            file.name = QStringLiteral("ghi-chu.m4a");
            if (kind == QLatin1String("voice")) {
                VoiceInfo voice;
                // 65'000 ms is one minute and five seconds, shown as 1:05.
                voice.durationMs = 65'000;
                file.voice = voice;
            }
            ref.file = file;
        }
        return ref;
    };
    // The deleted and the hidden reply are given a name and a text on purpose. The expected lines
    // contain neither, so these two flags win over what the reply still carries.
    ReplyRef deleted = quoting(QStringLiteral("đã nói"));
    deleted.deleted = true;
    ReplyRef hidden = quoting(QStringLiteral("bí mật"));
    hidden.hidden = true;
    const struct {
        const char *what;
        ReplyRef reply;
        QString line;
    } cases[] = {
        {"deleted", deleted, "quote : Tin đã bị xoá"},
        {"hidden", hidden, "quote : Tin bị ẩn"},
        {"photo", quoting(QString(), "photo"), "quote An: Ảnh"},
        {"voice", quoting(QString(), "voice"), "quote An: Tin thoại · 1:05"},
        {"text", quoting(QStringLiteral("câu gốc")), "quote An: câu gốc"},
    };
    for (const auto &c : cases) {
        ChatMessage reply = fixtureMessage(kRowPerson, 71, false, QStringLiteral("trả lời"));
        reply.reply = c.reply;
        // Split into lines so that a quote has to match a whole line; text left over behind it
        // would not pass.
        const QStringList look = show({reply}).look().split('\n');
        EXPECT_TRUE(look.contains(c.line)) << c.what << ": " << look.join(" | ").toStdString();
    }
}

TEST_F(RowTest, TheBubbleDrawsTheRealQuoteAndItsTapJumps)
{
    ChatMessage quoted = fixtureMessage(kRowPerson, 70, true, QStringLiteral("câu gốc"));
    ChatMessage reply = fixtureMessage(kRowPerson, 71, false, QStringLiteral("trả lời"));
    // fromMessage() takes the quoted message and a name for it, so the quote can be shown before
    // any window of messages is stored.
    reply.reply = ReplyRef::fromMessage(quoted, QStringLiteral("An"));
    EXPECT_TRUE(show({reply}).look().contains("quote An: câu gốc"));
    EXPECT_TRUE(tap(RowHit::Part::quote));
    EXPECT_EQ(actions->jumps, QList<qint64>{70});

    // A reply that carries only the id quotes the window's copy; a deleted one says so on a tap.
    state->chatsState().putWindow(kRowPerson, {quoted}, true);
    reply.reply = ReplyRef::makeIdOnly(70);
    EXPECT_TRUE(show({reply}).look().contains("quote An: câu gốc")) << show({reply}).look().toStdString();
    reply.reply = ReplyRef::makeDeleted(70);
    show({reply});
    EXPECT_TRUE(tap(RowHit::Part::quote));
    // Still the single jump from the first tap: the tap on the deleted quote is accepted, but it
    // leads to a notice and not to a jump.
    EXPECT_EQ(actions->jumps, (QList<qint64>{70}));
    EXPECT_EQ(TopNotice::current() ? TopNotice::current()->message() : QString(), "Tin này không còn nữa");

    // A quoted picture shows its thumbnail.
    ChatFile picture;
    picture.botId = kRowPerson;
    picture.id = "q1";
    picture.kind = "photo";
    picture.hasThumb = true;
    quoted.file = picture;
    reply.reply = ReplyRef::fromMessage(quoted, QStringLiteral("An"));
    const MessageElement &thumbed = show({reply});
    EXPECT_TRUE(thumbed.look().contains("quote An: ") && thumbed.look().contains(" thumb"))
        << thumbed.look().toStdString();
    // Building and measuring the row starts no fetch. Only painting does, so a row that is laid
    // out but not drawn loads nothing.
    EXPECT_FALSE(thumbed.quoteFetching());
    paintShown(DozPalette::dark());
    EXPECT_TRUE(thumbed.quoteFetching()) << "painted, the thumbnail is fetched";
    // A stranger's picture is held back: no thumbnail, nothing fetched.
    ChatSummary stranger = fixtureChat(kRowPerson, "An", true);
    // Two marks are set, on the person in the chat list and on the quoted file, before the reply
    // is made again from the changed message.
    stranger.chat.person->stranger = true;
    state->chatsState().setChats({fixtureChat(kRowBot, "Alpha", false), stranger});
    quoted.file->fromStranger = true;
    reply.reply = ReplyRef::fromMessage(quoted, QStringLiteral("An"));
    const MessageElement &held = show({reply});
    EXPECT_FALSE(held.look().contains(" thumb")) << held.look().toStdString();
    paintShown(DozPalette::dark());
    // Painted just like the thumbnail before it, so the missing fetch is due to the picture being
    // held back.
    EXPECT_FALSE(held.quoteFetching());
}

TEST_F(RowTest, TheSourceLineNamesADeletedSourceAndTheUsersOwnGroupMessageAndTakesTapsOnlyFromALiveOne)
{
    SavedFrom from;
    from.chat = kRowGroup;
    from.kind = "group";
    from.name = "Đọc sách";
    // "me" stands for the user: the line reads "anh/chị" before the group's name.
    from.sender = "me";
    ChatMessage kept = fixtureMessage(kRowSelf, 90, false, "giữ lại");
    kept.savedFrom = from;
    EXPECT_TRUE(show({kept}).look().contains("saved-from Từ anh/chị · Đọc sách"));
    EXPECT_TRUE(tap(RowHit::Part::savedFrom));
    // The tap passes on the complete source, which is compared as a whole with the one put into
    // the message.
    ASSERT_EQ(actions->sources.size(), 1);
    EXPECT_EQ(actions->sources.first(), from);

    // Only the name of the source changes to the text for a deleted account; the part about the
    // sender stays.
    from.deleted = true;
    kept.savedFrom = from;
    EXPECT_TRUE(show({kept}).look().contains("saved-from Từ anh/chị · Tài khoản đã xoá"));
    tap(RowHit::Part::savedFrom);
    // The size stays at 1 from the first tap, which shows that this one opened nothing.
    EXPECT_EQ(actions->sources.size(), 1);

    // Without the screen's offer the line opens nothing.
    from.deleted = false;
    kept.savedFrom = from;
    actions->refused.insert(RowActions::Action::openSource);
    show({kept});
    tap(RowHit::Part::savedFrom);
    EXPECT_EQ(actions->sources.size(), 1);
}

TEST(RowQuoteWidth, NeverNarrowerThan120)
{
    RowQuote quote;
    quote.text = QStringLiteral("ừ");
    // One short word needs far less than 120, so the result is the lower bound itself; the sixty
    // letters below go past it.
    EXPECT_EQ(rowQuoteWidth(quote), 120);
    quote.text = QString(60, QLatin1Char('m'));
    EXPECT_GT(rowQuoteWidth(quote), 120);
}

TEST(RowMarks, BoldAndCodeRunsLoseTheirMarksAndKeepTheirPlace)
{
    using Kind = RichMark::Kind;
    // In the third case the marks are not closed and stay in the text as written. In the fourth
    // the stars stand inside code, so they are shown and no bold mark is made.
    const struct {
        QString written, shown;
        QList<std::pair<Kind, QString>> marks; // what each mark covers
    } cases[] = {
        {"Đây là **tin đến** với `mã`.", "Đây là tin đến với mã.", {{Kind::bold, "tin đến"}, {Kind::code, "mã"}}},
        {"không có dấu", "không có dấu", {}},
        {"**dở dang và `lẻ", "**dở dang và `lẻ", {}},
        {"`**không đậm**`", "**không đậm**", {{Kind::code, "**không đậm**"}}},
    };
    for (const auto &c : cases) {
        const RichText rich = richText(c.written, nullptr);
        EXPECT_EQ(rich.shown, c.shown) << c.written.toStdString();
        QList<std::pair<Kind, QString>> marks;
        // Start and length count in the shown text, without the signs. In the first case the bold
        // mark starts at 7 and is 7 long, and the code mark starts at 19 and is 2 long.
        for (const RichMark &mark : rich.marks)
            marks.append({mark.kind, rich.shown.mid(mark.start, mark.length)});
        EXPECT_EQ(marks, c.marks) << c.written.toStdString();
    }
}

TEST(RowMarks, HeadingsTakeTheirSizesAndDropTheirSigns)
{
    // Up to three spaces may stand before the signs, and four make it plain text. A space has to
    // follow them, and seven signs are too many. Levels 1 and 2 have sizes of their own; from
    // level 3 on the heading is bold in the text's size.
    const struct {
        QString text;
        QString shown;
        int level;    // 0: no heading
        qreal pixels; // the heading's size; 0: the text's own
    } cases[] = {
        {"# a", "a", 1, 18.0},           {"## a", "a", 2, 16.5},           {"### a", "a", 3, 0},
        {"###### a", "a", 6, 0},         {"####### a", "####### a", 0, 0}, {"#a", "#a", 0, 0},
        {"   # a", "a", 1, 18.0},        {"    # a", "    # a", 0, 0},     {"x\n# a", "x\na", 1, 18.0},
        {"x\n# **a**", "x\na", 1, 18.0},
    };
    // The format holds points and the table pixels: a point is 1/72 inch, so at 96 dots per inch
    // 18 pixels are 13.5 points.
    const qreal dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
    for (const auto &c : cases) {
        const RichText rich = richText(c.text, nullptr);
        EXPECT_EQ(rich.shown, c.shown) << c.text.toStdString();
        // Looked up by kind, since a heading with bold text in it may carry other marks as well.
        const auto heading = std::find_if(rich.marks.cbegin(), rich.marks.cend(),
                                          [](const RichMark &m) { return m.kind == RichMark::Kind::heading; });
        if (c.level == 0) {
            EXPECT_EQ(heading, rich.marks.cend()) << c.text.toStdString();
            continue;
        }
        ASSERT_NE(heading, rich.marks.cend()) << c.text.toStdString();
        EXPECT_EQ(heading->heading, c.level) << c.text.toStdString();
        EXPECT_EQ(c.shown.mid(heading->start, heading->length), "a") << c.text.toStdString();
        const QTextLayout::FormatRange format = rowMarkFormats({*heading}).first();
        EXPECT_EQ(format.format.fontWeight(), QFont::Bold) << c.text.toStdString();
        // A format without a size of its own returns 0 points, which is what the zeros in the
        // table stand for.
        EXPECT_NEAR(format.format.fontPointSize() * dpi / 72.0, c.pixels, 0.01) << c.text.toStdString();
    }
}

TEST(RowMarks, FencesBecomeCodeBlocksAndAnUnclosedOneTakesTheRest)
{
    // The word after the opening fence is dropped, indentation is kept and blanks at the end of a
    // line go away. Two fenced blocks with an empty line between them are shown one right below
    // the other.
    const struct {
        QString text;
        QString shown;
        QStringList blocks; // the code of each block
    } cases[] = {
        {"x\n```py  \n  line1\nline2  \n", "x\n  line1\nline2", {"  line1\nline2"}},
        {"```\nonly\n```\n\n```\nmore\n```", "only\nmore", {"only", "more"}},
        {"trước\n```\n**không đậm** [a](https://x.y)\n```\nsau",
         "trước\n**không đậm** [a](https://x.y)\nsau",
         {"**không đậm** [a](https://x.y)"}},
    };
    for (const auto &c : cases) {
        const RichText rich = richText(c.text, nullptr);
        EXPECT_EQ(rich.shown, c.shown) << c.text.toStdString();
        // Text inside a fence is taken literally: the link in the last case remains visible as
        // written and yields no span to tap.
        EXPECT_TRUE(rich.spans.isEmpty()) << "a link inside code: " << c.text.toStdString();
        QStringList blocks;
        for (const RichMark &mark : rich.marks) {
            if (mark.kind == RichMark::Kind::block) {
                blocks.append(c.shown.mid(mark.start, mark.length));
                // The block also keeps its code as a string, which has to equal the stretch of
                // shown text it covers.
                EXPECT_EQ(mark.code, blocks.last());
            } else {
                ADD_FAILURE() << "a mark inside or beside code: " << c.text.toStdString();
            }
        }
        EXPECT_EQ(blocks, c.blocks) << c.text.toStdString();
    }
}

TEST_F(RowTest, HeadingsCodeBlocksAndLabelledLinksReadInTheRow)
{
    const ChatMessage m = fixtureMessage(kRowBot, 4, true,
                                         "# Tiêu đề\nxem [trang](https://example.com/a)\n```\nint x = 1;\n```");
    const MessageElement &row = show({m});
    // The three lines are the heading, the sentence with the link and one line of code; the fences
    // take no line.
    EXPECT_TRUE(row.look().contains("text 3 lines code 1 headings 1 links 1")) << row.look().toStdString();
    // The text shows only the label "trang", and a tap on it gives the address behind it.
    EXPECT_EQ(row.hitTest(row.partRect(RowHit::Part::link).center()),
              (RowHit{RowHit::Part::link, 4, 0, QStringLiteral("https://example.com/a")}));
    // The code block stands on its panel across the text column, under its own line.
    const QRect text = row.partRect(RowHit::Part::text);
    const QList<QRect> panels = row.codeBlockRects();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_GE(panels[0].width(), text.width());
    EXPECT_GE(panels[0].top(), row.partRect(RowHit::Part::link).bottom());
    const DozPalette &palette = DozPalette::dark();
    const QImage painted = paintShown(palette);
    // Three pixels in from the panel's right edge, beyond the end of the short code line, so that
    // the panel's own colour is read and not a letter.
    const QPoint inPanel(panels[0].right() - 3, panels[0].center().y());
    // The second point is one panel height higher, outside the panel, and has to have another
    // colour.
    EXPECT_NE(painted.pixelColor(inPanel), painted.pixelColor(inPanel - QPoint(0, panels[0].height())));
}

TEST_F(RowTest, TheFindBarsWordsAreLitInTheText)
{
    // The search word has no accents and is in lower case, yet all three spellings are to be lit:
    // "Sách", "sach" and "Sách" again.
    const ChatMessage m = fixtureMessage(kRowBot, 4, true, "Sách mới: sach-cu và Sách hay");
    EXPECT_FALSE(show({m}).look().contains(" lit ")) << show({m}).look().toStdString();
    // Set after the row was shown once without it, so the next show() has to pick up the change
    // for the same message.
    actions->light = FindHighlight({QStringLiteral("sach")}, true);
    const MessageElement &lit = show({m});
    EXPECT_TRUE(lit.look().contains("text 1 lines lit 3")) << lit.look().toStdString();
    // The lit words are drawn in the accent.
    const DozPalette &palette = DozPalette::dark();
    const QColor accent = highlightFormat(true, palette).foreground().color();
    EXPECT_TRUE(rowTextInked(paintShown(palette), lit.partRect(RowHit::Part::text), accent, 6));
}

TEST_F(RowTest, ABotsNoticeReadsAsQuietPlainText)
{
    // Every message of an incoming row carries a kind hint: muted plain text, no tokens.
    ChatMessage receipt = fixtureMessage(kRowBot, 3, true, "Đã nhận **tiền** từ @minh");
    receipt.kindHint = "receipt";
    const MessageElement &quiet = show({receipt});
    // The stars stay visible, because a quiet text is not read for marks; shown text and copied
    // text are therefore equal.
    EXPECT_EQ(quiet.text(), receipt.text);
    EXPECT_EQ(quiet.copyText(), receipt.text);
    EXPECT_TRUE(quiet.look().contains("\nquiet text 1 lines\n")) << quiet.look().toStdString();
    EXPECT_TRUE(quiet.textShape().quiet);
    // An ordinary message reads its marks and tokens; "Sao chép" copies it as written.
    receipt.kindHint.clear();
    const MessageElement &rich = show({receipt});
    EXPECT_EQ(rich.text(), "Đã nhận tiền từ @minh");
    // The copied text keeps the stars that the shown text has lost.
    EXPECT_EQ(rich.copyText(), receipt.text);
    EXPECT_TRUE(rich.look().contains("\ntext 1 lines mentions 1\n"));
    // The target is the name without its sign.
    EXPECT_EQ(rich.hitTest(rich.partRect(RowHit::Part::mention).center()).target, "minh");
}

TEST(RowPieces, APieceGetsItsFencesAndAParagraphGapOnlyAfterABlankLine)
{
    ChatMessage prose = fixtureMessage(kRowBot, 5, true);
    // Each paragraph ends with an empty line, which gives the cutting a natural place; the loop
    // goes on until the text is longer than one piece.
    for (int i = 0; prose.text.size() < 9000; ++i)
        prose.text += QStringLiteral("Đoạn số %1 khá dài để cắt.\n\n").arg(i);
    const Segments cut = segmentsFor(prose);
    ASSERT_GT(cut->size(), 1);
    QString joined;
    for (int i = 0; i < int(cut->size()); ++i) {
        const RowPiece piece = rowPiece(prose, i, int(cut->size()), prose.text);
        // The first piece has nothing before it and so no gap. A later one gets it only when the
        // piece before it ends in an empty line.
        EXPECT_EQ(piece.join, i > 0 && cut->at(i - 1).endsWith("\n\n")) << i;
        joined += piece.piece;
    }
    // Put together, the pieces give the text back exactly, so cutting neither loses nor doubles a
    // character.
    EXPECT_EQ(joined, prose.text);
    // A shown text shortened at its end empties the last pieces.
    EXPECT_TRUE(rowPiece(prose, int(cut->size()) - 1, int(cut->size()), prose.text.left(10)).piece.isEmpty());

    // 900 lines of 11 characters plus the fences make 9910 characters, so the cut falls inside the
    // code.
    ChatMessage fenced = fixtureMessage(kRowBot, 6, true, "```cpp\n" + QString("int x = 1;\n").repeated(900) + "```");
    const Segments code = segmentsFor(fenced);
    ASSERT_GT(code->size(), 1);
    const RowPiece inside = rowPiece(fenced, 1, int(code->size()), fenced.text);
    // The second piece begins in the middle of the code and gets an opening fence put before it;
    // without one its lines would be read as ordinary text.
    EXPECT_TRUE(inside.piece.startsWith("```")) << inside.piece.left(20).toStdString();
    EXPECT_FALSE(inside.join);
}

TEST_F(RowTest, AnIdleRowHasNoTextWidgetAndADragOverItsTextSelectsAndCopies)
{
    RowViewport &view = shownViewport();
    ChatMessage m = fixtureMessage(kRowBot, 60, true, QStringLiteral("Chép đoạn này đi nhé"));
    const MessageElement &element = show({m});
    ElementRowPainter &painter = painterOf(kRowBot);
    // Painted into the viewport below its top, as the list does.
    const QPoint at(0, 30);
    view.paintRows = [&](QPainter &p) {
        RowPaint paint;
        paint.palette = &DozPalette::current();
        painter.paint(p, QRect(at, QSize(500, element.height())), shown, paint);
    };
    // Paints at once and not at some later time, so the painter has drawn the row at its place
    // before the mouse events arrive.
    view.repaint();
    EXPECT_EQ(painter.textSelection(), nullptr);
    EXPECT_EQ(view.findChild<RowTextSelection *>(), nullptr);

    // A drag across the text puts a selection over it that copies what it covers.
    const QRect text = element.partRect(RowHit::Part::text).translated(at);
    const QPoint from(text.left() + 1, text.center().y());
    const QPoint to(text.right() - 1, text.center().y());
    QTest::mousePress(&view, Qt::LeftButton, {}, from);
    // The press alone does not start a selection in this test; the check for it comes after this
    // move of 20 pixels.
    QTest::mouseMove(&view, from + QPoint(20, 0));
    RowTextSelection *selection = painter.textSelection();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->geometry().topLeft(), text.topLeft());
    // From here on the events go to the selection widget, whose origin is the text's top left, so
    // that corner is subtracted from the viewport point.
    QTest::mouseMove(selection, to - text.topLeft());
    QTest::mouseRelease(selection, Qt::LeftButton, {}, to - text.topLeft());
    EXPECT_EQ(selection->selectedText(), m.text);
    QTest::keyClick(selection, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), m.text);

    // A double click selects the word under it.
    selection->selectWordAt(QPoint(2, text.height() / 2));
    EXPECT_EQ(selection->selectedText(), "Chép");

    // A click that selects nothing ends it; so does the row leaving.
    QTest::mouseClick(selection, Qt::LeftButton, {}, QPoint(2, 2));
    // Carries out deletions that were put off with deleteLater(); otherwise the widget could still
    // exist when the next lines look for it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(painter.textSelection(), nullptr);
    // With the old selection gone, the viewport itself receives the double click, and a new
    // selection has to appear with a word already in it.
    QTest::mouseDClick(&view, Qt::LeftButton, {}, from);
    ASSERT_NE(painter.textSelection(), nullptr);
    EXPECT_FALSE(painter.textSelection()->selectedText().isEmpty());
    // Releasing the row takes the selection over it along, so no widget stays behind over a row
    // that has left.
    painter.released(shown.key());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(painter.textSelection(), nullptr);
    EXPECT_EQ(view.findChild<RowTextSelection *>(), nullptr);
}

TEST_F(RowTest, StampsChangeOnlyOnTheSegmentsThatShowTheChange)
{
    QString text;
    // Every sixth phrase, at i = 5, 11 and so on, ends a paragraph; the others run on.
    for (int i = 0; text.size() < 12000; ++i)
        text += (i % 6 == 5) ? QStringLiteral("lorem ipsum dolor.\n\n") : QStringLiteral("lorem ipsum dolor sit amet ");
    ChatMessage long_ = fixtureMessage(kRowBot, 5, true, text);
    long_.editDate = 100;
    const int count = int(segmentsFor(long_)->size());
    // With at least three pieces, index 1 is neither the first nor the last.
    ASSERT_GE(count, 3);
    ElementRowPainter &painter = painterOf(kRowBot);
    // The elements of the first, a middle and the last piece once the rows hold this copy.
    const auto elements = [&](const ChatMessage &m) {
        shownRows.clear();
        for (int seg = 0; seg < count; ++seg) {
            MessageRow row;
            row.messages = {m};
            row.segment = seg;
            row.segmentCount = count;
            shownRows.append(row);
        }
        painter.rowsChanged(shownRows, lookups);
        QList<const MessageElement *> out;
        for (const int seg : {0, 1, count - 1}) {
            painter.heightOf(shownRows[seg], 500);
            out.append(painter.elementOf(shownRows[seg].key()));
        }
        return out;
    };
    // Each copy differs from the original in a single field, so a rebuilt piece can be traced to
    // that field.
    ChatMessage reacted = long_;
    reacted.reaction = QStringLiteral("👍");
    ChatMessage redated = long_;
    redated.editDate = 200;
    ChatMessage edited = long_;
    edited.edited = true;
    ChatMessage rewritten = long_;
    // One letter at the front changes the first piece and moves the text under the later ones, so
    // all three have to be made again.
    rewritten.text = "x" + text;
    struct Case {
        const char *what;
        ChatMessage after;
        QList<bool> made; // first, middle, last made again
    };
    const Case cases[] = {
        {"reaction", reacted, {false, false, true}},
        {"edit date", redated, {false, false, false}},
        {"edited flag", edited, {false, false, true}},
        {"text", rewritten, {true, true, true}},
    };
    for (const Case &c : cases) {
        // Goes back to the unchanged message first, so each case is compared with the same
        // starting point and not with the case before it.
        const QList<const MessageElement *> before = elements(long_);
        const QList<const MessageElement *> after = elements(c.after);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(after[i] != before[i], c.made[i]) << c.what << " piece " << i;
        // The last piece holds the meta line, so that is where the reaction has to arrive.
        EXPECT_EQ(after[2]->meta().reaction, c.after.reaction) << c.what;
    }
}

// The same drag as in the test with the bare viewport, but here the real list decides where the
// row stands, so the way from list position to selection is covered too.
TEST_F(RowTest, InTheListADragOverARowsTextSelectsItWhereItStands)
{
    ChatMessage m = fixtureMessage(kRowBot, 1, true, QStringLiteral("Chép đoạn này đi nhé"));
    state->chatsState().putWindow(kRowBot, {m}, true);
    QWidget host;
    host.resize(420, 600);
    auto *list = new ChatMessageList(*state, kRowBot, {}, &host);
    QWidget *view = list->view()->viewport();
    // Held by a shared pointer and handed to the list, so the test can ask the very painter that
    // the list draws with.
    auto rows = std::make_shared<ElementRowPainter>(*state, kRowBot, view);
    list->setRowPainter(rows);
    list->setGeometry(0, 0, 420, 600);
    list->setOpening(false);
    host.show();
    // The row's place is read from the list below, so the window has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    view->repaint();
    const MessageElement *element = rows->elementOf(list->rows().first().key());
    const JumpItemRef item = list->view()->itemAt(list->indexOfRow(0));
    ASSERT_TRUE(element && item);
    EXPECT_EQ(view->findChild<RowTextSelection *>(), nullptr) << "an idle row has no text widget";
    // The list gives the item's place in global coordinates; mapped back into the viewport it is
    // the origin to which the part boxes are relative.
    const QPoint rowTopLeft = view->mapFromGlobal(list->view()->globalRectOf(*item)->topLeft().toPoint());
    const QRect text = element->partRect(RowHit::Part::text).translated(rowTopLeft);
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(text.left() + 1, text.center().y()));
    QTest::mouseMove(view, QPoint(text.left() + 40, text.center().y()));
    RowTextSelection *selection = rows->textSelection();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->parentWidget(), view);
    EXPECT_EQ(selection->geometry().topLeft(), text.topLeft());
    EXPECT_FALSE(selection->selectedText().isEmpty());
    // The drag starts at the first letter and covers about 40 pixels. How many letters that is
    // depends on the font, so only the beginning is compared.
    EXPECT_TRUE(m.text.startsWith(selection->selectedText()));
}

// Pictures for a person to look at: both themes, own and incoming, a group sender, pending,
// failed, a quote, an album, a kept and forwarded message and a long message's pieces, laid
// out as the list lays them (12 px in from its sides, 6 px apart, the pieces joined).
TEST_F(RowTest, ReviewPictures)
{
    // The pictures go into the build directory, and mkpath() makes the folders that are not there
    // yet.
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/bubble");
    QDir().mkpath(folder);
    const ChatMessage staged = state->sends().stage(kRowBot, "chưa gửi được tin này");
    auto send = std::make_shared<SendsState::PendingSend>();
    send->chat = kRowBot;
    send->session = state->guard();
    send->text = staged.text;
    send->staged = {staged};
    // Not running and with a problem text: this is what makes the staged message show as failed in
    // both pictures.
    send->running = false;
    send->problem = doz::tr("Chưa gửi được");
    state->sends()._s()._pendingSends.append({staged, send});
    // The mark reaches id 2, so the own message 2 shows as read, while the own reply with id 4
    // stays unread.
    state->chatsState()._sawReads(kRowBot, ReadState{0, 2, 0});
    for (const bool light : {false, true}) {
        const DozPalette &palette = light ? DozPalette::light() : DozPalette::dark();
        // The palette is passed along when painting and also made the current one, so code that
        // asks for the current palette draws in the same theme.
        DozPalette::setCurrent(palette);
        QList<std::pair<QImage, int>> rows; // with the gap above
        // The width is the sheet's 560 less 12 on either side. A piece after the first gets no gap
        // above it, so the pieces of one message touch.
        const auto add = [&](const QList<ChatMessage> &messages, int segment = 0, int count = 1) {
            show(messages, 536, segment, count);
            rows.append({paintShown(palette), segment > 0 ? 0 : 6});
        };
        add({fixtureMessage(kRowBot, 1, true, "Chào bạn! Đây là **tin đến** với `mã` và https://doz.chat.")});
        add({fixtureMessage(kRowBot, 2, false, "Tin của mình, đã đọc.")});
        ChatMessage group = fixtureMessage(kRowGroup, 3, true, "Tin trong nhóm");
        group.from = rowSender("Nguyễn Văn An");
        add({group});
        ChatMessage pending = fixtureMessage(kRowBot, SendsState::kStagedBase + 50, false, "Đang gửi…");
        pending.pending = true;
        add({pending});
        add({staged});
        ChatMessage quoted = fixtureMessage(kRowBot, 4, false, "Trả lời đây");
        ReplyRef ref;
        ref.id = 1;
        ref.fromBot = true;
        ref.text = "Chào bạn!";
        quoted.reply = ref;
        add({quoted});
        QList<ChatMessage> album;
        for (int i = 0; i < 3; ++i) {
            ChatMessage p = fixtureMessage(kRowBot, 5 + i, true, i == 0 ? "Ba ảnh" : "");
            ChatFile photo;
            photo.botId = kRowBot;
            photo.id = QStringLiteral("p%1").arg(i);
            photo.kind = "photo";
            p.file = photo;
            p.album = "al";
            album.append(p);
        }
        add(album);
        ChatMessage kept = fixtureMessage(kRowSelf, 90, false, "Giữ lại tin này");
        SavedFrom from;
        from.chat = kRowBot;
        from.kind = "bot";
        from.name = "Alpha";
        kept.savedFrom = from;
        ForwardFrom fwd;
        fwd.id = 4;
        fwd.name = "Bạn cũ";
        kept.forwardFrom = fwd;
        add({kept});
        add({fixtureMessage(kRowBot, 12, true,
                            "# Tiêu đề\n## Mục nhỏ\nXem [trang](https://example.com/a) và **đậm**:\n```cpp\n"
                            "int x = 1;\nreturn x;\n```\nHết.")});
        add({fixtureMessage(kRowBot, 13, true,
                            "# Kế hoạch\n## Bước một\nChữ **đậm**, `mã` và [trang chủ](https://doz.chat) hoặc "
                            "https://x.y/a. Hỏi @abcd hoặc /help.\n```cpp\nint main() { return 0; } // một dòng rất "
                            "dài để thấy thanh cuộn ngang của khối mã\n```\nHết.")});
        ChatMessage long_ = fixtureMessage(kRowBot, 9, true, QString("Đoạn dài. ").repeated(500));
        const int count = int(segmentsFor(long_)->size());
        // Shows no more than the last two pieces, enough to see one join and the end; max() keeps
        // the start at 0 if there is only one.
        for (int i = std::max(0, count - 2); i < count; ++i)
            add({long_}, i, count);
        // The 12 are 6 above and 6 below the rows. Two rows of 40 and 50 pixels with gaps of 6
        // give 114, and the second ends at 108.
        int height = 12;
        for (const auto &[row, gap] : rows)
            height += row.height() + gap;
        QImage sheet(560, height, QImage::Format_ARGB32);
        sheet.fill(QColor::fromRgba(palette.chatBack));
        QPainter p(&sheet);
        int y = 6;
        for (const auto &[row, gap] : rows) {
            y += gap;
            p.drawImage(QPoint(12, y), row);
            y += row.height();
        }
        // The painter is ended before the image is saved.
        p.end();
        EXPECT_TRUE(sheet.save(folder + (light ? "/bubbles-light.png" : "/bubbles-dark.png")));
    }
}

// Adds a lookup of the bot's data to the shared row fixture; the second started mark needs it.
class RowMarksTest : public RowTest {
protected:
    // The bot chat's partner as the chat list knows it.
    BotInfo botPartner() const
    {
        for (const ChatSummary &row : state->chatsState().chats())
            if (row.chat.id == kRowBot)
                return row.chat;
        // Without a row for the bot chat in the list, an empty partner is returned and the caller
        // still gets a value.
        return BotInfo{};
    }
};

// The marks for a person to look at: the started pills, a pinned and remembered own reply that
// was read, an unread own row and a row in its flash, in both themes.
TEST_F(RowMarksTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/marks");
    QDir().mkpath(folder);
    // Read up to id 81: the pinned reply is exactly the last one read, and message 82 below is the
    // unread one.
    state->chatsState()._sawReads(kRowPerson, ReadState{0, 81, 0});
    for (const bool light : {false, true}) {
        const DozPalette &palette = light ? DozPalette::light() : DozPalette::dark();
        DozPalette::setCurrent(palette);
        QWidget window;
        window.setAutoFillBackground(true);
        QPalette p = window.palette();
        p.setColor(QPalette::Window, QColor::fromRgba(palette.chatBack));
        window.setPalette(p);
        window.resize(520, 760);
        auto *layout = new QVBoxLayout(&window);
        ChatMessage start = fixtureMessage(kRowBot, 1, false, QStringLiteral("/start"));
        // The same mark twice, first without a partner and then with the bot's data, to show both
        // forms one above the other.
        layout->addWidget(new StartedMark({std::nullopt, start, std::nullopt}));
        layout->addWidget(new StartedMark({botPartner(), start, std::nullopt}));
        // The rows, painted one under the other.
        ChatMessage quoted = fixtureMessage(kRowPerson, 80, true, QStringLiteral("Tối nay đi ăn không?"));
        ChatMessage own = fixtureMessage(kRowPerson, 81, false, QStringLiteral("Đi chứ, 7 giờ nhé"));
        own.reply = ReplyRef::fromMessage(quoted, QStringLiteral("An"));
        PinEntry pin;
        pin.messageId = 81;
        pin.remember = true;
        QList<QImage> rows;
        // The pin is set before the row is shown and taken away before the next one, since show()
        // builds each row from the state of the actions at that time.
        actions->pinned = pin;
        show({own}, 496);
        rows.append(paintShown(palette));
        actions->pinned.reset();
        show({fixtureMessage(kRowPerson, 82, false, QStringLiteral("Chưa xem"))}, 496);
        rows.append(paintShown(palette));
        const MessageElement &flashed = show({fixtureMessage(kRowBot, 83, true, QStringLiteral("Tin vừa nhảy tới"))},
                                             496);
        // Painted here directly and not through paintShown(), which is given only a palette, while
        // this row needs a flash opacity too.
        QImage flash(496, flashed.height(), QImage::Format_ARGB32);
        flash.fill(QColor::fromRgba(palette.chatBack));
        {
            QPainter painter(&flash);
            RowPaint paint;
            paint.palette = &palette;
            paint.flashOpacity = 0.7;
            painterOf(kRowBot).paint(painter, flash.rect(), shown, paint);
        }
        rows.append(flash);
        auto *canvas = new RowViewport;
        // The images are captured by value, so the canvas has its own list to draw from at each
        // repaint.
        canvas->paintRows = [rows](QPainter &painter) {
            int y = 0;
            for (const QImage &row : rows) {
                painter.drawImage(QPoint(0, y), row);
                y += row.height() + 6;
            }
        };
        // The canvas draws its images itself and has no child widgets that would give it a height,
        // so the layout is told how much to keep.
        canvas->setMinimumHeight(400);
        layout->addWidget(canvas);
        layout->addStretch(1);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Lets pending layout and paint events run before the window is grabbed.
        QApplication::processEvents();
        EXPECT_TRUE(window.grab().save(folder + (light ? "/marks-light.png" : "/marks-dark.png")));
    }
}

} // namespace
} // namespace doz::test
