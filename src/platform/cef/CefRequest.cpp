/*
 * Implements the request, upload-data and response values. Each request and response field is read
 * and written under that object's own mutex, and getters hand back copies, so a value set on one
 * thread is read whole on another. A post-data element holds either copied bytes or a file name:
 * setting one kind clears the other. CefPostData and its elements take no lock.
 */
#include "platform/cef/CefRequest.h"

#include <algorithm>
#include <cstring>

void CefPostDataElement::SetToBytes(std::size_t size, const void* bytes)
{
    const auto* begin = static_cast<const unsigned char*>(bytes);
    // A null pointer stores no bytes whatever the size, so SetToBytes(10, nullptr) leaves an empty
    // byte element.
    m_bytes.assign(begin, begin + (bytes ? size : 0));
    m_file = CefString();
    m_type = PDE_TYPE_BYTES;
}

void CefPostDataElement::SetToFile(const CefString& fileName)
{
    m_bytes.clear();
    m_file = fileName;
    m_type = PDE_TYPE_FILE;
}

std::size_t CefPostDataElement::GetBytes(std::size_t size, void* bytes) const
{
    // Copies at most the caller's size: a 100-byte element read into a 40-byte buffer copies and
    // returns 40. A null buffer copies nothing but still returns the count.
    const std::size_t count = std::min(size, m_bytes.size());
    if (bytes && count)
        std::memcpy(bytes, m_bytes.data(), count);
    return count;
}

bool CefPostData::AddElement(CefRefPtr<CefPostDataElement> element)
{
    // A null element is refused, so the list never holds a null.
    if (!element)
        return false;
    m_elements.push_back(element);
    return true;
}

CefString CefRequest::GetURL() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_url;
}

void CefRequest::SetURL(const CefString& url)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_url = url;
}

CefString CefRequest::GetMethod() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_method;
}

void CefRequest::SetMethod(const CefString& method)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_method = method;
}

void CefRequest::GetHeaderMap(HeaderMap& headers) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The caller's map is replaced, not merged into.
    headers = m_headers;
}

void CefRequest::SetHeaderMap(const HeaderMap& headers)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_headers = headers;
}

CefRefPtr<CefPostData> CefRequest::GetPostData() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_postData;
}

void CefRequest::SetPostData(CefRefPtr<CefPostData> postData)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_postData = postData;
}

int CefRequest::GetFlags() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_flags;
}

void CefRequest::SetFlags(int flags)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_flags = flags;
}

int CefResponse::GetStatus() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_status;
}

void CefResponse::SetStatus(int status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_status = status;
}

CefString CefResponse::GetStatusText() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_statusText;
}

void CefResponse::SetStatusText(const CefString& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_statusText = text;
}

CefString CefResponse::GetMimeType() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mimeType;
}

void CefResponse::SetMimeType(const CefString& mimeType)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_mimeType = mimeType;
}

CefString CefResponse::GetHeader(const CefString& name) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string wanted = name.ToString();
    // A linear scan, because the multimap orders its keys case-sensitively and cannot find a name
    // by another case; the first match in key order wins.
    for (const auto& header : m_headers) {
        const std::string key = header.first.ToString();
        // Lengths are compared first so that strncasecmp over key.size() cannot accept a prefix,
        // such as "Content" against "Content-Type".
        if (key.size() == wanted.size() && strncasecmp(key.c_str(), wanted.c_str(), key.size()) == 0)
            return header.second;
    }
    return CefString();
}

void CefResponse::GetHeaderMap(HeaderMap& headers) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    headers = m_headers;
}

void CefResponse::SetHeaderMap(const HeaderMap& headers)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_headers = headers;
}
