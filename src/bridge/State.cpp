#include "bridge/State.h"

#include <boost/lexical_cast.hpp>

#include "native/Util/Strings.h"

namespace Kelvra {
namespace JS {

Foundation::StringImpl jsonUtf8ToWide(const char* text, std::size_t length)
{
    return Foundation::toWide(std::string(text, length));
}

Foundation::StringImpl jsonDoubleText(double value)
{
    return Foundation::toWide(boost::lexical_cast<std::string>(value));
}

bool KeyArrayState::string(const char* text, std::size_t length, bool)
{
    m_target->push_back(jsonUtf8ToWide(text, length));
    return true;
}

} // namespace JS
} // namespace Kelvra
