// A byte stream between a writer on one thread and a reader on another: written bytes wait in order
// until read; once closed, writes are refused. No call waits for data.
#pragma once

#include <deque>
#include <vector>

#include <QMutex>

namespace Kelvra {

class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    // 0 when taken whole, else non-zero; written tells how many bytes were taken.
    virtual int write(const char* data, int length, int* written) = 0;
    virtual void close() = 0;
    virtual bool isClosed() = 0;
};

class StreamReader {
public:
    virtual ~StreamReader() = default;
    // Up to maxBytes of the oldest bytes; out is left as it was when nothing waits. Always 0.
    virtual int read(std::vector<char>& out, unsigned maxBytes, int* count) = 0;
};

class StreamLockBuffer : public StreamWriter, public StreamReader {
public:
    int write(const char* data, int length, int* written) override;
    void close() override;
    bool isClosed() override;
    int read(std::vector<char>& out, unsigned maxBytes, int* count) override;

    // Drops the waiting bytes; a closed buffer stays closed.
    void clear();
    // Drops the waiting bytes and opens the buffer again.
    void reset();
    std::size_t size();

private:
    QMutex m_mutex;
    bool m_closed = false;
    std::deque<char> m_bytes;
};

} // namespace Kelvra
