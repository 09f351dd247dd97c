// The features a selection query asks about, named by text in its "features" list.
#pragma once

#include <cstdint>
#include <string>

namespace Kelvra {
namespace ViewModel {

enum SelectionFeature : std::int32_t {
    Editable = 0,
    UnknownFeature = 1,
};

// Editable for "editable" in any letter case; UnknownFeature for every other text.
SelectionFeature selectionFeatureFromName(const std::string& name);
// "editable" for Editable, "unknown" for any other value.
const char* selectionFeatureName(const SelectionFeature& feature);

} // namespace ViewModel
} // namespace Kelvra
