/*
 * Turns a cloud track's contributors text into (catalog id, name) pairs. The text is parsed into a
 * document and handed to a chain of reader states. The root state picks the primaryContributors
 * array, the array state makes one entry state per element, and the entry state fills pexo and
 * name.
 */
#include "library/Contributors.h"

#include "bridge/JSONUtils.h"
#include "bridge/StateHandler.h"
#include "native/Util/Strings.h"

namespace Kelvra {

namespace {

constexpr std::size_t catalogIdLength = 10;

} // namespace

ContributorEntryState::ContributorEntryState(ContributorEntry* entry)
    : JS::StringMapState<ContributorEntry>(entry)
{
    addKey("pexo", &entry->pexo);
    addKey("name", &entry->name);
}

std::shared_ptr<JS::State> ContributorEntryArrayState::elementState(ContributorEntry* entry)
{
    return std::make_shared<ContributorEntryState>(entry);
}

std::shared_ptr<JS::State> ContributorsState::startArray()
{
    // Any other array key is skipped, together with its contents, through the ignoring state.
    if (m_currentKey == u"primaryContributors")
        return std::make_shared<ContributorEntryArrayState>(m_target);
    return createIgnoringState();
}

std::vector<std::pair<std::string, std::string>> parseContributors(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (text.empty())
        return pairs;
    rapidjson::Document document;
    JS::getDocument(text, document);
    Contributors contributors;
    if (!JS::parseInto<ContributorsState>(document, contributors))
        return pairs;
    for (const ContributorEntry& entry : contributors) {
        // A pexo of any other length, including an absent or empty one, is dropped, so there can
        // be fewer pairs than entries.
        if (entry.pexo.size() == catalogIdLength)
            pairs.emplace_back(Foundation::toUtf8(entry.pexo), Foundation::toUtf8(entry.name));
    }
    return pairs;
}

} // namespace Kelvra
