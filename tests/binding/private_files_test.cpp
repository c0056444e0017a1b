// After a whole session with the app's own stores (the device store, the session's trust mark), everything under the
// app's folders belongs to the user alone, whatever the umask: files 0600, folders 0700.

#include "binding/binding_fixture.h"

#include "base/app_paths.h"
#include "keyring/local_store_io.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "support/fake_keychain.h"
#include "support/stand_in_accounts.h"
#include "update/installer_download.h"
#include "voice/clip_files.h"

#include <sys/stat.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QTemporaryDir>

namespace doz::test {
namespace {

// The app's real stores for one test: the runner's "keep nothing on disk" switch is off while it lives.
class RealStores {
public:
    RealStores() { qunsetenv("DOZ_TEST_RUNNER"); }
    ~RealStores() { qputenv("DOZ_TEST_RUNNER", "1"); }
};

// Every entry under root, root included, with its mode bits; the files counted by name.
void expectPrivate(const QString &root, QStringList &files)
{
    QStringList seen{root};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        seen << it.next();
    for (const QString &path : std::as_const(seen)) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
        EXPECT_EQ(st.st_mode & 0777, expected) << path.toStdString();
        if (S_ISREG(st.st_mode))
            files << QFileInfo(path).fileName();
    }
}

TEST(PrivateFiles, EverythingTheAppKeepsAfterASessionIsTheUsersAlone)
{
    const mode_t previous = ::umask(022);
    {
        RealStores real;
        StandIn stand;
        StandInAccounts accounts(stand);
        Api api{QUrl(stand.origin())};
        auto keychain = std::make_unique<FakeKeychain>();
        keychain->failWrites = true; // the token is not saved, so the session's trust mark is kept instead
        KeychainStore keyring(std::move(keychain));
        AppState state(&api, &keyring, nullptr);
        state.session().setRememberNext(true);
        signInTestState(state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
        ASSERT_TRUE(spinUntil([&] { return state.storeBinding()._storeOn() && state.storeBinding().booted(); }));

        const QList<ChatSummary> rows{summary(5, message(5, 3)), summary(6, message(6, 7))};
        QJsonArray chats;
        for (const ChatSummary &row : rows)
            chats.append(row.toJson());
        stand.replace("GET", QStringLiteral("/api/v1/chats")).json(200, QJsonObject{{"chats", chats}});
        await(state.chatsState().refreshChats());
        std::map<qint64, QSet<QString>> listed{{5, {QString()}}, {6, {QString()}}};
        state.storeBinding()._storeLists({{QString(), ChatList{state.chatsState().chats(), std::nullopt}}}, listed, {},
                                         true, state.chatsState().chats());
        const qint64 asked = state.storeBinding().recorder().ask();
        state.storeBinding()._storePage(5, QString(), store::PageKind::newest, asked, state.guard(),
                                        {message(5, 1), message(5, 2), message(5, 3)}, false, false, {}, {}, true,
                                        state.chatsState().chats()[0], true);
        state.storeBinding().recorder().settle(asked);
        await(state.storeBinding()._flushNow());
        appCacheDir(); // the app's own cache folder exists for its installers and clips
    }                  // the quit: the store closes its file
    ::umask(previous);

    QStringList files;
    expectPrivate(appSupportDir(), files);
    expectPrivate(appCacheDir(), files);
    EXPECT_TRUE(files.contains("session-trust.json")) << files.join(' ').toStdString();
    EXPECT_TRUE(files.filter(QRegularExpression("^\\d+\\.db$")).size() == 1) << files.join(' ').toStdString();
}

// A clip held for review and a downloaded installer must outlive a logout, which empties the
// RAM-backed runtime folder: both live in the private cache folder.
TEST(PrivateFiles, HeldClipsAndTheInstallerLiveInThePrivateCacheNotTheRuntimeFolder)
{
    const QString cache = appCacheDir() + QLatin1Char('/');
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    ASSERT_FALSE(runtime.isEmpty());
    for (const QString &path : {voiceClipDir(), updateFolder(), updatePendingMarker()}) {
        EXPECT_TRUE(path.startsWith(cache)) << path.toStdString();
        EXPECT_FALSE(path.startsWith(runtime)) << path.toStdString();
    }
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(appCacheDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
}

} // namespace
} // namespace doz::test
