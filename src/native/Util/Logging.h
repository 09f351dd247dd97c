// The process-wide log dispatcher, its records, the statement stream and the scoped timers.
//
//   KELVRA_LOG(Kelvra::Logging::INFO, "Category", "eventName").field("count", 3) << "free text";
//
// builds one record and writes it when the statement ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <QString>
#include <QVariant>

#include <boost/date_time/posix_time/ptime.hpp>

#include "native/Util/StringImpl.h"

namespace Kelvra {

class Logger;

class Logging {
public:
    enum Level : std::int32_t { TRACE = 0, DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4 };

    using FieldValue = std::variant<std::int32_t, Foundation::StringImpl, std::uint32_t, std::uint64_t, std::int64_t,
        float, double, bool>;

    // One log record, built by chained calls.
    class LogRecord {
    public:
        // Throws std::runtime_error when the clock cannot be read as UTC.
        explicit LogRecord(std::int32_t alwaysWrite = 0);

        LogRecord& setLevel(std::int32_t value);
        LogRecord& setLine(std::int32_t value);
        LogRecord& setEvent(const QString& value);
        LogRecord& setEvent(const char* utf8);
        LogRecord& setCategory(const QString& value);
        LogRecord& setCategory(const char* utf8);
        // The file name without folders and without any extension.
        LogRecord& setCategoryFromFile(const QString& path);
        // Keeps the first value of a key; values of unsupported types are dropped.
        LogRecord& addField(const QString& key, const QVariant& value);
        // The same for a value already in its stored form.
        LogRecord& addFieldValue(const char* key, FieldValue value);
        // The "function" field, the name of the operation that writes the record.
        LogRecord& addFunction(const QString& name);
        LogRecord& setMessage(const QString& value);

        // The record's line, 8-bit, without a line end.
        std::string format() const;

        std::int32_t alwaysWrite;
        std::int32_t line = 0;
        Foundation::StringImpl event;
        Foundation::StringImpl category;
        Foundation::StringImpl message;
        std::map<Foundation::StringImpl, FieldValue> fields;
        boost::posix_time::ptime time;
        std::int32_t level = INFO;
    };

    template <typename T>
    static constexpr bool isDirectFieldType = std::is_same_v<T, int> || std::is_same_v<T, unsigned int>
        || std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long> || std::is_same_v<T, bool>
        || std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, QString>;

    template <typename T> static FieldValue directFieldValue(const T& value)
    {
        if constexpr (std::is_same_v<T, QString>)
            return FieldValue(std::in_place_type<Foundation::StringImpl>,
                reinterpret_cast<const char16_t*>(value.utf16()), static_cast<std::size_t>(value.size()));
        else if constexpr (std::is_same_v<T, long long>)
            return FieldValue(std::in_place_type<std::int64_t>, value);
        else if constexpr (std::is_same_v<T, unsigned long long>)
            return FieldValue(std::in_place_type<std::uint64_t>, value);
        else if constexpr (std::is_same_v<T, int>)
            return FieldValue(std::in_place_type<std::int32_t>, value);
        else if constexpr (std::is_same_v<T, unsigned int>)
            return FieldValue(std::in_place_type<std::uint32_t>, value);
        else
            return FieldValue(std::in_place_type<T>, value);
    }

    // One log statement: text streamed into it becomes the record's message when it ends.
    class LogStream {
    public:
        explicit LogStream(LogRecord record);
        ~LogStream();
        LogStream(const LogStream&) = delete;
        LogStream& operator=(const LogStream&) = delete;

        LogStream& field(const QString& key, const QVariant& value)
        {
            m_record.addField(key, value);
            return *this;
        }

        // The common value types go straight into the record, as addField would store them; any other
        // type goes through QVariant. Exact types only, so that no conversion picks another field type.
        template <typename T, typename = std::enable_if_t<isDirectFieldType<T>>>
        LogStream& field(const char* key, const T& value)
        {
            m_record.addFieldValue(key, directFieldValue(value));
            return *this;
        }

        LogStream& operator<<(const QString& text);
        LogStream& operator<<(const Foundation::StringImpl& text);
        LogStream& operator<<(const std::string& utf8);
        LogStream& operator<<(const char* utf8);
        template <typename T> LogStream& operator<<(const T& value)
        {
            stream() << value;
            return *this;
        }

        void flush();

    private:
        // Made by the first text streamed in: most statements stream none.
        std::wostream& stream();

        LogRecord m_record;
        std::unique_ptr<std::wostringstream> m_stream;
    };

    class ScopedTimer {
    public:
        ScopedTimer(std::string name, std::string function, std::string category, std::int32_t line);
        ~ScopedTimer();

    protected:
        ScopedTimer(std::string name, std::string function, std::string category, std::int32_t line,
            std::int64_t divisor, const char* unit);

    private:
        std::string m_name;
        std::int64_t m_start;
        std::string m_function;
        std::string m_category;
        std::int32_t m_line;
        std::int64_t m_divisor;
        const char* m_unit;
    };

    class ScopedMicroTimer : public ScopedTimer {
    public:
        ScopedMicroTimer(std::string name, std::string function, std::string category, std::int32_t line);
    };

    static Logging& instance();

    // Whether a record of this level (not always written) would be written now.
    static bool isWritten(std::int32_t level) { return level >= instance().threshold(); }

    // Ends a log statement inside the level test: binds looser than the record's chained calls.
    struct StatementEnd {
        void operator&(const LogStream&) const { }
    };

    void write(const LogRecord& record);
    bool setMinLogLevel(const QString& levelName);
    void setMaxLogSize(std::uint32_t bytes);
    // Installs the sink (ownership passes); the previous one is destroyed.
    void setLogger(std::unique_ptr<Logger> logger);
    void startNewLogFile();
    void stopLogger();
    void setProcessName(const QString& name);
    void clearSinkFlag();

    std::int32_t threshold() const { return m_threshold.load(); }
    Foundation::StringImpl processWord() const;
    // The lines buffered while no sink was installed.
    std::string bufferedText() const;

    ~Logging();

private:
    Logging();

    // The installed sink, for one call made outside the mutex.
    std::shared_ptr<Logger> sink() const;
    // Run at exit: drops the sink (closing its file) and every record written after it.
    static void closeAtExit();

    std::atomic<std::int32_t> m_threshold{INFO};
    std::atomic<bool> m_ended{false};
    // Shared with the calls in progress: a sink is written to without the dispatcher's mutex, and a
    // replaced sink is destroyed once the last of them is done with it.
    std::shared_ptr<Logger> m_sink;
    // Held apart, so that this header needs no string streams.
    const std::unique_ptr<std::stringstream> m_buffer;
    // Guards the buffer, the sink pointer and the hand-over between them; never held while a sink
    // works. Recursive, since a sink may log while it is installed.
    mutable std::recursive_mutex m_mutex;
    mutable std::mutex m_processWordMutex;
    Foundation::StringImpl m_processWord = u"Helper";
};

// The qualified name of a function from the compiler's pretty signature: "ns::Class::method".
QString qualifiedFunctionName(const char* prettyFunction);
// The same for a function's own __PRETTY_FUNCTION__, whose text never changes: parsed once per function.
const QString& functionNameOf(const char* prettyFunction);

// Streams a QString's text into a wide stream.
std::wostream& operator<<(std::wostream& stream, const QString& text);

// The abstract sink of the dispatcher.
class Logger {
public:
    static constexpr std::uint32_t defaultMaxLogSize = 10 * 1024 * 1024;

    Logger() = default;
    virtual ~Logger() = default;

    // Takes over the text buffered so far and starts the sink's work.
    virtual void attach(std::stringstream& buffer) = 0;
    virtual void stop() = 0;
    // One or more complete lines, each ending in "\n".
    virtual void write(const std::string& text) = 0;
    virtual void startNewLogFile() = 0;

    void setMaxLogSize(std::uint32_t bytes) { m_maxLogSize = bytes; }
    std::uint32_t maxLogSize() const { return m_maxLogSize; }
    void clearFlag() { m_flag = false; }
    bool flag() const { return m_flag; }

private:
    bool m_flag = true;
    std::atomic<std::uint32_t> m_maxLogSize{defaultMaxLogSize};
};

} // namespace Kelvra

// The qualified name of the enclosing function.
#define KELVRA_FUNCTION ::Kelvra::functionNameOf(__PRETTY_FUNCTION__)

#define KELVRA_LOG_RECORD_IN(function, level, category, event)                                                         \
    ::Kelvra::Logging::LogRecord(0).setEvent(event).setLevel(level).setCategory(category).setLine(__LINE__)            \
        .addFunction(function)

#define KELVRA_LOG_RECORD(level, category, event) KELVRA_LOG_RECORD_IN(KELVRA_FUNCTION, level, category, event)

// The level is tested first: below the threshold nothing of the statement is built or evaluated. The
// record's chained calls hand back a reference to the temporary record, which the statement takes over.
#define KELVRA_LOG(level, category, event)                                                                             \
    !::Kelvra::Logging::isWritten(level) ? (void)0                                                                     \
                                         : ::Kelvra::Logging::StatementEnd()                                           \
            & ::Kelvra::Logging::LogStream(::std::move(KELVRA_LOG_RECORD(level, category, event)))

// A record that a helper writes on behalf of the operation named by function (usually KELVRA_FUNCTION).
#define KELVRA_LOG_IN(function, level, category, event)                                                                \
    !::Kelvra::Logging::isWritten(level) ? (void)0                                                                     \
                                         : ::Kelvra::Logging::StatementEnd()                                           \
            & ::Kelvra::Logging::LogStream(::std::move(KELVRA_LOG_RECORD_IN(function, level, category, event)))

#define KELVRA_LOG_CONCAT_(a, b) a##b
#define KELVRA_LOG_CONCAT(a, b) KELVRA_LOG_CONCAT_(a, b)
#define KELVRA_SCOPED_TIMER(name, category)                                                                            \
    ::Kelvra::Logging::ScopedTimer KELVRA_LOG_CONCAT(kelvraScopedTimer, __LINE__)(                                     \
        name, KELVRA_FUNCTION.toStdString(), category, __LINE__)
