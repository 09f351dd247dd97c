// Asks the store's offer handler which free-trial offers the signed-in customer could take, and keeps
// in the customer information whether there is at least one.
#pragma once

#include <rapidjson/fwd.h>

#include "services/Hoxley.h"

namespace Kelvra {

class OvaloMusicService : public Hoxley {
public:
    explicit OvaloMusicService(CefRefPtr<HoxleyResponseClient> responseClient);

    // Returns the request id.
    Foundation::StringImpl requestTrialOffers();

    // The first filter response's offer list is an array.
    static bool isValidTrialOffersResponse(const rapidjson::Value& body);
    // Eligible when that list holds an offer; false, with nothing changed, for another shape.
    static bool applyTrialOffersResponse(const rapidjson::Value& body);

    IMPLEMENT_REFCOUNTING(OvaloMusicService);
};

} // namespace Kelvra
