// The contributors of a track as the cloud library's track data lists them, and their reader states:
//
//   const auto pairs = Kelvra::parseContributors(R"({"primaryContributors": [{"pexo": ..., "name": ...}]})");
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/State.h"

namespace Kelvra {

struct ContributorEntry {
    // The catalog id.
    Foundation::StringImpl pexo;
    Foundation::StringImpl name;
};

using Contributors = std::vector<ContributorEntry>;

// "pexo" and "name"; scalars of other kinds are kept as their text.
class ContributorEntryState : public JS::StringMapState<ContributorEntry> {
public:
    explicit ContributorEntryState(ContributorEntry* entry);
};

class ContributorEntryArrayState : public JS::ArrayState<Contributors> {
public:
    using JS::ArrayState<Contributors>::ArrayState;

protected:
    std::shared_ptr<JS::State> elementState(ContributorEntry* entry) override;
};

// The root: only the array under "primaryContributors" is read.
class ContributorsState : public JS::ObjectState<Contributors> {
public:
    using JS::ObjectState<Contributors>::ObjectState;

    std::shared_ptr<JS::State> startArray() override;
};

// The (catalog id, name) pairs in UTF-8, in the answer's order, of the entries whose catalog id has ten
// characters; empty for an empty text, a text that is not JSON and an answer the states reject.
std::vector<std::pair<std::string, std::string>> parseContributors(const std::string& text);

} // namespace Kelvra
