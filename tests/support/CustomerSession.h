// Signs the test's customer in and out as the account service would: the identity and the
// authentication state change together and are committed as one change.
#pragma once

#include <string>

#include "services/CustomerInfo.h"

namespace TestSupport {

inline void signIn(const std::string& customer)
{
    Kelvra::CustomerInfo::setCustomerId(customer);
    Kelvra::CustomerInfo::setAuthenticationState(Kelvra::CustomerInfo::SignedIn);
    Kelvra::CustomerInfo::commitChanges();
}

inline void signOut()
{
    Kelvra::CustomerInfo::setCustomerId(Kelvra::CustomerInfo::notSignedIn);
    Kelvra::CustomerInfo::setAuthenticationState(Kelvra::CustomerInfo::SignedOut);
    Kelvra::CustomerInfo::commitChanges();
}

} // namespace TestSupport
