// The microphone's fault card: each fault's words, the install command put on the clipboard, the
// settings button, and the card over a chat's composer following the app's recording session on a
// scripted recorder.

#include "voice/ui/mic_fault_card.h"

#include "appearance/doz_palette.h"
#include "base/debug_log.h"
#include "l10n/l10n.h"
#include "send/send_fixture.h"
#include "state/voice_state.h"
#include "support/print_qstring.h"
#include "support/shown_words.h"
#include "voice/clip_files.h"
#include "voice/scripted_recorder.h"
#include "voice/ui/session_composer_voice.h"
#include "widgets/controls/dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// Takes the addresses the desktop services would open.
class SettingsOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // The desktop services find this slot by the name "open" at run time, so it must stay a slot
    // that takes a QUrl. A change of name would still compile and only fail when an address is
    // opened.
    void open(const QUrl &url) { opened << url; }
};

// A missing label gives an empty string and no crash, so a comparison with real words fails for a
// missing label just as it does for a wrong one.
QString labelText(const QWidget &root, const char *key)
{
    const auto *label = root.findChild<QLabel *>(QLatin1String(key));
    return label ? label->text() : QString();
}

bool has(const QWidget &root, const char *key)
{
    return root.findChild<QWidget *>(QLatin1String(key)) != nullptr;
}

// Builds one card for each row and looks its parts up by object name. The platform matters for a
// refused microphone: on macOS the card names the privacy setting and offers a button, elsewhere
// it says the same as for a missing device.
TEST(MicFaultCard, EachFaultSaysWhatHappenedAndWhatToDo)
{
    struct Case {
        MicFault fault;
        MicPlatform platform;
        const char *title;
        const char *body;
        bool copy;
        bool open;
    };
    const QList<Case> cases{
        {MicFault::denied, MicPlatform::other, "Không thấy micro",
         "Cắm micro hoặc bật micro trong cài đặt của máy rồi thử lại.", false, false},
        {MicFault::denied, MicPlatform::macos, "Micro đang tắt cho DOZ Chat",
         "Bật DOZ Chat trong Cài đặt hệ thống › Quyền riêng tư › Micro.", false, true},
        {MicFault::noDevice, MicPlatform::other, "Không thấy micro",
         "Cắm micro hoặc bật micro trong cài đặt của máy rồi thử lại.", false, false},
        {MicFault::missingTools, MicPlatform::other, "Thiếu ffmpeg / parecord",
         "DOZ Chat trên Linux cần hai chương trình này để ghi âm. Cài bằng lệnh:", true, false},
        {MicFault::lost, MicPlatform::macos, "Micro đã ngắt giữa chừng", "Phần đã ghi vẫn còn — nghe lại hoặc gửi.",
         false, false},
        {MicFault::empty, MicPlatform::other, "Bản ghi trống, chưa gửi", "Micro không ghi được gì — thử ghi lại.",
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // The empty second argument is the settings callback. The macOS card for a refused
        // microphone must show its button even without one.
        MicFaultCard card(c.fault, {}, c.platform);
        EXPECT_EQ(card.objectName(), "mic-fault");
        EXPECT_EQ(labelText(card, "mic-fault-title"), QString::fromUtf8(c.title));
        EXPECT_EQ(labelText(card, "mic-fault-body"), QString::fromUtf8(c.body));
        EXPECT_TRUE(has(card, "mic-fault-icon"));
        EXPECT_TRUE(has(card, "mic-fault-close"));
        // The copy button and the command's label belong together: both are there for the missing
        // tools and absent otherwise.
        EXPECT_EQ(has(card, "mic-fault-copy"), c.copy);
        EXPECT_EQ(has(card, "mic-fault-command"), c.copy);
        EXPECT_EQ(has(card, "mic-fault-open"), c.open);
    }
}

TEST(MicFaultCard, InEnglishEveryFaultSpeaksEnglish)
{
    // The language is set for the whole app, and the other tests here expect Vietnamese, so it is
    // set back at the end. The checks between are all EXPECT, so a failed one does not skip that
    // last line.
    setAppLanguage(QStringLiteral("en"));
    for (const MicFault fault :
         {MicFault::denied, MicFault::noDevice, MicFault::missingTools, MicFault::lost, MicFault::empty}) {
        for (const MicPlatform platform : {MicPlatform::other, MicPlatform::macos}) {
            MicFaultCard card(fault, {}, platform);
            const QStringList words = shownWords(card);
            // A card that showed no words would pass the search for Vietnamese ones, so at least
            // three must be there.
            EXPECT_GE(words.size(), 3) << int(fault);
            EXPECT_EQ(vietnameseAmong(words), QStringList()) << int(fault) << " " << int(platform);
        }
    }
    MicFaultCard none(MicFault::noDevice, {}, MicPlatform::other);
    EXPECT_EQ(labelText(none, "mic-fault-title"), "No microphone found");
    setAppLanguage(QStringLiteral("vi"));
}

TEST(MicFaultCard, TheCommandIsCopiedWithANoticeAndCloseCallsBack)
{
    QWidget window;
    window.resize(600, 200);
    int closed = 0;
    // The window owns the card, which goes away with it at the end of the test.
    auto *card = new MicFaultCard(MicFault::missingTools, {}, MicPlatform::other, &window);
    QObject::connect(card, &MicFaultCard::closed, [&closed] { ++closed; });
    card->resize(560, card->sizeHint().height());
    window.show();
    const auto *command = card->findChild<QLabel *>(QStringLiteral("mic-fault-command"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->text(), "sudo apt install ffmpeg pulseaudio-utils");
    EXPECT_TRUE(command->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Emptied first, so the text found after the click can only have come from the button.
    QApplication::clipboard()->clear();
    auto *copy = card->findChild<QPushButton *>(QStringLiteral("mic-fault-copy"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->toolTip(), "Chép");
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "sudo apt install ffmpeg pulseaudio-utils");
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Đã chép");
    // The notice belongs to the whole app and not to this window, so it is taken down before it
    // can show up in another test.
    TopNotice::clear();
    auto *close = card->findChild<QPushButton *>(QStringLiteral("mic-fault-close"));
    EXPECT_EQ(close->toolTip(), "Đóng");
    close->click();
    EXPECT_EQ(closed, 1);
}

// The handler for the settings scheme catches the address before the desktop gets it, so no real
// settings page opens. The card's callback notes the help it was given and then runs the real
// openMicSettings, so one click tests both the card and the opener.
TEST(MicFaultCard, TheSettingsButtonOpensTheMicrophonePrivacyPage)
{
    SettingsOpener desktop;
    const QString scheme = QStringLiteral("x-apple.systempreferences");
    QDesktopServices::setUrlHandler(scheme, &desktop, "open");
    QList<MicHelp> asked;
    MicFaultCard card(
        MicFault::denied,
        [&asked](MicHelp help) -> QCoro::Task<> {
            asked << help;
            co_await openMicSettings(help);
        },
        MicPlatform::macos);
    auto *open = card.findChild<QPushButton *>(QStringLiteral("mic-fault-open"));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text(), "Mở Cài đặt hệ thống");
    open->click();
    // The outcome is not checked here on purpose: the handler must be taken off first, and a wait
    // that ran out shows up as a wrong count below.
    spinUntil([&] { return !desktop.opened.isEmpty(); });
    // Taken off before the first ASSERT that follows, since a test that returned early would leave
    // the handler pointing at a destroyed object.
    QDesktopServices::unsetUrlHandler(scheme);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0], micHelp(MicPlatform::macos));
    ASSERT_EQ(desktop.opened.size(), 1);
    EXPECT_EQ(desktop.opened[0].toString(),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
    // Help with nothing to open does nothing, and never fails toward the caller.
    await(openMicSettings(micHelp(MicPlatform::other)));
    // Still the one address from the click, so the second call added none.
    EXPECT_EQ(desktop.opened.size(), 1);
}

// Saves one picture for each of the five faults in each of the two palettes, ten in all, for
// someone to look at. The test itself checks only that each file could be written.
TEST(MicFaultCard, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/mic");
    QDir().mkpath(folder);
    const QList<std::pair<MicFault, const char *>> faults{{MicFault::denied, "denied"},
                                                          {MicFault::noDevice, "no-device"},
                                                          {MicFault::missingTools, "missing-tools"},
                                                          {MicFault::lost, "lost"},
                                                          {MicFault::empty, "empty"}};
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // Set before the card is built, so the card takes its colours from the palette that the
        // file is named after.
        DozPalette::setCurrent(*palette);
        for (const auto &[fault, name] : faults) {
            QWidget frame;
            frame.setObjectName(QStringLiteral("reviewframe"));
            frame.setStyleSheet(QStringLiteral("#reviewframe{background:%1;}").arg(QColor(palette->ink).name()));
            // The refused permission as a Mac shows it: the one card with a settings button.
            auto *card = new MicFaultCard(fault, {},
                                          fault == MicFault::denied ? MicPlatform::macos : MicPlatform::other, &frame);
            card->move(12, 10);
            card->resize(560, card->sizeHint().height());
            // Leaves the same edge all round: 12 + 560 + 12 gives the width of 584, and the card's
            // top at 10 with 20 added to its height leaves 10 below.
            frame.resize(584, card->sizeHint().height() + 20);
            frame.show();
            QCoreApplication::processEvents();
            // Showing the window can give a button the focus, and its focus mark would then be in
            // the picture. The events are run once more afterwards, so the card is painted without
            // it.
            if (QWidget *focused = QApplication::focusWidget())
                focused->clearFocus();
            QCoreApplication::processEvents();
            const QString file = QStringLiteral("%1/%2-%3.png")
                                     .arg(folder, QLatin1String(name),
                                          palette->isLight() ? QStringLiteral("light") : QStringLiteral("dark"));
            EXPECT_TRUE(frame.grab().save(file)) << file.toStdString();
        }
    }
    DozPalette::setCurrent(DozPalette::dark());
}

// The card over a chat's composer, on the app's real session with a scripted recorder.
class MicFaultSlotTest : public SendTest {
protected:
    MicFaultSlotTest()
    {
        // The factory holds its own share of the script, and each recorder it makes reads the same
        // one. A test can therefore change the script's fields between recordings without setting
        // the factory again.
        setRecorderBackendFactory([s = script] { return std::make_unique<scripted_recorder::ScriptedRecorder>(s); });
        port = std::make_unique<SessionComposerVoice>(*state);
    }
    ~MicFaultSlotTest() override
    {
        // The port works on the state that the base class holds, so it goes first, while that
        // state is still there.
        port.reset();
        // An empty factory takes the scripted recorder away again, so the tests that follow do not
        // get it.
        setRecorderBackendFactory({});
        QDir(voiceClipDir()).removeRecursively();
    }
    VoiceSession &session() { return state->voice().session(); }

    // Set up by its initialiser before the constructor's body runs, which is what lets the factory
    // capture it there.
    std::shared_ptr<scripted_recorder::RecorderScript> script = std::make_shared<scripted_recorder::RecorderScript>();
    std::unique_ptr<SessionComposerVoice> port;
};

// Two slots share one port and differ only in their chat. The fault itself lives in the session: a
// failed start sets it, and closing the card or a new recording clears it, while each slot shows a
// card only for its own chat.
TEST_F(MicFaultSlotTest, TheCardShowsInItsChatUntilClosedOrANewRecording)
{
    MicFaultSlot here(kBot, port.get());
    MicFaultSlot elsewhere(kBot + 1, port.get());
    EXPECT_FALSE(here.card());
    // The recorder's start throws as it would with parecord not installed; the session turns that
    // into the missingTools fault and a false result, and nothing is thrown to the caller.
    script->startFails = [] { throw RecorderError("ProcessException", "parecord: not found"); };
    EXPECT_FALSE(await(session().start(kBot, true)));
    ASSERT_TRUE(here.card());
    EXPECT_EQ(here.card()->fault(), MicFault::missingTools);
    EXPECT_FALSE(elsewhere.card()) << "another chat shows nothing";
    here.card()->findChild<QPushButton *>(QStringLiteral("mic-fault-close"))->click();
    // Closing the card reaches back to the session: its fault is gone too, so the slot has nothing
    // left to show.
    EXPECT_FALSE(session().fault());
    EXPECT_FALSE(here.card());

    // startFails is still set from above, yet the fault is now denied: a refused permission
    // decides the matter before the recorder's start is tried.
    script->permission = false;
    EXPECT_FALSE(await(session().start(kBot, true)));
    ASSERT_TRUE(here.card());
    EXPECT_EQ(here.card()->fault(), MicFault::denied);
    // Both obstacles have to go, the refusal and the failing start, or this recording would fail
    // as well and leave a card in place.
    script->permission = true;
    script->startFails = {};
    EXPECT_TRUE(await(session().start(kBot, true)));
    EXPECT_FALSE(here.card()) << "a new recording clears it";
    // The last start succeeded, so a recording is still running; it is ended here, before the
    // fixture takes the port and the clip folder away.
    await(session().reset());
}

} // namespace
} // namespace doz::test

#include "mic_fault_card_test.moc"
