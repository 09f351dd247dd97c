// The audio of one HLS segment: the AAC stream in ADTS framing as the transport-stream filter extracts
// it, with the offsets of the frames found so far; and the builders that the filter writes into, one
// of which hands out a copy as soon as enough audio has arrived ahead of real time.
//
//   auto buffer = std::make_shared<SegmentBuffer>(sequenceIndex, 0);
//   auto builder = std::make_shared<PreBuffSegmentBuilder>(onPreBuffer, 3.0);
//   builder->setBuffer(buffer);   // the filter then calls builder->write(...)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Kelvra {
namespace Audio {

class SegmentBuffer {
public:
    SegmentBuffer(std::int32_t sequenceIndex, std::size_t capacity);
    SegmentBuffer(const SegmentBuffer& other) = default;
    virtual ~SegmentBuffer() = default;

    // Appends the bytes and indexes the frames they complete; returns the length.
    virtual std::int32_t write(const std::uint8_t* data, std::size_t length);

    std::size_t size() const { return m_data.size(); }
    std::int32_t sequenceIndex() const { return m_sequenceIndex; }
    std::int32_t nextSequenceIndex() const { return m_sequenceIndex + 1; }
    bool contains(std::size_t offset) const { return offset < size(); }
    bool isEnd(std::size_t offset) const { return offset == size(); }
    // Copies up to count bytes from the offset; 0 at or past the end.
    std::size_t read(std::uint8_t* destination, std::size_t count, std::size_t offset) const;
    const std::vector<std::uint32_t>& frameOffsets() const { return m_frameOffsets; }

    // The rate of the first ADTS header; false without one.
    bool sampleRate(std::uint32_t& rate) const;
    // Of the frames indexed so far, 1024 samples each.
    bool duration(double& seconds) const;
    // The frame that holds the time from the segment's start (the caller checks it is indexed).
    bool frameIndexForTime(double seconds, std::uint32_t& index) const;

private:
    void indexFrames();
    bool isSyncWord(std::size_t offset) const;
    std::uint32_t frameLength(std::size_t offset) const;
    std::uint32_t lastFrameOffset() const;
    void addFrameOffset(std::uint32_t offset);

    const std::int32_t m_sequenceIndex;
    std::vector<std::uint8_t> m_data;
    std::vector<std::uint32_t> m_frameOffsets;
};

class SegmentBufferBuilder {
public:
    explicit SegmentBufferBuilder(std::shared_ptr<SegmentBuffer> buffer = nullptr);
    virtual ~SegmentBufferBuilder() = default;

    void setBuffer(std::shared_ptr<SegmentBuffer> buffer) { m_buffer = std::move(buffer); }
    // The buffer's result; 0 while no buffer is set.
    virtual std::int32_t write(const std::uint8_t* data, std::size_t length);

protected:
    const std::shared_ptr<SegmentBuffer>& buffer() const { return m_buffer; }

private:
    std::shared_ptr<SegmentBuffer> m_buffer;
};

class PreBuffSegmentBuilder : public SegmentBufferBuilder {
public:
    using Callback = std::function<void(std::shared_ptr<SegmentBuffer>)>;

    // The clock starts now, on the program's monotonic clock.
    PreBuffSegmentBuilder(Callback callback, double thresholdSeconds);
    ~PreBuffSegmentBuilder() override = default;

    // Delivers a copy once, inside the write after which more than the threshold and more than the
    // time since construction is buffered.
    std::int32_t write(const std::uint8_t* data, std::size_t length) override;

private:
    void checkPreBuffer();
    double secondsSinceStart() const;

    Callback m_callback;
    double m_threshold;
    bool m_fired = false;
    std::int64_t m_startTime;
};

} // namespace Audio
} // namespace Kelvra
