/*
 * Implements the command-line object, one mutex-guarded record of what the program asked of the
 * embedded browser framework, browser-process start and shutdown, the render-process main loop,
 * and a JSON and Base64 text form for value lists. CefInitialize and CefExecuteProcess both refill
 * the global command line from argv and store the application in that record, which the CefStandIn
 * query functions read back as copies. In a renderer process, runRenderProcess creates the
 * browser, starts a detached reader on standard input, and runs the message loop until that reader
 * quits it. The reader passes each "load" message to the renderer thread, which replaces the main
 * frame's script context.
 */
#include "platform/cef/CefApp.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefProcessInternal.h"
#include "platform/cef/CefRenderChannel.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefV8.h"

// ---- CefCommandLine

namespace {

// A single dash counts here, so AppendSwitch keeps "-v" as given, although switchName, which needs
// two dashes, will not find it.
bool hasSwitchPrefix(const std::string& element)
{
    return !element.empty() && element[0] == '-';
}

// "--name=value" → name; "--name" → name; a plain argument → empty.
std::string switchName(const std::string& element)
{
    // "--" alone, "-v" and plain arguments all give an empty name, so HasSwitch and GetSwitchValue
    // only match double-dash switches.
    if (element.size() < 3 || element.compare(0, 2, "--") != 0)
        return {};
    const std::size_t equals = element.find('=');
    // For "--port=80" the '=' sits at index 6, so substr(2, 4) yields "port"; without '='
    // everything after the dashes is the name.
    return element.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
}

// Guards only the creation of the shared command line; its contents are read and changed
// afterwards without this lock.
std::mutex g_globalLock;
CefRefPtr<CefCommandLine> g_globalCommandLine;

} // namespace

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine()
{
    return new CefCommandLine();
}

CefRefPtr<CefCommandLine> CefCommandLine::GetGlobalCommandLine()
{
    std::lock_guard<std::mutex> guard(g_globalLock);
    // Created on first request; CefInitialize and CefExecuteProcess then overwrite its contents
    // through InitFromArgv.
    if (!g_globalCommandLine)
        g_globalCommandLine = new CefCommandLine();
    return g_globalCommandLine;
}

void CefCommandLine::InitFromArgv(int argc, const char* const* argv)
{
    // Zero argc, a null argv or a null argv[0] leave the program empty; null later entries become
    // empty elements and keep their positions.
    m_program = argc > 0 && argv && argv[0] ? argv[0] : "";
    m_elements.clear();
    for (int index = 1; index < argc; ++index)
        m_elements.emplace_back(argv[index] ? argv[index] : "");
}

CefString CefCommandLine::GetProgram() const
{
    return CefString(m_program);
}

void CefCommandLine::SetProgram(const CefString& program)
{
    m_program = program.ToString();
}

bool CefCommandLine::HasSwitch(const CefString& name) const
{
    const std::string wanted = name.ToString();
    for (const std::string& element : m_elements) {
        if (switchName(element) == wanted)
            return true;
    }
    return false;
}

CefString CefCommandLine::GetSwitchValue(const CefString& name) const
{
    const std::string wanted = name.ToString();
    for (const std::string& element : m_elements) {
        // The first element with that name wins, so "--a=1 --a=2" gives "1"; a bare "--a" gives
        // empty, as an absent switch does, so HasSwitch is needed to tell them apart.
        if (switchName(element) == wanted) {
            const std::size_t equals = element.find('=');
            return CefString(equals == std::string::npos ? std::string() : element.substr(equals + 1));
        }
    }
    return CefString();
}

void CefCommandLine::AppendSwitch(const CefString& name)
{
    const std::string text = name.ToString();
    m_elements.push_back(hasSwitchPrefix(text) ? text : "--" + text);
}

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value)
{
    const std::string text = name.ToString();
    // The value is appended unquoted; a value holding '=' still reads back whole, because
    // GetSwitchValue splits at the first '='.
    m_elements.push_back((hasSwitchPrefix(text) ? text : "--" + text) + "=" + value.ToString());
}

void CefCommandLine::AppendArgument(const CefString& argument)
{
    m_elements.push_back(argument.ToString());
}

void CefCommandLine::GetArgv(std::vector<CefString>& argv) const
{
    argv.clear();
    // The program comes first, so argv ends up with one more entry than there are elements.
    argv.emplace_back(m_program);
    for (const std::string& element : m_elements)
        argv.emplace_back(element);
}

CefString CefCommandLine::GetCommandLineString() const
{
    // Elements are joined with single spaces and no quoting, so one containing a space cannot be
    // recovered by splitting this text.
    std::string text = m_program;
    for (const std::string& element : m_elements)
        text += " " + element;
    return CefString(text);
}

// ---- what the program asked of the framework

namespace {

// Every field is read and written only under lock.
struct Framework {
    std::mutex lock;
    CefRefPtr<CefApp> application;
    bool initialized = false;
    CefSettings settings;
    bool highDpi = false;
    std::vector<CefStandIn::CustomScheme> schemes;
    std::vector<CefStandIn::WhitelistEntry> whitelist;
};

Framework& framework()
{
    // Never deleted, so the record and its mutex remain usable while static objects are destroyed
    // at exit.
    static Framework* instance = new Framework; // lives to process exit
    return *instance;
}

} // namespace

bool CefSchemeRegistrar::AddCustomScheme(const CefString& schemeName, bool isStandard, bool isLocal,
                                         bool isDisplayIsolated, bool isSecure, bool isCorsEnabled,
                                         bool isCspBypassing)
{
    // An empty name is refused; repeated names are not merged, and each call appends another
    // entry.
    if (schemeName.empty())
        return false;
    std::lock_guard<std::mutex> guard(framework().lock);
    framework().schemes.push_back({schemeName.ToString(), isStandard, isLocal, isDisplayIsolated, isSecure,
                                   isCorsEnabled, isCspBypassing});
    return true;
}

bool CefAddCrossOriginWhitelistEntry(const CefString& sourceOrigin, const CefString& targetProtocol,
                                     const CefString& targetDomain, bool allowTargetSubdomains)
{
    // Only the origin and protocol are required; an empty targetDomain is recorded as given.
    if (sourceOrigin.empty() || targetProtocol.empty())
        return false;
    std::lock_guard<std::mutex> guard(framework().lock);
    framework().whitelist.push_back(
        {sourceOrigin.ToString(), targetProtocol.ToString(), targetDomain.ToString(), allowTargetSubdomains});
    return true;
}

void CefEnableHighDPISupport()
{
    std::lock_guard<std::mutex> guard(framework().lock);
    framework().highDpi = true;
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application, void*)
{
    {
        std::lock_guard<std::mutex> guard(framework().lock);
        // Test and set share one lock, so a second call returns false without touching settings or
        // application until CefShutdown clears the flag.
        if (framework().initialized)
            return false;
        framework().initialized = true;
        framework().settings = settings;
        framework().application = application;
    }
    // The lock is released first, because OnRegisterCustomSchemes reaches AddCustomScheme, which
    // takes the same non-recursive mutex.
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::GetGlobalCommandLine();
    commandLine->InitFromArgv(args.argc, args.argv);
    // Threads start before the application's callbacks, so the task posted below has a UI thread
    // to queue on.
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    if (application) {
        // An empty process type marks the browser process; CefExecuteProcess passes the --type
        // value instead.
        application->OnBeforeCommandLineProcessing(CefString(), commandLine);
        CefSchemeRegistrar registrar;
        application->OnRegisterCustomSchemes(&registrar);
        // OnContextInitialized runs later as a UI-thread task, not inside CefInitialize; the
        // closure keeps the application referenced until then.
        CefPostTask(TID_UI, CefCreateClosureTask([application] {
                        if (CefRefPtr<CefBrowserProcessHandler> handler = application->GetBrowserProcessHandler())
                            handler->OnContextInitialized();
                    }));
    }
    return true;
}

void CefShutdown()
{
    CefStandIn::endBrowsers();
    CefStandIn::stopThreads();
    std::lock_guard<std::mutex> guard(framework().lock);
    // Only the application and the flag are reset; schemes, whitelist, settings and the high-DPI
    // flag stay recorded, and CefInitialize may run again.
    framework().application = nullptr;
    framework().initialized = false;
}

// ---- the render process

namespace {

// The render process's one browser: its main frame shows the document that the browser process
// reported last, each with a script context of its own. Render main thread only.
struct RenderDocument {
    // Null when the application has no render-process handler; every callback below checks it
    // first.
    CefRefPtr<CefRenderProcessHandler> handler;
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefV8Context> context;

    void release()
    {
        // Without a context there is nothing to release, so calling it twice, or before any load,
        // is harmless.
        if (!context)
            return;
        if (handler)
            handler->OnContextReleased(browser, browser->GetMainFrame(), context);
        CefStandIn::releaseV8Context(context);
        context = nullptr;
    }

    void show(const CefString& url)
    {
        // The old context is released and reported before the frame's URL changes, so each
        // document gets a context of its own.
        release();
        CefStandIn::setFrameURL(browser->GetMainFrame(), url);
        context = CefStandIn::createV8Context(browser, browser->GetMainFrame());
        if (handler)
            handler->OnContextCreated(browser, browser->GetMainFrame(), context);
    }
};

// The browser process's messages arrive on a thread of their own; the end of its sending side tells
// the render process to finish.
void listenToBrowser(std::shared_ptr<CefStandIn::RenderChannel> channel, std::shared_ptr<RenderDocument> document)
{
    // The closure holds both shared pointers, so channel and document outlive runRenderProcess for
    // as long as the detached thread runs.
    std::thread([channel, document] {
        channel->readUntilClosed([&document](CefRefPtr<CefListValue> message) {
            // Messages that deliverBrowserAnswer consumes stop here; of the rest only those with
            // "load" at index 0 act, with the URL at index 1.
            if (CefStandIn::deliverBrowserAnswer(message) || message->GetString(0).ToString() != "load")
                return;
            const CefString url = message->GetString(1);
            // The document is touched only on the renderer thread; the reader never calls show
            // itself.
            CefPostTask(TID_RENDERER, CefCreateClosureTask([document, url] { document->show(url); }));
        });
        // Once the browser's side closes, requests still waiting fail, and then quitting the loop
        // lets runRenderProcess continue to cleanup.
        CefStandIn::failOpenRemoteRequests();
        CefQuitMessageLoop();
    }).detach();
}

int runRenderProcess(CefRefPtr<CefApp> application, CefRefPtr<CefCommandLine> commandLine)
{
    auto document = std::make_shared<RenderDocument>();
    document->handler = application ? application->GetRenderProcessHandler() : nullptr;
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    // The browser process speaks to this process through its standard input.
    auto channel = std::make_shared<CefStandIn::RenderChannel>(STDIN_FILENO);
    CefStandIn::setBrowserChannel(channel);
    if (document->handler) {
        document->handler->OnRenderThreadCreated(
            CefStandIn::decodeListValue(commandLine->GetSwitchValue(CefStandIn::extraInfoSwitch).ToString()));
        document->handler->OnWebKitInitialized();
    }
    document->browser = CefStandIn::createBrowser(commandLine->GetSwitchValue(CefStandIn::urlSwitch));
    if (document->handler)
        document->handler->OnBrowserCreated(document->browser);
    listenToBrowser(channel, document);
    CefRunMessageLoop();
    // The context is released before OnBrowserDestroyed, so the handler sees OnContextReleased
    // first.
    document->release();
    if (document->handler)
        document->handler->OnBrowserDestroyed(document->browser);
    CefStandIn::setBrowserChannel(nullptr);
    CefStandIn::stopThreads();
    return 0;
}

} // namespace

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void*)
{
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::GetGlobalCommandLine();
    commandLine->InitFromArgv(args.argc, args.argv);
    // No --type means the browser process, and -1 tells the caller to continue as one; "renderer"
    // runs here, and any other type returns 0.
    const std::string type = commandLine->GetSwitchValue("type").ToString();
    if (type.empty())
        return -1;
    if (type != "renderer")
        return 0; // the framework's own process kinds have nothing to run in the stand-in
    {
        std::lock_guard<std::mutex> guard(framework().lock);
        // Only the application is recorded; initialized stays false in a render process.
        framework().application = application;
    }
    if (application)
        application->OnBeforeCommandLineProcessing(CefString(type), commandLine);
    return runRenderProcess(application, commandLine);
}

// ---- extra information in text form

namespace {

QJsonValue toJson(CefRefPtr<CefValue> value);
CefRefPtr<CefValue> fromJson(const QJsonValue& json);

// A double as the hexadecimal form of its bits: JSON numbers cannot hold infinities, NaN or -0.
QString doubleToText(double number)
{
    quint64 bits = 0;
    // The raw bit pattern is copied: 1.0 becomes "3ff0000000000000" and -0.0 "8000000000000000",
    // leading zeros dropped.
    std::memcpy(&bits, &number, sizeof bits);
    return QString::number(bits, 16);
}

double doubleFromText(const QString& text)
{
    // Text that is not hexadecimal parses as 0 bits, which is +0.0.
    const quint64 bits = text.toULongLong(nullptr, 16);
    double number = 0;
    std::memcpy(&number, &bits, sizeof number);
    return number;
}

QJsonValue listToJson(CefRefPtr<CefListValue> list)
{
    QJsonArray array;
    // A null list gives an empty array.
    for (std::size_t index = 0; list && index < list->GetSize(); ++index)
        array.append(toJson(list->GetValue(index)));
    return array;
}

CefRefPtr<CefListValue> listFromJson(const QJsonArray& array)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    for (int index = 0; index < array.size(); ++index)
        list->SetValue(static_cast<std::size_t>(index), fromJson(array.at(index)));
    return list;
}

// Each value as {"type": value type number, "value": its content}.
QJsonValue toJson(CefRefPtr<CefValue> value)
{
    QJsonObject object;
    // A null value, like any type without a case below, is written with only its "type" key.
    const CefValueType type = value ? value->GetType() : VTYPE_NULL;
    object.insert("type", static_cast<int>(type));
    switch (type) {
    case VTYPE_BOOL:
        object.insert("value", value->GetBool());
        break;
    case VTYPE_INT:
        object.insert("value", value->GetInt());
        break;
    case VTYPE_DOUBLE:
        object.insert("value", doubleToText(value->GetDouble()));
        break;
    case VTYPE_STRING:
        // Going through UTF-16 keeps characters outside ASCII intact.
        object.insert("value", QString::fromStdU16String(value->GetString().ToString16()));
        break;
    case VTYPE_BINARY: {
        CefRefPtr<CefBinaryValue> binary = value->GetBinary();
        QByteArray bytes(static_cast<int>(binary->GetSize()), '\0');
        binary->GetData(bytes.data(), binary->GetSize(), 0);
        // Base64 output is ASCII, so Latin-1 converts it without loss.
        object.insert("value", QString::fromLatin1(bytes.toBase64()));
        break;
    }
    case VTYPE_DICTIONARY: {
        QJsonObject members;
        CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
        CefDictionaryValue::KeyList keys;
        dictionary->GetKeys(keys);
        for (const CefString& key : keys)
            members.insert(QString::fromStdU16String(key.ToString16()), toJson(dictionary->GetValue(key)));
        object.insert("value", members);
        break;
    }
    case VTYPE_LIST:
        object.insert("value", listToJson(value->GetList()));
        break;
    default:
        break;
    }
    return object;
}

CefRefPtr<CefValue> fromJson(const QJsonValue& json)
{
    const QJsonObject object = json.toObject();
    const QJsonValue content = object.value("value");
    CefRefPtr<CefValue> value = CefValue::Create();
    // A missing "type", a non-integer one or an unknown number all end in a null value.
    switch (object.value("type").toInt(VTYPE_NULL)) {
    case VTYPE_BOOL:
        value->SetBool(content.toBool());
        break;
    case VTYPE_INT:
        value->SetInt(content.toInt());
        break;
    case VTYPE_DOUBLE:
        value->SetDouble(doubleFromText(content.toString()));
        break;
    case VTYPE_STRING:
        value->SetString(CefString(content.toString().toStdU16String()));
        break;
    case VTYPE_BINARY: {
        const QByteArray bytes = QByteArray::fromBase64(content.toString().toLatin1());
        value->SetBinary(CefBinaryValue::Create(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        break;
    }
    case VTYPE_DICTIONARY: {
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        const QJsonObject members = content.toObject();
        for (auto it = members.begin(); it != members.end(); ++it)
            dictionary->SetValue(CefString(it.key().toStdU16String()), fromJson(it.value()));
        value->SetDictionary(dictionary);
        break;
    }
    case VTYPE_LIST:
        value->SetList(listFromJson(content.toArray()));
        break;
    default:
        value->SetNull();
        break;
    }
    return value;
}

} // namespace

namespace CefStandIn {

std::string listValueToJson(CefRefPtr<CefListValue> list)
{
    // Compact output has no line breaks or indentation.
    return QJsonDocument(listToJson(list).toArray()).toJson(QJsonDocument::Compact).toStdString();
}

// Null for text that is no JSON array.
CefRefPtr<CefListValue> listValueFromJson(const std::string& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    // Unlike decodeListValue, which returns an empty list for bad input.
    return document.isArray() ? listFromJson(document.array()) : nullptr;
}

std::string encodeListValue(CefRefPtr<CefListValue> list)
{
    // Standard Base64 has no '-', so no switch the process scans for can appear inside the value.
    return QByteArray::fromStdString(listValueToJson(list)).toBase64().toStdString();
}

CefRefPtr<CefListValue> decodeListValue(const std::string& text)
{
    const QByteArray json = QByteArray::fromBase64(QByteArray::fromStdString(text));
    // Text that is not Base64 JSON of an array gives an empty list, never null.
    return listFromJson(QJsonDocument::fromJson(json).array());
}

std::vector<CustomScheme> registeredCustomSchemes()
{
    std::lock_guard<std::mutex> guard(framework().lock);
    // A copy is returned under the lock, so the caller keeps a snapshot that later registrations
    // do not change.
    return framework().schemes;
}

std::vector<WhitelistEntry> crossOriginWhitelist()
{
    std::lock_guard<std::mutex> guard(framework().lock);
    return framework().whitelist;
}

bool isInitialized()
{
    std::lock_guard<std::mutex> guard(framework().lock);
    return framework().initialized;
}

CefSettings initializedSettings()
{
    std::lock_guard<std::mutex> guard(framework().lock);
    return framework().settings;
}

bool highDpiSupportEnabled()
{
    std::lock_guard<std::mutex> guard(framework().lock);
    return framework().highDpi;
}

CefRefPtr<CefApp> application()
{
    std::lock_guard<std::mutex> guard(framework().lock);
    return framework().application;
}

} // namespace CefStandIn
