// Embedded-browser stand-in: requests, their upload data, and responses, as in-process values.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/cef/CefBase.h"
#include "platform/cef/CefString.h"

enum cef_postdataelement_type_t {
    PDE_TYPE_EMPTY = 0,
    PDE_TYPE_BYTES,
    PDE_TYPE_FILE,
};

// Bytes held in memory, or a file that is read when the request is sent.
class CefPostDataElement : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefPostDataElement> Create() { return new CefPostDataElement(); }

    void SetToBytes(std::size_t size, const void* bytes);
    void SetToFile(const CefString& fileName);
    cef_postdataelement_type_t GetType() const { return m_type; }
    // Empty unless the element is a file.
    CefString GetFile() const { return m_file; }
    // 0 for a file.
    std::size_t GetBytesCount() const { return m_bytes.size(); }
    std::size_t GetBytes(std::size_t size, void* bytes) const;

private:
    cef_postdataelement_type_t m_type = PDE_TYPE_EMPTY;
    std::vector<unsigned char> m_bytes;
    CefString m_file;
    IMPLEMENT_REFCOUNTING(CefPostDataElement);
};

class CefPostData : public virtual CefBaseRefCounted {
public:
    using ElementVector = std::vector<CefRefPtr<CefPostDataElement>>;

    static CefRefPtr<CefPostData> Create() { return new CefPostData(); }

    std::size_t GetElementCount() const { return m_elements.size(); }
    void GetElements(ElementVector& elements) const { elements = m_elements; }
    bool AddElement(CefRefPtr<CefPostDataElement> element);
    void RemoveElements() { m_elements.clear(); }

private:
    ElementVector m_elements;
    IMPLEMENT_REFCOUNTING(CefPostData);
};

// Header names compare case-sensitively here, as the map's keys do in the framework.
using CefHeaderMap = std::multimap<CefString, CefString>;

// The stand-in keeps no cache: skipping it changes nothing.
enum cef_urlrequest_flags_t {
    UR_FLAG_NONE = 0,
    UR_FLAG_SKIP_CACHE = 1 << 0,
};

class CefRequest : public virtual CefBaseRefCounted {
public:
    using HeaderMap = CefHeaderMap;

    static CefRefPtr<CefRequest> Create() { return new CefRequest(); }

    CefString GetURL() const;
    void SetURL(const CefString& url);
    CefString GetMethod() const;
    void SetMethod(const CefString& method);
    void GetHeaderMap(HeaderMap& headers) const;
    void SetHeaderMap(const HeaderMap& headers);
    CefRefPtr<CefPostData> GetPostData() const;
    void SetPostData(CefRefPtr<CefPostData> postData);
    int GetFlags() const;
    void SetFlags(int flags);
    void Set(const CefString& url, const CefString& method, CefRefPtr<CefPostData> postData,
             const HeaderMap& headers)
    {
        SetURL(url);
        SetMethod(method);
        SetPostData(postData);
        SetHeaderMap(headers);
    }

private:
    CefRequest() = default;

    mutable std::mutex m_lock;
    CefString m_url;
    CefString m_method{"GET"};
    HeaderMap m_headers;
    CefRefPtr<CefPostData> m_postData;
    int m_flags = 0;
    IMPLEMENT_REFCOUNTING(CefRequest);
};

class CefResponse : public virtual CefBaseRefCounted {
public:
    using HeaderMap = CefHeaderMap;

    static CefRefPtr<CefResponse> Create() { return new CefResponse(); }

    int GetStatus() const;
    void SetStatus(int status);
    CefString GetStatusText() const;
    void SetStatusText(const CefString& text);
    CefString GetMimeType() const;
    void SetMimeType(const CefString& mimeType);
    // The first header of the name, compared without regard to case; empty when absent.
    CefString GetHeader(const CefString& name) const;
    void GetHeaderMap(HeaderMap& headers) const;
    void SetHeaderMap(const HeaderMap& headers);

private:
    CefResponse() = default;

    mutable std::mutex m_lock;
    int m_status = 0;
    CefString m_statusText;
    CefString m_mimeType;
    HeaderMap m_headers;
    IMPLEMENT_REFCOUNTING(CefResponse);
};
