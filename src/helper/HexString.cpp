/*
 * Converts between hexadecimal text and raw bytes using Boost.Algorithm's unhex and hex_lower. A
 * decoding exception becomes a logged warning and an empty result.
 */
#include "helper/HexString.h"

#include <iterator>

#include <boost/algorithm/hex.hpp>

#include "native/Util/Logging.h"

namespace Kelvra {
namespace HexString {

std::string ToRawHex(const std::string& text)
{
    std::string bytes;
    const char* failure = nullptr;
    try {
        // unhex appends bytes as it decodes and throws at the first bad pair. Any bytes decoded
        // before that are dropped, because the catch paths return an empty string.
        boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(bytes));
        return bytes;
    } catch (const boost::algorithm::not_enough_input&) {
        failure = "odd number of hexadecimal digits";
    } catch (const boost::algorithm::non_hex_input&) {
        failure = "character that is no hexadecimal digit";
    }
    // The text may be key material: only its length is logged.
    KELVRA_LOG(Logging::WARNING, "HexStringUtilities", "asciiToRawHexFailed")
        .field("exception", QString::fromLatin1(failure))
        .field("inputLength", static_cast<qint64>(text.size()));
    return std::string();
}

std::string ToHexText(const std::string& bytes)
{
    std::string text;
    boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(text));
    return text;
}

} // namespace HexString
} // namespace Kelvra
