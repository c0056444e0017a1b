// A user's retry of a file batch sent through stored uploads: every uploader starts the batch's
// uploads afresh.

#include "send/send_fixture.h"

#include "api/incoming_file.h"
#include "net/store_upload.h"
#include "support/stand_in_uploads.h"

#include <gtest/gtest.h>

namespace doz::test {
namespace {

TEST_F(SendTest, AUserRetryOfAStoreBatchDropsTheReceiptAndTicketInEveryUploader)
{
    signIn();
    StandInUploads uploads(server);
    uploads.receiptExp = clock.nowMs() / 1000 + 3600;
    auto uploader = std::make_shared<StoreUpload>(api.get(), std::nullopt, &clock, &store);
    sends()._s().storeUploaders.insert(api.get(), uploader);
    const auto file = std::make_shared<IncomingFile>("a.pdf", QByteArray(3000, 'a'), "application/pdf");
    const QString receipt = await(uploader->send(kBot, file, {}, true, {}, "document", {}, {}));
    EXPECT_FALSE(receipt.isEmpty());

    // The batch fails for good while its composer is gone, so it stays for the user to retry.
    const QString messagesPath = QStringLiteral("/api/v1/chats/%1/messages").arg(kBot);
    server.on("POST", messagesPath).json(400, QJsonObject{{"error", "Không gửi được."}}).handle(messages.handler());
    auto sent = started(sends()._queueFiles(kBot, {file}, "", std::nullopt, true, nullptr));
    ASSERT_TRUE(spinUntil([&] { return sent->done; }));
    const auto staged = pendingIn(kBot);
    ASSERT_TRUE(staged);
    // The automatic pass answered the kept receipt: nothing went to the store again.
    EXPECT_EQ(uploads.seen().size(), 1);

    sends().retrySend(*staged);
    ASSERT_TRUE(spinUntil([&] { return server.requests("POST", messagesPath).size() == 2 && !pendingIn(kBot); }));
    settle();

    // The store was asked again: a new ticket, a probe and the last step, for a new receipt.
    EXPECT_EQ(
        server.requests("POST", QStringLiteral("/api/v1/chats/5/uploads/%1/ticket").arg(uploads.ids().value(0))).size(),
        1);
    QList<QByteArray> methods;
    for (const auto &s : uploads.seen())
        methods << s.method;
    EXPECT_EQ(methods, (QList<QByteArray>{"PUT", "HEAD", "PUT"}));
}

} // namespace
} // namespace doz::test
