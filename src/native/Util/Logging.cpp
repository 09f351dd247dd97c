#include "native/Util/Logging.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/locale/encoding_utf.hpp>

#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "native/Util/Strings.h"
#include "native/Util/Time.h"
#include "native/Util/UserName.h"

namespace Kelvra {

using Foundation::StringImpl;

namespace {

const StringImpl whiteSpace = u" \t\r\n\v\f";

StringImpl fromQString(const QString& text)
{
    return StringImpl(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// Names given as 8-bit literals are nearly always ASCII, copied unit for unit; anything else is decoded
// as QString decodes it.
StringImpl fromUtf8Name(const char* utf8)
{
    const char* const end = utf8 + std::strlen(utf8);
    if (std::any_of(utf8, end, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return fromQString(QString::fromUtf8(utf8));
    return StringImpl(utf8, end);
}

StringImpl trimmed(const StringImpl& text)
{
    const auto first = text.find_first_not_of(whiteSpace);
    if (first == StringImpl::npos)
        return {};
    const auto last = text.find_last_not_of(whiteSpace);
    return text.substr(first, last - first + 1);
}

StringImpl replaceAll(StringImpl text, const StringImpl& from, const StringImpl& to)
{
    for (auto pos = text.find(from); pos != StringImpl::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

StringImpl indentLineFeeds(const StringImpl& text)
{
    return replaceAll(text, u"\n", u"\n     ");
}

StringImpl levelName(std::int32_t level)
{
    switch (level) {
    case Logging::TRACE:
        return u"TRACE";
    case Logging::DEBUG:
        return u"DEBUG";
    case Logging::WARNING:
        return u"WARNING";
    case Logging::ERROR:
        return u"ERROR";
    default:
        return u"INFO";
    }
}

char levelLetter(std::int32_t level)
{
    switch (level) {
    case Logging::DEBUG:
        return 'D';
    case Logging::WARNING:
        return 'W';
    case Logging::ERROR:
        return 'E';
    default:
        return 'I';
    }
}

std::wstring toStreamText(const StringImpl& text)
{
    return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
}

StringImpl fromStreamText(const std::wstring& text)
{
    return boost::locale::conv::utf_to_utf<char16_t>(text, boost::locale::conv::skip);
}

// A line is built either in UTF-16 or straight in its 8-bit form, one byte per UTF-16 unit (Latin-1
// where it fits, "?" otherwise), by the same code: these append to either.
void appendLineUnits(StringImpl& line, const char16_t* begin, const char16_t* end)
{
    line.append(begin, end);
}

char narrowedUnit(char16_t unit)
{
    return unit <= 0xFF ? static_cast<char>(unit) : '?';
}

void appendLineUnits(std::string& line, const char16_t* begin, const char16_t* end)
{
    const std::size_t at = line.size();
    line.resize(at + static_cast<std::size_t>(end - begin));
    std::transform(begin, end, line.begin() + static_cast<std::ptrdiff_t>(at), narrowedUnit);
}

// The 8-bit line of a record as it is built: bytes stored through a pointer into room made ahead (a
// record's line is short, so the first room nearly always holds it), the text cut to its length at the
// end. Appending to a std::string piece by piece costs a call and a capacity test per piece.
class NarrowLine {
public:
    explicit NarrowLine(std::size_t expected)
    {
        m_text.resize(expected);
        m_at = m_text.data();
        m_end = m_at + m_text.size();
    }

    // Inlined at every append, so that a literal's bytes are stored as constants.
    __attribute__((always_inline)) char* room(std::size_t count)
    {
        if (static_cast<std::size_t>(m_end - m_at) < count)
            grow(count);
        return m_at;
    }

    __attribute__((always_inline)) void operator+=(char c) { *room(1) = c, ++m_at; }

    __attribute__((always_inline)) void append(const char* text, std::size_t size)
    {
        std::memcpy(room(size), text, size);
        m_at += size;
    }

    void appendUnits(const char16_t* begin, const char16_t* end)
    {
        m_at = std::transform(begin, end, room(static_cast<std::size_t>(end - begin)), narrowedUnit);
    }

    // After bytes were stored into room(): the line now ends at end.
    void advanceTo(char* end) { m_at = end; }

    std::string take()
    {
        m_text.resize(static_cast<std::size_t>(m_at - m_text.data()));
        return std::move(m_text);
    }

private:
    void grow(std::size_t count)
    {
        const std::size_t used = static_cast<std::size_t>(m_at - m_text.data());
        m_text.resize(std::max(2 * m_text.size(), used + count));
        m_at = m_text.data() + used;
        m_end = m_text.data() + m_text.size();
    }

    std::string m_text;
    char* m_at;
    char* m_end;
};

void appendLineUnits(NarrowLine& line, const char16_t* begin, const char16_t* end)
{
    line.appendUnits(begin, end);
}

template <typename Line> void appendLineUnits(Line& line, const StringImpl& text)
{
    appendLineUnits(line, text.data(), text.data() + text.size());
}

void appendLineAscii(StringImpl& line, std::string_view text)
{
    line.append(text.begin(), text.end());
}

// Inlined, so that a literal's bytes are stored as constants.
inline __attribute__((always_inline)) void appendLineAscii(NarrowLine& line, std::string_view text)
{
    line.append(text.data(), text.size());
}

// A number or truth value as a fresh wide stream in the classic locale writes it, bools as words:
// integers in plain decimal, floating point numbers as printf's "%g".
template <typename Line, typename Type> void appendLineScalar(Line& line, Type value)
{
    if constexpr (std::is_same_v<Type, bool>) {
        appendLineAscii(line, value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<Type>) {
        char digits[64];
        const int length = std::snprintf(digits, sizeof digits, "%g", static_cast<double>(value));
        appendLineAscii(line,
            std::string_view(digits, std::max(0, std::min(length, static_cast<int>(sizeof digits) - 1))));
    } else {
        char digits[24];
        const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        appendLineAscii(line, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
}

StringImpl fieldText(const Logging::FieldValue& value)
{
    return std::visit(
        [](const auto& v) -> StringImpl {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, StringImpl>) {
                return v;
            } else {
                StringImpl text;
                appendLineScalar(text, v);
                return text;
            }
        },
        value);
}

char* writeStampDigits(char* out, long value)
{
    *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

struct CalendarTime {
    long year;
    long month;
    long day;
    long second; // of the day, whole
};

// The calendar day and second of a moment that is not special, by arithmetic on its count since 1970
// (days to a proleptic Gregorian date through 400-year eras, years counted from March): the date and
// time-of-day accessors of ptime each divide the count again and check every part.
CalendarTime calendarTimeOf(const boost::posix_time::ptime& time)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    constexpr std::int64_t ticksPerSecond = boost::posix_time::time_duration::ticks_per_second();
    constexpr std::int64_t ticksPerDay = 86400 * ticksPerSecond;
    const std::int64_t ticks = (time - epoch).ticks();
    // Floor division: moments before 1970 fall into the day they belong to.
    const std::int64_t days = ticks / ticksPerDay - (ticks % ticksPerDay < 0 ? 1 : 0);
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    CalendarTime at;
    at.day = static_cast<long>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    at.month = static_cast<long>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    at.year = static_cast<long>(yearOfEra + era * 400 + (at.month <= 2 ? 1 : 0));
    at.second = static_cast<long>((ticks - days * ticksPerDay) / ticksPerSecond);
    return at;
}

// "yymmdd:HHMMSS", formatted by hand: every record needs one.
template <typename Line> void appendLineTimeStamp(Line& line, const boost::posix_time::ptime& time)
{
    if (time.is_special()) {
        appendLineUnits(line, Foundation::Time::formatTimeWide(time, u"%y%m%d:%H%M%S"));
        return;
    }
    const CalendarTime at = calendarTimeOf(time);
    char text[13];
    char* out = writeStampDigits(text, at.year % 100);
    out = writeStampDigits(out, at.month);
    out = writeStampDigits(out, at.day);
    *out++ = ':';
    out = writeStampDigits(out, at.second / 3600);
    out = writeStampDigits(out, at.second / 60 % 60);
    writeStampDigits(out, at.second % 60);
    appendLineAscii(line, std::string_view(text, sizeof text));
}

// One byte per UTF-16 unit: Latin-1 where it fits, "?" otherwise.
std::string narrowed(const StringImpl& text)
{
    std::string bytes;
    appendLineUnits(bytes, text);
    return bytes;
}

StringImpl plainLine(const Logging::LogRecord& record, const StringImpl& processWord)
{
    StringImpl column = processWord + u" " + levelName(record.level);
    if (column.size() < 17)
        column.insert(0, 17 - column.size(), u' ');
    StringImpl line;
    appendLineTimeStamp(line, record.time);
    line += u" " + column + u" in " + record.category;
    if (record.line > 0) {
        line += u" line ";
        appendLineScalar(line, record.line);
    }
    const auto function = record.fields.find(u"function");
    if (function != record.fields.end())
        line += u", function " + fieldText(function->second);
    line += u" : " + record.message;
    return indentLineFeeds(trimmed(line));
}

// One of the units of whiteSpace: the blank, and tab to carriage return.
bool isWhiteSpaceUnit(char16_t unit)
{
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

// The text between the first and last non-white-space unit.
std::pair<std::size_t, std::size_t> trimmedRange(const StringImpl& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isWhiteSpaceUnit(text[first]))
        ++first;
    while (last > first && isWhiteSpaceUnit(text[last - 1]))
        --last;
    return {first, last};
}

// Event names and field values may not carry the line format's own separator: trimmed, "::" becomes
// ">", then any other ":" becomes "-".
template <typename Line> void appendEscaped(Line& line, const StringImpl& text)
{
    const auto [first, last] = trimmedRange(text);
    for (std::size_t i = first; i < last;) {
        const std::size_t colon = std::min(text.find(u':', i), last);
        appendLineUnits(line, text.data() + i, text.data() + colon);
        if (colon == last)
            break;
        const bool pair = colon + 1 < last && text[colon + 1] == u':';
        line += pair ? '>' : '-';
        i = colon + (pair ? 2 : 1);
    }
}

// The same in one pass into the 8-bit line: escaping never lengthens the text.
void appendEscaped(NarrowLine& line, const StringImpl& text)
{
    const auto [first, last] = trimmedRange(text);
    // Most texts hold no colon: counted first, they are narrowed in one run.
    if (std::count(text.data() + first, text.data() + last, u':') == 0) {
        line.appendUnits(text.data() + first, text.data() + last);
        return;
    }
    char* out = line.room(last - first);
    for (std::size_t i = first; i < last; ++i) {
        const char16_t unit = text[i];
        if (unit != u':') {
            *out++ = narrowedUnit(unit);
        } else if (i + 1 < last && text[i + 1] == u':') {
            *out++ = '>';
            ++i;
        } else {
            *out++ = '-';
        }
    }
    line.advanceTo(out);
}

// indentLineFeeds(trimmed(text)), appended.
template <typename Line> void appendIndentedTrimmed(Line& line, const StringImpl& text)
{
    const auto [first, last] = trimmedRange(text);
    for (std::size_t i = first; i < last;) {
        const std::size_t feed = std::min(text.find(u'\n', i), last);
        appendLineUnits(line, text.data() + i, text.data() + feed);
        if (feed == last)
            break;
        appendLineAscii(line, "\n     ");
        i = feed + 1;
    }
}

template <typename Line> void appendFieldValue(Line& line, const Logging::FieldValue& value)
{
    std::visit(
        [&line](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, StringImpl>)
                appendEscaped(line, v);
            else
                appendLineScalar(line, v); // numbers and words need no escaping
        },
        value);
}

template <typename Line> Line lineOfSize(std::size_t expected)
{
    if constexpr (std::is_same_v<Line, NarrowLine>) {
        return NarrowLine(expected);
    } else {
        Line line;
        line.reserve(expected);
        return line;
    }
}

template <typename Line> Line structuredLine(const Logging::LogRecord& record, const StringImpl& processWord)
{
    Line line = lineOfSize<Line>(160 + record.category.size() + record.event.size() + record.message.size());
    appendLineTimeStamp(line, record.time);
    appendLineAscii(line, " Kelvra");
    appendLineUnits(line, processWord);
    appendLineAscii(line, " : ");
    line += levelLetter(record.level);
    appendLineAscii(line, " ");
    appendLineUnits(line, record.category);
    appendLineAscii(line, " : ");
    appendEscaped(line, record.event);
    appendLineAscii(line, " : ");
    if (!record.fields.empty()) {
        std::string_view separator;
        for (const auto& [key, value] : record.fields) {
            appendLineAscii(line, separator);
            appendLineUnits(line, key);
            appendLineAscii(line, " = ");
            appendFieldValue(line, value);
            separator = " , ";
        }
        appendLineAscii(line, " : ");
    }
    if (record.line > 0) {
        appendLineAscii(line, "line ");
        appendLineScalar(line, record.line);
        appendLineAscii(line, ", ");
    }
    if (!record.message.empty()) {
        appendLineAscii(line, "Comment In Log:     ");
        appendIndentedTrimmed(line, record.message);
    }
    return line;
}

// Now in UTC to the second: the clock's seconds since 1970 counted on from that day, the moment
// second_clock gives by way of the C library's calendar conversion (which takes a lock), without it.
boost::posix_time::ptime universalTimeNow()
{
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1))
        throw std::runtime_error("could not convert calendar time to UTC time");
    return boost::posix_time::from_time_t(now);
}

std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// ---- LogRecord

Logging::LogRecord::LogRecord(std::int32_t alwaysWriteValue)
    : alwaysWrite(alwaysWriteValue)
    , time(universalTimeNow())
{
}

Logging::LogRecord& Logging::LogRecord::setLevel(std::int32_t value)
{
    level = value;
    return *this;
}

Logging::LogRecord& Logging::LogRecord::setLine(std::int32_t value)
{
    line = value;
    return *this;
}

Logging::LogRecord& Logging::LogRecord::setEvent(const QString& value)
{
    event = fromQString(value);
    return *this;
}

Logging::LogRecord& Logging::LogRecord::setEvent(const char* utf8)
{
    event = fromUtf8Name(utf8);
    return *this;
}

Logging::LogRecord& Logging::LogRecord::setCategory(const QString& value)
{
    category = fromQString(value);
    return *this;
}

Logging::LogRecord& Logging::LogRecord::setCategory(const char* utf8)
{
    category = fromUtf8Name(utf8);
    return *this;
}

Logging::LogRecord& Logging::LogRecord::setCategoryFromFile(const QString& path)
{
    QString name = path;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return setCategory(QFileInfo(name).baseName());
}

Logging::LogRecord& Logging::LogRecord::addField(const QString& key, const QVariant& value)
{
    const StringImpl name = fromQString(key);
    if (fields.count(name))
        return *this;
    switch (value.userType()) {
    case QMetaType::QString:
    case QMetaType::QUrl:
        fields.emplace(name, fromQString(value.toString()));
        break;
    case QMetaType::QByteArray:
        fields.emplace(name, fromQString(QString::fromLatin1(value.toByteArray().toHex())));
        break;
    case QMetaType::Int:
        fields.emplace(name, static_cast<std::int32_t>(value.toInt()));
        break;
    case QMetaType::Double:
        fields.emplace(name, value.toDouble());
        break;
    case QMetaType::UInt:
        fields.emplace(name, static_cast<std::uint32_t>(value.toUInt()));
        break;
    case QMetaType::ULongLong:
        fields.emplace(name, static_cast<std::uint64_t>(value.toULongLong()));
        break;
    case QMetaType::LongLong:
        fields.emplace(name, static_cast<std::int64_t>(value.toLongLong()));
        break;
    case QMetaType::Bool:
        fields.emplace(name, value.toBool());
        break;
    case QMetaType::Float:
        fields.emplace(name, value.toFloat());
        break;
    default:
        break;
    }
    return *this;
}

Logging::LogRecord& Logging::LogRecord::addFieldValue(const char* key, FieldValue value)
{
    fields.try_emplace(fromUtf8Name(key), std::move(value));
    return *this;
}

Logging::LogRecord& Logging::LogRecord::addFunction(const QString& name)
{
    fields.try_emplace(u"function", fromQString(name));
    return *this;
}

Logging::LogRecord& Logging::LogRecord::setMessage(const QString& value)
{
    message = fromQString(value);
    return *this;
}

std::string Logging::LogRecord::format() const
{
    const StringImpl word = Logging::instance().processWord();
    if (level <= 0 || category.empty() || event.empty())
        return narrowed(maskUserName(plainLine(*this, word)));
    // Built straight in its 8-bit form; only a user name that narrowing changes needs the UTF-16 line.
    std::string line = structuredLine<NarrowLine>(*this, word).take();
    if (maskUserNameInNarrowed(line))
        return line;
    return narrowed(maskUserName(structuredLine<StringImpl>(*this, word)));
}

// ---- LogStream

Logging::LogStream::LogStream(LogRecord record)
    : m_record(std::move(record))
{
}

Logging::LogStream::~LogStream()
{
    flush();
}

std::wostream& Logging::LogStream::stream()
{
    if (!m_stream)
        m_stream = std::make_unique<std::wostringstream>();
    return *m_stream;
}

Logging::LogStream& Logging::LogStream::operator<<(const QString& text)
{
    stream() << text;
    return *this;
}

Logging::LogStream& Logging::LogStream::operator<<(const StringImpl& text)
{
    stream() << toStreamText(text);
    return *this;
}

Logging::LogStream& Logging::LogStream::operator<<(const std::string& utf8)
{
    return *this << Foundation::toWide(utf8);
}

Logging::LogStream& Logging::LogStream::operator<<(const char* utf8)
{
    return *this << std::string(utf8 ? utf8 : "");
}

void Logging::LogStream::flush()
{
    if (m_stream) {
        const std::wstring text = m_stream->str();
        if (!text.empty())
            m_record.message = fromStreamText(text);
    }
    Logging::instance().write(m_record);
}

// ---- Timers

Logging::ScopedTimer::ScopedTimer(std::string name, std::string function, std::string category, std::int32_t line)
    : ScopedTimer(std::move(name), std::move(function), std::move(category), line, 1000000, "milli")
{
}

Logging::ScopedTimer::ScopedTimer(std::string name, std::string function, std::string category, std::int32_t line,
    std::int64_t divisor, const char* unit)
    : m_name(std::move(name))
    , m_start(steadyNanoseconds())
    , m_function(std::move(function))
    , m_category(std::move(category))
    , m_line(line)
    , m_divisor(divisor)
    , m_unit(unit)
{
}

Logging::ScopedTimer::~ScopedTimer()
{
    const std::int64_t elapsed = (steadyNanoseconds() - m_start) / m_divisor;
    std::string text = m_name + " completed in " + std::to_string(elapsed) + " " + m_unit + "second";
    if (elapsed != 1 && elapsed != -1)
        text += "s";
    LogRecord record(1);
    record.setLevel(INFO)
        .setCategory(QString::fromStdString(m_category))
        .setLine(m_line)
        .addField(QStringLiteral("function"), QString::fromStdString(m_function))
        .setMessage(QString::fromStdString(text));
    Logging::instance().write(record);
}

Logging::ScopedMicroTimer::ScopedMicroTimer(
    std::string name, std::string function, std::string category, std::int32_t line)
    : ScopedTimer(std::move(name), std::move(function), std::move(category), line, 1000, "micro")
{
}

// ---- Dispatcher

Logging::Logging()
    : m_buffer(std::make_unique<std::stringstream>())
{
}

Logging::~Logging() = default;

Logging& Logging::instance()
{
    // Never destroyed, as the task dispatcher is not: its threads run until the process ends and may
    // log on their way out. Only the sink goes at exit, so that its file is closed.
    static Logging* const dispatcher = [] {
        Logging* made = new Logging;
        std::atexit(&Logging::closeAtExit);
        return made;
    }();
    return *dispatcher;
}

void Logging::closeAtExit()
{
    Logging& self = instance();
    self.m_ended = true;
    self.setLogger(nullptr);
}

void Logging::write(const LogRecord& record)
{
    if (record.alwaysWrite != 1 && record.level < m_threshold.load())
        return;
    // Past the exit's close nothing takes a line any more.
    if (m_ended.load(std::memory_order_acquire))
        return;
    std::string text = record.format();
    text += '\n';
    std::shared_ptr<Logger> installed;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (!m_sink) {
            *m_buffer << text;
            return;
        }
        installed = m_sink;
    }
    installed->write(text);
}

std::shared_ptr<Logger> Logging::sink() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_sink;
}

bool Logging::setMinLogLevel(const QString& levelName)
{
    static const char* const names[] = {"trace", "debug", "info", "warning", "error"};
    const QString wanted = levelName.trimmed().toLower();
    for (std::int32_t level = TRACE; level <= ERROR; ++level) {
        if (wanted == QLatin1String(names[level])) {
            m_threshold = level;
            return true;
        }
    }
    return false;
}

void Logging::setMaxLogSize(std::uint32_t bytes)
{
    if (const std::shared_ptr<Logger> installed = sink())
        installed->setMaxLogSize(bytes);
}

void Logging::setLogger(std::unique_ptr<Logger> logger)
{
    std::shared_ptr<Logger> previous;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        previous = std::move(m_sink);
    }
    // Lines written meanwhile go to the buffer and reach the new sink. The old sink is destroyed
    // outside the lock, since it may wait for its own thread, which may be logging, and only once the
    // writes still in progress on it are done.
    while (previous && previous.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    previous.reset();
    // The new sink is installed and attached under the lock, so no line misses both buffer and sink.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_sink = std::move(logger);
    if (m_sink)
        m_sink->attach(*m_buffer);
    m_buffer->flush();
}

void Logging::startNewLogFile()
{
    if (const std::shared_ptr<Logger> installed = sink())
        installed->startNewLogFile();
}

void Logging::stopLogger()
{
    if (const std::shared_ptr<Logger> installed = sink())
        installed->stop();
}

void Logging::setProcessName(const QString& name)
{
    StringImpl word = fromQString(name);
    if (!word.empty() && word[0] >= u'a' && word[0] <= u'z')
        word[0] = static_cast<char16_t>(word[0] - u'a' + u'A');
    std::lock_guard<std::mutex> guard(m_processWordMutex);
    m_processWord = word;
}

void Logging::clearSinkFlag()
{
    if (const std::shared_ptr<Logger> installed = sink())
        installed->clearFlag();
}

StringImpl Logging::processWord() const
{
    std::lock_guard<std::mutex> guard(m_processWordMutex);
    return m_processWord;
}

std::string Logging::bufferedText() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_buffer->str();
}

namespace {

bool isIdentifierChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// "operator" as a whole word: its name runs on to the parameter list ("operator()", "operator<",
// "operator bool").
bool startsOperatorName(const std::string& text, std::size_t pos)
{
    return text.compare(pos, 8, "operator") == 0 && (pos == 0 || !isIdentifierChar(text[pos - 1]))
        && (pos + 8 >= text.size() || !isIdentifierChar(text[pos + 8]));
}

} // namespace

QString qualifiedFunctionName(const char* prettyFunction)
{
    const std::string text = prettyFunction ? prettyFunction : "";
    int depth = 0;
    std::size_t nameStart = 0;
    std::size_t open = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (depth == 0 && startsOperatorName(text, i)) {
            i += 8;
            if (text.compare(i, 2, "()") == 0)
                i += 2;
            open = text.find('(', i);
            break;
        }
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (depth == 0 && c == ' ')
            nameStart = i + 1;
        else if (depth == 0 && c == '(') {
            open = i;
            break;
        }
    }
    if (open == std::string::npos)
        open = text.size();
    return QString::fromStdString(text.substr(nameStart, open - nameStart));
}

const QString& functionNameOf(const char* prettyFunction)
{
    // Never destroyed: records are still written while the program's statics go.
    static std::mutex* const mutex = new std::mutex;
    static auto* const names = new std::unordered_map<const char*, QString>;
    std::lock_guard<std::mutex> guard(*mutex);
    auto found = names->find(prettyFunction);
    if (found == names->end())
        found = names->emplace(prettyFunction, qualifiedFunctionName(prettyFunction)).first;
    return found->second;
}

std::wostream& operator<<(std::wostream& stream, const QString& text)
{
    return stream << text.toStdWString();
}

} // namespace Kelvra
