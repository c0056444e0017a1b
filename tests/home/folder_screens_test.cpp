// The folder screens: the folders list (limit, fixed card, rows, reordering by the handle), the
// editor (name rule, changes and the question on closing, refused saves, folders deleted
// elsewhere, chats not in the list), the chat picker, the emoji grid, the unread pill and the
// folder icon, and pictures for review. Folder writes go to the stand-in's folder program.

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "home/ui/chat_picker.h"
#include "home/ui/folder_edit_screen.h"
#include "home/ui/folder_strip_style.h"
#include "home/ui/folders_screen.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_folders.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QScrollArea>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

// A chat row with just the fields these screens are tested on. The username is the name in lower
// case, so "ABC Helper" gets "abc helper".
ChatSummary chat(qint64 id, const QString &name, bool group = false)
{
    ChatSummary row;
    row.chat.id = id;
    row.chat.username = name.toLower();
    row.chat.storedName = name;
    row.chat.isGroup = group;
    return row;
}

class FolderScreensTest : public ::testing::Test {
protected:
    // The order of these members matters: the folder program and the state parts are built from
    // the server, and state is a reference into parts. Destruction runs the other way round.
    StandIn server;
    StandInFolders program{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<QWidget> window;
    QStringList warnings;

    void SetUp() override
    {
        state->setUser(account(1));
        // Folder writes need the connection; tests set this to false to see them refused.
        state->origins().setSocketUp(true);
        // Only these four chats are known to the state. Ids such as 77 and 99 in the tests stand
        // for chats that a folder holds but the list lacks.
        state->chatsState().setChats(
            {chat(11, "Alpha"), chat(12, "Beta"), chat(13, "Nhóm Gamma", true), chat(14, "ABC Helper")});
        QObject::connect(state.get(), &AppState::warnings, [this](const QString &text) { warnings.append(text); });
        window = std::make_unique<QWidget>();
        window->resize(800, 760);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        TopNotice::clear();
        window.reset();
        // Objects waiting for deletion are destroyed here, while the state they may refer to still
        // exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetDisplaySettings();
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Folders added through program are on the server only; the state has them once this has
    // finished.
    void load() { await(state->chatFolders().loadFolders()); }
    // Searches the whole window, including closed dialogs that are not deleted yet. For the screen
    // of a dialog use shownIn(), which skips those.
    template<typename T = QWidget>
    T *find(const QString &key) const
    {
        return window->findChild<T *>(key);
    }
    // Several rounds, because handling one event can post another or ask for a deletion that only
    // a later round carries out.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // closed dialogs go
        }
    }
    // A missing widget is a fatal failure, but ASSERT leaves only this helper; the test itself
    // goes on.
    void click(const QString &key)
    {
        QWidget *target = find(key);
        ASSERT_NE(target, nullptr) << key.toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        settle();
    }
    // The editor opened in a dialog over the window; running while the dialog is open.
    FolderEditScreen *openEditor(std::optional<ChatFolder> folder, QList<qint64> preselect = {})
    {
        // The task is held in a member because the editor stays open after this method returns. On
        // a second call the new editor is opened first, and only then is the earlier task dropped.
        _editorRun = std::make_unique<QCoro::Task<>>(openFolderEditor(window.get(), *state, folder, preselect));
        settle();
        // Null when no editor is open after settling.
        return shownIn<FolderEditScreen>(QStringLiteral("folder-editor"));
    }
    // A screen of an open dialog (closed ones go later).
    template<typename T>
    T *shownIn(const QString &key) const
    {
        for (T *screen : window->findChildren<T *>(key))
            if (DialogRoute::of(screen))
                return screen;
        return nullptr;
    }
    bool editorOpen() const { return shownIn<FolderEditScreen>(QStringLiteral("folder-editor")) != nullptr; }
    bool pickerOpen() const { return shownIn<ChatPicker>(QStringLiteral("chat-picker")) != nullptr; }
    // An answered dialog can linger in the window until it is deleted, so only one still without
    // an answer counts as the open question.
    ConfirmDialog *question() const
    {
        for (auto *dialog : window->findChildren<ConfirmDialog *>())
            if (!dialog->hasAnswered())
                return dialog;
        return nullptr;
    }
    // Empty when no question is open, so a comparison with the expected title fails plainly
    // instead of following a null pointer.
    QString questionTitle() const
    {
        ConfirmDialog *dialog = question();
        auto *title = dialog ? dialog->findChild<QLabel *>(QStringLiteral("confirm-title")) : nullptr;
        return title ? title->text() : QString();
    }
    // True presses the confirming button, false the cancelling one. What that means depends on the
    // question: for unsaved changes, true throws them away.
    void answer(bool confirm)
    {
        ConfirmDialog *dialog = question();
        ASSERT_NE(dialog, nullptr);
        auto *button = dialog->findChild<QAbstractButton *>(confirm ? "confirm-ok" : "confirm-cancel");
        ASSERT_NE(button, nullptr);
        button->click();
        settle();
    }
    // Replaces the whole name. The old text goes by the Delete key first, so the editor passes
    // through an empty name on the way; an empty text leaves the field cleared.
    void typeName(FolderEditScreen *editor, const QString &text)
    {
        QLineEdit *line = editor->titleField()->lineEdit();
        line->setFocus();
        line->selectAll();
        QTest::keyClick(line, Qt::Key_Delete);
        if (!text.isEmpty())
            line->insert(text); // an edit, as typing is

        settle();
    }
    QList<RecordedRequest> writes() const { return folderWrites(server); }

private:
    std::unique_ptr<QCoro::Task<>> _editorRun;
};

// ------------------------------------------------------------------------------ folders screen

TEST_F(FolderScreensTest, TheCreateButtonAndNoteFollowTheLimitOfTwentyFolders)
{
    struct Case {
        int folders;
        QString note;
        bool creates;
    };
    // One below the limit and exactly at it: with 19 folders the note offers 20 - 19 = 1 more,
    // with 20 it offers none.
    const Case cases[] = {
        {19, "Còn tạo được 1 thư mục. Một chat có thể ở nhiều thư mục; xoá thư mục không xoá chat.", true},
        {20, "Đã đủ 20 thư mục Một chat có thể ở nhiều thư mục; xoá thư mục không xoá chat.", false},
    };
    for (const Case &c : cases) {
        QList<ChatFolder> folders;
        // Only the first folder holds chats. Its id 99 is not in the chat list, yet the subtitle
        // below must say 3.
        for (int i = 1; i <= c.folders; ++i)
            folders.append(
                ChatFolder(i, QStringLiteral("F%1").arg(i), {}, i == 1 ? QList<qint64>{11, 12, 99} : QList<qint64>{}));
        // Puts the folders straight into the state, without the server.
        state->chatFolders().setFolderSnap(FolderSnapshot{1, folders});
        auto *screen = new FoldersScreen(*state, window.get());
        screen->setGeometry(window->rect());
        screen->show();
        settle();
        EXPECT_EQ(screen->findChild<QLabel *>("folders-note")->text(), c.note) << c.folders;
        auto *create = screen->findChild<QWidget *>("folders-create");
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(create->graphicsEffect());
        ASSERT_NE(effect, nullptr);
        // At the limit the button stays on the screen but is dimmed; the click further down shows
        // that it then opens nothing.
        EXPECT_DOUBLE_EQ(effect->opacity(), c.creates ? 1.0 : 0.45);
        // "{n} chat" counts every id of the folder, listed or not.
        auto *subtitle = screen->findChild<QWidget *>("folder-row-1")->findChild<QLabel *>("folder-row-subtitle");
        EXPECT_EQ(subtitle->text(), "3 chat");

        // The fixed card does nothing when tapped.
        QWidget *all = screen->findChild<QWidget *>("folders-all");
        QTest::mouseClick(all, Qt::LeftButton, {}, all->rect().center());
        settle();
        EXPECT_FALSE(editorOpen());

        QTest::mouseClick(create, Qt::LeftButton, {}, create->rect().center());
        settle();
        EXPECT_EQ(editorOpen(), c.creates) << c.folders;
        // Closes the editor that the case of 19 opened. In the case of 20 there is none, and the
        // wait below ends at once.
        if (auto *editor = shownIn<FolderEditScreen>(QStringLiteral("folder-editor")))
            DialogRoute::of(editor)->pop();
        EXPECT_TRUE(spinUntil([&] { return !editorOpen(); }));
        delete screen;
        settle();
    }
}

TEST_F(FolderScreensTest, DraggingTheFirstRowByItsHandleToTheEndPutsItLastAndOfflineTheOrderReturns)
{
    program.add("Một", {}, {11});
    program.add("Hai", {}, {12});
    program.add("Ba", {}, {13});
    load();
    auto *screen = new FoldersScreen(*state, window.get());
    screen->setGeometry(window->rect());
    screen->show();
    settle();
    // Ids are read from the screen, as the server's program gave them out.
    const QList<qint64> start = screen->rowIds();
    ASSERT_EQ(start.size(), 3);
    // Presses the handle of the first row, moves beyond the last row and lets go. The ids are read
    // anew on each call, so the second drag takes the row that is first by then.
    auto dragFirstToEnd = [&] {
        const qint64 first = screen->rowIds().first();
        QWidget *handle = screen->findChild<QWidget *>(QStringLiteral("folder-handle-%1").arg(first));
        QWidget *last = screen->findChild<QWidget *>(QStringLiteral("folder-row-%1").arg(screen->rowIds().last()));
        ASSERT_TRUE(handle && last);
        const QPoint from = handle->mapToGlobal(handle->rect().center());
        // Both points are taken in global coordinates before the press, so they stay fixed even if
        // rows shift during the drag. This one is 2 px above the last row's lower edge, and the
        // extra 20 below carries the pointer past the end.
        const QPoint to = last->mapToGlobal(QPoint(last->width() / 2, last->height() - 2));
        auto send = [&](QEvent::Type type, QPoint global) {
            // The local position is worked out from the global one for each event, in case the
            // handle itself has moved. The release reports no button as held.
            QMouseEvent event(type, handle->mapFromGlobal(QPointF(global)), QPointF(global), Qt::LeftButton,
                              type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, {});
            QApplication::sendEvent(handle, &event);
        };
        send(QEvent::MouseButtonPress, from);
        // The row is lifted by the press alone, before any movement.
        EXPECT_NE(screen->findChild<QWidget *>("folder-row-lifted"), nullptr);
        send(QEvent::MouseMove, to + QPoint(0, 20));
        send(QEvent::MouseButtonRelease, to + QPoint(0, 20));
    };

    dragFirstToEnd();
    const QList<qint64> moved{start[1], start[2], start[0]};
    EXPECT_EQ(screen->rowIds(), moved) << "shown at once";
    ASSERT_TRUE(spinUntil([&] { return writes().size() == 1; }));
    // Waits until the state's copy of the server's folders has the new order too. The offline drag
    // below is expected to fall back to exactly this order.
    ASSERT_TRUE(spinUntil([&] { return state->chatFolders().serverFolders().folders.first().id == start[1]; }));

    state->origins().setSocketUp(false);
    dragFirstToEnd();
    settle();
    // The refused drag is undone: the rows return to the order saved last, not to the one the test
    // started with.
    ASSERT_TRUE(spinUntil([&] { return screen->rowIds() == moved; }));
    EXPECT_EQ(warnings, QStringList{"Cần mạng để lưu thư mục"});
    // Still the one write of the first drag, so the refused order was not sent.
    EXPECT_EQ(writes().size(), 1);
    delete screen;
}

// ------------------------------------------------------------------------------------ editor

TEST_F(FolderScreensTest, TheNameKeepsTwentyCodePointsWithoutTabsOrLineBreaks)
{
    struct Case {
        const char *name;
        QString before;
        QString typed; // replaces the selection, at the caret
        QString text;
    };
    const QString twentyFive = QStringLiteral("abcdefghijklmnopqrstuvwxy");
    const QString dev = QStringLiteral("👨‍💻"); // three code points
    // The limit counts code points. In the last case 18 + 3 = 21, so one must go: the man and the
    // joiner stay and the laptop is dropped, which cuts the joined emoji in two.
    const Case cases[] = {
        {"paste of 25", {}, twentyFive, twentyFive.left(20)},
        {"tab, CR and LF", {}, QStringLiteral("a\tb\rc\nd"), QStringLiteral("abcd")},
        {"emoji of three", QString(18, u'x'), dev, QString(18, u'x') + QString::fromUcs4(U"\U0001F468\u200D")},
    };
    for (const Case &c : cases) {
        const TextEditingValue before{c.before, int(c.before.size()), int(c.before.size())};
        const QString after = c.before + c.typed;
        const TextEditingValue kept = FolderEditScreen::nameRule(before, {after, int(after.size()), int(after.size())});
        EXPECT_EQ(kept.text, c.text) << c.name;
        // The cursor counts UTF-16 units, not code points: the emoji case keeps 20 code points but
        // ends at 21, as the man takes two units.
        EXPECT_EQ(kept.cursor, kept.text.size()) << c.name;
    }

    FolderEditScreen *editor = openEditor(std::nullopt, {11});
    ASSERT_NE(editor, nullptr);
    QLineEdit *line = editor->titleField()->lineEdit();
    // The same rule once more, now through a real paste into the field of an open editor.
    QApplication::clipboard()->setText(twentyFive);
    line->setFocus();
    QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
    settle();
    EXPECT_EQ(line->text(), twentyFive.left(20));
    EXPECT_EQ(line->cursorPosition(), 20);

    auto *counter = find<QLabel>(QStringLiteral("folder-title-count"));
    auto *save = find(QStringLiteral("folder-save"));
    typeName(editor, QStringLiteral("  ab ") + dev);
    // Trimmed, the name is "ab", a space and the emoji: 2 + 1 + 3 = 6. The space in the middle
    // counts, those at the start do not.
    EXPECT_EQ(counter->text(), "6/20") << "the trimmed name, each code point counted";
    EXPECT_TRUE(save->isEnabled());
    typeName(editor, QStringLiteral("   "));
    EXPECT_FALSE(save->isEnabled()) << "a name of spaces";
    // Gives the editor a valid name again, so the button can be off below only for want of chats.
    typeName(editor, QStringLiteral("Việc"));
    editor->unchoose(11);
    EXPECT_FALSE(save->isEnabled()) << "no chosen chat";
}

TEST_F(FolderScreensTest, ClosingAsksOnlyAfterARealChangeAndStayKeepsTheEditor)
{
    const ChatFolder folder(5, "Việc", "💼", {11});
    state->chatFolders().setFolderSnap(FolderSnapshot{1, {folder}});
    FolderEditScreen *editor = openEditor(folder);
    ASSERT_NE(editor, nullptr);
    typeName(editor, QStringLiteral("Việc mới"));
    typeName(editor, QStringLiteral("Việc"));
    // Changed and then typed back: dirty() follows the difference from the opened folder, not the
    // fact that something was edited.
    EXPECT_FALSE(editor->dirty());
    click(QStringLiteral("folder-close"));
    EXPECT_EQ(question(), nullptr);
    EXPECT_TRUE(spinUntil([&] { return !editorOpen(); }));

    // The first editor is closed by now, so this is a new one that starts from the folder as
    // stored.
    editor = openEditor(folder);
    typeName(editor, QStringLiteral("Việc khác"));
    click(QStringLiteral("folder-close"));
    EXPECT_EQ(questionTitle(), "Bỏ thay đổi?");
    answer(false); // "Ở lại"
    EXPECT_TRUE(editorOpen());
    EXPECT_EQ(editor->titleField()->text(), "Việc khác");
    // Having chosen to stay does not use up the question; closing again asks again.
    click(QStringLiteral("folder-close"));
    answer(true); // "Bỏ"
    EXPECT_TRUE(spinUntil([&] { return !editorOpen(); }));
}

TEST_F(FolderScreensTest, ARefusedSaveOrAFolderDeletedElsewhereKeepsTheEditorAndDeleteClosesIt)
{
    const qint64 id = program.add("Việc", "💼", {11});
    load();
    // A copy, so it stays valid when the snapshot is emptied further down.
    const ChatFolder folder = *state->chatFolders().folderById(id);

    // Offline: refused at once, everything typed stays.
    state->origins().setSocketUp(false);
    FolderEditScreen *editor = openEditor(folder);
    typeName(editor, QStringLiteral("Việc nhà"));
    click(QStringLiteral("folder-save"));
    // The save runs asynchronously even when refused; saving() turns false once it is over.
    ASSERT_TRUE(spinUntil([&] { return !editor->saving(); }));
    EXPECT_TRUE(editorOpen());
    EXPECT_EQ(editor->titleField()->text(), "Việc nhà");
    EXPECT_EQ(warnings, QStringList{"Cần mạng để lưu thư mục"});

    // Deleted on another device while the editor is open.
    state->origins().setSocketUp(true);
    // Empties the state's list under the same version, while the server's program still has the
    // folder. The refusal and the later delete therefore rest on what the state knows.
    state->chatFolders().setFolderSnap(FolderSnapshot{state->chatFolders().folderSnap().version, {}});
    // Drops the offline warning, so that the wait below ends on the new one.
    warnings.clear();
    click(QStringLiteral("folder-save"));
    ASSERT_TRUE(spinUntil([&] { return !warnings.isEmpty(); }));
    settle();
    EXPECT_EQ(warnings, QStringList{"Thư mục đã bị xoá ở thiết bị khác"});
    EXPECT_TRUE(editorOpen());

    click(QStringLiteral("folder-delete"));
    // The question names the folder as it was saved, not the "Việc nhà" typed into the field.
    EXPECT_EQ(questionTitle(), "Xoá thư mục “Việc”?");
    answer(true);
    EXPECT_TRUE(spinUntil([&] { return !editorOpen(); }));
    // Covers the two refused saves as well as the delete: none of them reached the server.
    EXPECT_TRUE(writes().isEmpty()) << "nothing to delete on the server";
}

TEST_F(FolderScreensTest, AChosenChatMissingFromTheListShowsNoRowButCountsAndIsSaved)
{
    // Chat 77 is not among the chats of SetUp, so the editor has nothing to draw a row from.
    const qint64 id = program.add("Việc", "💼", {11, 77});
    load();
    FolderEditScreen *editor = openEditor(*state->chatFolders().folderById(id));
    EXPECT_NE(find(QStringLiteral("folder-chat-11")), nullptr);
    EXPECT_EQ(find(QStringLiteral("folder-chat-77")), nullptr);
    // Both ids count towards the limit of 200, although only one row is visible.
    EXPECT_EQ(find<QLabel>(QStringLiteral("folder-chats-count"))->text(), "2/200");
    typeName(editor, QStringLiteral("Việc 2"));
    click(QStringLiteral("folder-save"));
    EXPECT_TRUE(spinUntil([&] { return !editorOpen(); }));
    // Asked of the server's program: changing the name must not drop the chat that the editor
    // could not show.
    EXPECT_EQ(program.chatsOf(id), (QList<qint64>{11, 77}));

    // A new folder goes to the server with its chats.
    editor = openEditor(std::nullopt, {12});
    typeName(editor, QStringLiteral("Mới"));
    editor->setEmoji(QStringLiteral("📌"));
    click(QStringLiteral("folder-save"));
    EXPECT_TRUE(spinUntil([&] { return !editorOpen(); }));
    // The folder loaded first plus the new one, which is added at the end.
    ASSERT_EQ(state->chatFolders().folders().size(), 2);
    EXPECT_EQ(state->chatFolders().folders().last().title, "Mới");
    EXPECT_EQ(state->chatFolders().folders().last().emoji, "📌");
    EXPECT_EQ(state->chatFolders().folders().last().chats(), QList<qint64>{12});
}

TEST_F(FolderScreensTest, TheEmojiGridInItsOrderWithThePickedOneAndNone)
{
    FolderEditScreen *editor = openEditor(std::nullopt, {11});
    click(QStringLiteral("folder-emoji"));
    const QStringList &all = FolderEditScreen::emojiChoices();
    // Forty choices at eight to a row make five full rows.
    ASSERT_EQ(all.size(), 40);
    EXPECT_EQ(all.first(), "💼");
    // Compared by code point, because the variation selector here and the joiner below cannot be
    // seen in a literal. Both belong to the emoji and so to the name of its cell.
    EXPECT_EQ(all.at(4), QString::fromUcs4(U"\U0001F5A5\uFE0F"));
    EXPECT_EQ(all.at(38), QString::fromUcs4(U"\U0001F468\u200D\U0001F4BB"));
    EXPECT_EQ(all.last(), "🌙");
    QList<QWidget *> cells;
    for (const QString &emoji : all) {
        QWidget *cell = find(QStringLiteral("emoji-") + emoji);
        ASSERT_NE(cell, nullptr) << emoji.toStdString();
        cells.append(cell);
    }
    // Eight to a row, in order.
    EXPECT_EQ(cells.at(7)->y(), cells.at(0)->y());
    // Index 7 ends the first row and index 8 starts the second.
    EXPECT_GT(cells.at(8)->y(), cells.at(0)->y());
    EXPECT_LT(cells.at(0)->x(), cells.at(7)->x());

    click(QStringLiteral("emoji-🚀"));
    EXPECT_EQ(editor->emoji(), "🚀");
    // The mark carries its emoji in its name, so the lookups can tell which cell is picked and
    // that the others are not.
    EXPECT_NE(find(QStringLiteral("emoji-picked-🚀")), nullptr);
    EXPECT_EQ(find(QStringLiteral("emoji-picked-💼")), nullptr);
    // Choosing none stores an empty string and takes the mark off the earlier choice.
    click(QStringLiteral("emoji-none"));
    EXPECT_EQ(editor->emoji(), "");
    EXPECT_EQ(find(QStringLiteral("emoji-picked-🚀")), nullptr);
}

// ------------------------------------------------------------------------------------ picker

TEST_F(FolderScreensTest, ThePickerAtTwoHundredChosenAndItsSearch)
{
    QList<ChatSummary> rows;
    QList<qint64> chosen;
    // Ids 100 to 304 make 205 chats, and those below 300 are chosen: exactly 200, the limit, with
    // five left over.
    for (qint64 id = 100; id < 305; ++id) {
        rows.append(chat(id, QStringLiteral("Chat %1").arg(id)));
        if (id < 300)
            chosen.append(id);
    }
    rows.append(chat(14, "ABC Helper"));
    // Replaces the four chats of SetUp, which is why chat 14 is added again for the search.
    state->chatsState().setChats(rows);
    ChatPicker picker(*state, chosen);
    picker.resize(440, 620);
    picker.show();
    settle();
    // At the limit a chat not yet chosen cannot be added, but a chosen one stays active so that it
    // can be taken out.
    EXPECT_FALSE(picker.rowEnabled(300));
    EXPECT_TRUE(picker.rowEnabled(100));
    EXPECT_TRUE(picker.findChild<QWidget *>("picker-limit")->isVisibleTo(&picker));
    int chips = 0;
    for (qint64 id : chosen)
        chips += picker.findChild<QWidget *>(QStringLiteral("picker-chip-%1").arg(id)) ? 1 : 0;
    // Only 20 of the 200 chosen chats get a chip of their own; the last label stands for the other
    // 180.
    EXPECT_EQ(chips, 20);
    auto *more = picker.findChild<QLabel *>("picker-chip-more");
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->text(), "+180");
    EXPECT_EQ(more->accessibleName(), "và 180 chat nữa");

    // A tap on a disabled row does nothing; on a chosen one it takes it out.
    VisibleListView *list = picker.list();
    // Lays the rows out now, as the taps below need their rectangles.
    list->relayout();
    // Rows are found by key in the list, and the click goes to the viewport at the centre of the
    // row's rectangle. ASSERT leaves only this lambda, not the test.
    auto tap = [&](qint64 id) {
        VisibleRow *row = list->rowByKey(QStringLiteral("picker-chat-%1").arg(id));
        ASSERT_NE(row, nullptr) << id;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
    };
    tap(100);
    // Chat 100 was chosen, so the tap removes it: 200 - 1 = 199. That is below the limit and the
    // notice goes.
    EXPECT_EQ(picker.chosen().size(), 199);
    EXPECT_FALSE(picker.chosen().contains(100));
    EXPECT_FALSE(picker.findChild<QWidget *>("picker-limit")->isVisibleTo(&picker));
    tap(100);
    // Chosen again, the chat comes last and does not regain its first place.
    EXPECT_EQ(picker.chosen().last(), 100) << "appended at the end";

    auto *search = picker.findChild<QLineEdit *>("picker-search");
    search->setFocus();
    // The spaces around the text and the leading @ must not prevent the match with "ABC Helper".
    // None of the 205 numbered chats contains this text.
    search->insert(" @ABC ");
    settle();
    ASSERT_EQ(picker.rows().size(), 1);
    EXPECT_EQ(picker.rows().first().chat.id, 14);
    EXPECT_TRUE(picker.findChild<QWidget *>("picker-results-caption")->isVisibleTo(&picker));
}

// Six chosen chats wrap onto a second row of chips; the band grows to show every chip whole.
TEST_F(FolderScreensTest, SixChipsShowWholeInTheirBand)
{
    QList<ChatSummary> rows;
    QList<qint64> chosen;
    for (qint64 id = 31; id <= 36; ++id) {
        rows.append(chat(id, QStringLiteral("Nhóm học tập %1").arg(id)));
        chosen.append(id);
    }
    state->chatsState().setChats(rows);
    ChatPicker picker(*state, chosen);
    picker.resize(440, 620);
    picker.show();
    settle();
    auto *band = picker.findChild<QScrollArea *>("picker-chips");
    ASSERT_NE(band, nullptr);
    QWidget *viewport = band->viewport();
    int lastTop = -1;
    int rowsSeen = 0;
    for (qint64 id : chosen) {
        SCOPED_TRACE(id);
        QWidget *chip = picker.findChild<QWidget *>(QStringLiteral("picker-chip-%1").arg(id));
        ASSERT_NE(chip, nullptr);
        // In the viewport's coordinates, so a chip that could be reached only by scrolling falls
        // outside and fails the check.
        const QRect shown(chip->mapTo(viewport, QPoint()), chip->size());
        EXPECT_TRUE(viewport->rect().contains(shown)) << "cut off at " << shown.y() << "+" << shown.height();
        // Chips are visited in the order chosen, so each new top edge marks the start of another
        // row.
        if (shown.y() != lastTop) {
            lastTop = shown.y();
            ++rowsSeen;
        }
    }
    // At least two rows rather than an exact number, as the widths of the names depend on the
    // font.
    EXPECT_GE(rowsSeen, 2);
    const QString dir = QStringLiteral(DOZ_BINARY_DIR "/review/folders");
    QDir().mkpath(dir);
    EXPECT_TRUE(picker.grab().save(dir + "/chat-picker-six-chips.png"));
}

TEST_F(FolderScreensTest, ThePickersBackKeepsTheEditorsChoiceAndDoneHandsOverTheNewOne)
{
    FolderEditScreen *editor = openEditor(std::nullopt, {11});
    // Back comes first: its changes are thrown away and the editor keeps 11, so the second round
    // starts from the same choice. There 11 becomes 11, 12 and then 12 alone, which Done hands
    // over.
    for (bool done : {false, true}) {
        click(QStringLiteral("folder-add-chats-button"));
        auto *picker = shownIn<ChatPicker>(QStringLiteral("chat-picker"));
        ASSERT_NE(picker, nullptr);
        picker->toggle(12);
        picker->toggle(11);
        click(done ? QStringLiteral("picker-done") : QStringLiteral("picker-back"));
        ASSERT_TRUE(spinUntil([&] { return !pickerOpen(); }));
        settle();
        EXPECT_EQ(editor->chosen(), done ? QList<qint64>{12} : QList<qint64>{11}) << done;
    }
    EXPECT_NE(find(QStringLiteral("folder-chat-12")), nullptr);
}

// ------------------------------------------------------------------------ pill and icon

TEST_F(FolderScreensTest, TheUnreadPillAndTheFolderIcon)
{
    struct Case {
        qint64 count;
        double scale;
        bool muted;
        int height; // 0: nothing drawn
        QString text;
    };
    // Heights follow the text scale: 18 at 1 and 18 x 2 = 36 at 2, muted or not. With nothing
    // unread the pill takes no height at all.
    const Case cases[] = {{0, 1, false, 0, ""},
                          {7, 1, false, 18, "7"},
                          {100, 1, false, 18, "99+"},
                          {150, 2, true, 36, "99+"}};
    for (const Case &c : cases) {
        setTextScale(c.scale);
        FolderCount pill(c.count, c.muted, window.get());
        EXPECT_EQ(pill.sizeHint().height(), c.height) << c.count;
        // The pill is at least as wide as it is high, so a single digit does not make it narrower.
        EXPECT_GE(pill.sizeHint().width(), pill.sizeHint().height());
        if (c.count >= 1) {
            // The accessible name gives the exact count, 150 in the last case.
            EXPECT_EQ(pill.accessibleName(), QStringLiteral("%1 tin chưa đọc").arg(c.count));
        }
    }
    // Back to the normal scale, as the pixel read below is chosen for a pill 18 px high.
    setTextScale(1);
    // Filled when not muted, a ring around nothing when muted.
    for (bool muted : {false, true}) {
        FolderCount pill(5, muted, window.get());
        pill.resize(pill.sizeHint());
        const QImage image = pill.grab().toImage();
        // A point just inside the left edge and a little below the middle: x 2, y 9 + 3 = 12. The
        // filled pill has its colour there, while the ring leaves the point in another colour.
        const QColor edgeInside = image.pixelColor(2, image.height() / 2 + 3);
        const QColor fill = QColor::fromRgba(FolderStripColors::dark().pill);
        EXPECT_EQ(edgeInside == fill, !muted) << muted;
    }

    // Two folders with the same name, so only the emoji decides which kind of icon comes out.
    ChatFolder plain(1, "Việc", {}, {});
    ChatFolder withEmoji(2, "Việc", "💼", {});
    // The static_cast checks nothing at run time; it holds only while folderIcon() gives a
    // FolderIconView for these folders.
    auto *glyph = static_cast<FolderIconView *>(folderIcon(plain, std::nullopt, 20, window.get()));
    EXPECT_EQ(glyph->glyphSize(), 22);
    EXPECT_EQ(glyph->emoji(), "");
    auto *emoji = static_cast<FolderIconView *>(folderIcon(withEmoji, std::nullopt, 20, window.get()));
    EXPECT_EQ(emoji->emoji(), "💼");
    // A glyph size of 0 means that no glyph is drawn, because the emoji takes its place.
    EXPECT_EQ(emoji->glyphSize(), 0);
    EXPECT_EQ(FolderStripColors::of(window.get()), FolderStripColors::dark());
    // The colours follow the palette current at the time of the call, so the same window now gives
    // the light set. TearDown puts the dark palette back.
    DozPalette::setCurrent(DozPalette::light());
    EXPECT_EQ(FolderStripColors::of(window.get()), FolderStripColors::light());
}

TEST_F(FolderScreensTest, PicturesForReview)
{
    const QString dir = QStringLiteral(DOZ_BINARY_DIR "/review/folders");
    QDir().mkpath(dir);
    const qint64 a = program.add("Công việc", "💼", {11, 12});
    program.add("Đọc sau", {}, {13});
    program.add("Một thư mục có tên rất dài để thử", "🚀", {});
    load();
    // Both palettes write to the same directory, with the tone at the end of the file name, as in
    // folders-screen-dark.png.
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        auto save = [&](QWidget *widget, const QString &name) {
            // Lets pending layout and paint work finish, so that the picture shows the final
            // state.
            settle();
            const QString path = QStringLiteral("%1/%2-%3.png").arg(dir, name, tone);
            EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
        };
        auto *screen = new FoldersScreen(*state, window.get());
        screen->setGeometry(0, 0, 440, 640);
        screen->show();
        save(screen, "folders-screen");
        // Removed before the editor opens, since the next pictures take in the whole window.
        delete screen;

        FolderEditScreen *editor = openEditor(*state->chatFolders().folderById(a));
        // Opens the emoji grid so that it is in the picture. The emoji set next is the one the
        // folder already has, so the choice stays as it was.
        editor->toggleEmoji();
        editor->setEmoji(QStringLiteral("💼"));
        save(window.get(), "folder-editor");
        click(QStringLiteral("folder-add-chats-button"));
        save(window.get(), "chat-picker");
        click(QStringLiteral("picker-back"));
        ASSERT_TRUE(spinUntil([&] { return !pickerOpen(); }));
        // Closes the dialog through its route instead of the close button. The wait after it keeps
        // this editor from being found in the round with the other palette.
        DialogRoute::of(editor)->pop();
        ASSERT_TRUE(spinUntil([&] { return !editorOpen(); }));
    }
}

} // namespace
} // namespace doz::test
