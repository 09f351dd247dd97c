// A log record written to the log file, against fprintf of the same line to a file; and a record
// below the threshold, against the level test alone.
#include "BenchSupport.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "native/Util/LogSinks/AppLogger.h"
#include "native/Util/Logging.h"

namespace {

using Kelvra::Logging;

// The file sink of the browser process, installed once for every logging case.
void installLogFile()
{
    static const bool installed = [] {
        Logging::instance().setLogger(std::make_unique<Kelvra::BrowserLogger>());
        return true;
    }();
    (void)installed;
}

// The raw side's file, started over where the log sink would start a new file.
class RawLogFile {
public:
    RawLogFile()
        : m_path(Bench::scratchFolder() + "/raw.log")
        , m_file(std::fopen(m_path.c_str(), "w"))
    {
    }
    ~RawLogFile() { std::fclose(m_file); }

    void writeRecord(int line)
    {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        ::gmtime_r(&now, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%y%m%d:%H%M%S", &parts);
        m_written += std::fprintf(m_file,
            "%s KelvraHelper : I BenchLogging : benchRecord : count = %d , function = %s , name = %s : line %d, \n",
            stamp, 42, "logOneRecord", "Some Track Title", line);
        if (m_written > static_cast<long>(Kelvra::Logger::defaultMaxLogSize)) {
            std::rewind(m_file);
            m_written = 0;
        }
    }

private:
    std::string m_path;
    std::FILE* m_file;
    long m_written = 0;
};

void logOneRecord()
{
    KELVRA_LOG(Logging::INFO, "BenchLogging", "benchRecord")
        .field("count", 42)
        .field("name", QStringLiteral("Some Track Title"));
}

void logBelowThreshold()
{
    KELVRA_LOG(Logging::TRACE, "BenchLogging", "benchRecord")
        .field("count", 42)
        .field("name", QStringLiteral("Some Track Title"));
}

void BM_LogRecordToFile(benchmark::State& state)
{
    installLogFile();
    RawLogFile raw;
    Bench::compare(state, [] { logOneRecord(); }, [&raw] { raw.writeRecord(__LINE__); }, {100});
}
BENCHMARK(BM_LogRecordToFile);

void BM_LogRecordBelowThreshold(benchmark::State& state)
{
    installLogFile();
    RawLogFile raw;
    Bench::compare(
        state, [] { logBelowThreshold(); },
        [&raw] {
            if (Logging::TRACE >= Logging::instance().threshold())
                raw.writeRecord(__LINE__);
        },
        {1000});
}
BENCHMARK(BM_LogRecordBelowThreshold);

} // namespace
