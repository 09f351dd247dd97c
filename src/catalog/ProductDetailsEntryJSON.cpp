// The catalog item records' sub-record writers, as far as the library's records need them.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "library/ProductDetailsEntry.h"

namespace Kelvra {
namespace Ovalo {

void ProductDetailsEntry::writeJSON(JSON::Writer& writer) const
{
    writer.Key("productDetails");
    writer.StartObject();
    JSON::writeStringMember(writer, "copyright", copyright);
    JSON::writeStringMember(writer, "label", label);
    JSON::writeStringMember(writer, "merchantId", merchantId);
    JSON::writeStringMember(writer, "merchantName", merchantName);
    JSON::writeStringMember(writer, "primaryGenreName", primaryGenreName);
    JSON::writeStringMember(writer, "primaryGenre", primaryGenre);
    JSON::writeStringMember(writer, "sellerOfRecordId", sellerOfRecordId);
    writer.EndObject();
}

} // namespace Ovalo
} // namespace Kelvra
