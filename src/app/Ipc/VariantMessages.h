// Process messages whose body is one dictionary, in their Qt form.
#pragma once

#include <vector>

#include <QString>
#include <QVariantMap>

#include <boost/any.hpp>

namespace Kelvra {
namespace Ipc {

// Converts the map and sends it as element 0 of the message's arguments.
void sendVariantMapToOtherProcess(const QString& name, const QVariantMap& body);
// The dictionary of the message in broker arguments; false when the arguments hold no message.
bool messageVariantMap(const std::vector<boost::any>& arguments, QVariantMap& body);

} // namespace Ipc
} // namespace Kelvra
