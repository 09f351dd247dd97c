/*
 * Exposes a Qt object and its named children to script as a tree of objects built from Qt's
 * meta-object data. ModuleBinder collects the object's own properties and its public methods and
 * slots. It serves property reads and writes as the script accessor and method calls as the
 * function handler. A call converts the script arguments to variants, picks the overload whose
 * parameter types fit best, converts the arguments to that overload's types, invokes it at once on
 * the calling thread and converts any return value back. NativeQtApiObject binds itself this way
 * rather than through a per-frame script object.
 */
#include "bridge/NativeQtApiObject.h"

#include <map>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QVariantList>

#include "app/Ipc/ValueConversion.h"
#include "bridge/JSBridgeTypeConverter.h"
#include "bridge/SignalBinder.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const nativeQtApiObjectCategory = "NativeQtApiObject";
// QMetaMethod::invoke takes at most ten arguments, so invoke refuses longer calls.
constexpr int maxInvokeArguments = 10;

using Ipc::toCefString;
using Ipc::toQString;

// Types are resolved once at binding; a type name the meta-type system does not know resolves to
// 0, the unknown type.
struct MethodInfo {
    QMetaMethod method;
    QList<int> parameterTypes;
    int returnType = 0;
};

MethodInfo methodInfoOf(const QMetaMethod& method)
{
    MethodInfo info;
    info.method = method;
    for (const QByteArray& name : method.parameterTypes())
        info.parameterTypes.append(QMetaType::type(name.constData()));
    // Void counts as no return value, like a type the meta-type system does not know.
    const int returnType = QMetaType::type(method.typeName());
    info.returnType = returnType == QMetaType::Void ? 0 : returnType;
    return info;
}

// Builds a readable signature from the arguments as converted: a name f with a double and a string
// gives "f(double, QString)", which normalization turns into "f(double,QString)"; invalid variants
// show as InvalidType.
QString effectiveSignature(const CefString& name, const QVariantList& arguments)
{
    QStringList types;
    for (const QVariant& argument : arguments)
        types.append(argument.isValid() ? QString::fromLatin1(argument.typeName()) : QStringLiteral("InvalidType"));
    const QByteArray signature = (toQString(name) + "(" + types.join(", ") + ")").toUtf8();
    return QString::fromUtf8(QMetaObject::normalizedSignature(signature.constData()));
}

// A QVariant parameter takes any argument as it stands.
bool matchesExactly(const QVariant& argument, int type)
{
    // Compares user types, so registered custom types can count as exact matches too.
    return argument.userType() == type;
}

bool accepts(const QVariant& argument, int type)
{
    // An invalid variant is refused even by a QVariant parameter.
    if (type == QMetaType::QVariant)
        return argument.isValid();
    // Only asks whether the conversion is possible; the conversion itself happens in coerce after
    // an overload is chosen.
    return argument.canConvert(type);
}

class ModuleBinder : public CefV8Accessor, public CefV8Handler {
public:
    explicit ModuleBinder(QObject* object)
        : m_object(object)
    {
        const QMetaObject* meta = object->metaObject();
        // Starting at the offsets keeps only what the object's own class declares and leaves out
        // what its base classes add.
        for (int index = meta->propertyOffset(); index < meta->propertyCount(); ++index) {
            const QMetaProperty property = meta->property(index);
            m_properties.emplace(CefString(property.name()), property);
        }
        for (int index = meta->methodOffset(); index < meta->methodCount(); ++index) {
            const QMetaMethod method = meta->method(index);
            // Only public methods and slots become script functions; signals are bound separately
            // by bindObjectSignals.
            if (method.access() != QMetaMethod::Public)
                continue;
            if (method.methodType() != QMetaMethod::Method && method.methodType() != QMetaMethod::Slot)
                continue;
            // Keyed by name alone, so overloads share a key in the multimap and are told apart on
            // each call.
            m_methods.emplace(CefString(method.name().toStdString()), methodInfoOf(method));
        }
    }

    static CefRefPtr<CefV8Value> BindToObjectTree(QObject* object, CefRefPtr<CefV8Value> parent,
                                                  CefRefPtr<CefV8Context> context);

    bool Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override;
    bool Get(const CefString& name, const CefRefPtr<CefV8Value>, CefRefPtr<CefV8Value>& retval,
             CefString&) override;
    bool Set(const CefString& name, const CefRefPtr<CefV8Value>, const CefRefPtr<CefV8Value> value,
             CefString&) override;

private:
    using MethodRange = std::pair<std::multimap<CefString, MethodInfo>::const_iterator,
                                  std::multimap<CefString, MethodInfo>::const_iterator>;

    static const MethodInfo* chooseOverload(MethodRange candidates, const QVariantList& arguments);
    static bool coerce(const MethodInfo& method, QVariantList& arguments);
    bool invoke(const MethodInfo& method, QVariantList& arguments, QVariant& result);
    bool fail(const char* event, const QString& signature, const QString& text, CefString& exception);
    void logPropertyFailure(const char* event, const CefString& name);

    QObject* m_object;
    std::map<CefString, QMetaProperty> m_properties;
    std::multimap<CefString, MethodInfo> m_methods;
    IMPLEMENT_REFCOUNTING(ModuleBinder);
};

CefRefPtr<CefV8Value> ModuleBinder::BindToObjectTree(QObject* object, CefRefPtr<CefV8Value> parent,
                                                     CefRefPtr<CefV8Context> context)
{
    const QString objectName = object->objectName();
    // An unnamed object is skipped along with its whole subtree, because a child is attached under
    // its name.
    if (objectName.isEmpty())
        return nullptr;
    KELVRA_LOG(Logging::TRACE, nativeQtApiObjectCategory, "") << "BindToObjectTree > " << objectName;

    CefRefPtr<ModuleBinder> binder = new ModuleBinder(object);
    CefRefPtr<CefV8Value> v8Object = CefV8Value::CreateObject(binder.get());
    if (!v8Object)
        return nullptr;
    for (const auto& property : binder->m_properties) {
        KELVRA_LOG(Logging::TRACE, nativeQtApiObjectCategory, "") << "   Property > " << property.first.ToString();
        // Default access control makes reads and writes go through this binder's Get and Set;
        // properties without a setter are also marked read-only on the script side.
        v8Object->SetValue(property.first, V8_ACCESS_CONTROL_DEFAULT,
                           property.second.isWritable() ? V8_PROPERTY_ATTRIBUTE_NONE : V8_PROPERTY_ATTRIBUTE_READONLY);
    }
    for (const auto& method : binder->m_methods) {
        KELVRA_LOG(Logging::TRACE, nativeQtApiObjectCategory, "") << "   Method > " << method.first.ToString();
        v8Object->SetValue(method.first, CefV8Value::CreateFunction(method.first, binder.get()),
                           V8_PROPERTY_ATTRIBUTE_NONE);
    }
    bindObjectSignals(object, v8Object, context);
    if (parent)
        parent->SetValue(CefString(objectName.toStdString()), v8Object, V8_PROPERTY_ATTRIBUTE_READONLY);
    // Each child gets its own binder and becomes a property of this object under its own name,
    // recursively.
    for (QObject* child : object->children())
        BindToObjectTree(child, v8Object, context);
    return v8Object;
}

const MethodInfo* ModuleBinder::chooseOverload(MethodRange candidates, const QVariantList& arguments)
{
    // Starts at -1 so that a candidate with no exact matches can still win.
    int bestScore = -1;
    const MethodInfo* chosen = nullptr;
    for (auto candidate = candidates.first; candidate != candidates.second; ++candidate) {
        const MethodInfo& method = candidate->second;
        // The argument count must match exactly.
        if (method.parameterTypes.size() != arguments.size())
            continue;
        int exact = 0;
        bool rejected = false;
        for (int index = 0; index < arguments.size() && !rejected; ++index) {
            const int type = method.parameterTypes[index];
            if (matchesExactly(arguments[index], type))
                ++exact;
            else if (!accepts(arguments[index], type))
                rejected = true;
        }
        // Strictly greater keeps the first of equally scored candidates in multimap order, which
        // is declaration order for equal keys. Example: with one double argument, f(double) scores
        // 1 and f(QString) scores 0, so f(double) is chosen.
        if (!rejected && exact > bestScore) {
            bestScore = exact;
            chosen = &method;
        }
    }
    return chosen;
}

bool ModuleBinder::coerce(const MethodInfo& method, QVariantList& arguments)
{
    for (int index = 0; index < arguments.size(); ++index) {
        const int type = method.parameterTypes[index];
        QVariant& argument = arguments[index];
        // Arguments already of the target type, and any argument for a QVariant parameter, are
        // left as they are.
        if (argument.userType() == type || type == QMetaType::QVariant)
            continue;
        // canConvert only checked the pair of types, so a value can still fail here, such as the
        // text "abc" to int; the variant is changed in place, and arguments before the failing one
        // stay converted.
        if (!argument.convert(type))
            return false;
    }
    return true;
}

bool ModuleBinder::invoke(const MethodInfo& method, QVariantList& arguments, QVariant& result)
{
    if (arguments.size() > maxInvokeArguments)
        return false;
    // The result is created with the return type so its storage can receive the value through
    // result.data().
    result = method.returnType ? QVariant(method.returnType, nullptr) : QVariant();
    QGenericReturnArgument returnArgument;
    if (method.returnType)
        returnArgument = QGenericReturnArgument(method.method.typeName(), result.data());
    QGenericArgument generic[maxInvokeArguments];
    for (int index = 0; index < arguments.size(); ++index) {
        QVariant& argument = arguments[index];
        // For a QVariant parameter the variant itself is passed; otherwise its contents go under
        // its type name, which after coerce is the parameter's type.
        if (method.parameterTypes[index] == QMetaType::QVariant)
            generic[index] = QGenericArgument("QVariant", &argument);
        else
            generic[index] = QGenericArgument(argument.typeName(), argument.data());
    }
    // Unused slots stay default-constructed and count as absent. A direct connection runs the
    // method before invoke returns, so the result is ready here.
    return method.method.invoke(m_object, Qt::DirectConnection, returnArgument, generic[0], generic[1], generic[2],
                                generic[3], generic[4], generic[5], generic[6], generic[7], generic[8], generic[9]);
}

bool ModuleBinder::fail(const char* event, const QString& signature, const QString& text, CefString& exception)
{
    KELVRA_LOG(Logging::ERROR, nativeQtApiObjectCategory, event).field("signature", signature);
    exception = toCefString(text + signature);
    // The script side sees the message text with the effective signature appended.
    return false;
}

bool ModuleBinder::Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                           CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    const MethodRange candidates = m_methods.equal_range(name);
    if (candidates.first == candidates.second) {
        KELVRA_LOG(Logging::ERROR, nativeQtApiObjectCategory, "unknownFunction").field("name", toQString(name));
        exception = toCefString(QStringLiteral("No such function: ") + toQString(name));
        return false;
    }
    QVariantList values;
    // All arguments are converted first so that the overload choice works on Qt types.
    for (const CefRefPtr<CefV8Value>& argument : arguments)
        values.append(JSBridgeTypeConverter::ConvertFromV8ToQt(argument));

    const MethodInfo* method = chooseOverload(candidates, values);
    if (!method)
        return fail("nativeFunctionAgumentTypeMismatch", effectiveSignature(name, values),
                    QStringLiteral("Argument Type Mismatch: Couldn't find signature matching: "), exception);
    if (!coerce(*method, values))
        return fail("nativeFunctionAgumentCoercionFailed", effectiveSignature(name, values),
                    QStringLiteral("Argument Coercion Failed: signature: "), exception);

    const QString signature = QString::fromLatin1(method->method.methodSignature());
    KELVRA_LOG(Logging::TRACE, nativeQtApiObjectCategory, "") << "Calling " << signature;
    QVariant result;
    if (!invoke(*method, values, result))
        return fail("invokeMethodFailed", effectiveSignature(name, values),
                    QStringLiteral("QMetaMethod::invoke failed - effective signature: "), exception);
    KELVRA_LOG(Logging::TRACE, nativeQtApiObjectCategory, "") << "Call to " << signature << " succeeded.";
    // A method without a return value leaves retval unset.
    if (method->returnType)
        retval = JSBridgeTypeConverter::ConvertFromQtToV8(result);
    return true;
}

void ModuleBinder::logPropertyFailure(const char* event, const CefString& name)
{
    KELVRA_LOG(Logging::ERROR, nativeQtApiObjectCategory, event)
        .field("property", toQString(name))
        .field("module", m_object->objectName());
}

bool ModuleBinder::Get(const CefString& name, const CefRefPtr<CefV8Value>, CefRefPtr<CefV8Value>& retval, CefString&)
{
    const auto found = m_properties.find(name);
    if (found == m_properties.end()) {
        logPropertyFailure("unknownPropertyReadAccess", name);
        return false;
    }
    // Reads from the object on every access, so script sees the current value.
    retval = JSBridgeTypeConverter::ConvertFromQtToV8(found->second.read(m_object));
    return true;
}

bool ModuleBinder::Set(const CefString& name, const CefRefPtr<CefV8Value>, const CefRefPtr<CefV8Value> value,
                       CefString&)
{
    const auto found = m_properties.find(name);
    if (found == m_properties.end()) {
        logPropertyFailure("unknownPropertyWriteAccess", name);
        return false;
    }
    // Properties without a setter are refused before any value is converted.
    if (!found->second.isWritable()) {
        logPropertyFailure("writeToReadOnlyProperty", name);
        return false;
    }
    // QMetaProperty::write returns false when the converted value cannot be stored.
    return found->second.write(m_object, JSBridgeTypeConverter::ConvertFromV8ToQt(value));
}

} // namespace

CefRefPtr<CefV8Value> bindToObjectTree(QObject* object, CefRefPtr<CefV8Value> parent, CefRefPtr<CefV8Context> context)
{
    // A null object gives no script object.
    return object ? ModuleBinder::BindToObjectTree(object, parent, context) : nullptr;
}

NativeQtApiObject::NativeQtApiObject(const QString& name, QObject* parent)
    : QObject(parent)
    , NativeApiObject(toCefString(name))
{
    // The object name is the name the module is attached under; with an empty name
    // bindToObjectTree returns nothing.
    setObjectName(name);
}

NativeQtApiObject::~NativeQtApiObject() = default;

CefRefPtr<CefV8Value> NativeQtApiObject::bindToContext(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                       CefRefPtr<CefV8Context> context)
{
    // With no parent, the caller attaches the returned object. No per-frame record is kept, so
    // jsObjectOf finds nothing for this module.
    return bindToObjectTree(this, nullptr, context);
}

} // namespace Api
} // namespace Kelvra
