/*
 * Tests the Kelvra topic-string builders and the access rules, which read three global account
 * flags set through CustomerInfo. It also tests URL encoding and the names of download status
 * codes. The access tests run under the TempHomeTest fixture. Each row sets all three account
 * flags before it checks, so no row depends on the row before it.
 */
#include <string>

#include <gtest/gtest.h>

#include "features/TransferStatus.h"
#include "library/LibraryTopics.h"
#include "native/Util/Strings.h"
#include "native/Util/UrlEncode.h"
#include "services/CustomerInfo.h"
#include "support/TempHome.h"

namespace {

using namespace Kelvra;

TEST(LibraryTopicsTest, BuildersAndConstants)
{
    // Each builder joins a kind, an action and an argument with dots. Any, and the numeric actions
    // 7 and -1, all give "*". An argument that holds dots, such as "A.B", is kept whole.
    const std::pair<std::string, std::string> rows[] = {
        {makeTrackTopic(Update, "ML-1"), "Track.Update.ML-1"},
        {makeAlbumTopic(Any, "*"), "Album.*.*"},
        {makeArtistTopic(Add, "A.B"), "Artist.Add.A.B"},
        {makeAlbumGenreTopic(Remove, "rock"), "AlbumGenre.Remove.rock"},
        {genreTopic(InProgress, "k"), "Genre.InProgress.k"},
        {makePlaylistTopic(ConfigUpdate, "p"), "Playlist.ConfigUpdate.p"},
        {makeOvaloTrackTopic(7, "x"), "OvaloTrack.*.x"},
        {makeTrackTopic(-1, "x"), "Track.*.x"},
        {servicePlaylistTopic(ConfigUpdate), "Service.Playlist.ConfigUpdate"},
        {makeCatalogItemAddedTopic("B0"), "CatalogItemAdded.B0"},
        {makeCatalogItemAddingTopic("B0"), "CatalogItemAdding.B0"},
        {makeCatalogItemCancelAddingTopic("B0"), "CatalogItemCancelAdding.B0"},
        {makeCatalogItemRemovedTopic("B0"), "CatalogItemRemoved.B0"},
        {makeSearchIndexUpdateTopic(), "Search.Index.Update"},
        {metadataEditUpdateTopic(), "Metadata.Edit.Update"},
        {libraryReSyncTopic(), "Library.ReSync"},
        {mediaRemoveTrackTopic(), "Media.RemoveTrack"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.first, row.second);
    // The resync topic comes back as a reference to the same object on every call.
    EXPECT_EQ(&libraryReSyncTopic(), &libraryReSyncTopic());
}

// Sets all three CustomerInfo account flags together, so each table row starts from a known state.
void setAccounts(bool ovalo, bool subscription, bool playback)
{
    CustomerInfo::setOvaloAccount(ovalo);
    CustomerInfo::setSubscriptionAccount(subscription);
    CustomerInfo::setSubscriptionPlaybackAccess(playback);
}

class AccessRulesTest : public TestSupport::TempHomeTest {};

TEST_F(AccessRulesTest, ByStatus)
{
    struct Row {
        const char* ovalo;
        const char* subscription;
        bool ovaloAccount, subscriptionAccount, playback;
        bool expected;
    };
    // An empty status always allows access, and an unknown status string denies it even when every
    // flag is set. Status matching is case-sensitive. "SUBSCRIPTION" needs playback access, not
    // just the account. When both statuses are given, the Ovalo account alone is enough, and so is
    // playback access alone.
    const Row rows[] = {
        {"", "", false, false, false, true},
        {"OVALO", "", false, false, false, false},
        {"OVALO", "", true, false, false, true},
        {"ovalo", "", true, false, false, false},
        {"", "SUBSCRIPTION", false, true, false, false}, // the account alone does not allow playback
        {"", "SUBSCRIPTION", false, false, true, true},
        {"OVALO", "SUBSCRIPTION", true, false, false, true},
        {"OVALO", "SUBSCRIPTION", false, false, true, true},
        {"OVALO", "SUBSCRIPTION", false, true, false, false},
        {"NOT_OVALO", "NOT_SUBSCRIPTION", true, true, true, false},
    };
    for (const Row& row : rows) {
        // Names the status pair in any failure message, since all rows share one test.
        SCOPED_TRACE(std::string(row.ovalo) + "/" + row.subscription);
        setAccounts(row.ovaloAccount, row.subscriptionAccount, row.playback);
        EXPECT_EQ(canAccessByStatus(row.ovalo, row.subscription), row.expected);
    }
}

TEST_F(AccessRulesTest, ByContent)
{
    struct Row {
        bool ovaloContent, subscriptionContent;
        bool ovaloAccount, subscriptionAccount, playback;
        bool expected;
    };
    // Content that is both Ovalo and subscription is allowed by either account, but not by
    // playback access alone. Ovalo-only content is refused to a subscription account, and
    // subscription-only content is refused to an Ovalo account.
    const Row rows[] = {
        {false, false, false, false, false, true},
        {true, true, true, false, false, true},
        {true, true, false, true, false, true},
        {true, true, false, false, true, false}, // playback access is not the subscription account
        {true, false, false, true, false, false},
        {false, true, true, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.ovaloContent << row.subscriptionContent << row.ovaloAccount
                                          << row.subscriptionAccount << row.playback);
        setAccounts(row.ovaloAccount, row.subscriptionAccount, row.playback);
        EXPECT_EQ(canAccessContent(row.ovaloContent, row.subscriptionContent), row.expected);
    }
    setAccounts(true, false, false);
    EXPECT_TRUE(hasOvaloAccount());
    EXPECT_TRUE(isOvaloStatus("OVALO"));
    // Status checks are exact: a lowercase status or one with a trailing space does not match.
    EXPECT_FALSE(isOvaloStatus("ovalo"));
    EXPECT_TRUE(isSubscriptionStatus("SUBSCRIPTION"));
    EXPECT_FALSE(isSubscriptionStatus("SUBSCRIPTION "));
}

TEST(TextHelpersTest, UrlEncodeAndDownloadStatusNames)
{
    // Letters, digits, "-", "_" and "~" pass through unchanged. Every other byte, including ".",
    // space, "/", each UTF-8 byte and NUL, becomes "%" plus two uppercase hex digits. The last
    // input is built with an explicit length so that its NUL byte is kept.
    const std::pair<std::string, std::string> encoded[] = {
        {"", ""},
        {"AZaz09-_~", "AZaz09-_~"},
        {"a.b c/d", "a%2Eb%20c%2Fd"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& row : encoded)
        EXPECT_EQ(urlEncode(row.first), row.second);

    // Codes 0 to 6 each have a name. Codes 7 and -1 fall back to "neverDownloaded", the same name
    // that code 1 has.
    const std::pair<int, const char*> names[] = {
        {0, "pendingAuth"}, {1, "neverDownloaded"}, {2, "pendingDownload"}, {3, "downloading"},
        {4, "downloaded"}, {5, "downloadError"}, {6, "cancelled"}, {7, "neverDownloaded"}, {-1, "neverDownloaded"},
    };
    for (const auto& row : names) {
        EXPECT_STREQ(Network::downloadStatusName(row.first), row.second);
        // The wide form must equal the narrow name widened.
        EXPECT_EQ(Network::downloadStatusString(row.first), Foundation::toWide(row.second));
    }
}

} // namespace
