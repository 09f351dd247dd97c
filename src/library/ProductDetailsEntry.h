// The catalog's product details of an album. Its archive form is in ProductDetailsEntryArchive.h; its
// JSON writer belongs to the catalog's item writers (src/catalog).
#pragma once

#include "bridge/JSONMemberWriters.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Ovalo {

struct ProductDetailsEntry {
    Foundation::StringImpl label;
    Foundation::StringImpl merchantId;
    Foundation::StringImpl merchantName;
    Foundation::StringImpl primaryGenreName;
    Foundation::StringImpl primaryGenre;
    Foundation::StringImpl sellerOfRecordId;
    Foundation::StringImpl copyright;

    bool operator==(const ProductDetailsEntry& other) const
    {
        return label == other.label && merchantId == other.merchantId && merchantName == other.merchantName &&
               primaryGenreName == other.primaryGenreName && primaryGenre == other.primaryGenre &&
               sellerOfRecordId == other.sellerOfRecordId && copyright == other.copyright;
    }
    bool operator!=(const ProductDetailsEntry& other) const { return !(*this == other); }

    // The key "productDetails" and an object of the texts that are not empty, copyright first.
    void writeJSON(JSON::Writer& writer) const;
};

} // namespace Ovalo
} // namespace Kelvra
