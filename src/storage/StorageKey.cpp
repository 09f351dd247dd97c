/*
 * Joins four parts into a key's text, "scope.component.type.id", after refusing any empty part
 * with a std::runtime_error that quotes all four.
 */
#include "storage/StorageKey.h"

#include <stdexcept>

namespace Kelvra {

StorageKey::StorageKey(
    const std::string& scope, const std::string& component, const std::string& type, const std::string& id)
{
    if (scope.empty() || component.empty() || type.empty() || id.empty()) {
        throw std::runtime_error("All fields for a StorageKey must be specified parameters: \"" + scope + "\", \""
            + component + "\", \"" + type + "\", \"" + id + "\"");
    }
    m_text = scope + "." + component + "." + type + "." + id;
}

} // namespace Kelvra
