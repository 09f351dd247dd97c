// The base of the native modules that are Qt objects: their own properties, public invokable methods
// and slots, signals and named children appear on the module's script object under "Native".
#pragma once

#include <QObject>
#include <QString>

#include "bridge/NativeApiObject.h"

namespace Kelvra {
namespace Api {

class NativeQtApiObject : public QObject, public NativeApiObject {
public:
    explicit NativeQtApiObject(const QString& name, QObject* parent = nullptr);
    ~NativeQtApiObject() override;

    // A fresh tree of script objects for the object and its named children.
    CefRefPtr<CefV8Value> bindToContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefRefPtr<CefV8Context> context) override;
    CefRefPtr<JS::NativeJSObject> createJSObject(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                 CefRefPtr<CefV8Context>) override
    {
        return nullptr;
    }
};

// The script object of a Qt object and its named children, attached to the parent under the object's
// name when a parent is given; empty for an object without a name.
CefRefPtr<CefV8Value> bindToObjectTree(QObject* object, CefRefPtr<CefV8Value> parent, CefRefPtr<CefV8Context> context);

} // namespace Api
} // namespace Kelvra
