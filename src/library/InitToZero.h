// A value that starts at zero: 0, false or the empty text.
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

private:
    T m_value;
};
