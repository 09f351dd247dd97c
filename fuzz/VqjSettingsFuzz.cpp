// The settings file that the older download program left in the user's profile.
#include <cstdint>

#include <QByteArray>
#include <QVariantMap>

#include "desktop/VqjSettingsParser.h"
#include "fuzz/FuzzCheck.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QVariantMap settings = VqjSettingsParser::parseSettingsText(text);
    // Every setting read has a key and a text value.
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        ORVANE_FUZZ_CHECK(!it.key().isEmpty());
        ORVANE_FUZZ_CHECK(it.value().type() == QVariant::String);
    }
    return 0;
}
