#include "services/CustomerInfo.h"

#include "native/Util/Event/Broker.h"

namespace Kelvra {

CustomerInfo& CustomerInfo::instance()
{
    static CustomerInfo* info = new CustomerInfo; // read by components until the process ends
    return *info;
}

std::string CustomerInfo::getCustomerId() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_customerId;
}

int CustomerInfo::getAuthenticationState() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_authenticationState;
}

std::string CustomerInfo::authenticationStateEventName(int state)
{
    const char* name = "none";
    switch (state) {
    case SignedIn:
        name = "signedIn";
        break;
    case DeviceRegistered:
        name = "deviceRegistered";
        break;
    case AuthFlowFailed:
        name = "authFlowFailed";
        break;
    case AuthFinished:
        name = "authFinished";
        break;
    case SignedOut:
        name = "signedOut";
        break;
    case Pending:
        name = "pending";
        break;
    default:
        break;
    }
    return std::string("CustomerInfo.AuthenticationState.") + name;
}

void CustomerInfo::setAuthenticationState(int state)
{
    CustomerInfo& info = instance();
    std::lock_guard<std::recursive_mutex> guard(info.m_mutex);
    if (info.m_authenticationState == state)
        return;
    info.m_authenticationState = state;
    info.m_queuedEvents.insert(authenticationStateEventName(state));
}

void CustomerInfo::setCustomerId(const std::string& id)
{
    CustomerInfo& info = instance();
    std::lock_guard<std::recursive_mutex> guard(info.m_mutex);
    if (info.m_customerId == id)
        return;
    info.m_customerId = id;
    info.m_queuedEvents.insert(customerIdTopic);
}

void CustomerInfo::commitChanges()
{
    std::set<std::string> events;
    {
        CustomerInfo& info = instance();
        std::lock_guard<std::recursive_mutex> guard(info.m_mutex);
        events.swap(info.m_queuedEvents);
    }
    for (const std::string& topic : events)
        Event::publish(topic, {});
}

std::string CustomerInfo::exceptionEventName(const std::string& name)
{
    return "CustomerInfo.Exception." + name;
}

void CustomerInfo::raiseException(const std::string& name)
{
    CustomerInfo& info = instance();
    std::lock_guard<std::recursive_mutex> guard(info.m_mutex);
    if (name.empty() || !info.m_exceptions.insert(name).second)
        return;
    info.m_queuedEvents.insert(exceptionEventName(name));
}

void CustomerInfo::clearException(const std::string& name)
{
    CustomerInfo& info = instance();
    std::lock_guard<std::recursive_mutex> guard(info.m_mutex);
    if (name.empty() || info.m_exceptions.erase(name) == 0)
        return;
    info.m_queuedEvents.insert(exceptionEventName(name));
}

bool CustomerInfo::hasException(const std::string& name)
{
    CustomerInfo& info = instance();
    std::lock_guard<std::recursive_mutex> guard(info.m_mutex);
    return info.m_exceptions.count(name) != 0;
}

std::set<std::string> CustomerInfo::getExceptions()
{
    CustomerInfo& info = instance();
    std::lock_guard<std::recursive_mutex> guard(info.m_mutex);
    return info.m_exceptions;
}

} // namespace Kelvra
