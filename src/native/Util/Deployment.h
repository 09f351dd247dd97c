// The maker's deployment values: store hosts and marketplace identifiers. Every subsystem that needs a
// host or an identifier reads it from here. The values are invented placeholders under the reserved
// ".example" top-level domain.
#pragma once

#include <string>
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
// The maker's organisation, under whose name both programs keep their settings.
const char16_t* organisationName();
// The maker's own web domain (the organisation domain of the program's settings) and the host that
// serves album art and other image content to the web application.
const char16_t* makerWebDomain();
const char16_t* imageContentHost();
// The image CDN: its domain name, which plain-HTTP image URLs carry after a three-character host label
// (an optional "g-" before it), and the prefix of its secure host, which stands before that domain name
// in the HTTPS form of those URLs.
const char16_t* imageCdnDomain();
const char16_t* secureImageCdnHostPrefix();
const std::vector<const char16_t*>& webStoreEndings();
// The device type the maker's services assigned to this program: 14 capital letters and digits.
const char16_t* deviceType();
// The maker's device-event log service, which receives the program's log files and crash dumps over
// HTTPS on port 443.
const char16_t* deviceEventLogHost();

// The origins whose pages may send commands to the helper's local endpoint: "http" or "https", any
// text, a dot, the web store's label, a dot, one of its endings, and optionally a port of one to four
// digits. A regular expression in Perl syntax that must match a whole header value.
std::string helperOriginPattern();
// The seven domains of the helper's cross-domain policy, in order: the image host, its parent domain,
// that domain with "*.", a second image domain, that with "*.", the store domain with "*.", and the
// store domain itself.
const std::vector<std::string>& crossDomainPolicyDomains();
// The compartment (16 hexadecimal digits) under which the store's offer handlers live; when no web
// domain is chosen yet they are reached on defaultStoreHost().
const char16_t* handlerCompartmentId();

// Values of the built-in marketplace table. A marketplace that serves a group of countries borrows
// the marketplace id of the store named here: "ROW-NA" that of CA, "ROE-EU" that of IN and "ROW-FE"
// that of AU.
struct MarketplaceGroup {
    const char16_t* name; // "ROW-NA", ...
    const char16_t* storeCode;
    const char16_t* hostStoreCode; // the store whose host the group's entry carries
};
const std::vector<MarketplaceGroup>& marketplaceGroups();
// The six-character prefix of the store's sign-in cookie name; a marketplace suffix follows.
const char16_t* authCookiePrefix();
// What the store puts before a sign-in token cookie's name for the variant that lasts one session.
const char16_t* sessionCookiePrefix();
// The prefix of the association handle and page id of the sign-in page: two words joined by "_";
// "_" and the two-letter country follow.
const char16_t* signInHandlePrefix();
// The web store's pages that are always opened on the US store: the send-feedback page and the update
// document, on each store's production host, as full "https" URLs.
Foundation::StringImpl storeSendFeedbackUrl(const Store& store);
Foundation::StringImpl storeUpdateDocumentUrl(const Store& store);
// The store's associate tag of a single-country marketplace or a territory: the territory code, in
// lower case, goes in its place.
Foundation::StringImpl associateTag(const Foundation::StringImpl& territory);
// The service and page addresses of one marketplace: the pattern's "{host}" stands for the entry's
// store host and "{cc}" for its two-letter country in lower case.
struct MarketplaceUrl {
    const char16_t* key;
    const char16_t* pattern;
};
const std::vector<MarketplaceUrl>& marketplaceUrls();
// The remote-configuration service, the one address the fallback entry carries.
const char16_t* remoteConfigurationUrl();
// The oldest program version the services accept.
const char16_t* minimumVersionAllowed();
// The store host answered when the current territory has none: that of the United States.
const char16_t* defaultStoreHost();

} // namespace Deployment
} // namespace Kelvra
