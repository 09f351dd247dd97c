// Captures the structured log records written while a test runs, parsed back into their parts, so a
// test can ask which reports were logged, in which order and with which fields.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "native/Util/Logging.h"

namespace TestSupport {

struct LogEntry {
    char level = '?';
    std::string category;
    std::string event;
    std::map<std::string, std::string> fields;
    std::string line;

    std::string field(const std::string& key) const
    {
        const auto found = fields.find(key);
        return found == fields.end() ? "<missing>" : found->second;
    }
};

// Splits "<time> <process> : <L> <category> : <event> : <k> = <v> , ... : line N, ..." into its parts.
// Lines that are not structured come back with an empty event.
inline LogEntry parseLogLine(const std::string& line)
{
    LogEntry entry;
    entry.line = line;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t found = line.find(" : ", start);
        parts.push_back(line.substr(start, found == std::string::npos ? std::string::npos : found - start));
        if (found == std::string::npos)
            break;
        start = found + 3;
    }
    if (parts.size() < 3 || parts[1].size() < 3 || parts[1][1] != ' ')
        return entry;
    entry.level = parts[1][0];
    entry.category = parts[1].substr(2);
    entry.event = parts[2];
    if (parts.size() >= 4 && parts[3].find(" = ") != std::string::npos) {
        const std::string& list = parts[3];
        for (std::size_t start = 0;;) {
            const std::size_t end = list.find(" , ", start);
            const std::string pair = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const std::size_t equals = pair.find(" =");
            if (equals != std::string::npos) {
                std::string value = pair.substr(equals + 2);
                if (!value.empty() && value[0] == ' ')
                    value.erase(0, 1);
                entry.fields[pair.substr(0, equals)] = value;
            }
            if (end == std::string::npos)
                break;
            start = end + 3;
        }
    }
    return entry;
}

// A record without an event word: "<time> <process word> <LEVEL> in <category>[ line N][, function F] :
// <message>", the message without its surrounding blanks.
struct PlainRecord {
    std::string processWord;
    std::string category;
    std::string function;
    std::string message;
    char level = '?';
};

inline std::optional<PlainRecord> parsePlainRecord(const std::string& line)
{
    static const std::regex pattern(R"(^\S+ +(\w+) ([A-Z]+) in (\S+)(?: line \d+)?(?:, function (\S+))? :(?: (.*))?$)");
    std::smatch match;
    if (!std::regex_match(line, match, pattern))
        return std::nullopt;
    std::string message = match[5];
    const std::size_t first = message.find_first_not_of(" \t\r");
    message = first == std::string::npos ? std::string()
                                         : message.substr(first, message.find_last_not_of(" \t\r") - first + 1);
    return PlainRecord{match[1], match[3], match[4], message, match.str(2)[0]};
}

inline std::vector<LogEntry> parseLogText(const std::string& text)
{
    std::vector<LogEntry> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            entries.push_back(parseLogLine(line));
    }
    return entries;
}

// What the sink saw; outlives the sink, which the log dispatcher owns.
class LogRecords {
public:
    void add(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (LogEntry& entry : parseLogText(text))
                m_entries.push_back(std::move(entry));
        }
        m_changed.notify_all();
    }

    std::vector<LogEntry> entries() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }

    // The records of one category, in the order they were written.
    std::vector<LogEntry> inCategory(const std::string& category) const
    {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : entries()) {
            if (entry.category == category)
                found.push_back(entry);
        }
        return found;
    }

    std::vector<std::string> events(const std::string& category) const
    {
        std::vector<std::string> names;
        for (const LogEntry& entry : inCategory(category))
            names.push_back(entry.event);
        return names;
    }

    std::vector<LogEntry> withEvent(const std::string& event) const
    {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : entries()) {
            if (entry.event == event)
                found.push_back(entry);
        }
        return found;
    }

    bool waitForEvent(const std::string& event, std::size_t count, std::chrono::milliseconds deadline) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] {
            std::size_t seen = 0;
            for (const LogEntry& entry : m_entries)
                seen += entry.event == event ? 1 : 0;
            return seen >= count;
        });
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries.size();
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<LogEntry> m_entries;
};

class CapturingLogger : public Kelvra::Logger {
public:
    explicit CapturingLogger(std::shared_ptr<LogRecords> records)
        : m_records(std::move(records))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void write(const std::string& text) override { m_records->add(text); }
    void startNewLogFile() override { }

private:
    std::shared_ptr<LogRecords> m_records;
};

// Installs a fresh capturing sink and returns what it records.
// A text as the log line shows it as a field value: "::" becomes ">" and ":" becomes "-", since both
// are the line format's own separators.
inline std::string asFieldValue(std::string text)
{
    for (std::size_t at = text.find("::"); at != std::string::npos; at = text.find("::", at + 1))
        text.replace(at, 2, ">");
    for (char& c : text) {
        if (c == ':')
            c = '-';
    }
    return text;
}

inline std::shared_ptr<LogRecords> captureLogs()
{
    auto records = std::make_shared<LogRecords>();
    Kelvra::Logging::instance().setLogger(std::make_unique<CapturingLogger>(records));
    return records;
}

} // namespace TestSupport
