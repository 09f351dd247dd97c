// The maker's deployment values: store hosts and marketplace identifiers. Every subsystem that needs a
// host or an identifier reads it from here. The values are invented placeholders under the reserved
// ".example" top-level domain.
#pragma once

#include <vector>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Deployment {

struct Store {
    const char16_t* code; // "US", "UK", ...
    const char16_t* territory; // "US", "GB", ...
    const char16_t* marketplaceId; // 13 or 14 capital letters and digits
    const char16_t* productionHost;
    // Empty where the store has none of its own.
    const char16_t* preProductionHost;
    const char16_t* secondPreProductionHost;
    const char16_t* stagingHost;
    const char16_t* testHost;
};

// In the order US, UK, FR, DE, IT, ES, JP, IN, CA, AU.
const std::vector<Store>& stores();
const Store& store(const Foundation::StringImpl& code);

// The maker's web store whose pages may reach native code: hosts are any sub-domains, then this
// label, a dot and one of the endings (generic commercial, Australia, United Kingdom, Japan, Germany,
// France, Italy, Spain, Canada, India).
const char16_t* webStoreDomainLabel();
// The maker's own web domain (the organisation domain of the program's settings) and the host that
// serves album art and other image content to the web application.
const char16_t* makerWebDomain();
const char16_t* imageContentHost();
const std::vector<const char16_t*>& webStoreEndings();
// The store host of the offer handlers when no web domain is chosen yet, and the compartment
// (16 hexadecimal digits) under which those handlers live.
const char16_t* defaultStoreHost();
const char16_t* handlerCompartmentId();

} // namespace Deployment
} // namespace Kelvra
