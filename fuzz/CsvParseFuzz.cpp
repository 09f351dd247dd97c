// Comma-separated text from files the user imports.
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "native/Util/CSVParse.h"

using namespace Kelvra;

namespace {

// Every field and row the scanner reports lies inside the input.
class CsvFuzzBounds : public CSVParse::Observe {
public:
    // The input's size bounds every reported field length and row end.
    explicit CsvFuzzBounds(std::size_t inputLength)
        : m_inputLength(inputLength)
    {
    }

    void onField(const char* text, std::size_t length, std::size_t, int fieldNumber) override
    {
        // A null text is allowed only for an empty field.
        ORVANE_FUZZ_CHECK(text != nullptr || length == 0);
        ORVANE_FUZZ_CHECK(length <= m_inputLength);
        ORVANE_FUZZ_CHECK(fieldNumber >= 0);
    }

    void onEndOfRow(std::size_t rowStart, std::size_t rowLength, int fieldCount, int) override
    {
        // The second part is written as a subtraction so that rowStart plus rowLength cannot wrap,
        // and the first part keeps that subtraction from going below zero. With 10 input bytes,
        // rowStart 4 allows a rowLength of up to 6.
        ORVANE_FUZZ_CHECK(rowStart <= m_inputLength && rowLength <= m_inputLength - rowStart);
        ORVANE_FUZZ_CHECK(fieldCount >= 0);
    }

    void onError(int) override { }

private:
    std::size_t m_inputLength;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CsvFuzzBounds observer(size);
    CSVParse::Parse(&observer).parse(reinterpret_cast<const char*>(data), size);
    return 0;
}
