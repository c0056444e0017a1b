/*
 * Gives bubble tests a seeded state and a short path to a live widget: the free helpers build
 * messages and files, `inputs` wraps them with the state, and `show` puts a Bubble into an exposed
 * window that the fixture keeps. The drawing hooks returned by `bubbleParts()` are shared by the
 * whole process, so they are reset before and after each test. Hooks installed by
 * `standInsForEveryPart` write what they receive into the fixture's fields, so they must be in
 * place before the bubble is shown.
 */
#pragma once

// A signed-in state with a bot chat, a person chat and a group, bubbles made in a window of a
// chosen width, and plain stand-in views for the parts other features draw inside a bubble
// (each a label keyed by its part, recording what it was given).

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "conversation/ui/bubble.h"
#include "conversation/ui/bubble_parts.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/controls/dialogs.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {

constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;
constexpr qint64 kPerson = 21;
// Group chats have negative ids below the base; this one is group 5 in server paths such as
// /api/v1/groups/5/callback.
constexpr qint64 kGroup = -kGroupIdBase - 5;

inline ChatSummary chatRow(qint64 id, const QString &name, bool person, bool group = false)
{
    ChatSummary summary;
    summary.chat.id = id;
    summary.chat.username = name.toLower();
    summary.chat.storedName = name;
    summary.chat.isPerson = person;
    summary.chat.isGroup = group;
    if (person) {
        PersonInfo info;
        info.id = id;
        info.name = name;
        summary.chat.person = info;
    }
    return summary;
}

// `botId` takes the chat's id whatever its kind, so person and group messages go through it too.
inline ChatMessage message(qint64 chatId, qint64 id, bool incoming, const QString &text = QString())
{
    ChatMessage m;
    m.id = id;
    m.botId = chatId;
    m.fromBot = incoming;
    m.text = text;
    // Built as local time and then converted, so a clock shown in local time reads 09:05 in
    // whatever zone the test runs.
    m.date = QDateTime(QDate(2026, 12, 1), QTime(9, 5)).toUTC();
    return m;
}

inline ChatFile file(qint64 chatId, const QString &id, const QString &kind, const QString &mime = QString())
{
    ChatFile f;
    f.botId = chatId;
    f.id = id;
    f.kind = kind;
    f.mime = mime;
    f.name = id + QStringLiteral(".bin");
    f.size = 2048;
    return f;
}

class BubbleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bubbleParts() = BubbleParts{};
        state->setUser(account(kSelf));
        state->chatsState().setChats(
            {chatRow(kBot, "Alpha", false), chatRow(kPerson, "An", true), chatRow(kGroup, "Đọc sách", false, true)});
    }
    void TearDown() override
    {
        // The hooks go first, since those installed by the fixture hold `this`.
        bubbleParts() = BubbleParts{};
        TopNotice::clear();
        // Bubbles were given a raw pointer to the state, so they are destroyed while it still
        // exists. Sending the deferred deletes next clears what they left to `deleteLater`,
        // instead of letting it run into the next test.
        windows.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Language and palette are global too; a test that switched them would otherwise change
        // the next one.
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    BubbleInputs inputs(QList<ChatMessage> group)
    {
        BubbleInputs in;
        in.state = state.get();
        in.group = std::move(group);
        in.read = true;
        return in;
    }

    // The bubble in a shown window of the given width.
    Bubble &show(BubbleInputs in, int windowWidth = 500)
    {
        auto window = std::make_unique<QWidget>();
        window->resize(windowWidth, 700);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto *bubble = new Bubble(std::move(in));
        // Adding to the layout makes the window the bubble's parent and owner. Top alignment and
        // the stretch below keep the bubble at its own height instead of filling the 700 pixels.
        layout->addWidget(bubble, 0, Qt::AlignTop);
        layout->addStretch(1);
        window->show();
        // Geometry is only meaningful once the window is exposed and its layout has run, hence the
        // wait and the event pass before returning.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QApplication::processEvents();
        windows.push_back(std::move(window));
        // The reference is good until the window is reset or `windows` is cleared.
        return *bubble;
    }

    // A plain label standing for a part another feature draws.
    static QLabel *standIn(const QString &key, int width = 120, int height = 20)
    {
        auto *view = new QLabel(key);
        // The key is also the object name, which is how `columnKeys` reports the part.
        view->setObjectName(key);
        view->setMinimumSize(width, height);
        return view;
    }

    // Every part of the column gets a stand-in.
    void standInsForEveryPart()
    {
        // This local hides the fixture's own `parts` member, which holds the api and state.
        BubbleParts &parts = bubbleParts();
        parts.replyQuote = [this](const QuoteView &q) {
            quote = q;
            return standIn("reply-quote", q.width);
        };
        parts.savedFromLine = [](const SavedFrom &, std::function<void()>) { return standIn("saved-from"); };
        parts.pictures = [this](const QList<ChatFile> &files, int width) {
            pictureFiles = files;
            pictureWidth = width;
            return standIn("pictures", width, 80);
        };
        parts.video = [this](const ChatFile &, int width, const QString &) {
            videoWidth = width;
            return standIn("video", width, 60);
        };
        parts.voice = [this](const VoiceView &v) {
            voiceWidth = v.width;
            voiceHadMeta = v.metaRow != nullptr;
            auto *view = new QWidget;
            auto *layout = new QVBoxLayout(view);
            layout->addWidget(standIn("voice-body", v.width, 30));
            // The meta row comes from the bubble and may be null; when given, the voice view has
            // to place it, as it becomes part of that view.
            if (v.metaRow)
                layout->addWidget(v.metaRow);
            return view;
        };
        parts.planCard = [](const ChatMessage &, std::function<void()>, QWidget *body) {
            auto *card = new QWidget;
            card->setObjectName("plan-card");
            auto *layout = new QVBoxLayout(card);
            if (body)
                layout->addWidget(body);
            return card;
        };
        parts.imageLinks = [](const QString &text) {
            return text.contains("https://") ? QStringList{"https://a.example/p.png"} : QStringList{};
        };
        parts.linkAlbum = [](const QStringList &, int width) { return standIn("link-album", width, 40); };
        parts.waitingFile = [this](const ChatMessage &m) -> IncomingFileRef {
            // Only a pending message with an image file gets the staged bytes; others get null.
            return m.pending && m.file && m.file->isImage() ? staged : nullptr;
        };
        parts.sentTicks = [](const TicksView &) { return standIn("sent-ticks", 15, 12); };
    }

    // The column's children by object name, in order.
    static QStringList columnKeys(const Bubble &bubble)
    {
        QStringList keys;
        for (QWidget *child : bubble.column())
            keys << child->objectName();
        return keys;
    }

    StateParts parts;
    // A reference to the pointer itself, so it follows when a derived fixture puts a new state
    // into `parts`.
    std::unique_ptr<AppState> &state = parts.state;
    std::vector<std::unique_ptr<QWidget>> windows;
    std::optional<QuoteView> quote;
    QList<ChatFile> pictureFiles;
    int pictureWidth = 0;
    int videoWidth = 0;
    int voiceWidth = 0;
    bool voiceHadMeta = false;
    // The bytes are deliberately not a decodable PNG, despite the name and type.
    IncomingFileRef staged = std::make_shared<IncomingFile>(QStringLiteral("chụp.png"), QByteArray("not a picture"),
                                                            QStringLiteral("image/png"));
};

} // namespace doz::test
