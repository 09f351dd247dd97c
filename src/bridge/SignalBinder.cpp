/*
 * Exposes each signal of a QObject to page script as an object with connect and disconnect
 * functions, set as a read-only property named after the signal. A SignalBinder per signal holds
 * the script functions and their optional receivers; it connects itself to the Qt signal only
 * while at least one function is held and drops the connection when the last one leaves. When the
 * signal fires, qt_metacall converts the Qt arguments into V8 values and calls every held function
 * in the binder's context. The signal object's user data ends all connections when the framework
 * releases it.
 */
#include "bridge/SignalBinder.h"

#include <string>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QMetaMethod>
#include <QStringList>
#include <QUrl>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include "app/Ipc/ValueConversion.h"
#include "bridge/JSBridgeTypeConverter.h"
#include "bridge/V8ContextScope.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const signalBinderCategory = "NativeQtApiObject";

std::string nameOf(CefRefPtr<CefV8Value> function)
{
    // A null function gives an empty name, so logging never dereferences it.
    return function ? function->GetFunctionName().ToString() : std::string();
}

// Carries one signal of one bound object into one context: the page's functions connected to it run
// when the object emits the signal.
class SignalBinder : public QObject, public CefV8Handler {
public:
    SignalBinder(QObject* sender, const QMetaMethod& signal, CefRefPtr<CefV8Context> context)
        : m_sender(sender)
        , m_signalIndex(signal.methodIndex())
        , m_context(context)
    {
        m_signalName = signal.name().toStdString();
        // Parameter types are looked up once by name; a name Qt does not know yields
        // QMetaType::UnknownType, which convertArgument later refuses.
        for (const QByteArray& type : signal.parameterTypes())
            m_parameterTypes.append(QMetaType::type(type.constData()));
    }

    ~SignalBinder() override { disconnectAll(); }

    static bool BindObjectSignals(QObject* object, CefRefPtr<CefV8Value> v8Object, CefRefPtr<CefV8Context> context);

    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override;
    bool doConnectCallback(CefRefPtr<CefV8Value> function, CefRefPtr<CefV8Value> receiver);
    bool doDisconnectCallback(CefRefPtr<CefV8Value> function, CefRefPtr<CefV8Value> receiver);
    bool disconnectAll();
    int qt_metacall(QMetaObject::Call call, int index, void** arguments) override;
    bool makeV8ArgList(void** arguments, CefV8ValueList& list);

private:
    struct Pair {
        CefRefPtr<CefV8Value> receiver;
        CefRefPtr<CefV8Value> function;
    };

    std::string onModule() const
    {
        return " on module " + m_sender->objectName().toStdString();
    }
    void connectSignal()
    {
        // The target index is methodCount() of QObject's meta-object, one past its last method, so
        // the call lands in the qt_metacall override below rather than in any real slot.
        QMetaObject::connect(m_sender, m_signalIndex, this, metaObject()->methodCount(), Qt::AutoConnection, nullptr);
    }
    void disconnectSignal() { QMetaObject::disconnect(m_sender, m_signalIndex, this, metaObject()->methodCount()); }
    void runCallbacks(const CefV8ValueList& arguments);
    bool convertArgument(int type, const void* data, CefV8ValueList& list);

    QObject* m_sender;
    // Index of the signal in the sender's meta-object, used for both connecting and disconnecting.
    const int m_signalIndex;
    std::string m_signalName;
    QList<int> m_parameterTypes;
    CefRefPtr<CefV8Context> m_context;
    // Callbacks in connection order, which is the order they run in.
    std::vector<Pair> m_callbacks;
    IMPLEMENT_REFCOUNTING(SignalBinder);
};

// The signal object's user data: when the framework lets it go (with the object or its context), the
// page's functions are no longer called nor held.
class UserDataSignalBinderRef : public virtual CefBaseRefCounted {
public:
    explicit UserDataSignalBinderRef(CefRefPtr<SignalBinder> binder)
        : m_binder(binder)
    {
    }
    // Releasing the user data empties the binder's list, so the page's functions are let go even
    // while something else still holds the binder.
    ~UserDataSignalBinderRef() override { m_binder->disconnectAll(); }

private:
    CefRefPtr<SignalBinder> m_binder;
    IMPLEMENT_REFCOUNTING(UserDataSignalBinderRef);
};

bool SignalBinder::BindObjectSignals(QObject* object, CefRefPtr<CefV8Value> v8Object, CefRefPtr<CefV8Context> context)
{
    const QMetaObject* meta = object->metaObject();
    // Starts at methodOffset, so only signals declared by the object's most derived class are
    // bound, not inherited ones.
    for (int index = meta->methodOffset(); index < meta->methodCount(); ++index) {
        const QMetaMethod signal = meta->method(index);
        // Signals are public in Qt 5, so they are told apart by their kind alone.
        if (signal.methodType() != QMetaMethod::Signal)
            continue;
        // The binder is shared by both functions and the user data; if the signal object cannot be
        // made, the binder is released when this loop turn ends.
        CefRefPtr<SignalBinder> binder = new SignalBinder(object, signal, context);
        CefRefPtr<CefV8Value> signalObject = CefV8Value::CreateObject(nullptr);
        if (!signalObject)
            continue;
        signalObject->SetValue("connect", CefV8Value::CreateFunction("connect", binder.get()), V8_PROPERTY_ATTRIBUTE_NONE);
        signalObject->SetValue("disconnect", CefV8Value::CreateFunction("disconnect", binder.get()),
                               V8_PROPERTY_ATTRIBUTE_NONE);
        signalObject->SetUserData(new UserDataSignalBinderRef(binder));
        v8Object->SetValue(CefString(binder->m_signalName), signalObject, V8_PROPERTY_ATTRIBUTE_READONLY);
        KELVRA_LOG(Logging::DEBUG, signalBinderCategory, "") << "   Signal > " << binder->m_signalName;
    }
    return true;
}

bool SignalBinder::Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                           CefRefPtr<CefV8Value>& retval, CefString&)
{
    // Connect and disconnect accept either exactly one function, or an object followed by a
    // function that is then called with that object as this.
    const bool oneFunction = arguments.size() == 1 && arguments[0] && arguments[0]->IsFunction();
    const bool objectAndFunction = arguments.size() == 2 && arguments[0] && arguments[0]->IsObject() && arguments[1]
        && arguments[1]->IsFunction();
    if (name == CefString("connect")) {
        if (oneFunction) {
            KELVRA_LOG(Logging::TRACE, signalBinderCategory, "") << "connect function " << nameOf(arguments[0]) << " to signal "
                                                     << m_signalName << onModule();
            retval = CefV8Value::CreateBool(doConnectCallback(arguments[0], nullptr));
        } else if (objectAndFunction) {
            KELVRA_LOG(Logging::TRACE, signalBinderCategory, "") << "connect function " << nameOf(arguments[1])
                                                     << " with object to signal " << m_signalName << onModule();
            retval = CefV8Value::CreateBool(doConnectCallback(arguments[1], arguments[0]));
        } else {
            KELVRA_LOG(Logging::WARNING, signalBinderCategory, "nativeFunctionAgumentMismatch").field("call", "connect");
        }
    } else if (name == CefString("disconnect")) {
        // Disconnect with no arguments drops every callback and leaves retval unset.
        if (arguments.empty()) {
            KELVRA_LOG(Logging::DEBUG, signalBinderCategory, "") << "disconnecting all callbacks from " << m_signalName
                                                     << onModule();
            disconnectAll();
        } else if (oneFunction) {
            KELVRA_LOG(Logging::TRACE, signalBinderCategory, "") << "disconnect function " << nameOf(arguments[0])
                                                     << " from signal " << m_signalName << onModule();
            retval = CefV8Value::CreateBool(doDisconnectCallback(arguments[0], nullptr));
        } else if (objectAndFunction) {
            KELVRA_LOG(Logging::TRACE, signalBinderCategory, "") << "disconnect function " << nameOf(arguments[1])
                                                     << " with object from signal " << m_signalName << onModule();
            retval = CefV8Value::CreateBool(doDisconnectCallback(arguments[1], arguments[0]));
        } else {
            KELVRA_LOG(Logging::WARNING, signalBinderCategory, "nativeFunctionAgumentMismatch").field("call", "disconnect");
        }
    }
    // Always true, so a wrong argument list is only logged and never raises a script exception.
    return true;
}

// Duplicates are kept: connecting the same function twice makes it run twice per emission and need
// two disconnects.
bool SignalBinder::doConnectCallback(CefRefPtr<CefV8Value> function, CefRefPtr<CefV8Value> receiver)
{
    const bool first = m_callbacks.empty();
    m_callbacks.push_back({receiver, function});
    // Only the first callback makes the Qt connection, keeping exactly one connection while the
    // list is non-empty.
    if (first) {
        KELVRA_LOG(Logging::TRACE, signalBinderCategory, "") << "New callback, connecting SignalBinder to " << m_signalName
                                                 << onModule();
        connectSignal();
    }
    return true;
}

bool SignalBinder::doDisconnectCallback(CefRefPtr<CefV8Value> function, CefRefPtr<CefV8Value> receiver)
{
    auto found = m_callbacks.begin();
    for (; found != m_callbacks.end(); ++found) {
        // A call with a receiver matches only entries with the same receiver; a call without one
        // matches only entries stored without one. Only the first match is removed.
        const bool receiverMatches = receiver ? found->receiver && found->receiver->IsSame(receiver) : !found->receiver;
        if (receiverMatches && found->function && found->function->IsSame(function))
            break;
    }
    if (found == m_callbacks.end()) {
        KELVRA_LOG(Logging::WARNING, signalBinderCategory, "disconnectUnknownFunction")
                .field("name", QString::fromStdString(nameOf(function)))
                .field("module", m_sender->objectName())
            << " via SignalBinder " << m_signalName;
        return false;
    }
    KELVRA_LOG(Logging::TRACE, signalBinderCategory, "") << "doDisconnectCallback found function " << nameOf(function)
                                             << " for signal " << m_signalName << onModule();
    m_callbacks.erase(found);
    // Removing the last callback drops the Qt connection made by the first.
    if (m_callbacks.empty()) {
        KELVRA_LOG(Logging::DEBUG, signalBinderCategory, "") << "no more callbacks, disconnecting SignalBinder from "
                                                 << m_signalName << onModule();
        disconnectSignal();
    }
    return true;
}

bool SignalBinder::disconnectAll()
{
    // With nothing held there is no Qt connection to drop, so nothing is done.
    if (m_callbacks.empty())
        return false;
    // Released outside the list: a function's release may reach back into this binder.
    std::vector<Pair> released = std::move(m_callbacks);
    // clear() puts the moved-from list in a known empty state.
    m_callbacks.clear();
    disconnectSignal();
    return true;
}

int SignalBinder::qt_metacall(QMetaObject::Call call, int index, void** arguments)
{
    // The scope built from m_context lasts for the whole call, covering the argument conversion
    // and the callbacks.
    const JS::V8ContextScope scope(m_context);
    int result = QObject::qt_metacall(call, index, arguments);
    // For the index connectSignal targets, the base call leaves 0, which is not above methodCount,
    // so the callbacks run and -1 tells Qt the call was handled.
    if (result >= 0 && call == QMetaObject::InvokeMetaMethod) {
        const int methodCount = metaObject()->methodCount();
        if (result > methodCount) {
            result -= methodCount;
        } else {
            CefV8ValueList list;
            // Qt passes the return value slot first, so the signal's arguments start at index 1.
            makeV8ArgList(arguments + 1, list);
            KELVRA_LOG(Logging::DEBUG, signalBinderCategory, "") << "Emitting Signal " << m_signalName << " on "
                                                     << m_sender->objectName();
            runCallbacks(list);
            result = -1;
        }
    }
    return result;
}

void SignalBinder::runCallbacks(const CefV8ValueList& arguments)
{
    // A copy: callbacks that connect or disconnect take effect at the next emission.
    const std::vector<Pair> callbacks = m_callbacks;
    for (const Pair& pair : callbacks) {
        // Entries whose function is null or no longer a function are logged and skipped; the rest
        // still run.
        if (!pair.function || !pair.function->IsFunction()) {
            KELVRA_LOG(Logging::ERROR, signalBinderCategory, "nativeSignalCallBackCorrupted")
                << "registered callback is not a function.";
            continue;
        }
        CefRefPtr<CefV8Value> result = pair.function->ExecuteFunctionWithContext(m_context, pair.receiver, arguments);
        // An exception in one callback is logged and the remaining callbacks still run.
        if (pair.function->HasException()) {
            KELVRA_LOG(Logging::ERROR, signalBinderCategory, "nativeSignalCallBackException")
                << "Message> " << pair.function->GetException()->GetMessage().ToString();
        }
        if (!result)
            KELVRA_LOG(Logging::ERROR, signalBinderCategory, "nativeSignalCallBackNullResult");
    }
}

bool SignalBinder::makeV8ArgList(void** arguments, CefV8ValueList& list)
{
    list.clear();
    list.reserve(static_cast<std::size_t>(m_parameterTypes.size()));
    for (int index = 0; index < m_parameterTypes.size(); ++index) {
        // Conversion stops at the first null argument or the first type it cannot convert, so the
        // script gets only the arguments before it; the result is always true.
        if (!arguments[index]) {
            KELVRA_LOG(Logging::WARNING, signalBinderCategory, "nativeSignalArgumentCountMismatch");
            break;
        }
        if (!convertArgument(m_parameterTypes[index], arguments[index], list))
            break;
    }
    return true;
}

bool SignalBinder::convertArgument(int type, const void* data, CefV8ValueList& list)
{
    switch (type) {
    case QMetaType::Bool:
        list.push_back(CefV8Value::CreateBool(*static_cast<const bool*>(data)));
        return true;
    case QMetaType::Int:
        list.push_back(CefV8Value::CreateInt(*static_cast<const int*>(data)));
        return true;
    case QMetaType::Long:
        // Long is narrowed to 32 bits before it reaches V8.
        list.push_back(CefV8Value::CreateInt(static_cast<std::int32_t>(*static_cast<const long*>(data))));
        return true;
    case QMetaType::Short:
        list.push_back(CefV8Value::CreateInt(*static_cast<const short*>(data)));
        return true;
    case QMetaType::UInt:
        list.push_back(CefV8Value::CreateUInt(*static_cast<const uint*>(data)));
        return true;
    case QMetaType::UShort:
        list.push_back(CefV8Value::CreateUInt(*static_cast<const ushort*>(data)));
        return true;
    case QMetaType::ULong:
        // The low 32 bits are read as signed, so 4294967295 arrives as -1.
        list.push_back(CefV8Value::CreateInt(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(*static_cast<const ulong*>(data)))));
        return true;
    case QMetaType::LongLong:
        // 64-bit integers become doubles, exact only up to 2^53 in magnitude.
        list.push_back(CefV8Value::CreateDouble(static_cast<double>(*static_cast<const qlonglong*>(data))));
        return true;
    case QMetaType::ULongLong:
        list.push_back(CefV8Value::CreateDouble(static_cast<double>(*static_cast<const qulonglong*>(data))));
        return true;
    case QMetaType::Double:
        list.push_back(CefV8Value::CreateDouble(*static_cast<const double*>(data)));
        return true;
    case QMetaType::Float:
        list.push_back(CefV8Value::CreateDouble(*static_cast<const float*>(data)));
        return true;
    case QMetaType::QString:
        list.push_back(CefV8Value::CreateString(Ipc::toCefString(*static_cast<const QString*>(data))));
        return true;
    case QMetaType::QUrl:
        list.push_back(CefV8Value::CreateString(Ipc::toCefString(static_cast<const QUrl*>(data)->toString())));
        return true;
    case QMetaType::QStringList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
    case QMetaType::QVariantHash:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        // Container and date types are wrapped in a QVariant built from the type id and data and
        // converted by JSBridgeTypeConverter.
        list.push_back(JSBridgeTypeConverter::ConvertFromQtToV8(QVariant(type, data)));
        return true;
    case QMetaType::QVariant:
        list.push_back(JSBridgeTypeConverter::ConvertFromQtToV8(*static_cast<const QVariant*>(data)));
        return true;
    default: {
        // Any other type is logged with its Qt name, or an empty name when Qt has none, and ends
        // the argument list.
        const char* name = QMetaType::typeName(type);
        KELVRA_LOG(Logging::ERROR, signalBinderCategory, "unsupportedQtToV8Conversion")
            .field("type", QString::fromLatin1(name ? name : ""));
        return false;
    }
    }
}

} // namespace

// Entry point for other code; the result is always true.
bool bindObjectSignals(QObject* object, CefRefPtr<CefV8Value> v8Object, CefRefPtr<CefV8Context> context)
{
    return SignalBinder::BindObjectSignals(object, v8Object, context);
}

} // namespace Api
} // namespace Kelvra
