// The avatar editor against the stand-in: its sections, choosing a preset (own picture and a
// group's), removing with the confirmation, uploading through the cropper with the 40 MB guard,
// refusals ("not_owner" and others), and an answer that lands after the editor closed. Pictures
// for review.
#include "avatar_ui_fixture.h"

#include "api/api_endpoints.h"
#include "avatars/ui/avatar_cropper.h"
#include "avatars/ui/avatar_editor.h"
#include "models/account.h"
#include "state/state.h"
#include "support/fake_file_panels.h"
#include "support/stand_in_groups.h"
#include "support/state_harness.h"
#include "widgets/controls/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace doz;
using namespace doz::test;

namespace {

constexpr qint64 kOwn = 1;
// A group's chat id is negative and offset by the base, while the server's addresses use the plain
// number: this one is /groups/42.
constexpr qint64 kGroup = -kGroupIdBase - 42;

class EditorTest : public AvatarViewTest {
protected:
    EditorTest()
    {
        Account me;
        me.id = kOwn;
        me.username = QStringLiteral("an");
        me.name = QStringLiteral("An Nguyễn");
        // Signed in before an editor opens, because the tests read the new picture back from this
        // user.
        parts.state->setUser(me);
        // Drops a catalogue that an earlier test fetched, so that each test starts without a
        // season.
        AvatarCatalogBook::_resetInstance();
        avatars.setAccount(kOwn);
        groups.keepUpload = [this](const QByteArray &picture) { return avatars.keepUpload(picture); };
        groups.addAccount({{"id", kOwn}, {"username", "an"}, {"name", "An"}});
        groups.addAccount({{"id", 8}, {"username", "chi"}, {"name", "Chi"}});
        groups.add({.id = 42, .title = QStringLiteral("Nhóm 42"), .members = {{kOwn, "owner"}}});
        // Here the account is only an admin, which the refusal test needs; group 42 is its own.
        groups.add({.id = 43, .title = QStringLiteral("Nhóm 43"), .members = {{8, "owner"}, {kOwn, "admin"}}});
        host.resize(560, 760);
        host.show();
    }
    // The editor goes first, then the posted deletions run, so widgets waiting for deleteLater are
    // gone while the state and the server still exist.
    ~EditorTest() override
    {
        TopNotice::clear();
        editor.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AvatarCatalogBook::_resetInstance();
    }

    AvatarEditor *open(AvatarEditorArgs args)
    {
        args.inPanel = true;
        // The editor takes the state by reference and sits in the host without a layout, so its
        // size is set by hand below.
        editor = std::make_unique<AvatarEditor>(*parts.state, std::move(args), &host);
        editor->resize(host.size());
        editor->show();
        spinOnce();
        return editor.get();
    }
    AvatarEditor *openOwn() { return open({.id = kOwn, .name = "An Nguyễn", .username = "an"}); }
    AvatarEditor *openGroup(qint64 group = kGroup)
    {
        return open({.id = group, .name = "Nhóm 42", .avatar = QString(), .groupChatId = group});
    }
    QWidget *find(const QString &key) const { return editor->findChild<QWidget *>(key); }
    // False for a missing widget as well as for a hidden one, so a check that something is not
    // shown also passes on a misspelt key.
    bool shown(const QString &key) const { return find(key) && find(key)->isVisible(); }
    // click() does nothing on a disabled button and does not move the focus; the focus test uses a
    // real mouse click instead. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void tap(const QString &key)
    {
        auto *button = qobject_cast<QAbstractButton *>(find(key));
        ASSERT_NE(button, nullptr) << key.toStdString();
        button->click();
    }
    // Returns at once if nothing runs yet. Where an operation starts later, after a confirmation
    // or the cropper, tests first wait for the request to arrive. The extra spin lets the widgets
    // catch up with the result.
    void settle()
    {
        ASSERT_TRUE(spinUntil([&] { return !editor->busy(); }));
        spinOnce();
    }
    // The sections' keys in display order.
    QStringList sections() const
    {
        QStringList keys;
        const QWidget *content = find("avatar-editor-content");
        // The prefix is 15 characters long, so mid(15) leaves the section's key. A title with 90
        // tiles in its grid becomes "general:90"; a section title without a grid of the same key
        // would crash here.
        for (QLabel *label : content->findChildren<QLabel *>())
            if (label->objectName().startsWith("preset-section-"))
                keys
                    << label->objectName().mid(15) + QStringLiteral(":")
                           + QString::number(
                               find("preset-grid-" + label->objectName().mid(15))->findChildren<PresetTile *>().size());
        return keys;
    }
    // Looks under all top level windows, because the cropper need not be inside this test's host.
    // A null answer means that none is showing, which the tests use to see that it closed.
    static AvatarCropper *cropper()
    {
        for (QWidget *top : QApplication::topLevelWidgets())
            for (auto *found : top->findChildren<AvatarCropper *>())
                if (found->isVisible())
                    return found;
        return nullptr;
    }
    // A file of that many bytes whose start is a small PNG.
    QString fileOf(qint64 size)
    {
        // The shorter side of 200 decides the size of the uploaded square.
        QImage picture(300, 200, QImage::Format_RGB32);
        picture.fill(kBlue);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        const QString path = folder.filePath(QStringLiteral("pick-%1.png").arg(size));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(png);
        // Zero keeps the PNG as it was written. Otherwise the file is stretched to the exact size,
        // far beyond the PNG's own bytes.
        if (size > 0)
            file.resize(size);
        return path;
    }

    StateParts parts{server.origin()};
    StandInGroups groups{server, kOwn};
    // Stands in for the system's file dialog; a test sets pictureAnswers before it taps upload.
    Installed<FakeFilePanels> panels;
    QTemporaryDir folder;
    QWidget host;
    // Declared last so that it is destroyed first: it refers to the state and is a child of the
    // host.
    std::unique_ptr<AvatarEditor> editor;
};

// The first look comes before the server's catalogue arrives and shows the built-in one. Then
// Christmas moves its 10 presets from festive, 40 to 30, into the season's section. The group's
// own 30 appear only in the group's editor.
TEST_F(EditorTest, EachEditorListsItsSections)
{
    openOwn();
    EXPECT_EQ(sections(), QStringList({"general:90", "festive:40"}));
    // The editor asked for the catalogue; the stand-in's has Christmas in season.
    ASSERT_TRUE(spinUntil([] { return AvatarCatalogBook::instance().catalog().season.has_value(); }));
    spinOnce();
    EXPECT_EQ(sections(), QStringList({"season:10", "general:90", "festive:30"}));
    openGroup();
    EXPECT_EQ(sections(), QStringList({"season:10", "group:30", "general:90", "festive:30"}));
    EXPECT_EQ(qobject_cast<QLabel *>(find("preset-section-general"))->text(), "Mẫu khác");
}

TEST_F(EditorTest, APresetChosenIsTheServersAndShowsEverywhere)
{
    openOwn();
    // An empty key means no picture, so there is nothing to remove.
    EXPECT_EQ(editor->currentKey(), "");
    EXPECT_FALSE(shown("avatar-remove"));
    tap("preset-cat");
    EXPECT_TRUE(editor->busy());
    ASSERT_TRUE(test::spinUntil([&] { return !editor->busy(); }));
    settle();
    const QList<RecordedRequest> puts = server.requests("PUT", "/api/v1/me/avatar");
    ASSERT_EQ(puts.size(), 1);
    // The request names the preset as "preset:cat", while the key kept afterwards is "p-cat".
    EXPECT_EQ(puts[0].json().toObject(), QJsonObject({{"avatar", "preset:cat"}}));
    ASSERT_NE(TopNotice::current(), nullptr);
    EXPECT_EQ(TopNotice::current()->message(), "Đã đổi ảnh đại diện.");
    EXPECT_EQ(parts.state->user()->avatar, "p-cat");
    EXPECT_TRUE(qobject_cast<PresetTile *>(find("preset-cat"))->selected());
    EXPECT_FALSE(qobject_cast<PresetTile *>(find("preset-dog"))->selected());
    EXPECT_TRUE(shown("avatar-remove"));

    // A group's: its own address, its own words.
    openGroup();
    tap("preset-cat");
    ASSERT_TRUE(test::spinUntil([&] { return !editor->busy(); }));
    settle();
    EXPECT_EQ(server.requests("PUT", "/api/v1/groups/42/avatar").size(), 1);
    EXPECT_EQ(TopNotice::current()->message(), "Đã đổi ảnh nhóm.");
    // A group's picture is looked up in the book by its negative chat id, not by the 42 in the
    // address.
    EXPECT_EQ(AvatarBook::instance().of(kGroup), "p-cat");
    EXPECT_EQ(qobject_cast<EditorAction *>(find("avatar-remove"))->text(), "Gỡ ảnh nhóm");
}

TEST_F(EditorTest, AfterAPresetTapTheFocusStaysOnTheTile)
{
    openOwn();
    host.activateWindow();
    // Without an active window QApplication::focusWidget() is null and the checks below would say
    // nothing about the editor.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    QWidget *tile = find("preset-cat");
    // A real click, since it must put the focus on the tile first. The tiles cannot be used during
    // the request, and Qt would pass the focus of a disabled widget on to another one.
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(editor->busy());
    // While the tiles wait, the focus waits on the editor, not on a control elsewhere.
    EXPECT_TRUE(QApplication::focusWidget() == editor.get() || editor->isAncestorOf(QApplication::focusWidget()));
    settle();
    // Looked up again, because the pointer from before the request may belong to a tile that is
    // gone.
    EXPECT_EQ(QApplication::focusWidget(), find("preset-cat")); // the same tile, or the one that replaced it
}

TEST_F(EditorTest, RemovingAsksFirstAndACancelChangesNothing)
{
    // Learned before the editor opens, so that it starts with a picture and offers to remove it.
    AvatarBook::instance().learn(kOwn, "p-cat");
    openOwn();
    ASSERT_TRUE(shown("avatar-remove"));
    tap("avatar-remove");
    ASSERT_TRUE(spinUntil([] { return popupOnTop(); }));
    QTest::mouseClick(topPopup()->findChild<QAbstractButton *>("confirm-cancel"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([] { return !popupOnTop(); }));
    spinOnce();
    EXPECT_FALSE(editor->busy());
    EXPECT_FALSE(editor->errorText());
    // The confirmation is closed and events have run, so a request sent by mistake would have had
    // its chance to start.
    EXPECT_EQ(server.requests("DELETE", "/api/v1/me/avatar").size(), 0);

    tap("avatar-remove");
    ASSERT_TRUE(spinUntil([] { return popupOnTop(); }));
    EXPECT_EQ(topPopup()->findChild<QLabel *>("confirm-title")->text(), "Gỡ ảnh đại diện?");
    QTest::mouseClick(topPopup()->findChild<QAbstractButton *>("confirm-ok"), Qt::LeftButton);
    // The editor may not be busy yet right after the click, so settle() alone could return before
    // the request was made.
    ASSERT_TRUE(spinUntil([&] { return server.requests("DELETE", "/api/v1/me/avatar").size() == 1; }));
    settle();
    EXPECT_EQ(TopNotice::current()->message(), "Đã gỡ ảnh đại diện.");
    EXPECT_EQ(editor->currentKey(), "");
    EXPECT_FALSE(shown("avatar-remove"));
}

TEST_F(EditorTest, UploadingGoesThroughTheCropperUnder40MB)
{
    openOwn();
    // 40 MB is 40 × 1024 × 1024 = 41,943,040 bytes; this file is one byte over and must be stopped
    // before a cropper opens.
    panels->pictureAnswers = {PickedFile{fileOf(41'943'041), "big.png", 0}};
    tap("avatar-upload");
    ASSERT_TRUE(spinUntil([&] { return editor->errorText().has_value(); }));
    EXPECT_EQ(*editor->errorText(), "Ảnh lớn quá (40 MB). Hãy chọn ảnh dưới 40 MB.");
    EXPECT_TRUE(shown("avatar-error"));
    EXPECT_EQ(cropper(), nullptr);

    // Exactly 40 MB goes on (its padding past the PNG is ignored by the decoder).
    panels->pictureAnswers = {PickedFile{fileOf(41'943'040), "edge.png", 0}};
    tap("avatar-upload");
    ASSERT_TRUE(spinUntil([] { return cropper() && cropper()->settled(); }, 20'000));
    cropper()->cancel();
    ASSERT_TRUE(spinUntil([] { return cropper() == nullptr; }));
    spinOnce();
    EXPECT_FALSE(editor->busy());
    // Cancelling the cropper ends the operation without an upload.
    EXPECT_EQ(server.requests("POST", "/api/v1/me/avatar").size(), 0);
    EXPECT_TRUE(editor->errorText()); // until the next operation runs

    panels->pictureAnswers = {PickedFile{fileOf(0), "small.png", 0}};
    tap("avatar-upload");
    ASSERT_TRUE(spinUntil([] { return cropper() && cropper()->settled(); }, 20'000));
    cropper()->accept();
    ASSERT_TRUE(spinUntil([&] { return server.requests("POST", "/api/v1/me/avatar").size() == 1; }));
    settle();
    const RecordedRequest upload = server.requests("POST", "/api/v1/me/avatar").value(0);
    const MultipartPart *photo = upload.part("photo");
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(photo->filename, "avatar.png");
    // The 300 × 200 picture is cut to its shorter side.
    EXPECT_EQ(QImage::fromData(photo->data, "PNG").size(), QSize(200, 200));
    EXPECT_EQ(editor->currentKey(), "up1");
    // The upload that ran has cleared the refusal left from the file that was too large.
    EXPECT_FALSE(editor->errorText());
    EXPECT_EQ(TopNotice::current()->message(), "Đã đổi ảnh đại diện.");
}

// The two refusals show in different places: not being the owner gives a warning at the top and no
// text in the editor, while another error's own text appears inside the editor.
TEST_F(EditorTest, RefusalsShowTheOwnersWarningOrTheServersText)
{
    openGroup(-kGroupIdBase - 43); // an admin, not the owner
    tap("preset-cat");
    settle();
    ASSERT_NE(TopNotice::current(), nullptr);
    EXPECT_EQ(TopNotice::current()->message(), "Chỉ chủ nhóm đổi được ảnh nhóm.");
    EXPECT_TRUE(TopNotice::current()->warning());
    EXPECT_FALSE(editor->errorText());
    // After this refusal the editor's side fetches the group again, once.
    ASSERT_TRUE(spinUntil([&] { return server.requests("GET", "/api/v1/groups/43").size() == 1; }));

    openOwn();
    // Replaced before the tap, so that the request meets this answer.
    server.replace("PUT", "/api/v1/me/avatar").json(400, QJsonObject{{"error", "Ảnh mẫu này đã ngừng."}});
    tap("preset-cat");
    settle();
    EXPECT_EQ(editor->errorText().value_or(""), "Ảnh mẫu này đã ngừng.");
    EXPECT_TRUE(shown("avatar-error"));
    // A refused change leaves the user's picture as it was.
    EXPECT_EQ(parts.state->user()->avatar, "");
}

TEST_F(EditorTest, AnAnswerAfterClosingStillReachesTheBook)
{
    openOwn();
    server.replace("PUT", "/api/v1/me/avatar").stall(Reply::json(200, QJsonObject{{"avatar", "p-fox"}}));
    tap("preset-fox");
    // The request must have reached the server before the editor is destroyed, or this would test
    // a request that was never sent.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    editor.reset();
    server.release();
    ASSERT_TRUE(spinUntil([] { return AvatarBook::instance().of(kOwn) == "p-fox"; }));
    EXPECT_EQ(parts.state->user()->avatar, "p-fox");
    // The change is kept, but its success message does not appear once the editor is gone.
    EXPECT_EQ(TopNotice::current(), nullptr);
}

TEST_F(EditorTest, EditorPicturesForReview)
{
    const QString shots = QStringLiteral(DOZ_BINARY_DIR "/review/avatars");
    QDir().mkpath(shots);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        // The group's picture learned in the dark round would otherwise still be there in the
        // light one.
        AvatarBook::instance().clear();
        openOwn();
        // Waits for the tiles' pictures so that the shot is complete. The result is not checked,
        // so a slow load does not fail the test.
        spinUntil([] { return AvatarPictures::instance().loadsRunning() == 0; });
        spinOnce();
        EXPECT_TRUE(editor->grab().save(QStringLiteral("%1/editor-own-%2.png").arg(shots, tone)));
        AvatarBook::instance().learn(kGroup, "p-cat");
        openGroup();
        spinUntil([] { return AvatarPictures::instance().loadsRunning() == 0; });
        spinOnce();
        EXPECT_TRUE(editor->grab().save(QStringLiteral("%1/editor-group-%2.png").arg(shots, tone)));
        openOwn();
        // One byte over the limit again, the quickest way to the error text without a request.
        panels->pictureAnswers = {PickedFile{fileOf(41'943'041), "big.png", 0}};
        tap("avatar-upload");
        spinUntil([&] { return editor->errorText().has_value(); });
        spinOnce();
        EXPECT_TRUE(editor->grab().save(QStringLiteral("%1/editor-refused-%2.png").arg(shots, tone)));
    }
}

} // namespace
