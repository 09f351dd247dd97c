/*
 * Converts between UTF-8 and the string's wide form through the program's string helpers; a null C
 * string becomes empty.
 */
#include "platform/cef/CefString.h"

#include "native/Util/Strings.h"

CefString::CefString(const std::string& utf8)
    : m_text(Foundation::toWide(utf8))
{
}

CefString::CefString(const char* utf8)
    : m_text(Foundation::toWide(utf8 ? utf8 : ""))
{
}

std::string CefString::ToString() const
{
    return Foundation::toUtf8(m_text);
}
