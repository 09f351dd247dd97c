/*
 * Carries the page's log calls into the native Logging service. Plain-text calls go through
 * writeText, which builds a record with the "LoggerLib" category and a "function" field, then
 * streams the message into it. Event maps go through logEvent, which fills a blank record from the
 * map's keys and writes it at the level of the method called. The remaining methods forward file,
 * size and threshold requests to the Logging singleton.
 */
#include "bridge/LoggerLib.h"

#include "app/App.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const loggerLibCategory = "LoggerLib";

// Every plain-text record starts here with its level, the LoggerLib category, a fixed source line
// and a "function" field holding the qualified method name, e.g.
// "Kelvra::Api::LoggerLib::logInfo".
Logging::LogRecord libraryRecord(int level, int line, const char* function)
{
    Logging::LogRecord record(0);
    record.setLevel(level).setCategory(loggerLibCategory).setLine(line).addField(
        "function", QStringLiteral("Kelvra::Api::LoggerLib::") + function);
    return record;
}

void writeText(int level, int line, const char* function, const QString& message)
{
    Logging::LogStream(libraryRecord(level, line, function)) << message;
}

// Fills the record from the page's event map, in key order; bad entries are reported at once.
void OpEventFromQVariantMap(Logging::LogRecord& record, const QVariantMap& map)
{
    const QString function = QStringLiteral("Kelvra::Api::LoggerLib::OpEventFromQVariantMap");
    // QVariantMap iterates in key order, so "comment" is handled before "metadata", "module" and
    // "name". Keys are unique, so each of those setters runs at most once per map.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString& key = it.key();
        if (key == "module") {
            record.setCategory(it.value().toString());
        } else if (key == "name") {
            record.setEvent(it.value().toString());
        } else if (key == "metadata") {
            // Only a map-typed metadata value is spread into fields, one field per entry. Any
            // other type leaves the record without them and instead emits a separate ERROR record
            // naming the type.
            if (it.value().type() == QVariant::Map) {
                const QVariantMap metadata = it.value().toMap();
                for (auto field = metadata.constBegin(); field != metadata.constEnd(); ++field)
                    record.addField(field.key(), field.value());
            } else {
                Logging::LogStream(Logging::LogRecord(0)
                                       .setEvent("InvalidJsObjectType")
                                       .setLevel(Logging::ERROR)
                                       .setCategory(loggerLibCategory)
                                       .setLine(72)
                                       .addField("function", function)
                                       .addField("property", QStringLiteral("metadata"))
                                       .addField("type", QString::fromLatin1(it.value().typeName())))
                    << "Metadata is not a map: " << it.value().toString();
            }
        } else if (key == "comment") {
            record.setMessage(it.value().toString());
        } else {
            // An unknown key is not copied into the record. Each one produces its own WARNING
            // record naming the key, and processing goes on with the next key.
            Logging::LogStream(Logging::LogRecord(0)
                                   .setEvent("UnexpectedJsProperty")
                                   .setLevel(Logging::WARNING)
                                   .setCategory(loggerLibCategory)
                                   .setLine(80)
                                   .addField("function", function)
                                   .addField("name", key));
        }
    }
}

} // namespace

LoggerLib::LoggerLib()
    : NativeQtApiObject(QStringLiteral("LoggerLib"))
{
}

void LoggerLib::logTrace(const QString& message)
{
    writeText(Logging::TRACE, 40, "logTrace", message);
}

void LoggerLib::logDebug(const QString& message)
{
    writeText(Logging::DEBUG, 44, "logDebug", message);
}

void LoggerLib::logInfo(const QString& message)
{
    writeText(Logging::INFO, 48, "logInfo", message);
}

void LoggerLib::logInfo(const QVariantMap& message)
{
    logEvent(message, Logging::INFO);
}

void LoggerLib::logWarning(const QVariantMap& message)
{
    logEvent(message, Logging::WARNING);
}

void LoggerLib::logError(const QVariantMap& message)
{
    logEvent(message, Logging::ERROR);
}

// The level is set after the map is read, so nothing in the map can change it. With no "module"
// key, no category is set on the record here.
void LoggerLib::logEvent(const QVariantMap& event, int level)
{
    Logging::LogRecord record(0);
    OpEventFromQVariantMap(record, event);
    record.setLevel(level);
    Logging::instance().write(record);
}

void LoggerLib::startNewLogFile()
{
    // The process name is handed to Logging before the new file is started.
    Logging::instance().setProcessName(QString::fromStdString(App::processTypeName()));
    Logging::instance().startNewLogFile();
}

// Logging's answer for the level text is passed straight back to the page.
bool LoggerLib::setMinLogLevel(const QString& level)
{
    return Logging::instance().setMinLogLevel(level);
}

void LoggerLib::testLogs()
{
    // Each message's tail has its spaces turned into newlines, e.g. "traceLog" + " a b" gives
    // "traceLog\na\nb". The first three go out as plain text, the last three as "TestLog" events
    // with extra fields.
    const auto message
        = [](const char* first, const char* tail) { return QString(first) + QString(tail).replace(' ', '\n'); };
    writeText(Logging::TRACE, 126, "testLogs", message("traceLog", " these will appear on different lines"));
    writeText(Logging::DEBUG, 127, "testLogs", message("debugLog", " these will appear on different lines"));
    writeText(Logging::INFO, 128, "testLogs", message("infoLog", " these will appear on different lines"));
    Logging::LogStream(libraryRecord(Logging::INFO, 129, "testLogs")
                           .setEvent("TestLog")
                           .addField("test1", 2)
                           .addField("test2", QStringLiteral("testString")))
        << message("infoLog", " these will appear on the same line");
    Logging::LogStream(libraryRecord(Logging::WARNING, 130, "testLogs")
                           .setEvent("TestLog")
                           .addField("test1", 2)
                           .addField("test2", QStringLiteral("testString")))
        << message("warningLog", " these will appear on the same line");
    Logging::LogStream(libraryRecord(Logging::ERROR, 131, "testLogs").setEvent("TestLog").addField("test1", 1))
        << message("errorLog", " these will appear on the same line");
}

void LoggerLib::setMaxLogSize(uint maxSize)
{
    Logging::instance().setMaxLogSize(maxSize);
}

void LoggerLib::setLogRolloverTimeout(uint)
{
    // The minutes argument is ignored; each call only writes a WARNING record with the event
    // "deprecated".
    Logging::instance().write(libraryRecord(Logging::WARNING, 122, "setLogRolloverTimeout").setEvent("deprecated"));
}

} // namespace Api
} // namespace Kelvra
