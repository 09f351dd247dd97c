// An artist-information answer of the services, read through the JSON reading model into its record
// (texts, numbers and truth values as text, nested records and lists), then written for the page.
#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bridge/JSONUtils.h"
#include "features/ArtistInfo.h"
#include "features/ArtistInfoStates.h"
#include "fuzz/FuzzCheck.h"

using namespace Kelvra;

namespace {

std::string artistInfoPageText(const ArtistInfoEntry& entry)
{
    rapidjson::StringBuffer buffer;
    JSON::Writer writer(buffer);
    writer.StartObject();
    entry.writeJSONMembers(writer);
    writer.EndObject();
    ORVANE_FUZZ_CHECK(writer.IsComplete());
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    rapidjson::Document document;
    if (JS::getDocument(std::string(reinterpret_cast<const char*>(data), size), document) != 0)
        return 0;
    ArtistInfoEntry entry;
    JSON::readArtistInfoEntry(document, entry);
    // Whatever the answer held, the page is handed one JSON object.
    const std::string page = artistInfoPageText(entry);
    rapidjson::Document written;
    ORVANE_FUZZ_CHECK(JS::getDocument(page, written) == 0);
    ORVANE_FUZZ_CHECK(written.IsObject());
    return 0;
}
