// The bubble's menu: which entries a row offers and in what order, what a choice does, and how an
// open menu closes when its messages or its chat go away.

#include "conversation/ui/bubble_fixture.h"

#include "conversation/ui/bubble_menu.h"
#include "files/ui/message_share.h"
#include "state/chat_gone.h"
#include "state/sends_state.h"
#include "conversation/ui/segment_list.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>

namespace doz::test {
namespace {

class BubbleMenuTest : public BubbleTest {
protected:
    // Every callback the conversation can give.
    BubbleInputs withEveryCallback(QList<ChatMessage> group)
    {
        BubbleInputs in = inputs(std::move(group));
        in.canPin = true;
        in.onSelect = [this] { chosen << "select"; };
        in.onReply = [this](const ChatMessage &m) { chosen << QStringLiteral("reply %1").arg(m.id); };
        in.onEdit = [this](const ChatMessage &m) { chosen << QStringLiteral("edit %1").arg(m.id); };
        in.onDelete = [this] { chosen << "delete"; };
        in.onSave = [this]() -> QCoro::Task<> {
            chosen << "save";
            co_return;
        };
        in.onPin = [this] { chosen << "pin"; };
        in.onUnpin = [this] { chosen << "unpin"; };
        in.onRemember = [this](bool on) { chosen << QStringLiteral("remember %1").arg(on); };
        return in;
    }
    // Right-clicks the framed bubble and answers the menu it opened (null when none).
    static QMenu *rightClick(Bubble &bubble)
    {
        QTest::mouseClick(bubble.framed(), Qt::RightButton, {}, QPoint(8, 8));
        QApplication::processEvents();
        return bubble.openMenu();
    }
    static QStringList texts(QMenu *menu)
    {
        QStringList out;
        for (QAction *action : menu->actions())
            out << action->text();
        return out;
    }
    static QAction *action(QMenu *menu, const QString &key)
    {
        for (QAction *a : menu->actions()) {
            if (a->objectName() == key)
                return a;
        }
        return nullptr;
    }
    // Picks an entry as a click would, and lets the choice run.
    void choose(Bubble &bubble, const QString &key)
    {
        QMenu *menu = bubble.openMenu();
        ASSERT_TRUE(menu);
        QAction *entry = action(menu, key);
        ASSERT_TRUE(entry) << key.toStdString();
        entry->trigger();
        spinUntil([&] { return !bubble.openMenu(); }, 1000);
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    QStringList chosen;
};

TEST_F(BubbleMenuTest, AnOpenMenuClosesWhenItsMessagesOrItsChatGoAway)
{
    ChatMessage m = message(kBot, 60, true, "sắp xoá");
    state->chatsState().putWindow(kBot, {message(kBot, 59, true, "trước"), m}, true);
    Bubble &bubble = show(withEveryCallback({m}));

    // A deletion in another chat leaves it open.
    ASSERT_TRUE(rightClick(bubble));
    state->chatsState().putWindow(kPerson, {message(kPerson, 60, true, "khác")}, true);
    state->chatsState()._applyDeleted(kPerson, {60});
    QApplication::processEvents();
    EXPECT_TRUE(bubble.openMenu());

    // The row's message deleted from another device closes it without a choice.
    QAction *reply = action(bubble.openMenu(), "bubble-reply");
    state->chatsState()._applyDeleted(kBot, {60});
    spinUntil([&] { return !bubble.openMenu(); }, 1000);
    EXPECT_FALSE(bubble.openMenu());
    if (reply)
        reply->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(chosen.isEmpty());

    // A history clearing up to a later id closes it too.
    ChatMessage kept = message(kBot, 70, true, "còn");
    state->chatsState().putWindow(kBot, {kept, message(kBot, 75, true, "sau")}, true);
    Bubble &cleared = show(withEveryCallback({kept}));
    ASSERT_TRUE(rightClick(cleared));
    state->chatsState()._clearChatLocal(kBot, 75);
    spinUntil([&] { return !cleared.openMenu(); }, 1000);
    EXPECT_FALSE(cleared.openMenu());

    // So does the chat going away.
    ChatMessage other = message(kPerson, 80, true, "người");
    Bubble &person = show(withEveryCallback({other}));
    ASSERT_TRUE(rightClick(person));
    state->chatsState()._tellLeft(kPerson, "removed");
    spinUntil([&] { return !person.openMenu(); }, 1000);
    EXPECT_FALSE(person.openMenu());
}

} // namespace
} // namespace doz::test
