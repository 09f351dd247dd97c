// A value that starts at zero: 0, false or the empty text. In archives it is a class of its own
// (version 0) whose one field is the value.
#pragma once

template <typename T> class InitToZero {
public:
    InitToZero()
        : m_value()
    {
    }
    InitToZero(const T& value)
        : m_value(value)
    {
    }
    operator const T&() const { return m_value; }
    const T& get() const { return m_value; }
    InitToZero& operator=(const T& value)
    {
        m_value = value;
        return *this;
    }

    template <class Archive> void serialize(Archive& archive, const unsigned int) { archive & m_value; }

private:
    T m_value;
};
