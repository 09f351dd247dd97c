// A one-pass scanner of comma-separated text that reports fields and row ends to an observer.
// Text is handled as bytes; UTF-8 passes through unchanged.
#pragma once

#include <cstddef>

namespace Kelvra {
namespace CSVParse {

enum EndOfRowReason { RowEndedInError = 0, RowEndedByLineEnd = 1, RowEndedByInputEnd = 2 };
enum ErrorCode { UnterminatedQuotedField = 1 };

class Observe {
public:
    virtual ~Observe() = default;
    // The text is not terminated: only length counts. offset is the field's place in the work buffer.
    virtual void onField(const char* text, std::size_t length, std::size_t offset, int fieldNumber) = 0;
    virtual void onEndOfRow(std::size_t rowStart, std::size_t rowLength, int fieldCount, int reason) = 0;
    virtual void onError(int code) = 0;
};

class Parse {
public:
    explicit Parse(Observe* observer)
        : m_observer(observer)
    {
    }
    ~Parse() { m_observer = nullptr; }

    // Scans the whole input, calling the observer on this thread.
    void parse(const char* input, std::size_t length);

private:
    Observe* m_observer;
    static constexpr char m_quote = '"';
    static constexpr char m_separator = ',';
};

} // namespace CSVParse
} // namespace Kelvra
