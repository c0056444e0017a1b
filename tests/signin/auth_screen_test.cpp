#include "fixture.h"

#include "l10n/l10n.h"
#include "accounts/ui/account_card.h"
#include "accounts/ui/auth_screen.h"
#include "widgets/open_link.h"
#include "widgets/controls/gradient_button.h"
#include "state/accounts_state.h"
#include "state/session_state.h"
#include "support/fake_keychain.h"
#include "keyring/local_store_io.h"
#include "keyring/session_token_store.h"

#include <QCheckBox>
#include <QJsonObject>

using namespace doz;
using doz::test::card;

namespace {

class AuthScreenTest : public doz::test::SigninTest {
protected:
    // The base class goes first because it builds the window that open() puts the screen into. The
    // opener then records each address as text, so a click on a link can be checked without
    // starting a browser.
    void SetUp() override
    {
        SigninTest::SetUp();
        links.clear();
        setLinkOpener([this](const QUrl &url) { links << url.toString(); });
    }
    void TearDown() override
    {
        // The opener captures this, and gtest destroys the fixture object after each test, so it
        // must not stay set beyond that.
        setLinkOpener({});
        SigninTest::TearDown();
    }

    // The window becomes the parent of the screen and deletes it on teardown. A test that opens a
    // second screen has to delete the first one itself, since lookups by key search the whole
    // window.
    AuthScreen *open()
    {
        screen = new AuthScreen(*state, window.get());
        window->layout()->addWidget(screen);
        screen->show();
        return screen;
    }
    // A missing label and a hidden one both give an empty string, so comparing with "" means that
    // no error is on view, whatever text a hidden label still holds.
    QString error() const
    {
        auto *box = find<QLabel>("auth-error");
        return box && box->isVisible() ? box->text() : QString();
    }
    QString fieldError(const QString &key) const
    {
        auto *label = find<QLabel>(key + "-error");
        return label && label->isVisible() ? label->text() : QString();
    }
    // Submits and waits until the screen is no longer busy.
    void submit()
    {
        click("submit");
        // When a check stops the submit before anything is sent, the screen is not busy and this
        // returns at once. A failed ASSERT here leaves only the helper, and the calling test
        // carries on.
        ASSERT_TRUE(doz::test::spinUntil([&] { return !screen->busy(); }));
    }
    int posts(const QString &path) const { return int(server.requests("POST", path).size()); }

    AuthScreen *screen = nullptr;
    QStringList links;
};

} // namespace

TEST_F(AuthScreenTest, BodyFollowsTheRememberedAccounts)
{
    // One row per layout: no account gives the form, one gives its card, two give the list with a
    // heading. None has a back arrow, because nothing was opened from a list.
    struct Case {
        QList<RememberedAccount> cards;
        AuthScreen::View view;
        bool heading;
        bool back;
    };
    const QList<Case> cases{
        {{}, AuthScreen::View::form, false, false},
        {{card(1, "an")}, AuthScreen::View::card, false, false},
        {{card(1, "an"), card(2, "binh")}, AuthScreen::View::list, true, false},
    };
    for (const Case &c : cases) {
        setRemembered(c.cards);
        open();
        // Names the failing row by its number of accounts, which differs in each row.
        SCOPED_TRACE(c.cards.size());
        EXPECT_EQ(screen->view(), c.view);
        EXPECT_EQ(shown("accounts-heading"), c.heading);
        EXPECT_EQ(shown("cards-back"), c.back);
        for (const RememberedAccount &account : c.cards) {
            EXPECT_TRUE(shown(QStringLiteral("account-card-%1").arg(account.userId)));
        }
        if (c.heading) {
            EXPECT_EQ(find<QLabel>("accounts-heading")->text(), "Chọn tài khoản");
        }
        if (c.view == AuthScreen::View::form) {
            EXPECT_TRUE(shown("username"));
            EXPECT_TRUE(find<QCheckBox>("remember-me")->isChecked());
            EXPECT_FALSE(shown("agree-terms"));
        }
        // Without this the next round would have two screens in the window, and a lookup could
        // return a widget of the old one.
        delete screen;
    }
}

TEST_F(AuthScreenTest, ListOpensACardWithABackArrowThatClearsThePassword)
{
    // The second account's display name is two blanks rather than empty, which must count as no
    // name at all.
    setRemembered({card(1, "an"), card(2, "binh", "  ")});
    open();
    QTest::mouseClick(find("account-card-2"), Qt::LeftButton);
    ASSERT_EQ(screen->view(), AuthScreen::View::card);
    EXPECT_TRUE(shown("cards-back"));
    EXPECT_FALSE(shown("account-card-1"));
    // A blank display name shows the username on both lines.
    EXPECT_EQ(find("account-title")->accessibleName(), "binh");
    EXPECT_EQ(find("account-username")->accessibleName(), "@binh");
    EXPECT_EQ(find<QLineEdit>("username")->text(), "binh");
    // The card keeps a username field filled in but hidden, so a submit has a username although
    // the user types only a password.
    EXPECT_TRUE(find<QLineEdit>("username")->isHidden());

    // Leaves half a password behind, so that the empty field at the end proves it did not carry
    // over to another account.
    type("password", "half");
    click("cards-back");
    EXPECT_EQ(screen->view(), AuthScreen::View::list);
    EXPECT_EQ(find<QLineEdit>("password"), nullptr); // the list has no password field
    QTest::mouseClick(find("account-card-1"), Qt::LeftButton);
    EXPECT_EQ(find<QLineEdit>("password")->text(), "");
}

TEST_F(AuthScreenTest, OtherAccountKeepsTheFormForGood)
{
    setRemembered({card(1, "an")});
    open();
    ASSERT_EQ(screen->view(), AuthScreen::View::card);
    EXPECT_FALSE(shown("cards-back"));
    click("other-account");
    EXPECT_EQ(screen->view(), AuthScreen::View::form);
    // The change notifies the open screen, and two accounts would normally give the list. The
    // user's choice of the form has to win over that.
    setRemembered({card(1, "an"), card(3, "chi")});
    EXPECT_EQ(screen->view(), AuthScreen::View::form);
    EXPECT_FALSE(shown("account-card-1"));
}

TEST_F(AuthScreenTest, UsernameRule)
{
    struct Case {
        QString text;
        bool signIn;
        bool signUp;
    };
    // One letter plus 31 more makes 32, the longest name allowed; the row that appends "c" has 33
    // and fails.
    const QString letters32 = "a" + QString(31, 'b');
    const QList<Case> cases{
        {"abc", false, false},           {"abcd", true, true},           {letters32, true, true},
        {letters32 + "c", false, false}, {"1abcd", false, false},        {"_abcd", false, false},
        {"  abcd  ", true, true},        {"ab_c9", true, true},          {"abçd", false, false},
        {"an@mail.vn", true, false},     {"an@mail.", false, false},     {"an@.vn", false, false},
        {"@mail.vn", false, false},      {"an@b@mail.vn", false, false}, {"a n@mail.vn", false, false},
        {"an@m.v", true, false},
    };
    for (const Case &c : cases) {
        // checkUsername returns the error text, or no value when the name is fine, hence the
        // negation. Its second argument selects the sign-up rule.
        EXPECT_EQ(!AuthScreen::checkUsername(c.text, false).has_value(), c.signIn) << c.text.toStdString();
        EXPECT_EQ(!AuthScreen::checkUsername(c.text, true).has_value(), c.signUp) << c.text.toStdString();
    }
    EXPECT_EQ(AuthScreen::checkUsername("abc", false), "4–32 ký tự: chữ, số, gạch dưới; bắt đầu bằng chữ");
    EXPECT_EQ(AuthScreen::checkPassword("1234567"), "Mật khẩu cần ít nhất 8 ký tự");
    EXPECT_FALSE(AuthScreen::checkPassword("12345678").has_value());
    // One blank, five digits and one blank make 7 characters, one too few; the next line has six
    // digits and so reaches 8.
    EXPECT_TRUE(AuthScreen::checkPassword(" 23456 ").has_value()); // blanks count, nothing is trimmed
    EXPECT_FALSE(AuthScreen::checkPassword(" 234567 ").has_value());
}

TEST_F(AuthScreenTest, FieldsAreCheckedOnlyOnSubmitAndNothingIsSentWhenOneFails)
{
    open();
    type("username", "abc");
    type("password", "1234567");
    EXPECT_EQ(fieldError("username"), ""); // nothing is checked while typing
    submit();
    EXPECT_EQ(fieldError("username"), "4–32 ký tự: chữ, số, gạch dưới; bắt đầu bằng chữ");
    EXPECT_EQ(fieldError("password"), "Mật khẩu cần ít nhất 8 ký tự");
    EXPECT_EQ(server.requests().size(), 0);
}

TEST_F(AuthScreenTest, SignInSendsTheUsernameTrimmedAndThePasswordAsTyped)
{
    accounts.add("an_01", " pass word ");
    open();
    find<QCheckBox>("remember-me")->setChecked(false);
    type("username", "  an_01  ");
    type("password", " pass word ");
    submit();
    // Has to be an ASSERT, because first() below must not be called on an empty list.
    ASSERT_EQ(posts("/api/v1/login"), 1);
    const QJsonObject body = server.requests("POST", "/api/v1/login").first().json().toObject();
    EXPECT_EQ(body.value("username").toString(), "an_01");
    EXPECT_EQ(body.value("password").toString(), " pass word ");
    EXPECT_FALSE(state->session().rememberNext());
    EXPECT_EQ(error(), "");
    ASSERT_TRUE(state->user());
    EXPECT_EQ(state->user()->username, "an_01");
    EXPECT_TRUE(state->accounts().remembered().isEmpty()); // the remember box was off
}

TEST_F(AuthScreenTest, SignUpNeedsTheAgreementAndSendsNothingWithoutIt)
{
    open();
    click("switch-mode");
    ASSERT_TRUE(screen->signUpMode());
    EXPECT_TRUE(shown("name"));
    EXPECT_TRUE(shown("agree-terms"));
    EXPECT_EQ(find<QAbstractButton>("submit")->text(), "Đăng ký");
    type("username", "an@mail.vn"); // an address does not pass in sign-up
    type("password", "12345678");
    submit();
    EXPECT_EQ(fieldError("username"), "4–32 ký tự: chữ, số, gạch dưới; bắt đầu bằng chữ");

    // With the fields now valid, the missing agreement is the only thing left to stop the submit.
    // The blanks around both texts must be gone in the request checked below.
    type("username", " newbie ");
    type("name", "  Bé Mới ");
    submit();
    EXPECT_EQ(error(), "Cần đồng ý Điều khoản sử dụng và Chính sách quyền riêng tư để đăng ký.");
    EXPECT_EQ(server.requests().size(), 0);
    EXPECT_FALSE(screen->busy());

    click("agree-terms");
    EXPECT_EQ(error(), ""); // ticking clears the message
    submit();
    ASSERT_EQ(posts("/api/v1/register"), 1);
    const QJsonObject body = server.requests("POST", "/api/v1/register").first().json().toObject();
    EXPECT_EQ(body.value("username").toString(), "newbie");
    EXPECT_EQ(body.value("name").toString(), "Bé Mới");
    EXPECT_EQ(body.value("accept_terms").toBool(), true);
    ASSERT_TRUE(state->user());
    EXPECT_EQ(state->user()->name, "Bé Mới");
}

TEST_F(AuthScreenTest, ModeSwitchKeepsTypedTextsAndClearsTheError)
{
    open();
    click("switch-mode");
    type("username", "keepme");
    type("password", "12345678");
    // The refused submit puts an error on view, so there is something for the mode switch to
    // clear.
    submit(); // not agreed
    ASSERT_NE(error(), "");
    click("switch-mode");
    EXPECT_FALSE(screen->signUpMode());
    EXPECT_EQ(error(), "");
    EXPECT_EQ(find<QLineEdit>("username")->text(), "keepme");
    EXPECT_EQ(find<QLineEdit>("password")->text(), "12345678");
    EXPECT_FALSE(shown("name"));
}

TEST_F(AuthScreenTest, RefusalShowsTheServerTextAndTheButtonComesBack)
{
    accounts.add("anna", "rightpass");
    open();
    type("username", "anna");
    type("password", "wrongpass");
    submit();
    EXPECT_EQ(error(), doz::test::StandInAccounts::wrongPassword);
    EXPECT_FALSE(state->user());
    EXPECT_FALSE(find<GradientButton>("submit")->busy());
    EXPECT_EQ(find<QLineEdit>("password")->text(), "wrongpass");
}

TEST_F(AuthScreenTest, BusyWhileTheRequestRuns)
{
    // The reply is held back until release(), which keeps the screen busy for as long as the
    // checks need.
    server.replace("POST", "/api/v1/login").stall(doz::test::Reply::json(401, QJsonObject{{"error", "no"}}));
    open();
    type("username", "anna");
    type("password", "12345678");
    // The submit() helper would wait here for the screen to become idle, which cannot happen
    // before the release, so the button is clicked directly.
    click("submit");
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/login", 1));
    EXPECT_TRUE(screen->busy());
    EXPECT_TRUE(find<GradientButton>("submit")->busy());
    EXPECT_FALSE(find<QAbstractButton>("switch-mode")->isEnabled());
    click("submit"); // ignored while busy
    server.release();
    ASSERT_TRUE(doz::test::spinUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(posts("/api/v1/login"), 1);
}

TEST_F(AuthScreenTest, CardSignsInWithTheRememberedUsername)
{
    // The dot is not among the characters the username message allows, so a request with this name
    // shows that the card sends it as stored.
    const qint64 id = accounts.add("An.Remembered", "12345678");
    setRemembered({card(id, "An.Remembered")});
    // Starts from false, so that the true expected after sign-in can only come from the card.
    state->session().setRememberNext(false);
    open();
    type("password", "12345678");
    submit();
    ASSERT_EQ(posts("/api/v1/login"), 1);
    EXPECT_EQ(server.requests("POST", "/api/v1/login").first().json().toObject().value("username").toString(),
              "An.Remembered");
    EXPECT_TRUE(state->session().rememberNext()); // a card is always remembered again
    ASSERT_TRUE(state->user());
    EXPECT_EQ(state->user()->id, id);
}

TEST_F(AuthScreenTest, NotesShowWhereTheyBelong)
{
    // The real keychain-backed store over a keychain that refuses every call.
    auto *keychain = new test::FakeKeychain;
    keychain->failReads = true;
    keychain->failWrites = true;
    // Replaces the whole state object, so it must run before the session flag is set and before
    // open() hands the state to the screen. The store takes ownership of the keychain.
    useStore(std::make_unique<KeychainStore>(std::unique_ptr<KeychainBackend>(keychain)));
    test::await(state->session().boot());
    ASSERT_EQ(state->session().keychainProblem(), "read");
    setSessionEnded(true);
    open();
    EXPECT_TRUE(shown("keychain-problem"));
    EXPECT_FALSE(shown("session-ended")); // not in the full form
    setRemembered({card(1, "an")});
    EXPECT_TRUE(shown("session-ended"));
    EXPECT_TRUE(shown("keychain-problem"));
    setRemembered({card(1, "an"), card(2, "binh")});
    EXPECT_TRUE(shown("session-ended"));
    // Puts a failing save in place by hand, so the write problem arises without a login.
    state->session()._sessionSaved = Pending::of(saveSession(*ownStore, api->origin.toString(), "tok"));
    test::await(state->session().noteSessionKept()); // noted once the keychain has answered
    ASSERT_TRUE(test::spinUntil([&] { return state->session().keychainProblem() == "write"; }, 1000));
    EXPECT_TRUE(state->session().takeKeychainWriteProblem()); // the warning after sign-in
    // Makes the open screen read the state again after the problem was taken; the note that was on
    // view must then be gone.
    state->notifyListeners();
    EXPECT_FALSE(shown("keychain-problem"));
}

TEST_F(AuthScreenTest, LinksOpenTheTermsAndPrivacyPages)
{
    open();
    click("auth-terms");
    click("auth-privacy");
    click("switch-mode");
    click("agree-terms-link");
    click("agree-privacy-link");
    // Compares order as well as content: the first pair comes from the sign-in form, the second
    // from the agreement row in sign-up mode.
    EXPECT_EQ(links, QStringList({termsUrl(), privacyUrl(), termsUrl(), privacyUrl()}));
    EXPECT_FALSE(find<QCheckBox>("agree-terms")->isChecked()); // the links do not tick the box
}

TEST_F(AuthScreenTest, ForgettingTheShownCardOfTwoShowsTheOtherWithoutBack)
{
    setRemembered({card(1, "an"), card(2, "binh")});
    open();
    QTest::mouseClick(find("account-card-1"), Qt::LeftButton);
    ASSERT_TRUE(shown("cards-back"));
    click("forget-account");
    auto *dialog = find("confirm-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(find<QLabel>("confirm-title")->text(), "Quên tài khoản này?");
    QTest::mouseClick(find<QAbstractButton>("confirm-ok"), Qt::LeftButton);
    // The account goes away some time after the confirming click, so the test waits for the other
    // card to appear before checking the layout.
    ASSERT_TRUE(doz::test::spinUntil([&] { return shown("account-card-2"); }));
    EXPECT_EQ(screen->view(), AuthScreen::View::card);
    // The first card had been opened from a list, but with one account left there is no list to
    // return to.
    EXPECT_FALSE(shown("cards-back"));
    EXPECT_FALSE(shown("account-card-1"));
}
