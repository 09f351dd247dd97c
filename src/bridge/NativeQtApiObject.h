// The base of the Qt-based native objects the web application sees under "Native": its name is the
// object name and the module's name there.
#pragma once

#include <QObject>
#include <QString>

namespace Kelvra {
namespace Api {

class NativeQtApiObject : public QObject {
    Q_OBJECT

public:
    explicit NativeQtApiObject(const QString& name, QObject* parent = nullptr);
    ~NativeQtApiObject() override;
};

} // namespace Api
} // namespace Kelvra
