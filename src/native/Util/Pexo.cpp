#include "native/Util/Pexo.h"

#include <boost/regex.hpp>

#include "native/Util/Strings.h"

namespace Kelvra {

namespace {

const boost::regex& pexoPattern()
{
    static const boost::regex pattern("([0-9][0-9]{8}[0-9X]|[A-Z][A-Z0-9]{9})");
    return pattern;
}

// Compiled before main, so that threads only ever read it.
const bool patternCompiledAtStart = (pexoPattern(), true);

} // namespace

bool isPexoText(const std::string& utf8)
{
    return utf8.size() == 10 && boost::regex_match(utf8, pexoPattern());
}

bool isPexo(const Foundation::StringImpl& identifier)
{
    return isPexoText(Foundation::toUtf8(identifier));
}

} // namespace Kelvra
