// The message bubble: widths, sender colours, the column's order and its switches, the meta row of
// pending and failed sends, the via line, quiet text, call and room rows, voice with its meta row,
// size labels, and review pictures of both themes.

#include "conversation/ui/bubble_fixture.h"

#include "conversation/ui/bubble_views.h"
#include "state/sends_state.h"
#include "conversation/ui/segment_list.h"

#include <QDir>
#include <QPushButton>

namespace doz::test {
namespace {

// Tests the width function on its own, with no widget involved. The test after this one expects
// the same numbers from built bubbles, so a changed limit has to be updated in both tables.
TEST(BubbleWidths, FollowTheWindow)
{
    struct Case {
        qreal window;
        BubbleWidths widths;
    };
    // Each row lists the bubble, content, voice and quote widths. At 300 the content is 260 - 24 =
    // 236 and voice shrinks with it. At 500 the content is 430 - 24 = 406, but voice stays at 300.
    // At 1200 the content is 420, far below 760 - 24, so its own limit applies. The quote is 220
    // in all three.
    const Case cases[] = {{300, {260, 236, 236, 220}}, {500, {430, 406, 300, 220}}, {1200, {760, 420, 300, 220}}};
    for (const Case &c : cases)
        EXPECT_EQ(bubbleWidths(c.window), c.widths) << c.window;
}

TEST_F(BubbleTest, EveryViewTakesTheWidthsOfItsWindow)
{
    standInsForEveryPart();
    struct Case {
        int window;
        int maxBubble, content, voice, quote;
    };
    for (const Case &c :
         {Case{300, 260, 236, 236, 220}, Case{500, 430, 406, 300, 220}, Case{1200, 760, 420, 300, 220}}) {
        // A long message's segment takes the whole bubble width; its quote, pictures and voice theirs.
        ChatMessage long_ = message(kBot, 5, true, QString(9000, QLatin1Char('a')));
        long_.reply = ReplyRef::makeDeleted(2);
        state->chatsState().putWindow(kBot, {long_}, true);
        BubbleInputs in = inputs({long_});
        // The count comes from the splitter itself, so the test keeps working if the length at
        // which a text is split changes.
        in.segmentCount = int(segmentsFor(long_)->size());
        Bubble &segment = show(std::move(in), c.window);
        EXPECT_EQ(segment.framed()->width(), c.maxBubble) << c.window;
        EXPECT_EQ(segment.findChild<QWidget *>("reply-quote")->width(), c.quote) << c.window;

        ChatMessage photo = message(kBot, 6, true);
        photo.file = file(kBot, "p1", "photo");
        ChatMessage voice = message(kBot, 7, true);
        voice.file = file(kBot, "v1", "voice");
        show(inputs({photo}), c.window);
        show(inputs({voice}), c.window);
        EXPECT_EQ(pictureWidth, c.content) << c.window;
        EXPECT_EQ(voiceWidth, c.voice) << c.window;
    }
}

TEST_F(BubbleTest, TheColumnKeepsItsOrderWithEveryPartPresent)
{
    standInsForEveryPart();
    const qint64 chat = kBot;
    ChatMessage head = message(chat, 10, true, "xem https://a.example/p.png");
    head.album = "al";
    ReplyRef ref = ReplyRef::makeDeleted(1);
    head.reply = ref;
    SavedFrom saved;
    saved.chat = 3;
    saved.name = "Nguồn";
    head.savedFrom = saved;
    ForwardFrom fwd;
    fwd.id = 4;
    fwd.name = "Bạn cũ";
    head.forwardFrom = fwd;
    head.file = file(chat, "p1", "photo");
    // The plan card takes the message's text inside it, which is why the expected order below has
    // no rich-text entry of its own.
    head.card = PlanCardRef{};
    ChatMessage gone = message(chat, 11, true);
    gone.file = file(chat, "g1", "photo");
    gone.file->gone = true;
    ChatMessage staging = message(chat, 12, true);
    // Pending together with an empty file id makes this a staged picture. With no file id to use,
    // its key is built from the message id, 12.
    staging.pending = true;
    staging.file = file(chat, "", "photo");
    ChatMessage photo = message(chat, 13, true);
    photo.file = file(chat, "p2", "photo");
    ChatMessage video = message(chat, 14, true);
    video.file = file(chat, "m1", "video", "video/mp4");
    video.file->name = "clip.mp4";
    ChatMessage doc = message(chat, 15, true);
    doc.file = file(chat, "d1", "document", "application/pdf");
    ChatMessage audio = message(chat, 16, true);
    audio.file = file(chat, "a1", "audio", "audio/mpeg");

    // The messages are passed in a different order from the one expected on screen: head carries a
    // live photo and comes first, yet the deleted file and the staged picture are shown above the
    // album. The column sorts by kind of part, not by message.
    BubbleInputs in = inputs({head, gone, staging, photo, video, doc, audio});
    in.senderName = "Bình";
    in.onOpenPlan = [] {};
    Bubble &bubble = show(std::move(in));
    // Keys end in the file id for deleted files, videos and documents, and in chat id and message
    // id for voice, so the audio of message 16 is voice-11-16. The photos p1 and p2 share the
    // single pictures entry.
    const QStringList expected = {"reply-quote",       "saved-from", "forward-from", "sender-name", "gone-file-g1",
                                  "staged-picture-12", "pictures",   "video-m1",     "file-row-d1", "voice-11-16",
                                  "plan-card",         "link-album", "meta-row"};
    const QStringList keys = columnKeys(bubble);
    EXPECT_EQ(keys, expected);
    // The order on screen is the same: each part lies below the one before it.
    int lastBottom = -1;
    // Starting from -1 lets the first part sit at the very top. QRect::bottom() is top + height -
    // 1, so a part of height 20 at 0 ends at 19 and the next one normally starts at 20 or lower.
    for (QWidget *child : bubble.column()) {
        EXPECT_GE(child->geometry().top(), lastBottom) << child->objectName().toStdString();
        lastBottom = child->geometry().bottom();
    }
    // The album holds the live photos only; the text sits inside the plan card.
    EXPECT_EQ(pictureFiles.size(), 2);
    EXPECT_TRUE(bubble.findChild<QWidget *>("plan-card")->findChild<QWidget *>("rich-text"));
}

// Shows the same message twice, first with callbacks and then without. The message data is
// identical, so any difference between the two bubbles comes from the callbacks alone.
TEST_F(BubbleTest, AMissingCallbackSwitchesItsPartOff)
{
    standInsForEveryPart();
    int replies = 0;
    ChatMessage m = message(kBot, 10, true, "kế hoạch");
    ReplyRef ref;
    ref.id = 3;
    ref.text = "gốc";
    m.reply = ref;
    m.card = PlanCardRef{};

    BubbleInputs with = inputs({m});
    with.onQuoteTap = [](qint64) {};
    with.onOpenPlan = [] {};
    with.onReply = [&](const ChatMessage &) { ++replies; };
    bool hovered = false;
    // Has to be set before the bubble is shown, and stays set for the second bubble. That one
    // leaves hovered false because it has no onReply, not because the hook is gone.
    bubbleParts().replyHover = [&](QWidget *, bool, std::function<void()>) { hovered = true; };
    Bubble &full = show(std::move(with));
    EXPECT_TRUE(quote->onTap);
    EXPECT_TRUE(full.findChild<QWidget *>("plan-card"));
    EXPECT_TRUE(full._canReply());
    EXPECT_TRUE(hovered);

    hovered = false;
    // Dropping the recorded quote makes sure the next check reads the quote of the second bubble
    // and not a leftover of the first.
    quote.reset();
    Bubble &bare = show(inputs({m}));
    EXPECT_FALSE(quote->onTap);
    EXPECT_FALSE(bare.findChild<QWidget *>("plan-card"));
    // Without the plan card its text is not lost: it moves back into an ordinary rich-text part.
    EXPECT_TRUE(bare.findChild<QWidget *>("rich-text"));
    EXPECT_FALSE(bare._canReply());
    EXPECT_FALSE(hovered);
}

TEST_F(BubbleTest, QuietTextCallsRoomsAndVoiceEachTakeTheirOwnShape)
{
    standInsForEveryPart();
    // Every message of an incoming row carries a kind hint: plain quiet text, no rich text.
    ChatMessage receipt = message(kBot, 3, true, "Đã nhận **tiền**");
    receipt.kindHint = "receipt";
    Bubble &quiet = show(inputs({receipt}));
    auto *text = quiet.findChild<QLabel *>("quiet-3");
    ASSERT_TRUE(text);
    // The asterisks are still there, which shows that the quiet label does not interpret the
    // markup.
    EXPECT_TRUE(text->text().contains("**tiền**"));
    EXPECT_FALSE(quiet.findChild<QWidget *>("rich-text"));

    // A call record shows its call line in place of the text.
    bubbleParts().callLine = [](const ChatMessage &, std::function<void()> callBack, QColor) {
        return standIn(callBack ? "call-line-back" : "call-line");
    };
    ChatMessage call = message(kPerson, 4, true, "Cuộc gọi");
    call.call = CallLine{};
    Bubble &called = show(inputs({call}));
    EXPECT_TRUE(called.findChild<QWidget *>("call-line"));
    EXPECT_FALSE(called.findChild<QWidget *>("rich-text"));

    // A room value: an ordinary bubble without a room controller, the room line with one.
    ChatMessage room = message(kGroup, 5, true, "Phòng gọi");
    room.room = "r1";
    // This bubble must be shown before the two room hooks below are set, since bubbleParts() is
    // shared by the bubbles that follow.
    Bubble &plain = show(inputs({room}));
    EXPECT_TRUE(plain.findChild<QWidget *>("rich-text"));
    EXPECT_FALSE(plain.findChild<QWidget *>("room-line-5"));
    // The hook answers that the chat has no room, and the room line is still expected: an ended or
    // unknown room does not turn the message back into a bubble.
    bubbleParts().roomOfChat = [](qint64) { return std::optional<RoomBlock>(); };
    bubbleParts().roomLine = [](const QString &text, std::function<void()>) { return standIn(text); };
    Bubble &line = show(inputs({room}));
    EXPECT_TRUE(line.findChild<QWidget *>("room-line-5"));
    EXPECT_FALSE(line.framed()->isVisible());

    // A voice message without text carries the meta row inside its view; with text it sits below.
    ChatMessage voice = message(kBot, 6, true);
    voice.file = file(kBot, "v1", "voice");
    Bubble &bare = show(inputs({voice}));
    EXPECT_TRUE(voiceHadMeta);
    // The column lists just the voice view. The meta row is found inside that view because
    // findChild searches all levels, not only direct children.
    EXPECT_EQ(columnKeys(bare), QStringList{"voice-11-6"});
    EXPECT_TRUE(bare.findChild<QWidget *>("voice-11-6")->findChild<QWidget *>("meta-row"));
    voice.text = "chú thích";
    Bubble &captioned = show(inputs({voice}));
    EXPECT_FALSE(voiceHadMeta);
    EXPECT_EQ(columnKeys(captioned), QStringList({"voice-11-6", "rich-text", "meta-row"}));
}

// The link album is held back only when both conditions meet: the chat's person is a stranger and
// the message is incoming. The second check keeps the stranger but sends the message from this
// side; the third keeps it incoming but uses a bot chat.
TEST_F(BubbleTest, PictureLinksFromAStrangerShowNoLinkAlbum)
{
    standInsForEveryPart();
    ChatSummary stranger = chatRow(kPerson, "An", true);
    stranger.chat.person->stranger = true;
    state->chatsState().setChats({chatRow(kBot, "Alpha", false), stranger});
    const QString text = "ảnh https://a.example/p.png";
    EXPECT_FALSE(show(inputs({message(kPerson, 3, true, text)})).findChild<QWidget *>("link-album"));
    EXPECT_TRUE(show(inputs({message(kPerson, 4, false, text)})).findChild<QWidget *>("link-album"));
    EXPECT_TRUE(show(inputs({message(kBot, 5, true, text)})).findChild<QWidget *>("link-album"));
}

TEST(SizeLabel, KilobytesRoundUpAndMegabytesKeepOneDecimal)
{
    // Kilobytes are rounded up: 1 byte gives 1 KB, and 1'048'575 / 1024 is just under 1024, so it
    // gives 1024 KB. One byte more reaches 1024 × 1024 and switches to megabytes, where 5'500'000
    // / 1'048'576 = 5.245 becomes 5.2.
    const std::pair<qint64, QString> cases[] = {{0, "0 KB"},           {1, "1 KB"},
                                                {1'000, "1 KB"},       {1'048'575, "1024 KB"},
                                                {1'048'576, "1.0 MB"}, {5'500'000, "5.2 MB"}};
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(_size(bytes), text) << bytes;
}

TEST_F(BubbleTest, FilesShowAsRowsBoxesAndStagedPreviews)
{
    ChatMessage doc = message(kBot, 3, false);
    doc.file = file(kBot, "d1", "document");
    doc.file->size = 1'048'576;
    ChatMessage sending = message(kBot, SendsState::kStagedBase + 9, false);
    sending.pending = true;
    sending.file = file(kBot, "", "video", "video/mp4");
    ChatMessage gone = message(kBot, 4, false);
    gone.file = file(kBot, "g1", "voice");
    gone.file->gone = true;
    gone.file->size = 5'500'000;
    Bubble &bubble = show(inputs({doc, sending, gone}));
    auto *row = bubble.findChild<FileRow *>("file-row-d1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sizeLine(), "1.0 MB · bấm để tải");
    // A file still being sent has no id: no "bấm để tải", not tappable.
    auto *pendingRow = bubble.findChild<FileRow *>("file-row-1");
    ASSERT_TRUE(pendingRow);
    EXPECT_EQ(pendingRow->sizeLine(), "2 KB");
    auto *box = bubble.findChild<QWidget *>("gone-file-g1");
    ASSERT_TRUE(box);
    // The accessible name writes the size with a decimal comma, 5,2, where the _size label for the
    // same 5'500'000 bytes has 5.2.
    EXPECT_EQ(box->accessibleName(), "Tin thoại đã xoá · 5,2 MB");
}

} // namespace
} // namespace doz::test
