// The experiment treatments that the web application assigns to this client, kept equal in both
// processes: the render process sets them, the browser process's search results report them back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "app/Ipc/CrossProcessObject.h"

namespace Kelvra {

class Pivoras : public CrossProcessObject {
public:
    enum TREATMENT : std::int32_t {
        NO_TREATMENT = 0,
        C = 1,
        T1 = 2,
        T2 = 3,
        T3 = 4,
        T4 = 5,
        T5 = 6,
        T6 = 7,
        T7 = 8,
        T8 = 9,
        T9 = 10,
        T10 = 11,
    };
    using PivoraMap = std::map<std::string, TREATMENT>;
    using JSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

    static Pivoras& instance();
    ~Pivoras() override;

    void setPivoraMap(const PivoraMap& map);
    PivoraMap pivoraMap() const;
    TREATMENT getTreatment(const std::string& experiment) const;
    PivoraMap treatmentsFor(const std::vector<std::string>& experiments) const;
    void writeTreatmentsFor(JSONWriter& writer, const std::vector<std::string>& experiments) const;
    std::string toJSON() const;

    static TREATMENT treatmentFromString(const std::string& text);
    static std::string treatmentToString(int treatment);
    static void writeTreatments(JSONWriter& writer, const PivoraMap& map);
    static std::string treatmentsToJSON(const PivoraMap& map);

protected:
    void onUpdate() override;
    void readState(const Foundation::StringImpl& text) override;
    Foundation::StringImpl writeState() override;

private:
    Pivoras();

    // Guards the map: the browser process applies received values on one thread while the search
    // results read it on another.
    mutable std::mutex m_lock;
    PivoraMap m_pivoraMap;
};

} // namespace Kelvra
