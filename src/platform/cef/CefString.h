// Embedded-browser stand-in: the framework's string, UTF-16 code units as on the original platform.
// An in-process value type; conversions to UTF-8 skip invalid sequences as the support library does.
#pragma once

#include <string>

class CefString {
public:
    CefString() = default;
    CefString(const std::u16string& text)
        : m_text(text)
    {
    }
    CefString(std::u16string&& text)
        : m_text(std::move(text))
    {
    }
    CefString(const char16_t* text)
        : m_text(text ? text : u"")
    {
    }
    // Narrow text is UTF-8.
    CefString(const std::string& utf8);
    CefString(const char* utf8);

    bool empty() const { return m_text.empty(); }
    std::size_t length() const { return m_text.size(); }
    const char16_t* c_str() const { return m_text.c_str(); }
    void clear() { m_text.clear(); }

    std::string ToString() const;
    const std::u16string& ToString16() const { return m_text; }
    operator const std::u16string&() const { return m_text; }

    int compare(const CefString& other) const { return m_text.compare(other.m_text); }
    bool operator==(const CefString& other) const { return m_text == other.m_text; }
    bool operator!=(const CefString& other) const { return m_text != other.m_text; }
    bool operator<(const CefString& other) const { return m_text < other.m_text; }

private:
    std::u16string m_text;
};
