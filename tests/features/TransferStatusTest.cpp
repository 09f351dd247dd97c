// Upload status values: each value's name, sort group and under-way flag; reading names back, letter
// case ignored and whole texts only; the kinds of selected items and their names.

#include "features/TransferStatus.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <locale>
#include <string>

namespace {

using namespace Kelvra::Upload;

// The comparison upper-cases by the current locale; pin it so the results do not depend on the host.
class TransferStatusTest : public ::testing::Test {
protected:
    // std::locale::global returns the locale it replaces; that locale is kept so TearDown can
    // restore it and later tests see the host setting again.
    void SetUp() override { previous_ = std::locale::global(std::locale::classic()); }
    void TearDown() override { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST_F(TransferStatusTest, EachValueHasItsNameSortGroupAndUnderWayFlag)
{
    // Codes 0 to 12 each have a name, a sort group and an under-way flag. uploadError (9) is under
    // way in group 2, while duplicateFound and matchError share group 2 without being under way.
    // Any code outside 0 to 12, down to INT_MIN and up to INT_MAX, gets the name "uploadError",
    // group 5 and no under-way flag. noStatus (0) has an empty name.
    struct Case {
        std::int32_t status;
        const char* name;
        int sortGroup;
        bool underWay;
    };
    const Case cases[] = {
        {0, "", 4, false},
        {1, "pendingAuth", 0, true},
        {2, "pending", 0, true},
        {3, "metadataScanned", 1, true},
        {4, "duplicateFound", 2, false},
        {5, "matchInProgress", 1, true},
        {6, "matchError", 2, false},
        {7, "matchUnsuccessful", 1, true},
        {8, "uploadInProgress", 1, true},
        {9, "uploadError", 2, true},
        {10, "objectIdNotFound", 3, false},
        {11, "trackSuccess", 3, false},
        {12, "cancelled", 4, false},
        {13, "uploadError", 5, false},
        {-1, "uploadError", 5, false},
        {INT_MIN, "uploadError", 5, false},
        {INT_MAX, "uploadError", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(uploadStatusName(c.status), c.name);
        EXPECT_EQ(uploadStatusSortGroup(c.status), c.sortGroup);
        EXPECT_EQ(isUploadUnderWay(c.status), c.underWay);
    }
}

TEST_F(TransferStatusTest, NamesReadBackWholeAndIgnoringCase)
{
    struct Case {
        const char* text;
        UploadStatus status;
    };
    // Each name is matched as a whole text with letter case ignored, three spellings per status. A
    // space around a name, a prefix or an added character makes the text unknown.
    const Case cases[] = {
        {"pendingAuth", pendingAuth},
        {"PENDINGAUTH", pendingAuth},
        {"PendingAUTH", pendingAuth},
        {"pending", pending},
        {"PENDING", pending},
        {"PeNdInG", pending},
        {"metadataScanned", metadataScanned},
        {"METADATASCANNED", metadataScanned},
        {"MetaDataScanned", metadataScanned},
        {"duplicateFound", duplicateFound},
        {"DUPLICATEFOUND", duplicateFound},
        {"DuplicateFound", duplicateFound},
        {"matchInProgress", matchInProgress},
        {"MATCHINPROGRESS", matchInProgress},
        {"MatchInprogress", matchInProgress},
        {"matchError", matchError},
        {"MATCHERROR", matchError},
        {"MatchERROR", matchError},
        {"matchUnsuccessful", matchUnsuccessful},
        {"MATCHUNSUCCESSFUL", matchUnsuccessful},
        {"matchunSuccessful", matchUnsuccessful},
        {"uploadInProgress", uploadInProgress},
        {"UPLOADINPROGRESS", uploadInProgress},
        {"UploadInProgress", uploadInProgress},
        {"uploadError", uploadError},
        {"UPLOADERROR", uploadError},
        {"uploaderror", uploadError},
        {"objectIdNotFound", objectIdNotFound},
        {"OBJECTIDNOTFOUND", objectIdNotFound},
        {"ObjectIDNotFound", objectIdNotFound},
        {"trackSuccess", trackSuccess},
        {"TRACKSUCCESS", trackSuccess},
        {"TrackSuccess", trackSuccess},
        // Not a name: everything else reads as cancelled.
        {"pending ", cancelled},
        {" pending", cancelled},
        {"", cancelled},
        {"cancelled", cancelled},
        {"uploaderror2", cancelled},
        {"pend", cancelled},
        {"somethingElse", cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uploadStatusFromName(c.text), c.status);
    }
}

TEST_F(TransferStatusTest, EveryNameReadsBackToItsValueExceptNoStatus)
{
    // The loop relies on pendingAuth to trackSuccess being the consecutive codes 1 to 11. The name
    // "uploadError" reads back as 9, not as an out-of-range code that shares it.
    for (std::int32_t status = pendingAuth; status <= trackSuccess; ++status)
        EXPECT_EQ(uploadStatusFromName(uploadStatusName(status)), status) << status;
    // The empty name of noStatus is not a name, so its round trip ends at cancelled instead of 0.
    EXPECT_EQ(uploadStatusFromName(uploadStatusName(noStatus)), cancelled);
    EXPECT_EQ(uploadStatusFromName(uploadStatusName(cancelled)), cancelled);
}

TEST_F(TransferStatusTest, ItemTypesAndTheirNames)
{
    struct FromName {
        const char* text;
        ItemType type;
    };
    // Item kinds are read as whole texts with case ignored, and any unknown text, "playlist" and
    // "" included, falls back to track.
    const FromName fromNames[] = {
        {"track", track},
        {"Album", album},
        {"ARTIST", artist},
        {"album", album},
        {"aRtIsT", artist},
        {"playlist", track},
        {"", track},
        {"albums", track},
        {" album", track},
    };
    for (const FromName& c : fromNames)
        EXPECT_EQ(itemTypeFromName(c.text), c.type) << c.text;

    struct Name {
        std::int32_t type;
        const char* name;
    };
    // Only 0, 1 and 2 have names; any other value, negative ones included, gives an empty name.
    const Name names[] = {{0, "track"}, {1, "album"}, {2, "artist"}, {3, ""}, {-1, ""}, {INT_MIN, ""}};
    for (const Name& c : names)
        EXPECT_EQ(itemTypeName(c.type), c.name) << c.type;
}

} // namespace
