// The reply quote (what it says for each kind of quoted message, its tap, cursor and
// accessibility node) and the hover reply button beside a bubble.
#include "api/api.h"
#include "appearance/doz_palette.h"
#include "models/chat_file.h"
#include "models/message_refs.h"
#include "widgets/controls/dialogs.h"
#include "conversation/ui/reply_quote.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace doz::test {
namespace {

// Checks what a reply quote says, how it reacts to a tap and what it tells accessibility tools.
// Two helpers build the quoted message and its file; shown() puts a quote in a window of its own
// and waits until it is on screen, after which a test reads its lines or clicks it. The windows
// live until TearDown, so several quotes can be compared in one test. The last test saves pictures
// in both palettes.
ReplyRef reference(const QString &text = QString())
{
    ReplyRef r;
    r.id = 7;
    r.fromBot = true;
    r.name = QStringLiteral("Lan");
    r.text = text;
    return r;
}

ChatFile fileOf(const QString &kind)
{
    ChatFile f;
    f.id = QStringLiteral("f1");
    f.kind = kind;
    f.name = QStringLiteral("ghi-chu.m4a");
    // A voice file alone gets a duration, and 65,000 ms is the 1:05 that the table of texts
    // expects.
    if (kind == QLatin1String("voice")) {
        VoiceInfo voice;
        voice.durationMs = 65'000;
        f.voice = voice;
    }
    return f;
}

class ReplyQuoteTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The notice, the windows and the palette outlast a single test unless cleared. The
        // palette has to be put back because the picture test ends on the light one.
        TopNotice::clear();
        windows.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        DozPalette::setCurrent(DozPalette::dark());
    }

    QWidget *window(int width = 360)
    {
        windows.push_back(std::make_unique<QWidget>());
        QWidget *w = windows.back().get();
        w->resize(width, 400);
        // Given its parent here, the layout is installed on the window and owned by it.
        new QVBoxLayout(w);
        return w;
    }

    // The reference stays good until TearDown destroys the windows.
    ReplyQuote &shown(ReplyQuote::Inputs in, int width = 360)
    {
        QWidget *w = window(width);
        auto *quote = new ReplyQuote(std::move(in));
        w->layout()->addWidget(quote);
        // The stretch takes the spare height, so the quote keeps its own instead of filling the
        // window.
        static_cast<QVBoxLayout *>(w->layout())->addStretch(1);
        w->show();
        // A function that returns a value cannot use ASSERT_TRUE, so a window that fails to appear
        // is noted and the test goes on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        return *quote;
    }

    std::vector<std::unique_ptr<QWidget>> windows;
};

TEST_F(ReplyQuoteTest, EachKindOfQuotedMessageSaysWhatTheTableSays)
{
    ReplyRef deleted = reference(QStringLiteral("đã nói"));
    deleted.deleted = true;
    ReplyRef hidden = reference(QStringLiteral("bí mật"));
    hidden.hidden = true;
    ReplyRef photo = reference();
    photo.file = fileOf(QStringLiteral("photo"));
    ReplyRef voice = reference();
    voice.file = fileOf(QStringLiteral("voice"));
    // Just an id is given here, so the name in the expected line comes from the name passed to the
    // widget.
    const ReplyRef idOnly = ReplyRef::makeIdOnly(7);
    // No client comes with the address, so the picture cannot load; the table asks whether a place
    // for it is shown, not whether it arrives.
    const PictureProvider thumb{{QUrl(QStringLiteral("http://127.0.0.1:9/t.jpg")), {}, 0}, nullptr};
    const struct {
        const char *what;
        ReplyRef reply;
        QString name, text, label;
        bool italic, thumbShown, button;
        Qt::CursorShape cursor;
    } cases[] = {
        {"deleted", deleted, QString(), "Tin đã bị xoá", "Tin đã bị xoá", true, false, true, Qt::PointingHandCursor},
        {"hidden", hidden, QString(), "Tin bị ẩn", "Tin bị ẩn", false, false, false, Qt::ArrowCursor},
        {"photo", photo, "Lan", "Ảnh", "Trả lời Lan: Ảnh. Chạm để xem tin gốc", false, true, true,
         Qt::PointingHandCursor},
        {"voice", voice, "Lan", "Tin thoại · 1:05", "Trả lời Lan: Tin thoại · 1:05. Chạm để xem tin gốc", false, true,
         true, Qt::PointingHandCursor},
        {"id only", idOnly, "Lan", QString(), "Trả lời Lan: . Chạm để xem tin gốc", false, true, true,
         Qt::PointingHandCursor},
    };
    for (const auto &c : cases) {
        // Each case gets the same jump callback and picture. The hidden one must ignore both: no
        // thumbnail, no button role, an arrow cursor. The deleted one drops the thumbnail but
        // stays a button, because a tap on it still gives an answer.
        auto &quote = shown({c.reply, QStringLiteral("Lan"), std::nullopt, [] {}, thumb});
        EXPECT_EQ(quote.nameLine(), c.name) << c.what;
        EXPECT_EQ(quote.textLine(), c.text) << c.what;
        EXPECT_EQ(quote.deleted(), c.italic) << c.what;
        EXPECT_EQ(quote.thumbShown(), c.thumbShown) << c.what;
        // The flag and the child widget must agree, so a thumbnail reported as hidden is really
        // not there.
        EXPECT_EQ(bool(quote.findChild<QWidget *>("reply-quote-thumb")), c.thumbShown) << c.what;
        EXPECT_TRUE(quote.findChild<QWidget *>("reply-quote-line")) << c.what;
        EXPECT_EQ(quote.cursor().shape(), c.cursor) << c.what;
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(&quote);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->text(QAccessible::Name), c.label) << c.what;
        EXPECT_EQ(node->role() == QAccessible::Button, c.button) << c.what;
        EXPECT_EQ(node->childCount(), 0) << c.what << ": the texts inside are not read apart";
    }
}

TEST_F(ReplyQuoteTest, TapsJumpOrTellThatTheMessageIsGone)
{
    // Shared by all three quotes, so staying at 1 shows that neither the deleted one nor the one
    // without a callback jumped.
    int jumps = 0;
    auto &live = shown({reference(QStringLiteral("xin chào")), QStringLiteral("Lan"), std::nullopt, [&] { ++jumps; }});
    QTest::mouseClick(&live, Qt::LeftButton, {}, QPoint(live.width() - 4, live.height() - 3)); // an empty part
    EXPECT_EQ(jumps, 1);

    ReplyRef gone = reference(QStringLiteral("xin chào"));
    gone.deleted = true;
    // It has a jump callback as well, but a deleted message gives a notice in its place.
    auto &deleted = shown({gone, QStringLiteral("Lan"), std::nullopt, [&] { ++jumps; }});
    QTest::mouseClick(&deleted, Qt::LeftButton);
    EXPECT_EQ(jumps, 1);
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), QStringLiteral("Tin này không còn nữa"));

    // With an empty callback there is nothing to tap: the cursor stays an arrow and the click does
    // nothing.
    auto &untappable = shown({reference(QStringLiteral("xin chào")), QStringLiteral("Lan"), std::nullopt, {}});
    EXPECT_EQ(untappable.cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(&untappable, Qt::LeftButton);
    EXPECT_EQ(jumps, 1);
}

TEST_F(ReplyQuoteTest, NeverNarrowerThan120AndAFailedThumbShowsTheIcon)
{
    // The window is asked to be 100 wide; the quote's minimum of 120 goes through the layout and
    // wins.
    auto &small = shown({reference(QStringLiteral("ừ")), QString(), std::nullopt, {}}, 100);
    EXPECT_EQ(small.minimumSizeHint().width(), 120);
    EXPECT_GE(small.width(), 120);

    ReplyRef photo = reference();
    photo.file = fileOf(QStringLiteral("photo"));
    // No client can fetch it: the load fails.
    auto &quote = shown({photo,
                         QStringLiteral("Lan"),
                         std::nullopt,
                         {},
                         PictureProvider{{QUrl(QStringLiteral("http://127.0.0.1:9/t.jpg")), {}, 0}, nullptr}});
    // The load fails some time after the quote is shown, so the flag is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return quote.thumbFailed(); }, 2000));
    // The icon takes the thumbnail's place at the same 32x32, so the text beside it does not move.
    EXPECT_EQ(quote.findChild<QWidget *>("reply-quote-thumb")->size(), QSize(32, 32));
}

TEST_F(ReplyQuoteTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/marks");
    QDir().mkpath(folder);
    // Dark first, then light; the palette is set before the widgets are made so that they are
    // built with its colours.
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        QWidget *w = window(300);
        // A bare window would show the system colour; filling it with the bubble colour shows the
        // quotes on the background they have in a chat.
        w->setAutoFillBackground(true);
        QPalette p = w->palette();
        p.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().theirBubble));
        w->setPalette(p);
        ReplyRef gone = reference();
        gone.deleted = true;
        ReplyRef hidden = reference();
        hidden.hidden = true;
        ReplyRef voice = reference();
        voice.file = fileOf(QStringLiteral("voice"));
        ReplyRef photo = reference();
        photo.file = fileOf(QStringLiteral("photo"));
        for (const ReplyRef &r : {reference(QStringLiteral("Một câu trả lời khá dài để thấy dấu ba chấm ở cuối dòng")),
                                  gone, hidden, voice})
            w->layout()->addWidget(new ReplyQuote({r, QStringLiteral("Nguyễn Thị Lan"), std::nullopt, [] {}}));
        // Kept in a variable because its failed load is waited for below, and it has a name colour
        // of its own.
        auto *thumb = new ReplyQuote(
            {photo, QStringLiteral("Lan"), QColor(0xA78BFA), [] {},
             PictureProvider{{QUrl(QStringLiteral("http://127.0.0.1:9/t.jpg")), {}, 0}, nullptr}});
        w->layout()->addWidget(thumb);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        // Without this wait the picture could be taken before the icon has replaced the thumbnail.
        EXPECT_TRUE(QTest::qWaitFor([&] { return thumb->thumbFailed(); }, 2000));
        w->grab().save(folder + (light ? "/reply-quote-light.png" : "/reply-quote-dark.png"));
    }
}

} // namespace
} // namespace doz::test
