/*
 * Scans a byte buffer of comma-separated rows with a small state machine and reports each field
 * and each row end to an Observe. Parse::parse builds one CSVScan per call. run feeds every byte
 * to step, which dispatches on the state, and then finish settles any field or row still open at
 * the end of the input. Field text is copied into a work buffer as large as the input, with the
 * enclosing quotes removed and doubled quotes collapsed. The observer receives pointers into that
 * buffer, which keep their contents until the scan ends.
 */
#include "native/Util/CSVParse.h"

#include <vector>

namespace Kelvra {
namespace CSVParse {

namespace {

// RowStart and FieldStart differ only at a line end. After a separator, a line end closes the row
// with one empty field, while at RowStart it is skipped.
enum State { BetweenRows, RowStart, FieldStart, Unquoted, Quoted, AfterQuoted };

// The state of one scan.
class CSVScan {
public:
    CSVScan(Observe& observer, const char* input, std::size_t length, char quote, char separator)
        : m_observer(observer)
        , m_input(input)
        , m_length(length)
        , m_quote(quote)
        , m_separator(separator)
        , m_work(length, '\0')
    {
    }

    void run()
    {
        for (m_pos = 0; m_pos < m_length; ++m_pos)
            step();
        finish();
    }

private:
    unsigned char current() const { return static_cast<unsigned char>(m_input[m_pos]); }
    // 0xFF stands for the byte past the end, so the last byte never pairs with a following quote
    // or '\n'.
    unsigned char next() const { return m_pos + 1 < m_length ? static_cast<unsigned char>(m_input[m_pos + 1]) : 0xFF; }
    bool isCrLf() const { return current() == '\r' && next() == '\n'; }
    bool isLineEnd() const { return current() == '\n' || isCrLf(); }
    bool isBlank() const { return current() == ' ' || current() == '\t'; }

    void step()
    {
        // The field count and row start are reset on the row's first byte, so rowStart is the
        // position of the byte that opened the row.
        if (m_state == BetweenRows) {
            m_fieldCount = 0;
            m_rowStart = m_pos;
            m_state = RowStart;
        }
        switch (m_state) {
        case RowStart:
        case FieldStart:
            atFieldStart();
            break;
        case Unquoted:
            inUnquoted();
            break;
        case Quoted:
            inQuoted();
            break;
        case AfterQuoted:
            afterQuoted();
            break;
        case BetweenRows:
            break;
        }
    }

    void atFieldStart()
    {
        if (isLineEnd()) {
            // Stepping onto the LF of a CR LF pair here keeps that LF from being seen as a second
            // line end.
            if (isCrLf())
                ++m_pos;
            if (m_state == FieldStart) {
                reportEmptyField();
                endRow(RowEndedByLineEnd);
            }
        } else if (current() == static_cast<unsigned char>(m_separator)) {
            reportEmptyField();
            m_state = FieldStart;
        } else if (current() == static_cast<unsigned char>(m_quote)) {
            startField();
            m_state = Quoted;
        } else if (!isBlank()) {
            startField();
            append(current());
            m_state = Unquoted;
        }
    }

    void inUnquoted()
    {
        if (current() == static_cast<unsigned char>(m_separator)) {
            cutTrailingBlanks();
            reportField(true);
            m_state = FieldStart;
        } else if (isLineEnd()) {
            cutTrailingBlanks();
            reportField(true);
            endRow(RowEndedByLineEnd);
        } else {
            append(current());
        }
    }

    void inQuoted()
    {
        if (current() == static_cast<unsigned char>(m_quote)) {
            if (next() == static_cast<unsigned char>(m_quote)) {
                append(m_quote);
                ++m_pos;
            } else {
                reportField(true);
                m_state = AfterQuoted;
            }
        } else {
            append(current());
        }
    }

    void afterQuoted()
    {
        if (current() == static_cast<unsigned char>(m_separator))
            m_state = FieldStart;
        else if (isLineEnd())
            endRow(RowEndedByLineEnd);
    }

    void finish()
    {
        // The position is set to the end so that a row closed here stretches to the end of the
        // input.
        m_pos = m_length;
        switch (m_state) {
        case FieldStart:
            reportEmptyField();
            endRow(RowEndedByInputEnd);
            break;
        case Unquoted:
            cutTrailingBlanks();
            reportField(false);
            endRow(RowEndedByInputEnd);
            break;
        case Quoted:
            m_observer.onError(UnterminatedQuotedField);
            endRow(RowEndedInError);
            break;
        case AfterQuoted:
            endRow(RowEndedByInputEnd);
            break;
        case BetweenRows:
        // Nothing is open here, so empty input, input ending right after a line end, or a last row
        // of blanks only reports no further row.
        case RowStart:
            break;
        }
        m_state = BetweenRows;
    }

    void startField()
    {
        m_fieldStart = m_write;
        m_fieldLength = 0;
    }

    void append(char c)
    {
        m_work[m_write++] = c;
        ++m_fieldLength;
    }

    void cutTrailingBlanks()
    {
        // m_fieldLength stops the loop at the field's first byte, so only the current field loses
        // blanks. Only unquoted paths call this, so blanks inside quotes are kept.
        while (m_fieldLength > 0 && (m_work[m_write - 1] == ' ' || m_work[m_write - 1] == '\t')) {
            --m_write;
            --m_fieldLength;
        }
    }

    // The byte that ends a field (closing quote, separator or line end) takes the next work position.
    void reportField(bool endedByByte)
    {
        // For the input a ,"q""r" and a line end, the work buffer becomes a, null, q, ", r, null.
        // Field 0 is "a" at offset 0 and field 1 is q"r at offset 2, and the row ends with a count
        // of 2.
        m_observer.onField(m_work.data() + m_fieldStart, m_fieldLength, m_fieldStart, m_fieldCount++);
        if (endedByByte)
            m_work[m_write++] = '\0';
    }

    void reportEmptyField() { m_observer.onField(m_work.data() + m_write, 0, m_write, m_fieldCount++); }

    void endRow(int reason)
    {
        m_observer.onEndOfRow(m_rowStart, m_pos - m_rowStart, m_fieldCount, reason);
        m_state = BetweenRows;
    }

    Observe& m_observer;
    const char* m_input;
    std::size_t m_length;
    char m_quote;
    char m_separator;
    std::size_t m_pos = 0;
    std::size_t m_rowStart = 0;
    std::size_t m_fieldStart = 0;
    std::size_t m_fieldLength = 0;
    int m_fieldCount = 0;
    State m_state = BetweenRows;
    // Every byte written here stands for an input byte already consumed. Field bytes map one to
    // one, a doubled quote two to one, and the ending byte becomes the null. Opening quotes and
    // skipped blanks write nothing, so length bytes are always enough.
    std::vector<char> m_work;
    std::size_t m_write = 0;
};

} // namespace

void Parse::parse(const char* input, std::size_t length)
{
    // A null observer or input ends the call with no callbacks. A zero length with a valid input
    // also reports nothing, because finish finds BetweenRows.
    if (!m_observer || !input)
        return;
    CSVScan(*m_observer, input, length, m_quote, m_separator).run();
}

} // namespace CSVParse
} // namespace Kelvra
