// The signed-in customer's account state, read by most subsystems: the customer id and the
// authentication state, whose changes are published on the broker by commitChanges.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace Kelvra {

class CustomerInfo {
public:
    enum AuthenticationState {
        None = 0,
        SignedIn = 2,
        DeviceRegistered = 3,
        AuthFlowFailed = 4,
        AuthFinished = 5,
        SignedOut = 6,
        Pending = 7,
    };

    static constexpr const char* notSignedIn = "notSignedIn";
    static constexpr const char* customerIdTopic = "CustomerInfo.CustomerId";

    static CustomerInfo& instance();

    std::string getCustomerId() const;
    int getAuthenticationState() const;
    // The lock that guards the customer's fields; storage objects read the id under it.
    std::recursive_mutex& lock() const { return m_mutex; }

    static std::string authenticationStateEventName(int state);
    // Queue their change events; commitChanges publishes them.
    static void setAuthenticationState(int state);
    static void setCustomerId(const std::string& id);
    static void commitChanges();

    // The account's exception set: names the web application reacts to (a failed sign-in, a first
    // close with a tray icon, ...). Raising or clearing queues "CustomerInfo.Exception." + the name.
    static std::string exceptionEventName(const std::string& name);
    static void raiseException(const std::string& name);
    static void clearException(const std::string& name);
    static bool hasException(const std::string& name);
    static std::set<std::string> getExceptions();

private:
    CustomerInfo() = default;

    mutable std::recursive_mutex m_mutex;
    std::string m_customerId = notSignedIn;
    int m_authenticationState = None;
    std::set<std::string> m_exceptions;
    // Each topic once per commit, published in ascending order.
    std::set<std::string> m_queuedEvents;
};

} // namespace Kelvra
