#include "app/Ipc/VariantMessages.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"

namespace Kelvra {
namespace Ipc {

void sendVariantMapToOtherProcess(const QString& name, const QVariantMap& body)
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    QtVariantMapToCefDictionaryValue(body, dictionary);
    sendMessageToOtherProcess(dictionary, toCefString(name));
}

bool messageVariantMap(const std::vector<boost::any>& arguments, QVariantMap& body)
{
    const CefRefPtr<CefProcessMessage> message = getMessage(arguments);
    if (!message)
        return false;
    body.clear();
    CefDictionaryValueToQtVariantMap(getArgumentDictionary(message->GetArgumentList()), body);
    return true;
}

} // namespace Ipc
} // namespace Kelvra
