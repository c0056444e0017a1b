// The English table. Each section file lists pairs of (Vietnamese source text, English text), one pair a line,
// in the order the sections are searched; a key that two sections hold takes the first one's English.
#include "l10n/l10n.h"

namespace doz::l10n {
namespace {

const Row kGeneral[] = {
#include "l10n/en/general.inc"
};

const Row kChatList[] = {
#include "l10n/en/chat_list.inc"
};

const Row kFindInChat[] = {
#include "l10n/en/find_in_chat.inc"
};

const Row kPeople[] = {
#include "l10n/en/people.inc"
};

const Row kOneToOneCalls[] = {
#include "l10n/en/one_to_one_calls.inc"
};

const Row kDeviceCache[] = {
#include "l10n/en/device_cache.inc"
};

const Row kJobs[] = {
#include "l10n/en/jobs.inc"
};

const Row kDownloads[] = {
#include "l10n/en/downloads.inc"
};

const Row kShareLinks[] = {
#include "l10n/en/share_links.inc"
};

const Row kSelection[] = {
#include "l10n/en/selection.inc"
};

const Row kMessageSearch[] = {
#include "l10n/en/message_search.inc"
};

const Row kStoreUpdates[] = {
#include "l10n/en/store_updates.inc"
};

const Row kRememberedAccounts[] = {
#include "l10n/en/remembered_accounts.inc"
};

const Row kPhonePermissions[] = {
#include "l10n/en/phone_permissions.inc"
};

const Section kSections[] = {
    {"general", kGeneral},
    {"chat list, appearance and picture picker", kChatList},
    {"find in chat, pins and saved messages", kFindInChat},
    {"people, contacts, privacy and account storage", kPeople},
    {"one-to-one calls", kOneToOneCalls},
    {"device cache, media and files", kDeviceCache},
    {"jobs and time estimates", kJobs},
    {"downloads and saving", kDownloads},
    {"share links", kShareLinks},
    {"selection, deletion and history clearing", kSelection},
    {"message search", kMessageSearch},
    {"store updates and start at login", kStoreUpdates},
    {"remembered accounts and quick sign-in", kRememberedAccounts},
    {"phone notification and background permissions", kPhonePermissions},
};

} // namespace

std::span<const Section> builtInSections()
{
    return kSections;
}

} // namespace doz::l10n
