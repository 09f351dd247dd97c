/*
 * Holds this process's experiment-to-treatment map behind a mutex and mirrors it to the other
 * process as a cross-process object. setPivoraMap replaces the map only when it differs, then logs
 * it and sends it. On the receiving side, readState replaces the copy and onUpdate logs it.
 * Readers get a copy or a single lookup, each taken under the lock. The JSON writers turn
 * treatments into their text names and leave NO_TREATMENT entries out.
 */
#include "services/Pivoras.h"

#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include <QString>

#include "app/Ipc/WideTextArchive.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const pivorasCategory = "Pivoras";
// The table is indexed by treatment value, so its order must follow the enum: treatmentTexts[T1]
// is "T1" because T1 is 2.
const char* const treatmentTexts[] = {"NO_TREATMENT", "C",  "T1", "T2", "T3", "T4",
                                      "T5",           "T6", "T7", "T8", "T9", "T10"};

// The archived object: the map alone, at class version 0; the names travel one byte to one wide
// character.
using WideMap = std::map<std::wstring, Pivoras::TREATMENT>;

struct StoredMap {
    // Points at the caller's map, so one wrapper serves both writing and reading; it owns nothing.
    WideMap* map;
    template <class Archive> void serialize(Archive& archive, const unsigned int) { archive& *map; }
};

} // namespace

Pivoras& Pivoras::instance()
{
    // One object per process, built on first use.
    static Pivoras pivoras;
    return pivoras;
}

Pivoras::Pivoras()
    : CrossProcessObject("Pivoras", Event::Dispatcher::threadForProcess(Event::DEFAULT_THREAD), false)
{
    // Subscribes to values from the other process; the destructor releases the subscriptions.
    subscribe();
}

Pivoras::~Pivoras()
{
    releaseSubscriptions();
}

Pivoras::TREATMENT Pivoras::treatmentFromString(const std::string& text)
{
    // Only C to T10 are matched. "NO_TREATMENT" and any unknown text fall through to NO_TREATMENT,
    // so "T3" gives 4 and "t3" gives 0.
    for (int value = C; value <= T10; ++value) {
        if (text == treatmentTexts[value])
            return static_cast<TREATMENT>(value);
    }
    return NO_TREATMENT;
}

std::string Pivoras::treatmentToString(int treatment)
{
    // Values out of range, such as 12 or -1, are named "NO_TREATMENT" instead of indexing past the
    // table.
    return treatment >= C && treatment <= T10 ? treatmentTexts[treatment] : treatmentTexts[NO_TREATMENT];
}

void Pivoras::setPivoraMap(const PivoraMap& map)
{
    {
        // The lock is released before logging and sending, because toJSON and writeState take it
        // again and std::mutex is not recursive.
        std::lock_guard<std::mutex> guard(m_lock);
        // An equal map returns early, so setting the same treatments again neither logs nor sends.
        if (map == m_pivoraMap)
            return;
        m_pivoraMap = map;
    }
    KELVRA_LOG(Logging::INFO, pivorasCategory, "setPivoraMap").field("pivoraMap", QString::fromStdString(toJSON()));
    sendValue();
}

Pivoras::PivoraMap Pivoras::pivoraMap() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pivoraMap;
}

Pivoras::TREATMENT Pivoras::getTreatment(const std::string& experiment) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_pivoraMap.find(experiment);
    return found == m_pivoraMap.end() ? NO_TREATMENT : found->second;
}

Pivoras::PivoraMap Pivoras::treatmentsFor(const std::vector<std::string>& experiments) const
{
    PivoraMap treatments;
    for (const std::string& experiment : experiments) {
        // Experiments without a treatment are left out rather than stored as NO_TREATMENT. Each
        // lookup takes the lock on its own, so a concurrent set can fall between two lookups.
        const TREATMENT treatment = getTreatment(experiment);
        if (treatment != NO_TREATMENT)
            treatments.emplace(experiment, treatment);
    }
    return treatments;
}

void Pivoras::writeTreatments(JSONWriter& writer, const PivoraMap& map)
{
    writer.StartObject();
    for (const auto& entry : map) {
        // Entries holding NO_TREATMENT are skipped: {"a":T2,"b":NO_TREATMENT} writes {"a":"T2"}.
        if (entry.second == NO_TREATMENT)
            continue;
        writer.Key(entry.first.c_str(), static_cast<rapidjson::SizeType>(entry.first.size()));
        const std::string text = treatmentToString(entry.second);
        writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    }
    writer.EndObject();
}

void Pivoras::writeTreatmentsFor(JSONWriter& writer, const std::vector<std::string>& experiments) const
{
    writeTreatments(writer, treatmentsFor(experiments));
}

std::string Pivoras::treatmentsToJSON(const PivoraMap& map)
{
    rapidjson::StringBuffer buffer;
    JSONWriter writer(buffer);
    writeTreatments(writer, map);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string Pivoras::toJSON() const
{
    // pivoraMap() copies under the lock, so the lock is not held while the JSON is written.
    return treatmentsToJSON(pivoraMap());
}

void Pivoras::onUpdate()
{
    // Logs the map as it now stands.
    KELVRA_LOG(Logging::INFO, pivorasCategory, "onUpdate").field("pivoraMap", QString::fromStdString(toJSON()));
}

Foundation::StringImpl Pivoras::writeState()
{
    WideMap map;
    for (const auto& entry : pivoraMap())
        map.emplace(WideText::fromBytes(entry.first), entry.second);
    const StoredMap stored{&map};
    return WideText::write(stored);
}

// An unreadable header leaves the map as it was; after it, an error ends the reading and keeps the
// entries read so far.
void Pivoras::readState(const Foundation::StringImpl& text)
{
    WideMap read;
    StoredMap stored{&read};
    if (!WideText::read(text, stored))
        return;
    // Keys are narrowed back before the lock is taken, and the map is replaced whole. No value is
    // sent from here, so a received state is not sent back.
    PivoraMap map;
    for (const auto& entry : read)
        map.emplace(WideText::toBytes(entry.first), entry.second);
    std::lock_guard<std::mutex> guard(m_lock);
    m_pivoraMap = map;
}

} // namespace Kelvra
