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
    // A message without its dictionary is not one of the program's: it carries nothing to act on.
    const CefRefPtr<CefDictionaryValue> dictionary = message ? getArgumentDictionary(message->GetArgumentList()) : nullptr;
    if (!dictionary)
        return false;
    body.clear();
    CefDictionaryValueToQtVariantMap(dictionary, body);
    return true;
}

} // namespace Ipc
} // namespace Kelvra
