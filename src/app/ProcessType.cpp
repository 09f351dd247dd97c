/*
 * Keeps the process kind in one atomic so any thread can read it. parseProcessType sets it from
 * the --type= switch, and the App queries and currentProcessType read it. processTypeName maps a
 * kind back to its switch text through the same kindNames table.
 */
#include "app/ProcessType.h"

#include <QRegExp>
#include <QString>

#include <atomic>

#include "app/App.h"

namespace Kelvra {

namespace {

std::atomic<ProcessType> kind{ProcessType::Browser};

struct KindName {
    const char* name;
    ProcessType type;
};

const KindName kindNames[] = {
    {"browser", ProcessType::Browser},
    {"renderer", ProcessType::Renderer},
    {"gpu", ProcessType::Gpu},
    {"utility", ProcessType::Utility},
    {"crashpad-handler", ProcessType::CrashpadHandler},
};

} // namespace

void parseProcessType(const QString& commandLine)
{
    QRegExp pattern("--type=([a-z-]+)", Qt::CaseSensitive);
    if (pattern.indexIn(commandLine) < 0 || pattern.captureCount() < 1)
        return;
    const QString value = pattern.cap(1).toLower();
    // A name that is not in kindNames, such as "--type=zygote", falls to Utility, not to Browser.
    ProcessType found = ProcessType::Utility;
    for (const KindName& entry : kindNames) {
        if (value == QLatin1String(entry.name))
            found = entry.type;
    }
    kind = found;
}

ProcessType currentProcessType()
{
    return kind.load();
}

bool App::isBrowserProcess()
{
    return kind.load() == ProcessType::Browser;
}

bool App::isRenderProcess()
{
    return kind.load() == ProcessType::Renderer;
}

std::string App::processTypeName()
{
    const ProcessType current = kind.load();
    for (const KindName& entry : kindNames) {
        if (entry.type == current)
            return entry.name;
    }
    return "utility";
}

} // namespace Kelvra
