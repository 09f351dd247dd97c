/*
 * Maps selection feature names to values and back; "editable", compared ignoring letter case, is
 * the only name of a known feature.
 */
#include "library/SelectionFeature.h"

#include "native/Util/Strings.h"

namespace Kelvra {
namespace ViewModel {

SelectionFeature selectionFeatureFromName(const std::string& name)
{
    return Foundation::equalsIgnoringCase(name, "editable") ? Editable : UnknownFeature;
}

const char* selectionFeatureName(const SelectionFeature& feature)
{
    return feature == Editable ? "editable" : "unknown";
}

} // namespace ViewModel
} // namespace Kelvra
