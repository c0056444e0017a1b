// The person profile against the stand-in: a deleted person, the refresh on opening, the shared
// items in pages (and a page that arrives for a tab left behind), no chat yet, a failed page, a
// file row opening the chat at its message, a link row's address, the contact's alias dialog and
// the removal's question. Pictures for review.

#include "people/ui/privacy_fixture.h"

#include "avatars/ui/avatar.h"
#include "l10n/l10n.h"
#include "models/user_settings.h"
#include "state/prefs_state.h"
#include "models/chat_summary.h"
#include "people/ui/alias_dialog.h"
#include "people/ui/person_profile.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "widgets/controls/text_fields.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

namespace doz::test {
namespace person_profile_test {

constexpr qint64 kLan = 20;

// Newest first, with ids falling by one: linkMessages(5000, 3) gives 5000, 4999 and 4998. The
// tests on paging work out their expected cursors from this.
QJsonArray linkMessages(qint64 newest, int count)
{
    QJsonArray out;
    for (int i = 0; i < count; ++i)
        out.append(QJsonObject{{"id", newest - i},
                               {"bot_id", kLan},
                               {"text", QStringLiteral("xem https://a.vn/%1").arg(i)},
                               {"date", 1'772'668'800}});
    return out;
}

class PersonProfileTest : public PrivacyTest {
protected:
    void SetUp() override
    {
        PrivacyTest::SetUp();
        people.addPerson({{"id", kLan}, {"username", "lan"}, {"name", "Lan"}, {"about", "Thiết kế"}});
    }
    PersonInfo lan() const
    {
        PersonInfo person;
        person.id = kLan;
        person.username = "lan";
        person.name = "Lan";
        return person;
    }
    PersonProfileScreen *open(const PersonInfo &person)
    {
        auto *screen = place(new PersonProfileScreen(*state, person));
        // Either outcome ends the wait: a loaded media list, or the retry button when the first
        // page fails. Without the second, a test of the failure would run into the time limit
        // here.
        EXPECT_TRUE(spinUntil([&] { return screen->lists().contains("media") || shown("profile-shared-retry"); }));
        pump();
        return screen;
    }
    int sharedAsked() const
    {
        // The media and the links tab are both served by this one path, and opening the page
        // already asks once. Tests therefore compare with an earlier count instead of a fixed
        // number.
        return int(server.requests("GET", QStringLiteral("/api/v1/people/%1/shared").arg(kLan)).size());
    }
    QString text(const QString &key) const
    {
        auto *label = find<QLabel>(key);
        // A missing label gives a text that no label is expected to have, so the comparison fails
        // readably instead of reading through a null pointer.
        return label ? label->text() : QString("<none>");
    }
};

TEST_F(PersonProfileTest, ADeletedPersonKeepsOnlyWhatIsNoAction)
{
    PersonInfo gone = lan();
    gone.deleted = true;
    people.setShared(kLan, "media", {});
    open(gone);
    EXPECT_EQ(text("profile-name"), "Tài khoản đã xoá");
    EXPECT_FALSE(find("profile-message"));
    EXPECT_FALSE(find("profile-call"));
    EXPECT_FALSE(find("profile-add-contact"));
    EXPECT_FALSE(find("profile-remove-contact"));
    EXPECT_TRUE(spinUntil([&] { return shown("profile-block"); }));
    EXPECT_TRUE(spinUntil([&] { return shown("profile-report"); }));
    EXPECT_TRUE(spinUntil([&] { return shown("profile-shared-media"); }));
    // Checked last, after the waits above have run the event loop, so that a request sent late
    // would be counted too.
    EXPECT_EQ(server.requests("GET", "/api/v1/people/by-name/lan").size(), 0) << "a deleted person is not asked for";
}

TEST_F(PersonProfileTest, InEnglishTheSharedTabsNameWhatTheyHold)
{
    // English as the account's own choice: every change of the state puts it in force again.
    const auto speak = [this](const char *language) {
        Prefs prefs = state->preferences().prefs();
        prefs.settings.language = QString::fromLatin1(language);
        state->preferences().setPrefs(prefs);
        state->preferences().setPrefsLoaded(true);
        state->notifyListeners();
    };
    // Set before the page is opened, so the tabs are built in English from the start.
    speak("en");
    people.setShared(kLan, "media", {});
    open(lan());
    const auto tab = [&](const char *key) {
        auto *button = find<QAbstractButton>(QString::fromLatin1(key));
        return button ? button->text() : QString("<none>");
    };
    EXPECT_EQ(tab("profile-shared-media"), "Photos & videos");
    EXPECT_EQ(tab("profile-shared-files"), "Files");
    EXPECT_EQ(tab("profile-shared-links"), "Links");
    // The other tests compare Vietnamese texts, so the language is put back. The checks above are
    // EXPECTs, which do not leave the test early and so cannot skip this line.
    speak("vi");
}

TEST_F(PersonProfileTest, OpeningAsksForTheFreshRecord)
{
    // The book starts with an outdated name, which the answer to the refresh has to replace.
    state->chatsState().learnPartner(BotInfo::fromPerson({{"id", kLan}, {"username", "lan"}, {"name", "Lan cũ"}}));
    open(lan());
    ASSERT_TRUE(spinUntil([&] { return text("profile-name") == "Lan"; }));
    EXPECT_EQ(server.requests("GET", "/api/v1/people/by-name/lan").size(), 1);
    // Neither the record passed to the page nor the one in the book has this text, so it can only
    // have come from the server's answer.
    EXPECT_EQ(text("profile-about"), "Thiết kế");
    EXPECT_EQ(text("profile-shared-empty"), "Chưa có gì ở đây.") << "no chat yet: chat_not_found";
    review("person-profile", "profiles");
}

TEST_F(PersonProfileTest, PagesOfFiftyOfferMore)
{
    struct Case {
        int total;
        bool moreAfterFirst;
        bool moreAfterSecond;
    };
    // A full page offers more, a short one does not. 49 items fill no page; 50 fill the first, so
    // the button shows although the second page turns out empty; 99 leave 49 for the second page;
    // 150 fill both.
    for (const Case c : {Case{49, false, false}, Case{50, true, false}, Case{99, true, false}, Case{150, true, true}}) {
        SCOPED_TRACE(c.total);
        people.setShared(kLan, "links", linkMessages(5000, c.total));
        auto *screen = open(lan());
        screen->setTab("links");
        ASSERT_TRUE(spinUntil([&] { return screen->lists().contains("links"); }));
        pump();
        // The short limit is for the cases where the button must stay away: there the wait has to
        // run out before it returns false.
        EXPECT_EQ(spinUntil([&] { return shown("profile-shared-more"); }, 300), c.moreAfterFirst);
        if (c.moreAfterFirst) {
            const int asked = sharedAsked();
            tap("profile-shared-more");
            // Both conditions are needed: loadingMore() is also false before the request has
            // started, and a counted request alone does not mean that its answer has been taken
            // in.
            ASSERT_TRUE(spinUntil([&] { return sharedAsked() > asked && !screen->loadingMore(); }));
            pump();
            EXPECT_EQ(screen->lists().value("links").size(), std::min(c.total, 100));
            // The cursor is the id of the oldest message on the first page: ids 5000 down to 4951
            // make fifty.
            EXPECT_EQ(server.requests().last().queryItem("before"), QString::number(5000 - 49));
            EXPECT_EQ(spinUntil([&] { return shown("profile-shared-more"); }, 300), c.moreAfterSecond);
        }
        // Otherwise the next pass could find the buttons of this page by the same keys.
        delete screen;
    }
}

TEST_F(PersonProfileTest, APageForAnEarlierVisitOfTheTabIsDroppedWhenItIsShownAgain)
{
    // Eighty links give a full first page of 50 and leave 30, the ids 4950 to 4921, which the held
    // answer below carries.
    people.setShared(kLan, "links", linkMessages(5000, 80));
    auto *screen = open(lan());
    screen->setTab("links");
    ASSERT_TRUE(spinUntil([&] { return shown("profile-shared-more"); }));
    server.on(QByteArray("GET"), QStringLiteral("/api/v1/people/%1/shared").arg(kLan))
        .stall(Reply::json(200, QJsonObject{{"messages", linkMessages(4950, 30)}}));
    tap("profile-shared-more");
    // The request must have reached the server before the tabs are switched, or there would be no
    // answer on its way to be dropped.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // Away and back before the further page comes: it belongs to the first visit.
    tap("profile-shared-media");
    tap("profile-shared-links");
    pump();
    server.release();
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 0; }));
    // Nothing is expected to change, so there is no condition to wait for; these rounds give the
    // released answer time to reach the page.
    for (int i = 0; i < 20; ++i)
        spinOnce();
    pump();
    // Still the first page alone; had the late answer been added, there would be 80.
    EXPECT_EQ(screen->lists().value("links").size(), 50);
    ASSERT_TRUE(spinUntil([&] { return shown("profile-shared-more"); }));
    // Dropping the answer must also end the loading state, or the user could not ask for more
    // again.
    EXPECT_TRUE(find<QAbstractButton>("profile-shared-more")->isEnabled());
}

TEST_F(PersonProfileTest, APageForATabLeftBehindIsDropped)
{
    people.setShared(kLan, "links", linkMessages(5000, 80));
    auto *screen = open(lan());
    screen->setTab("links");
    ASSERT_TRUE(spinUntil([&] { return shown("profile-shared-more"); }));
    server.on(QByteArray("GET"), QStringLiteral("/api/v1/people/%1/shared").arg(kLan))
        .stall(Reply::json(200, QJsonObject{{"messages", linkMessages(4950, 30)}}));
    tap("profile-shared-more");
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // Back to a tab that is loaded already, while the further page of links is on its way.
    tap("profile-shared-media");
    // Taken after the switch, so the later comparison shows that neither the media tab, loaded
    // already, nor the dropped page led to a new request.
    const int asked = sharedAsked();
    server.release();
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 0; }));
    for (int i = 0; i < 20; ++i)
        spinOnce();
    pump();
    EXPECT_EQ(sharedAsked(), asked);
    EXPECT_EQ(screen->lists().value("links").size(), 50);
    tap("profile-shared-links");
    pump();
    ASSERT_TRUE(spinUntil([&] { return shown("profile-shared-more"); }));
    EXPECT_TRUE(find<QAbstractButton>("profile-shared-more")->isEnabled());
    tap("profile-shared-more");
    ASSERT_TRUE(spinUntil([&] { return sharedAsked() == asked + 1; }));
    // The cursor goes on from the last message kept, 4951. Had the dropped page moved it, it would
    // be 4921 and thirty links would be passed over.
    EXPECT_EQ(server.requests().last().queryItem("before"), "4951");
}

TEST_F(PersonProfileTest, AFailedPageOffersARetry)
{
    // Scripted before opening, since the page asks for its first tab at once; open() then returns
    // by way of the retry button.
    server.on("GET", QStringLiteral("/api/v1/people/%1/shared").arg(kLan)).json(500, QJsonObject{{"error", "Lỗi"}});
    open(lan());
    EXPECT_TRUE(spinUntil([&] { return shown("profile-shared-retry"); }));
    // The answer is exchanged before the tap, so the retry is met by an empty page instead of the
    // same error.
    server.replace("GET", QStringLiteral("/api/v1/people/%1/shared").arg(kLan))
        .json(200, QJsonObject{{"messages", QJsonArray()}});
    tap("profile-shared-retry");
    ASSERT_TRUE(spinUntil([&] { return shown("profile-shared-empty"); }));
}

TEST_F(PersonProfileTest, AFileRowOpensTheChatAtItsMessage)
{
    people.setShared(kLan, "files",
                     {QJsonObject{{"id", 777},
                                  {"bot_id", kLan},
                                  {"date", 1'772'668'800},
                                  {"file", QJsonObject{{"id", "f1"}, {"name", "bao-cao.pdf"}, {"size", 2048}}}}});
    auto *screen = open(lan());
    screen->setTab("files");
    ASSERT_TRUE(spinUntil([&] { return shown("profile-file-777"); }));
    // The spy has to be listening before the tap, as it records only signals sent after it was
    // made.
    QSignalSpy opened(&state->home(), &HomeState::openRequests);
    tap("profile-file-777");
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0][0].toLongLong(), kLan);
}

// Files of each kind, a long link and two common groups, in both themes for review: each kind wears
// its own mark, the link's text stops at two lines, each common group shows its picture, and a
// divider stands between the groups and the contact rows.
class CommonGroupsTest : public PersonProfileTest {
protected:
    // Two groups with Lan in them, in the chat list the sign-in loads.
    void SetUp() override
    {
        // The groups' ids are negative and lie beyond kGroupIdBase, so id 1 becomes -(kGroupIdBase
        // + 1), while the page's keys use the plain number, as in "profile-group-1".
        QJsonArray chats;
        for (const qint64 id : {1, 2})
            chats.append(QJsonObject{{"group", QJsonObject{{"id", -kGroupIdBase - id},
                                                           {"title", QStringLiteral("Nhóm thiết kế %1").arg(id)},
                                                           {"members", QJsonArray{QJsonObject{{"id", kLan}}}}}}});
        // Must come before the base SetUp, because the sign-in there loads the chat list.
        server.replace("GET", "/api/v1/chats").json(200, QJsonObject{{"chats", chats}});
        PersonProfileTest::SetUp();
    }
};

TEST_F(CommonGroupsTest, SharedRowsWearTheirMarksAndCommonGroupsTheirPictures)
{
    QJsonArray files;
    const QStringList kinds = {"photo", "video", "voice", "document"};
    for (int i = 0; i < kinds.size(); ++i)
        files.append(QJsonObject{{"id", 900 + i},
                                 {"bot_id", kLan},
                                 {"date", 1'772'668'800},
                                 {"file", QJsonObject{{"id", QStringLiteral("f%1").arg(i)},
                                                      {"name", QStringLiteral("tep-%1.bin").arg(kinds[i])},
                                                      {"size", 2048 * (i + 1)},
                                                      {"kind", kinds[i]}}}});
    people.setShared(kLan, "files", files);
    people.setShared(kLan, "links",
                     {QJsonObject{{"id", 950},
                                  {"bot_id", kLan},
                                  {"date", 1'772'668'800},
                                  {"text", QStringLiteral("Bản thiết kế mới nhất của cả nhóm nằm ở đây, xem giúp mình "
                                                          "trước buổi họp chiều nay nhé, có cả ghi chú và các bản "
                                                          "nháp cũ để so sánh https://a.vn/thiet-ke/ban-cuoi")}},
                      QJsonObject{{"id", 951}, {"bot_id", kLan}, {"date", 1'772'668'800}, {"text", "https://a.vn"}}});
    // The width decides where the long link text wraps and so which heights the checks below
    // compare.
    window->resize(420, 900);
    // The common groups come from the chat list, so both chats must have arrived before the
    // profile is opened.
    ASSERT_TRUE(spinUntil([&] { return state->chatsState().chats().size() == 2; }));
    auto *screen = open(lan());
    screen->setTab("files");
    ASSERT_TRUE(spinUntil([&] { return shown("profile-file-903") && shown("profile-group-2"); }));
    pump();
    // The mark's tile at the row's start: the four kinds paint four different marks.
    QList<QImage> marks;
    for (int i = 0; i < kinds.size(); ++i) {
        QWidget *row = find(QStringLiteral("profile-file-%1").arg(900 + i));
        // A square of 40 pixels, 8 from the left and centred in height: in a row 56 high it starts
        // at y = 8. If the row's layout changes, this rectangle has to follow, or it will cut out
        // something other than the mark.
        marks.append(row->grab(QRect(8, (row->height() - 40) / 2, 40, 40)).toImage());
    }
    // Starting at i + 1 compares each pair once and no picture with itself: six pairs for the four
    // kinds.
    for (int i = 0; i < marks.size(); ++i)
        for (int j = i + 1; j < marks.size(); ++j)
            EXPECT_NE(marks[i], marks[j]) << kinds[i].toStdString() << " " << kinds[j].toStdString();
    for (const qint64 group : {1, 2}) {
        QWidget *row = find(QStringLiteral("profile-group-%1").arg(group));
        ASSERT_NE(row, nullptr);
        auto *avatar = row->findChild<Avatar *>();
        ASSERT_NE(avatar, nullptr);
        EXPECT_TRUE(avatar->spec().group);
        EXPECT_EQ(avatar->diameter(), 40);
        QWidget *divider = find("profile-divider");
        ASSERT_NE(divider, nullptr);
        // y() counts from the parent widget, so these comparisons mean something only while the
        // rows and the divider share one parent.
        EXPECT_GT(divider->y(), row->y());
        EXPECT_LT(divider->y(), find("profile-add-contact")->y());
    }
    // Measured while the files tab is showing; it serves as the height of a row with a one-line
    // title for the link rows below.
    const int oneLine = find("profile-file-900")->height();
    review("profile-files", "profiles");

    screen->setTab("links");
    ASSERT_TRUE(spinUntil([&] { return shown("profile-link-950"); }));
    pump();
    QWidget *longLink = find("profile-link-950");
    EXPECT_EQ(find("profile-link-951")->height(), oneLine);
    // Exactly one line more than the plain row, in the title's own font: a third line would add
    // another lineSpacing, and a text cut to one line would add none.
    EXPECT_EQ(longLink->height(), oneLine + QFontMetrics(typeFont(longLink->font(), TypeScale::rowTitle)).lineSpacing())
        << "a long text stops at two lines";
    QImage marked = longLink->grab(QRect(8, (longLink->height() - 40) / 2, 40, 40)).toImage();
    EXPECT_FALSE(marks.contains(marked)) << "a link wears the link mark";
    review("profile-links", "profiles");
}

class ContactAliasTest : public PersonProfileTest {
protected:
    void SetUp() override
    {
        PersonProfileTest::SetUp();
        people.addContact(kLan);
        people.setShared(kLan, "media", {});
        // The chat's partner, as the conversation screen has learnt it.
        state->chatsState().learnPartner(
            BotInfo::fromPerson({{"id", kLan}, {"username", "lan"}, {"name", "Lan"}, {"contact", true}}));
    }
    PersonInfo contact() const
    {
        PersonInfo person = lan();
        person.contact = true;
        return person;
    }
    QString contactPath() const { return QStringLiteral("/api/v1/contacts/%1").arg(kLan); }
    // Opens Lan's profile and the alias dialog from its row.
    AliasDialog *openDialog()
    {
        // Goes the user's way, through the profile's edit row, so the dialog comes with what the
        // page gives it. EXPECT is used because the function returns a value; callers assert the
        // pointer.
        open(contact());
        tap("profile-edit-contact");
        EXPECT_TRUE(spinUntil([&] { return dialogShown(); }));
        pump();
        return window->findChild<AliasDialog *>();
    }
    // A closed dialog may linger until its deferred deletion.
    bool dialogShown() const
    {
        // Running the deferred deletions first removes a dialog that has been closed; the
        // visibility check covers one that is hidden but not yet deleted.
        pump();
        auto *dialog = window->findChild<AliasDialog *>();
        return dialog && dialog->isVisible();
    }
};

TEST_F(ContactAliasTest, TheFieldHoldsSixtyFourCodePoints)
{
    AliasDialog *dialog = openDialog();
    ASSERT_TRUE(dialog);
    AppTextField *field = dialog->field();
    EXPECT_EQ(field->lineEdit()->placeholderText(), "Lan");
    EXPECT_TRUE(field->lineEdit()->hasFocus());
    // One short of the limit, so that the next key is the last one to fit and the key after it has
    // to be refused.
    field->setText(QString(63, 'a'));
    QTest::keyClick(field->lineEdit(), Qt::Key_B);
    EXPECT_EQ(field->counterLabel()->text(), "64/64");
    QTest::keyClick(field->lineEdit(), Qt::Key_C); // a 65th code point
    EXPECT_EQ(field->text(), QString(63, 'a') + "b");
    field->setText(QString(60, 'a'));
    // Ten digits arrive where four places are left: the text is cut to "0123" and not refused as a
    // whole.
    field->lineEdit()->insert("0123456789"); // as a paste arrives
    EXPECT_EQ(field->text(), QString(60, 'a') + "0123");
    EXPECT_EQ(field->counterLabel()->text(), "64/64");
    review("contact-alias", "profiles");
}

TEST_F(ContactAliasTest, ASavedAliasIsTrimmedAndShownAsTheName)
{
    AliasDialog *dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->field()->setText(" Bé ");
    // Saves with the Return key; the test of the refusal uses the button.
    QTest::keyClick(dialog->field()->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !dialogShown(); }));
    const auto puts = server.requests("PUT", contactPath());
    ASSERT_EQ(puts.size(), 1);
    // Compares the whole body, so it covers the trimming and also that no other field is sent.
    EXPECT_EQ(puts[0].json().toObject(), (QJsonObject{{"alias", "Bé"}}));
    EXPECT_TRUE(spinUntil([&] { return text("profile-name") == "Bé"; }));
}

TEST_F(ContactAliasTest, ARefusalStaysUnderTheField)
{
    server.on("PUT", contactPath()).json(400, QJsonObject{{"error", "Tên không hợp lệ"}});
    AliasDialog *dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->field()->setText("Bé");
    tap("contact-alias-save");
    ASSERT_TRUE(spinUntil([&] { return shown("contact-alias-error"); }));
    EXPECT_EQ(text("contact-alias-error"), "Tên không hợp lệ");
    // After a refusal the dialog must be usable again: no longer saving, and with its button
    // enabled for another try.
    EXPECT_FALSE(dialog->saving());
    EXPECT_TRUE(find<QAbstractButton>("contact-alias-save")->isEnabled());
    tap("contact-alias-cancel");
    EXPECT_TRUE(spinUntil([&] { return !dialogShown(); }));
    EXPECT_EQ(text("profile-name"), "Lan");
}

TEST_F(ContactAliasTest, RemovalAsksFirst)
{
    open(contact());
    tap("profile-remove-contact");
    ASSERT_TRUE(spinUntil([&] { return shown("confirm-title"); }));
    EXPECT_EQ(text("confirm-title"), "Xoá Lan khỏi liên hệ?");
    tap("confirm-cancel");
    // Waits until the first question is really gone. While it lingers, the second tap on
    // "confirm-ok" could find the button of the old dialog.
    ASSERT_TRUE(spinUntil([&] {
        pump();
        return !shown("confirm-title");
    }));
    EXPECT_EQ(server.requests("DELETE", contactPath()).size(), 0);
    tap("profile-remove-contact");
    tap("confirm-ok");
    // The row for adding takes the place of the removal once the server has answered, which shows
    // that the page has followed the change.
    ASSERT_TRUE(spinUntil([&] { return shown("profile-add-contact"); }));
    EXPECT_EQ(server.requests("DELETE", contactPath()).size(), 1);
}

// Needs no window or server, since linkOf is static and works on the text alone.
TEST(PersonProfileLinks, TheAddressLeavesTrailingPunctuationAndBracketsOut)
{
    struct Case {
        const char *text;
        const char *address;
    };
    // The first case loses both the full stop and the bracket. The second loses its comma, keeps
    // the query and gets its scheme in lower case. A text without a link gives an empty address.
    for (const Case c : {Case{"xem https://a.vn/x).", "https://a.vn/x"},
                         Case{"HTTP://b.vn/a?b=1, nhé", "http://b.vn/a?b=1"}, Case{"không có liên kết", ""}})
        EXPECT_EQ(PersonProfileScreen::linkOf(QString::fromUtf8(c.text)), QString::fromUtf8(c.address)) << c.text;
}

} // namespace person_profile_test
} // namespace doz::test
