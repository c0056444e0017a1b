/*
 * Drives the report, block and account-deletion flows through their dialogs against a server with
 * scripted answers. A flow is a coroutine that runs as far as its dialog before the call returns,
 * so a test can find widgets by key at once, click and type, and then await the end. Results are
 * read from the requests the server recorded, from the block list in the state and from the notice
 * on screen. Where a test must know whether a flow is still running, a wrapper coroutine notes its
 * end in a local variable.
 */
#include "fixture.h"

#include "people/ui/safety.h"
#include "widgets/controls/text_fields.h"
#include "state/blocks_state.h"
#include "state/state_fixture.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPlainTextEdit>

using namespace doz;

namespace {

class SafetyTest : public doz::test::SigninTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the lines below already use its window, state
        // and server.
        SigninTest::SetUp();
        view = new QWidget(window.get());
        window->layout()->addWidget(view);
        state->setUser(doz::test::account(1));
        // Reports succeed by default; the refusal test replaces this answer with its own.
        server.on("POST", "/api/v1/reports").json(200, QJsonObject());
    }
    // Gives an empty string when there is no current notice, which lets a test check that a flow
    // ended without a message.
    QString notice() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    bool enabled(const QString &key) const
    {
        // A missing button counts as disabled, so a false result does not by itself show that the
        // button is there.
        auto *button = find<QAbstractButton>(key);
        return button && button->isEnabled();
    }
    void typeNote(const QString &text)
    {
        auto *note = find<QPlainTextEdit>("report-note");
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(note);
        // Replaces the whole text, so a second call does not add to the first.
        note->setPlainText(text);
    }
    // Builds the block list as the server sends it: blocksAnswer({77}) gives one row with id 77
    // and username "u77", and an empty list gives an empty "blocks" array.
    static QJsonObject blocksAnswer(QList<qint64> ids)
    {
        QJsonArray list;
        for (qint64 id : ids)
            list.append(QJsonObject{{"id", id}, {"username", QStringLiteral("u%1").arg(id)}, {"name", "U"}});
        return QJsonObject{{"blocks", list}};
    }

    QWidget *view = nullptr;
};

} // namespace

TEST_F(SafetyTest, ReasonsInTheirOrder)
{
    QStringList ids;
    for (const auto &[id, text] : reportReasons())
        ids << id;
    EXPECT_EQ(ids, QStringList({"spam", "abuse", "sexual", "violence", "illegal", "avatar", "other"}));
}

TEST_F(SafetyTest, ReportSendsTheTrimmedNoteThenBlocksAndSaysBoth)
{
    server.on("PUT", "/api/v1/blocks/77").json(200, blocksAnswer({77}));
    auto flow = reportFlow(view, *state, 77, "Kẻ Xấu", "Báo cáo Kẻ Xấu", {.accountId = 77, .chatId = 77});
    ASSERT_TRUE(shown("report-dialog"));
    EXPECT_FALSE(enabled("report-send")); // until a reason is chosen
    // The button is still disabled here, so this click must leave the request count at 0.
    click("report-send");
    EXPECT_EQ(server.requests().size(), 0);
    click("reason-abuse");
    EXPECT_TRUE(enabled("report-send"));
    // That is 3 + 600 + 3 = 606 characters, well over the limit, so the field must cut the text to
    // 500.
    typeNote("   " + QString(600, 'x') + "   ");
    EXPECT_EQ(find<QPlainTextEdit>("report-note")->toPlainText().size(), 500); // the field stops at 500
    typeNote("  gửi tin rác  ");
    ASSERT_TRUE(find<QCheckBox>("report-block"));
    EXPECT_EQ(find<QCheckBox>("report-block")->text(), "Chặn luôn Kẻ Xấu");
    find<QCheckBox>("report-block")->setChecked(true);
    click("report-send");
    doz::test::await(std::move(flow));

    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[0].path, "/api/v1/reports"); // the report goes first
    EXPECT_EQ(server.requests()[1].path, "/api/v1/blocks/77");
    const QJsonObject body = server.requests()[0].json().toObject();
    EXPECT_EQ(body.value("note").toString(), "gửi tin rác");
    EXPECT_EQ(body.value("reason").toString(), "abuse");
    EXPECT_EQ(body.value("account_id").toInteger(), 77);
    EXPECT_EQ(body.value("chat_id").toInteger(), 77);
    // The report names no message. An absent key and an explicit 0 both read as 0 here.
    EXPECT_EQ(body.value("message_id").toInteger(), 0);
    EXPECT_TRUE(state->blocks().isBlocked(77));
    EXPECT_EQ(notice(), "Đã gửi báo cáo và chặn. Quản trị viên sẽ xem xét trong 24 giờ.");
}

// The row that offers a block is left out in two cases: the report has no target to block, or its
// target, 9 here, is blocked already. A note of four spaces is trimmed to nothing and goes out as
// an empty string.
TEST_F(SafetyTest, ReportWithoutABlockRowSendsABlankNoteAsEmpty)
{
    struct Case {
        std::optional<qint64> target;
        QList<qint64> blockedAlready;
    };
    for (const Case &c : QList<Case>{{std::nullopt, {}}, {9, {9}}}) {
        // Both passes share one server, so the record is emptied to let the count of 1 below cover
        // this pass alone.
        server.clearRequests();
        state->blocks().putBlockList({});
        // putBlockList takes a complete list, so the new member is added to the list read back
        // from the state.
        for (qint64 id : c.blockedAlready)
            state->blocks().putBlockList(state->blocks().blockList() + QList<Member>{Member{.id = id}});
        auto flow = reportFlow(view, *state, c.target, "N", "Báo cáo tin nhắn", {.chatId = 3, .messageId = 12});
        EXPECT_EQ(find("report-block"), nullptr);
        click("reason-other");
        typeNote("    ");
        click("report-send");
        doz::test::await(std::move(flow));
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_EQ(server.requests()[0].json().toObject().value("note").toString(), "");
        EXPECT_EQ(server.requests()[0].json().toObject().value("message_id").toInteger(), 12);
        EXPECT_EQ(notice(), "Đã gửi báo cáo. Quản trị viên sẽ xem xét trong 24 giờ.");
        // Widgets waiting for a deferred delete are destroyed now, so that the next pass cannot
        // find one left over from this dialog under the same key.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(SafetyTest, ReportRefusalStaysInTheDialogWithTheChoices)
{
    server.replace("POST", "/api/v1/reports").json(429, QJsonObject{{"error", "Báo cáo quá nhiều, thử lại sau."}});
    bool ended = false;
    // The coroutine reaches the captured variables through the lambda object, so run has to stay
    // alive until the task has finished. A named local does that; a lambda called as a temporary
    // would not.
    auto run = [&]() -> QCoro::Task<> {
        auto flow = reportFlow(view, *state, std::nullopt, "N", "Báo cáo N", {.accountId = 5});
        co_await flow;
        ended = true;
    };
    auto task = run();
    click("reason-spam");
    click("report-send");
    ASSERT_TRUE(doz::test::spinUntil([&] { return shown("report-error"); }));
    EXPECT_EQ(find<QLabel>("report-error")->text(), "Báo cáo quá nhiều, thử lại sau.");
    // Send stays enabled and the reason stays checked, so the user can try again without choosing
    // anew.
    EXPECT_TRUE(enabled("report-send"));
    EXPECT_TRUE(find<QAbstractButton>("reason-spam")->isChecked());
    click("report-cancel");
    doz::test::await(std::move(task));
    EXPECT_TRUE(ended);
    // Cancelling after a refusal ends the flow without a success notice.
    EXPECT_EQ(notice(), "");
}

TEST_F(SafetyTest, ToggleBlockUnblocksAtOnceAndBlocksAfterAsking)
{
    state->setUser(doz::test::account(1)); // a block's answer applies only to the account that asked
    server.on("PUT", "/api/v1/blocks/8").json(200, blocksAnswer({8}));
    auto flow = toggleBlock(view, *state, 8, true, "Bot Hay");
    ASSERT_TRUE(shown("confirm-dialog"));
    EXPECT_EQ(find<QLabel>("confirm-title")->text(), "Chặn Bot Hay?");
    click("confirm-ok");
    doz::test::await(std::move(flow));
    EXPECT_TRUE(state->blocks().isBlocked(8));
    EXPECT_EQ(notice(), "Đã chặn Bot Hay");

    server.on("DELETE", "/api/v1/blocks/8").json(200, blocksAnswer({}));
    // Nothing is clicked between start and end, so the await would not finish if an unblock waited
    // for a confirmation. The answer's empty list leaves 8 unblocked.
    doz::test::await(toggleBlock(view, *state, 8, false, "Bình"));
    EXPECT_FALSE(shown("confirm-dialog")) << "an unblock asks nothing";
    EXPECT_FALSE(state->blocks().isBlocked(8));
    EXPECT_EQ(notice(), "Đã bỏ chặn Bình");
}

TEST_F(SafetyTest, DeleteConfirmNeedsAnyPasswordCharacter)
{
    auto flow = deleteAccountFlow(view, *state);
    ASSERT_TRUE(shown("delete-dialog"));
    EXPECT_FALSE(enabled("delete-confirm"));
    // One space is enough to enable the button: the password is not trimmed before the check,
    // since a space can be part of it.
    type("delete-password", " ");
    EXPECT_TRUE(enabled("delete-confirm"));
    type("delete-password", "");
    EXPECT_FALSE(enabled("delete-confirm"));
    click("delete-cancel");
    // A cancelled deletion gives false.
    EXPECT_FALSE(doz::test::await(std::move(flow)));
}

TEST_F(SafetyTest, WrongPasswordKeepsTheDialogOpenWithTheServerText)
{
    server.on("DELETE", "/api/v1/account").json(403, QJsonObject{{"error", "Mật khẩu không đúng."}});
    bool ended = false;
    auto run = [&]() -> QCoro::Task<> {
        auto flow = deleteAccountFlow(view, *state);
        co_await flow;
        ended = true;
    };
    auto task = run();
    // The spaces around the password must reach the server unchanged and must still be in the
    // field after the refusal.
    type("delete-password", " pw ");
    click("delete-confirm");
    ASSERT_TRUE(doz::test::spinUntil([&] { return shown("delete-error"); }));
    EXPECT_EQ(find<QLabel>("delete-error")->text(), "Mật khẩu không đúng.");
    EXPECT_EQ(server.requests("DELETE", "/api/v1/account").first().json().toObject().value("password").toString(),
              " pw ");
    EXPECT_TRUE(shown("delete-dialog"));
    EXPECT_FALSE(ended);
    EXPECT_EQ(find<QLineEdit>("delete-password")->text(), " pw ");
    EXPECT_TRUE(enabled("delete-confirm"));
    // The method is called by name through the meta-object, so the test does not need the dialog's
    // class. It ends the flow that the refusal left open.
    QMetaObject::invokeMethod(find("delete-dialog"), "dismiss");
    doz::test::await(std::move(task));
    EXPECT_TRUE(ended);
}

TEST_F(SafetyTest, DeletionUnderWayCannotBeDismissed)
{
    // The answer is held back until release(), which keeps the deletion under way for as long as
    // the checks need.
    server.on("DELETE", "/api/v1/account").stall(doz::test::Reply::json(200, QJsonObject()));
    // Empty means still running, which a plain bool could not tell from a flow that ended with
    // false.
    std::optional<bool> result;
    auto run = [&]() -> QCoro::Task<> {
        auto flow = deleteAccountFlow(view, *state);
        result = co_await flow;
    };
    auto task = run();
    type("delete-password", "secret");
    click("delete-confirm");
    // Once the request has arrived the deletion has begun, and from then on the three ways out
    // tried below must have no effect.
    ASSERT_TRUE(server.waitForRequests(1));
    auto *dialog = find("delete-dialog");
    EXPECT_FALSE(enabled("delete-cancel"));
    EXPECT_FALSE(enabled("delete-confirm"));
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3)); // outside the card
    QTest::keyClick(dialog, Qt::Key_Escape);
    QMetaObject::invokeMethod(dialog, "dismiss");
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(result.has_value());
    server.release();
    doz::test::await(std::move(task));
    EXPECT_EQ(result, true);
}
