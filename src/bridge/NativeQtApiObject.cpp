#include "bridge/NativeQtApiObject.h"

namespace Kelvra {
namespace Api {

NativeQtApiObject::NativeQtApiObject(const QString& name, QObject* parent)
    : QObject(parent)
{
    setObjectName(name);
}

NativeQtApiObject::~NativeQtApiObject() = default;

} // namespace Api
} // namespace Kelvra
