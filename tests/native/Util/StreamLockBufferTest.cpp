/*
 * Tests a byte buffer that is both a stream writer and a stream reader. `write` appends whole
 * pieces. `read` takes up to a maximum from the front and replaces the output vector. `close`
 * refuses later writes but leaves waiting bytes readable, `reset` empties and reopens, and `clear`
 * empties but keeps the open or closed state. `writeAll` and `drain` wrap single calls, and
 * `patternByte` gives position-dependent data so order errors show. The threaded tests find the
 * end of the stream the same way each time: they read `isClosed` before a read, and stop once a
 * read made after seeing closed returns nothing.
 */
#include "native/Util/StreamLockBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kelvra::StreamLockBuffer;

// Builds a vector to compare with `read` output, whose comparison checks length as well as each
// byte.
std::vector<char> bytesOf(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

// Writes the whole text and expects it taken whole.
void writeAll(Kelvra::StreamWriter& writer, const std::string& text)
{
    // Starts at -1 so a write that never sets the count fails the check below, even for empty text
    // whose size is 0.
    int written = -1;
    // An ASSERT failing here returns only from this helper; the calling test goes on.
    ASSERT_EQ(writer.write(text.data(), static_cast<int>(text.size()), &written), 0);
    ASSERT_EQ(written, static_cast<int>(text.size()));
}

// Everything waiting, in one read.
std::string drain(Kelvra::StreamReader& reader)
{
    std::vector<char> out;
    int count = -1;
    // A maximum of 2^30 is larger than any test writes, so one call takes everything waiting.
    EXPECT_EQ(reader.read(out, 1u << 30, &count), 0);
    // When nothing was handed over `out` keeps whatever it held, so it is used only for a positive
    // count.
    return count > 0 ? std::string(out.begin(), out.end()) : std::string();
}

// A byte at a position of a long stream, with no short period, so that a lost, repeated or
// reordered piece shows at any piece size.
char patternByte(std::size_t position)
{
    // Multiplying and folding in the shifted position makes each byte depend on the whole
    // position; position 0 gives 0, position 1 gives low byte 0xB1 of the product.
    const std::uint64_t mixed = (position * 2654435761u) ^ (position >> 7);
    // Only the low 8 bits are kept; both sides of every comparison go through this same cast, so
    // the signedness of char does not matter.
    return static_cast<char>(mixed & 0xff);
}

TEST(StreamLockBufferTest, NewBufferIsOpenAndEmpty)
{
    StreamLockBuffer buffer;
    EXPECT_FALSE(buffer.isClosed());
    EXPECT_EQ(buffer.size(), 0u);
}

// Expects `read` to take the oldest bytes and to replace, not append to, what `out` held.
TEST(StreamLockBufferTest, ReadTakesTheOldestBytesUpToTheMaximumAndLeavesTheRest)
{
    StreamLockBuffer buffer;
    writeAll(buffer, "0123456789");

    // Prefilled so that leftover old content in `out` would show.
    std::vector<char> out = bytesOf("previous content that must go");
    int count = -1;
    EXPECT_EQ(buffer.read(out, 4, &count), 0);
    EXPECT_EQ(out, bytesOf("0123"));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(buffer.size(), 6u);

    // A maximum above what is waiting returns just the six remaining bytes.
    EXPECT_EQ(buffer.read(out, 100, &count), 0);
    EXPECT_EQ(out, bytesOf("456789"));
    EXPECT_EQ(count, 6);
    EXPECT_EQ(buffer.size(), 0u);
}

// Three ways to get nothing from `read`: the count must become 0 and `out` must stay exactly as it
// was.
TEST(StreamLockBufferTest, ReadWithNothingToHandOverLeavesTheOutputAlone)
{
    struct Case {
        const char* name;
        const char* waiting; // written before the read
        bool closed;
        unsigned maxBytes;
    };
    // The third case has bytes waiting, but a maximum of 0 must leave all three in the buffer.
    const Case cases[] = {
        {"empty open buffer", "", false, 100},
        {"empty closed buffer", "", true, 100},
        {"maximum of zero", "abc", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamLockBuffer buffer;
        // For the empty cases this writes empty text, which must succeed with 0 written.
        writeAll(buffer, c.waiting);
        if (c.closed)
            buffer.close();
        // "keep" and 99 are sentinels that show whether `read` touched its outputs.
        std::vector<char> out = bytesOf("keep");
        int count = 99;
        EXPECT_EQ(buffer.read(out, c.maxBytes, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out, bytesOf("keep"));
        // Nothing was consumed, so the size still equals the text written.
        EXPECT_EQ(buffer.size(), std::strlen(c.waiting));
    }
}

TEST(StreamLockBufferTest, WritesAppendInOrderAndKeepEveryByteValue)
{
    StreamLockBuffer buffer;
    // The explicit length keeps the embedded NUL that a C-string constructor would stop at.
    const std::string first("a\0b", 3);
    const std::string second("\xff\x80\n\r", 4);
    writeAll(buffer, first);
    // An empty write between two others must add nothing and break no order.
    writeAll(buffer, "");
    writeAll(buffer, second);
    EXPECT_EQ(buffer.size(), 7u);
    EXPECT_EQ(drain(buffer), first + second);
}

TEST(StreamLockBufferTest, ClosedBufferRefusesWritesAndDropsTheirData)
{
    StreamLockBuffer buffer;
    writeAll(buffer, "before");
    buffer.close();
    EXPECT_TRUE(buffer.isClosed());

    // Starts at 55 so that the refused write visibly sets the count to 0.
    int written = 55;
    // A closed buffer answers 1 and stores none of the five bytes.
    EXPECT_EQ(buffer.write("after", 5, &written), 1);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(buffer.size(), 6u);
    // What came before the close is still there for the reader: the end is closed and empty.
    EXPECT_EQ(drain(buffer), "before");
    EXPECT_TRUE(buffer.isClosed());
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(StreamLockBufferTest, ResetDropsTheBytesAndAcceptsWritesAgain)
{
    StreamLockBuffer buffer;
    writeAll(buffer, "old");
    buffer.close();
    // `reset` must undo the close as well as drop "old".
    buffer.reset();
    EXPECT_FALSE(buffer.isClosed());
    EXPECT_EQ(buffer.size(), 0u);

    int written = -1;
    EXPECT_EQ(buffer.write("new", 3, &written), 0);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(drain(buffer), "new");
}

TEST(StreamLockBufferTest, ClearDropsTheBytesButKeepsOpenOrClosedAsItWas)
{
    // Runs once open and once closed, to show `clear` leaves that state alone.
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        StreamLockBuffer buffer;
        writeAll(buffer, "waiting");
        if (closed)
            buffer.close();
        buffer.clear();
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.isClosed(), closed);

        int written = -1;
        // Only the closed pass is refused, with result 1 and nothing written.
        EXPECT_EQ(buffer.write("x", 1, &written), closed ? 1 : 0);
        EXPECT_EQ(written, closed ? 0 : 1);
    }
}

TEST(StreamLockBufferTest, LargeWriteComesBackWholeInSmallReads)
{
    // 3 MiB is 768 reads of 4096, and the extra 17 bytes make one short 769th read before the
    // empty read that ends the loop.
    const std::size_t total = 3 * 1024 * 1024 + 17;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i)
        data[i] = patternByte(i);

    StreamLockBuffer buffer;
    writeAll(buffer, data);
    EXPECT_EQ(buffer.size(), total);

    std::string back;
    std::vector<char> out;
    int count = 0;
    do {
        ASSERT_EQ(buffer.read(out, 4096, &count), 0);
        ASSERT_LE(count, 4096);
        // `count` bounds the append, so the final empty read adds nothing even though `out` keeps
        // old bytes.
        back.append(out.data(), static_cast<std::size_t>(count));
    } while (count > 0);
    EXPECT_EQ(back.size(), total);
    // Compared with == inside EXPECT_TRUE so a failure does not print megabytes of data.
    EXPECT_TRUE(back == data) << "bytes came back changed or out of order";
}

// ---- One writer thread, one reader thread

TEST(StreamLockBufferTest, WriterAndReaderThreadsMoveMegabytesInOrder)
{
    // The extra 333 bytes keep the total off any round multiple of piece sizes.
    const std::size_t total = 4 * 1024 * 1024 + 333;
    StreamLockBuffer buffer;
    // Both references name the same buffer, so each thread uses only one side of it.
    Kelvra::StreamWriter& writer = buffer;
    Kelvra::StreamReader& reader = buffer;
    // Atomic because the writer thread sets it and the main thread reads it.
    std::atomic<bool> writeFailed{false};

    std::thread writerThread([&] {
        std::vector<char> piece;
        std::size_t position = 0;
        for (std::size_t round = 0; position < total; ++round) {
            // Pieces from 1 byte to ~20 KB, so that writes and reads rarely line up.
            const std::size_t length = std::min<std::size_t>(1 + (round * 7919) % 20011, total - position);
            piece.resize(length);
            for (std::size_t i = 0; i < length; ++i)
                piece[i] = patternByte(position + i);
            int written = 0;
            if (writer.write(piece.data(), static_cast<int>(length), &written) != 0
                || written != static_cast<int>(length)) {
                writeFailed = true;
                break;
            }
            position += length;
            // Yields now and then so the reader gets turns while the buffer fills.
            if (round % 64 == 0)
                std::this_thread::yield();
        }
        // Closes after a failed write as well, so the reader loop still ends.
        writer.close();
    });

    std::size_t received = 0;
    std::size_t firstMismatch = total;
    std::vector<char> out;
    for (std::size_t round = 0;; ++round) {
        // Closed is looked at before reading: a closed buffer that then reads empty has ended.
        const bool closedBefore = writer.isClosed();
        int count = -1;
        // Maxima run from 1 to 32768; round 0 asks for 1 byte and round 1 for 6426.
        const unsigned maxBytes = static_cast<unsigned>(1 + (round * 104729) % 32768);
        ASSERT_EQ(reader.read(out, maxBytes, &count), 0);
        ASSERT_GE(count, 0);
        ASSERT_LE(count, static_cast<int>(maxBytes));
        if (count > 0) {
            // A positive count must match the vector's size, so no stale tail is left in `out`.
            ASSERT_EQ(out.size(), static_cast<std::size_t>(count));
        }
        // Only the first wrong position is kept; scanning stops once one is found.
        for (int i = 0; i < count && firstMismatch == total; ++i) {
            if (out[static_cast<std::size_t>(i)] != patternByte(received + static_cast<std::size_t>(i)))
                firstMismatch = received + static_cast<std::size_t>(i);
        }
        received += static_cast<std::size_t>(count);
        if (count == 0 && closedBefore)
            break;
        ASSERT_LE(received, total) << "more bytes came out than went in";
    }
    writerThread.join();

    EXPECT_FALSE(writeFailed.load());
    EXPECT_EQ(received, total);
    EXPECT_EQ(firstMismatch, total) << "first wrong byte at " << firstMismatch;
    // The reader took everything, so nothing is left behind.
    EXPECT_EQ(buffer.size(), 0u);
}

// ---- Each operation is whole with respect to the others

// Writers of blocks of 4-byte numbers: every number is written once, each write is a block of
// consecutive numbers of one writer. Numbers carry the writer in their top byte.
std::uint32_t numberOf(const char* bytes)
{
    // `memcpy` reads the 4 bytes without any alignment demand on the char buffer; writers and
    // readers share one host byte order.
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

TEST(StreamLockBufferTest, ConcurrentWritesAndReadsNeverSplitOrMixAnOperation)
{
    // 200000 numbers in blocks of 64 make exactly 3125 writes per writer, and every index fits in
    // the low 24 bits.
    constexpr std::uint32_t numbersPerWriter = 200000;
    constexpr std::uint32_t writers = 2;
    constexpr std::uint32_t block = 64; // numbers per write
    StreamLockBuffer buffer;
    // Counts finished writers so that only the last one closes the buffer.
    std::atomic<std::uint32_t> writersDone{0};

    std::vector<std::thread> threads;
    for (std::uint32_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::vector<std::uint32_t> numbers(block);
            for (std::uint32_t first = 0; first < numbersPerWriter; first += block) {
                for (std::uint32_t i = 0; i < block; ++i)
                    numbers[i] = (w << 24) | (first + i);
                int written = 0;
                // The result is not checked here; a lost write shows later as numbers seen zero
                // times.
                buffer.write(reinterpret_cast<const char*>(numbers.data()),
                             static_cast<int>(block * sizeof(std::uint32_t)), &written);
            }
            // The atomic increment returns the new value, so exactly one writer sees 2 and closes.
            if (++writersDone == writers)
                buffer.close();
        });
    }

    // Two readers taking whole numbers (maxima in multiples of 4 keep every read on a boundary).
    struct ReaderLog {
        // Each read's numbers are kept apart so the order check below never crosses from one read
        // to the next.
        std::vector<std::vector<std::uint32_t>> reads;
        bool badLength = false;
    };
    ReaderLog logs[2];
    for (ReaderLog& log : logs) {
        threads.emplace_back([&buffer, &log] {
            std::vector<char> out;
            for (unsigned round = 0;; ++round) {
                const bool closedBefore = buffer.isClosed();
                int count = 0;
                // `round % 97` runs 0 to 96, so maxima run 4 to 388 bytes in steps of 4.
                buffer.read(out, 4u * (1u + round % 97u), &count);
                // With 256-byte writes and maxima in multiples of 4, a count off a multiple of 4
                // means a read handed over part of a number.
                if (count % 4 != 0)
                    log.badLength = true;
                if (count > 0) {
                    std::vector<std::uint32_t> numbers;
                    // `i + 3 < count` stops before an incomplete number at the end of a read.
                    for (int i = 0; i + 3 < count; i += 4)
                        numbers.push_back(numberOf(out.data() + i));
                    log.reads.push_back(std::move(numbers));
                }
                if (count == 0 && closedBefore)
                    break;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // One counter per number, indexed as writer times numbersPerWriter plus index.
    std::vector<std::uint32_t> seen(writers * numbersPerWriter, 0);
    std::size_t splitReads = 0;
    for (const ReaderLog& log : logs) {
        EXPECT_FALSE(log.badLength) << "a read handed over part of a write's number";
        for (const auto& read : log.reads) {
            for (std::size_t i = 0; i < read.size(); ++i) {
                const std::uint32_t writer = read[i] >> 24;
                const std::uint32_t index = read[i] & 0xffffff;
                ASSERT_LT(writer, writers);
                ASSERT_LT(index, numbersPerWriter);
                ++seen[writer * numbersPerWriter + index];
                // Inside one write block the numbers of one writer follow each other.
                if (i > 0 && index % block != 0 && read[i] != read[i - 1] + 1)
                    ++splitReads;
            }
        }
    }
    EXPECT_EQ(splitReads, 0u) << "a read or write did not come out as one piece";
    // Every counter must be exactly 1: none missing and none handed over twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<std::ptrdiff_t>(seen.size()))
        << "numbers were lost or handed over twice";
    EXPECT_EQ(buffer.size(), 0u);
}

} // namespace
