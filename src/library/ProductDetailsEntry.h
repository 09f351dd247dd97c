// The catalog's product details of an album. Its archive form is in ProductDetailsEntryArchive.h.
#pragma once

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
};

} // namespace Ovalo
} // namespace Kelvra
