// Embedded-browser stand-in: values, lists, dictionaries and binary values, as an in-process model.
//
// A container owns its children. Setting a dictionary, list or binary value stores a copy; the Get
// accessors return the owned child itself, so changes made through it show in the parent. Dictionary
// keys are listed in ascending code-unit order. Values are not synchronised: hand them between threads,
// do not share them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "platform/cef/CefBase.h"
#include "platform/cef/CefString.h"

// Type tags that a CefValue reports through GetType; a value's tag starts at VTYPE_INVALID, as the
// m_type initialiser shows.
enum cef_value_type_t {
    VTYPE_INVALID = 0,
    VTYPE_NULL = 1,
    VTYPE_BOOL = 2,
    VTYPE_INT = 3,
    VTYPE_DOUBLE = 4,
    VTYPE_STRING = 5,
    VTYPE_BINARY = 6,
    VTYPE_DICTIONARY = 7,
    VTYPE_LIST = 8,
};
using CefValueType = cef_value_type_t;

// Declared ahead because CefValue's getters and fields name the binary, dictionary and list types
// before their definitions below.
class CefBinaryValue;
class CefDictionaryValue;
class CefListValue;

// Holds its bytes in m_bytes; GetSize is that vector's size, and GetData reads a window of it
// starting at an offset.
class CefBinaryValue : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefBinaryValue> Create(const void* data, std::size_t size);

    // Unconditionally true: the model has no detached or released state, so every object reports
    // itself usable, as IsValid does in the other classes here.
    bool IsValid() const { return true; }
    CefRefPtr<CefBinaryValue> Copy() const;
    std::size_t GetSize() const { return m_bytes.size(); }
    // Copies up to bufferSize bytes from dataOffset; returns the number copied.
    std::size_t GetData(void* buffer, std::size_t bufferSize, std::size_t dataOffset) const;

private:
    std::vector<unsigned char> m_bytes;
    IMPLEMENT_REFCOUNTING(CefBinaryValue);
};

// A tagged holder: m_type names the kind, and one field per kind sits beside it. The inline
// getters read a field only when the tag matches and otherwise answer that kind's empty value, so
// no getter converts between kinds.
class CefValue : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefValue> Create();

    bool IsValid() const { return true; }
    CefRefPtr<CefValue> Copy() const;
    CefValueType GetType() const { return m_type; }

    // False both for a held false and for any value that is not a bool; check GetType to tell them
    // apart.
    bool GetBool() const { return m_type == VTYPE_BOOL && m_bool; }
    // No conversion: a value holding the double 2.5 gives 0 here, and an int 3 gives 0.0 from
    // GetDouble.
    int GetInt() const { return m_type == VTYPE_INT ? m_int : 0; }
    double GetDouble() const { return m_type == VTYPE_DOUBLE ? m_double : 0.0; }
    // Returns by value, copying the text on each call.
    CefString GetString() const { return m_type == VTYPE_STRING ? m_string : CefString(); }
    // The held text itself, for a reader that only looks (GetString copies it); empty for another type.
    const CefString& PeekString() const;
    // Null for any other type, including VTYPE_INVALID and VTYPE_NULL.
    CefRefPtr<CefBinaryValue> GetBinary() const { return m_type == VTYPE_BINARY ? m_binary : nullptr; }
    CefRefPtr<CefDictionaryValue> GetDictionary() const;
    CefRefPtr<CefListValue> GetList() const;

    bool SetNull();
    bool SetBool(bool value);
    bool SetInt(int value);
    bool SetDouble(double value);
    bool SetString(const CefString& value);
    bool SetString(CefString&& value);
    bool SetBinary(CefRefPtr<CefBinaryValue> value);
    bool SetDictionary(CefRefPtr<CefDictionaryValue> value);
    bool SetList(CefRefPtr<CefListValue> value);

private:
    void reset(CefValueType type);

    // Every kind's field exists at once; the inline getters read only the one matching m_type, so
    // what the others hold is never returned by them.
    CefValueType m_type = VTYPE_INVALID;
    bool m_bool = false;
    int m_int = 0;
    double m_double = 0.0;
    CefString m_string;
    CefRefPtr<CefBinaryValue> m_binary;
    CefRefPtr<CefDictionaryValue> m_dictionary;
    CefRefPtr<CefListValue> m_list;
    IMPLEMENT_REFCOUNTING(CefValue);
};

// Stores values under CefString keys in a std::map, so each key appears once and lookups, inserts
// and removals are logarithmic in the key count.
class CefDictionaryValue : public virtual CefBaseRefCounted {
public:
    using KeyList = std::vector<CefString>;

    static CefRefPtr<CefDictionaryValue> Create();

    bool IsValid() const { return true; }
    // Always false: nothing in this model is locked against writes, in this class or in the list.
    bool IsReadOnly() const { return false; }
    CefRefPtr<CefDictionaryValue> Copy(bool excludeEmptyChildren) const;
    std::size_t GetSize() const { return m_values.size(); }
    bool Clear();
    // True when the map has an entry for the key, whatever that value's type.
    bool HasKey(const CefString& key) const { return m_values.count(key) > 0; }
    bool GetKeys(KeyList& keys) const;
    // True only when there was an entry to erase; erasing drops the map's reference to that value.
    bool Remove(const CefString& key) { return m_values.erase(key) > 0; }

    CefValueType GetType(const CefString& key) const;
    // The owned value itself; a new invalid value for a missing key.
    CefRefPtr<CefValue> GetValue(const CefString& key) const;
    bool GetBool(const CefString& key) const;
    int GetInt(const CefString& key) const;
    double GetDouble(const CefString& key) const;
    CefString GetString(const CefString& key) const;
    CefRefPtr<CefBinaryValue> GetBinary(const CefString& key) const;
    CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) const;
    CefRefPtr<CefListValue> GetList(const CefString& key) const;

    bool SetValue(const CefString& key, CefRefPtr<CefValue> value);
    bool SetNull(const CefString& key);
    bool SetBool(const CefString& key, bool value);
    bool SetInt(const CefString& key, int value);
    bool SetDouble(const CefString& key, double value);
    bool SetString(const CefString& key, const CefString& value);
    bool SetString(const CefString& key, CefString&& value);
    bool SetBinary(const CefString& key, CefRefPtr<CefBinaryValue> value);
    bool SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value);
    bool SetList(const CefString& key, CefRefPtr<CefListValue> value);

private:
    CefRefPtr<CefValue> slot(const CefString& key);

    std::map<CefString, CefRefPtr<CefValue>> m_values;
    IMPLEMENT_REFCOUNTING(CefDictionaryValue);
};

// Keeps values in a vector of reference-counted CefValue, so an index is a position in it and
// GetSize is its length.
class CefListValue : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefListValue> Create();

    bool IsValid() const { return true; }
    bool IsReadOnly() const { return false; }
    CefRefPtr<CefListValue> Copy() const;
    // New elements are null.
    bool SetSize(std::size_t size);
    std::size_t GetSize() const { return m_values.size(); }
    bool Clear();
    bool Remove(std::size_t index);

    CefValueType GetType(std::size_t index) const;
    CefRefPtr<CefValue> GetValue(std::size_t index) const;
    bool GetBool(std::size_t index) const;
    int GetInt(std::size_t index) const;
    double GetDouble(std::size_t index) const;
    CefString GetString(std::size_t index) const;
    CefRefPtr<CefBinaryValue> GetBinary(std::size_t index) const;
    CefRefPtr<CefDictionaryValue> GetDictionary(std::size_t index) const;
    CefRefPtr<CefListValue> GetList(std::size_t index) const;

    // Setting past the end grows the list, filling with nulls.
    bool SetValue(std::size_t index, CefRefPtr<CefValue> value);
    bool SetNull(std::size_t index);
    bool SetBool(std::size_t index, bool value);
    bool SetInt(std::size_t index, int value);
    bool SetDouble(std::size_t index, double value);
    bool SetString(std::size_t index, const CefString& value);
    bool SetString(std::size_t index, CefString&& value);
    bool SetBinary(std::size_t index, CefRefPtr<CefBinaryValue> value);
    bool SetDictionary(std::size_t index, CefRefPtr<CefDictionaryValue> value);
    bool SetList(std::size_t index, CefRefPtr<CefListValue> value);

private:
    CefRefPtr<CefValue> slot(std::size_t index);

    std::vector<CefRefPtr<CefValue>> m_values;
    IMPLEMENT_REFCOUNTING(CefListValue);
};
