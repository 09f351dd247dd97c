/*
 * Implements the value containers: byte buffers, a single tagged value, string-keyed dictionaries,
 * indexed lists, and a process message that carries a list of arguments. A CefValue holds one type
 * at a time, and every setter clears all of its fields before storing the new content. Containers
 * keep deep copies. Storing a binary, dictionary, list or CefValue copies it, so later changes to
 * the caller's object do not reach the stored one. Typed getters on dictionaries and lists go
 * through GetValue, which hands back a fresh, unstored value for a missing key or index, so they
 * never dereference null.
 */
#include "platform/cef/CefValues.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/cef/CefProcessMessage.h"

// ---- CefBinaryValue

CefRefPtr<CefBinaryValue> CefBinaryValue::Create(const void* data, std::size_t size)
{
    CefRefPtr<CefBinaryValue> value = new CefBinaryValue;
    // Null data or a zero size still yields a valid buffer object, just an empty one.
    if (data && size)
        value->m_bytes.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
    return value;
}

CefRefPtr<CefBinaryValue> CefBinaryValue::Copy() const
{
    return Create(m_bytes.data(), m_bytes.size());
}

std::size_t CefBinaryValue::GetData(void* buffer, std::size_t bufferSize, std::size_t dataOffset) const
{
    // Checking the offset first also keeps the subtraction below from wrapping around for an
    // offset past the end.
    if (!buffer || dataOffset >= m_bytes.size())
        return 0;
    // Copies at most what remains after the offset. With 10 bytes, offset 4 and a 100-byte buffer,
    // count is 6; with a 3-byte buffer it is 3.
    const std::size_t count = std::min(bufferSize, m_bytes.size() - dataOffset);
    std::memcpy(buffer, m_bytes.data() + dataOffset, count);
    return count;
}

// ---- CefValue

CefRefPtr<CefValue> CefValue::Create()
{
    return new CefValue;
}

CefRefPtr<CefValue> CefValue::Copy() const
{
    // Copies through the setters, which copy nested binaries, dictionaries and lists themselves,
    // so the copy shares no container with the original. An invalid value is left as Create made
    // it.
    CefRefPtr<CefValue> copy = Create();
    switch (m_type) {
    case VTYPE_NULL:
        copy->SetNull();
        break;
    case VTYPE_BOOL:
        copy->SetBool(m_bool);
        break;
    case VTYPE_INT:
        copy->SetInt(m_int);
        break;
    case VTYPE_DOUBLE:
        copy->SetDouble(m_double);
        break;
    case VTYPE_STRING:
        copy->SetString(m_string);
        break;
    case VTYPE_BINARY:
        copy->SetBinary(m_binary);
        break;
    case VTYPE_DICTIONARY:
        copy->SetDictionary(m_dictionary);
        break;
    case VTYPE_LIST:
        copy->SetList(m_list);
        break;
    case VTYPE_INVALID:
        break;
    }
    return copy;
}

const CefString& CefValue::PeekString() const
{
    // Returns a reference, so non-string values need an empty string that outlives the call; a
    // function-local static provides it.
    static const CefString none;
    return m_type == VTYPE_STRING ? m_string : none;
}

CefRefPtr<CefDictionaryValue> CefValue::GetDictionary() const
{
    return m_type == VTYPE_DICTIONARY ? m_dictionary : nullptr;
}

CefRefPtr<CefListValue> CefValue::GetList() const
{
    return m_type == VTYPE_LIST ? m_list : nullptr;
}

void CefValue::reset(CefValueType type)
{
    // Clearing every field keeps content of an earlier type from lingering. It also drops this
    // value's references to any previous binary, dictionary or list.
    m_type = type;
    m_bool = false;
    m_int = 0;
    m_double = 0.0;
    m_string.clear();
    m_binary = nullptr;
    m_dictionary = nullptr;
    m_list = nullptr;
}

bool CefValue::SetNull()
{
    reset(VTYPE_NULL);
    return true;
}

bool CefValue::SetBool(bool value)
{
    reset(VTYPE_BOOL);
    m_bool = value;
    return true;
}

bool CefValue::SetInt(int value)
{
    reset(VTYPE_INT);
    m_int = value;
    return true;
}

bool CefValue::SetDouble(double value)
{
    reset(VTYPE_DOUBLE);
    m_double = value;
    return true;
}

bool CefValue::SetString(const CefString& value)
{
    reset(VTYPE_STRING);
    m_string = value;
    return true;
}

bool CefValue::SetString(CefString&& value)
{
    reset(VTYPE_STRING);
    m_string = std::move(value);
    return true;
}

bool CefValue::SetBinary(CefRefPtr<CefBinaryValue> value)
{
    // A null container turns the value into null and still reports success, rather than failing.
    if (!value)
        return SetNull();
    reset(VTYPE_BINARY);
    m_binary = value->Copy();
    return true;
}

bool CefValue::SetDictionary(CefRefPtr<CefDictionaryValue> value)
{
    if (!value)
        return SetNull();
    reset(VTYPE_DICTIONARY);
    // Passing false keeps empty child dictionaries and lists in the stored copy.
    m_dictionary = value->Copy(false);
    return true;
}

bool CefValue::SetList(CefRefPtr<CefListValue> value)
{
    if (!value)
        return SetNull();
    reset(VTYPE_LIST);
    m_list = value->Copy();
    return true;
}

// ---- CefDictionaryValue

CefRefPtr<CefDictionaryValue> CefDictionaryValue::Create()
{
    return new CefDictionaryValue;
}

CefRefPtr<CefDictionaryValue> CefDictionaryValue::Copy(bool excludeEmptyChildren) const
{
    CefRefPtr<CefDictionaryValue> copy = Create();
    for (const auto& [key, value] : m_values) {
        // Only direct children at this level are filtered. Deeper children are copied through
        // CefValue::Copy, which goes through SetDictionary and Copy(false), so empty containers
        // further down are kept.
        if (excludeEmptyChildren) {
            if (value->GetType() == VTYPE_DICTIONARY && value->GetDictionary()->GetSize() == 0)
                continue;
            if (value->GetType() == VTYPE_LIST && value->GetList()->GetSize() == 0)
                continue;
        }
        copy->m_values[key] = value->Copy();
    }
    return copy;
}

bool CefDictionaryValue::Clear()
{
    m_values.clear();
    return true;
}

bool CefDictionaryValue::GetKeys(KeyList& keys) const
{
    // The caller's list is cleared first, so it ends up holding only this dictionary's keys.
    keys.clear();
    for (const auto& entry : m_values)
        keys.push_back(entry.first);
    return true;
}

CefValueType CefDictionaryValue::GetType(const CefString& key) const
{
    const auto found = m_values.find(key);
    return found == m_values.end() ? VTYPE_INVALID : found->second->GetType();
}

CefRefPtr<CefValue> CefDictionaryValue::GetValue(const CefString& key) const
{
    const auto found = m_values.find(key);
    // A missing key gives a new value that is not inserted, so reading never adds keys.
    return found == m_values.end() ? CefValue::Create() : found->second;
}

bool CefDictionaryValue::GetBool(const CefString& key) const
{
    return GetValue(key)->GetBool();
}
int CefDictionaryValue::GetInt(const CefString& key) const
{
    return GetValue(key)->GetInt();
}
double CefDictionaryValue::GetDouble(const CefString& key) const
{
    return GetValue(key)->GetDouble();
}
CefString CefDictionaryValue::GetString(const CefString& key) const
{
    return GetValue(key)->GetString();
}
CefRefPtr<CefBinaryValue> CefDictionaryValue::GetBinary(const CefString& key) const
{
    return GetValue(key)->GetBinary();
}
CefRefPtr<CefDictionaryValue> CefDictionaryValue::GetDictionary(const CefString& key) const
{
    return GetValue(key)->GetDictionary();
}
CefRefPtr<CefListValue> CefDictionaryValue::GetList(const CefString& key) const
{
    return GetValue(key)->GetList();
}

CefRefPtr<CefValue> CefDictionaryValue::slot(const CefString& key)
{
    // operator[] inserts the key when it is absent. The slot always gets a new CefValue, so a
    // value handed out earlier by GetValue is left untouched by a later setter.
    CefRefPtr<CefValue>& value = m_values[key];
    value = CefValue::Create();
    return value;
}

bool CefDictionaryValue::SetValue(const CefString& key, CefRefPtr<CefValue> value)
{
    // A null value is refused with false, unlike the typed setters, which store null for a null
    // container.
    if (!value)
        return false;
    // Stores a copy, so the caller may keep changing its own value.
    m_values[key] = value->Copy();
    return true;
}

bool CefDictionaryValue::SetNull(const CefString& key)
{
    return slot(key)->SetNull();
}
bool CefDictionaryValue::SetBool(const CefString& key, bool value)
{
    return slot(key)->SetBool(value);
}
bool CefDictionaryValue::SetInt(const CefString& key, int value)
{
    return slot(key)->SetInt(value);
}
bool CefDictionaryValue::SetDouble(const CefString& key, double value)
{
    return slot(key)->SetDouble(value);
}
bool CefDictionaryValue::SetString(const CefString& key, const CefString& value)
{
    return slot(key)->SetString(value);
}
bool CefDictionaryValue::SetString(const CefString& key, CefString&& value)
{
    return slot(key)->SetString(std::move(value));
}
bool CefDictionaryValue::SetBinary(const CefString& key, CefRefPtr<CefBinaryValue> value)
{
    return slot(key)->SetBinary(value);
}
bool CefDictionaryValue::SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value)
{
    return slot(key)->SetDictionary(value);
}
bool CefDictionaryValue::SetList(const CefString& key, CefRefPtr<CefListValue> value)
{
    return slot(key)->SetList(value);
}

// ---- CefListValue

CefRefPtr<CefListValue> CefListValue::Create()
{
    return new CefListValue;
}

CefRefPtr<CefListValue> CefListValue::Copy() const
{
    CefRefPtr<CefListValue> copy = Create();
    for (const CefRefPtr<CefValue>& value : m_values)
        copy->m_values.push_back(value->Copy());
    return copy;
}

bool CefListValue::SetSize(std::size_t size)
{
    const std::size_t old = m_values.size();
    m_values.resize(size);
    // Growing fills the new slots with null values; shrinking simply drops the tail. Going from 2
    // to 5 adds null values at indices 2, 3 and 4.
    for (std::size_t i = old; i < size; ++i) {
        m_values[i] = CefValue::Create();
        m_values[i]->SetNull();
    }
    return true;
}

bool CefListValue::Clear()
{
    m_values.clear();
    return true;
}

bool CefListValue::Remove(std::size_t index)
{
    // An out-of-range index fails with false. Otherwise the later elements shift down by one.
    if (index >= m_values.size())
        return false;
    m_values.erase(m_values.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

CefValueType CefListValue::GetType(std::size_t index) const
{
    return index < m_values.size() ? m_values[index]->GetType() : VTYPE_INVALID;
}

CefRefPtr<CefValue> CefListValue::GetValue(std::size_t index) const
{
    // Like the dictionary, an out-of-range index gives a fresh, unstored value rather than null.
    return index < m_values.size() ? m_values[index] : CefValue::Create();
}

bool CefListValue::GetBool(std::size_t index) const
{
    return GetValue(index)->GetBool();
}
int CefListValue::GetInt(std::size_t index) const
{
    return GetValue(index)->GetInt();
}
double CefListValue::GetDouble(std::size_t index) const
{
    return GetValue(index)->GetDouble();
}
CefString CefListValue::GetString(std::size_t index) const
{
    return GetValue(index)->GetString();
}
CefRefPtr<CefBinaryValue> CefListValue::GetBinary(std::size_t index) const
{
    return GetValue(index)->GetBinary();
}
CefRefPtr<CefDictionaryValue> CefListValue::GetDictionary(std::size_t index) const
{
    return GetValue(index)->GetDictionary();
}
CefRefPtr<CefListValue> CefListValue::GetList(std::size_t index) const
{
    return GetValue(index)->GetList();
}

CefRefPtr<CefValue> CefListValue::slot(std::size_t index)
{
    // Writing past the end grows the list and pads it with nulls. Setting index 3 on an empty list
    // leaves nulls at 0 to 2.
    if (index >= m_values.size())
        SetSize(index + 1);
    // The slot is replaced, not reused, so values handed out earlier for this index keep their old
    // content.
    m_values[index] = CefValue::Create();
    return m_values[index];
}

bool CefListValue::SetValue(std::size_t index, CefRefPtr<CefValue> value)
{
    if (!value)
        return false;
    // Called only to grow the list when needed; the fresh value it puts in place is overwritten by
    // the copy on the next line.
    slot(index);
    m_values[index] = value->Copy();
    return true;
}

bool CefListValue::SetNull(std::size_t index)
{
    return slot(index)->SetNull();
}
bool CefListValue::SetBool(std::size_t index, bool value)
{
    return slot(index)->SetBool(value);
}
bool CefListValue::SetInt(std::size_t index, int value)
{
    return slot(index)->SetInt(value);
}
bool CefListValue::SetDouble(std::size_t index, double value)
{
    return slot(index)->SetDouble(value);
}
bool CefListValue::SetString(std::size_t index, const CefString& value)
{
    return slot(index)->SetString(value);
}
bool CefListValue::SetString(std::size_t index, CefString&& value)
{
    return slot(index)->SetString(std::move(value));
}
bool CefListValue::SetBinary(std::size_t index, CefRefPtr<CefBinaryValue> value)
{
    return slot(index)->SetBinary(value);
}
bool CefListValue::SetDictionary(std::size_t index, CefRefPtr<CefDictionaryValue> value)
{
    return slot(index)->SetDictionary(value);
}
bool CefListValue::SetList(std::size_t index, CefRefPtr<CefListValue> value)
{
    return slot(index)->SetList(value);
}

// ---- CefProcessMessage

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name)
{
    return new CefProcessMessage(name);
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Copy() const
{
    CefRefPtr<CefProcessMessage> copy = Create(m_name);
    // The argument list is deep-copied, so changing the copy's arguments leaves the original
    // message unchanged.
    copy->m_arguments = m_arguments->Copy();
    return copy;
}
