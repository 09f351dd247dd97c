// The resource block, as rcc writes it in binary form, that holds ":/marketplaceData/marketplaces.json".
#pragma once

namespace Kelvra {
namespace Marketplace {

const unsigned char* builtInDataResource();

} // namespace Marketplace
} // namespace Kelvra
