#pragma once

// Avatar tests: the stand-in as the service's web origin, its avatar routes, the manual clock,
// the shipped assets, and an empty memory cache and disk folder.

#include "avatars/avatar_catalog.h"
#include "avatars/avatar_files.h"
#include "base/asset_paths.h"
#include "engine/clock.h"
#include "files/avatar_file_io.h"
#include "support/stand_in.h"
#include "support/stand_in_avatars.h"
#include "support/test_helpers.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace doz::test {

// A task started now whose value the test reads once it is done.
template<typename T>
struct Started {
    std::optional<T> value;
    bool done = false;
    QCoro::Task<> runner;
};

template<typename T>
std::unique_ptr<Started<T>> start(QCoro::Task<T> task)
{
    auto started = std::make_unique<Started<T>>();
    auto run = [](QCoro::Task<T> t, Started<T> *s) -> QCoro::Task<> {
        s->value.emplace(co_await std::move(t));
        s->done = true;
    };
    started->runner = run(std::move(task), started.get());
    return started;
}

class AvatarTest : public ::testing::Test {
protected:
    AvatarTest()
    {
        qputenv("ZAZAZID_ORIGIN", server.origin().toUtf8());
        setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets"));
        _forgetAvatarLoads();
        QDir(avatarCacheDir()).removeRecursively();
    }
    ~AvatarTest() override
    {
        server.release();
        for (int i = 0; i < 5; ++i)
            spinOnce();
        _forgetAvatarLoads();
        setAssetRoot({});
        qunsetenv("ZAZAZID_ORIGIN");
    }

    static QStringList filesOnDisk() { return QDir(avatarCacheDir()).entryList(QDir::Files | QDir::Hidden); }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAvatars avatars{server};
};

} // namespace doz::test
