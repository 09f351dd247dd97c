/*
 * Checks Kelvra::parseContributors against a table of JSON texts. Each row gives a JSON answer and
 * the (id, name) pairs expected from its primaryContributors array, in array order. The rows cover
 * ids that are not ten characters long, escaped non-ASCII text, and names that are numbers,
 * booleans or objects. They also cover entries that are not objects, the array under another key
 * or replaced by an object, and empty, non-JSON or cut-off text; each case in that last group
 * expects an empty list.
 */
#include "library/Contributors.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ContributorPairs = std::vector<std::pair<std::string, std::string>>;

TEST(ContributorsTest, ReadsTenCharacterIdsInOrder)
{
    const struct {
        const char* what;
        std::string json;
        ContributorPairs expected;
    } rows[] = {
        {"ids of other lengths are dropped",
            R"({"primaryContributors": [{"pexo": "C000MILES1", "name": "Miles Davis"},
                {"pexo": "C000COLTRANE", "name": "John Coltrane"}, {"pexo": "C00SHORT", "name": "Short"},
                {"name": "No Id"}, {"pexo": "C000EVANS1", "name": "Bill Evans"}]})",
            {{"C000MILES1", "Miles Davis"}, {"C000EVANS1", "Bill Evans"}}},
        {"UTF-8 both ways and ten UTF-16 units",
            R"({"primaryContributors": [{"pexo": "C000CAF\u00c9S1", "name": "Caf\u00e9 \ud83c\udfb5"}]})",
            {{"C000CAF\xC3\x89S1", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"}}},
        {"scalars of other kinds are kept as text",
            R"({"primaryContributors": [{"pexo": "C000NUMBR1", "name": 42}, {"pexo": "C000BOOLN1", "name": true},
                {"pexo": "C000OBJCT1", "name": {"first": "x"}, "extra": [1]}, 7, "text"]})",
            {{"C000NUMBR1", "42"}, {"C000BOOLN1", "true"}, {"C000OBJCT1", ""}}},
        {"the array under another key", R"({"contributors": [{"pexo": "C000MILES1", "name": "Miles"}]})", {}},
        {"an object under the key", R"({"primaryContributors": {"pexo": "C000MILES1", "name": "Miles"}})", {}},
        {"an empty text", "", {}},
        {"text that is not JSON", "not json", {}},
        {"a cut answer", R"({"primaryContributors": [{"pexo": "C000MILES1", "name": "Mi)", {}},
    };
    // Each row's label is streamed into a failing EXPECT_EQ, so a failure inside the loop names
    // the case that broke.
    for (const auto& row : rows)
        EXPECT_EQ(Kelvra::parseContributors(row.json), row.expected) << row.what;
}

} // namespace
