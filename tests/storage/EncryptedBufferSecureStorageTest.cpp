// The backup volatile secure store and its encryptor: AES-256-CBC with block padding under a key and
// IV of each encryptor's own, the same ciphertext for the same value within one encryptor, and quiet
// failures that leave the buffer as it was.
#include "storage/EncryptedBufferSecureStorage.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "native/Util/Logging.h"
#include "support/LogCapture.h"

namespace {

using Kelvra::AesEncryptor;
using Kelvra::EncryptedBufferSecureStorage;

// Builds a fixed byte pattern where byte i is (i * 29 + 5) mod 256, so it starts 5, 34, 63.
// Because 29 is odd, any 256 consecutive bytes hold every value exactly once, and no two
// neighbouring bytes are equal.
QByteArray patterned(int size)
{
    QByteArray bytes(size, '\0');
    for (int index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 29 + 5) % 256);
    return bytes;
}

class EncryptedBufferSecureStorageTest : public ::testing::Test {
protected:
    // Runs before each test. It starts capturing log records and lowers the threshold to trace, so
    // a record at any level from the encryptor or the store lands in `logs`.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
    }

    // Shared sink for the captured records. Tests clear it before a step, then count its records
    // or filter them by category.
    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(EncryptedBufferSecureStorageTest, RandomBytesAreFreshEachTime)
{
    // Asking for zero bytes gives an empty array, not a failure.
    EXPECT_TRUE(Kelvra::randomBytes(0).isEmpty());
    std::set<QByteArray> seen;
    // The set drops duplicates, so a final size of 8 means no 32-byte draw repeated an earlier
    // one.
    for (int round = 0; round < 8; ++round) {
        const QByteArray bytes = Kelvra::randomBytes(32);
        EXPECT_EQ(bytes.size(), 32);
        seen.insert(bytes);
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(Kelvra::randomBytes(16).size(), 16);
}

TEST_F(EncryptedBufferSecureStorageTest, CiphertextIsPaddedToTheNextWholeBlock)
{
    AesEncryptor encryptor;
    struct Case {
        int plain;
        int cipher;
    };
    // Each case pairs a plaintext length with its ciphertext length. Lengths round up to whole
    // 16-byte blocks, and a full extra block is added when the length is already a multiple of 16:
    // 16 becomes 32, 32 becomes 48, and 1000 = 62 * 16 + 8 becomes 63 * 16 = 1008.
    const Case cases[] = {{1, 16}, {5, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
    for (const Case& c : cases) {
        // Tags any failure inside the loop with the plaintext length, so the failing case can be
        // told apart.
        SCOPED_TRACE(c.plain);
        const QByteArray value = patterned(c.plain);
        // encrypt and decrypt overwrite their argument, so the buffer is a copy and `value` stays
        // the reference to compare against.
        QByteArray buffer = value;
        ASSERT_TRUE(encryptor.encrypt(buffer));
        EXPECT_EQ(buffer.size(), c.cipher);
        // A shorter plaintext's bytes turn up in random ciphertext by chance.
        if (c.plain >= 8) {
            // The first eight plaintext bytes must not appear anywhere in the ciphertext.
            EXPECT_FALSE(buffer.contains(value.left(8)));
        }
        ASSERT_TRUE(encryptor.decrypt(buffer));
        EXPECT_EQ(buffer, value);
    }
}

TEST_F(EncryptedBufferSecureStorageTest, EmptyBuffersStayEmpty)
{
    AesEncryptor encryptor;
    QByteArray empty;
    // Empty input succeeds and stays empty. No padding block is added here, unlike the 16-byte
    // case, which grows to 32.
    EXPECT_TRUE(encryptor.encrypt(empty));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(encryptor.decrypt(empty));
    EXPECT_TRUE(empty.isEmpty());
}

TEST_F(EncryptedBufferSecureStorageTest, OneEncryptorRepeatsItsCiphertextAnotherDoesNot)
{
    AesEncryptor first;
    AesEncryptor second;
    // This value is 20 bytes long, so each ciphertext below is two blocks, 32 bytes.
    const QByteArray value = "the same cookie text";
    QByteArray a = value;
    QByteArray b = value;
    QByteArray c = value;
    ASSERT_TRUE(first.encrypt(a));
    ASSERT_TRUE(first.encrypt(b));
    ASSERT_TRUE(second.encrypt(c));
    EXPECT_EQ(a, b) << "every call restarts with the same key and IV";
    // A second encryptor has its own key and IV, so the same plaintext comes out different.
    EXPECT_NE(a, c);

    // A decryption in between does not move the encryption on.
    QByteArray d = a;
    ASSERT_TRUE(first.decrypt(d));
    QByteArray e = value;
    ASSERT_TRUE(first.encrypt(e));
    // Getting `a` back again shows that the decryption in between left the encryptor's state as it
    // was.
    EXPECT_EQ(e, a);
}

TEST_F(EncryptedBufferSecureStorageTest, AnotherEncryptorCannotReadTheCiphertext)
{
    AesEncryptor owner;
    AesEncryptor stranger;
    const QByteArray value = patterned(48);
    QByteArray buffer = value;
    ASSERT_TRUE(owner.encrypt(buffer));
    const bool opened = stranger.decrypt(buffer);
    // With the wrong key, decryption may fail, or it may pass the padding check by chance and
    // return garbage. Only recovering the real plaintext counts as a failure, so both other
    // outcomes are allowed.
    EXPECT_FALSE(opened && buffer == value);
}

TEST_F(EncryptedBufferSecureStorageTest, FailedDecryptionLeavesTheBufferAndLogsTheStep)
{
    AesEncryptor encryptor;
    QByteArray valid = patterned(16);
    ASSERT_TRUE(encryptor.encrypt(valid));
    // 16 plaintext bytes give one data block plus a full padding block.
    ASSERT_EQ(valid.size(), 32);
    // Flipping the last byte of the first block flips the last byte of the padding block.
    QByteArray badPadding = valid;
    badPadding[15] = static_cast<char>(badPadding[15] ^ 0x01);

    // Four bad inputs: 5 and 17 bytes are not whole blocks, 31 bytes is real ciphertext cut short,
    // and the last has whole blocks but bad padding.
    const QByteArray cases[] = {patterned(5), patterned(17), valid.left(31), badPadding};
    for (const QByteArray& ciphertext : cases) {
        SCOPED_TRACE(ciphertext.size());
        // Clearing the records for each case means exactly one error record must come from this
        // one decryption.
        logs->clear();
        QByteArray buffer = ciphertext;
        EXPECT_FALSE(encryptor.decrypt(buffer));
        // A failed decryption hands back the caller's bytes unchanged, never a partly decrypted
        // buffer.
        EXPECT_EQ(buffer, ciphertext);
        const auto records = logs->inCategory("AesEncryptor");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E');
        // Every case, including lengths that are not whole blocks, must report under this same
        // event name.
        EXPECT_EQ(records[0].event, "EVP_DecryptFinal_ex_FAILED");
        EXPECT_EQ(records[0].field("function"), "Kelvra>AesEncryptor>decrypt");
    }

    // The encryptor goes on working after a failure.
    QByteArray buffer = valid;
    ASSERT_TRUE(encryptor.decrypt(buffer));
    EXPECT_EQ(buffer, patterned(16));
    QByteArray again = patterned(16);
    ASSERT_TRUE(encryptor.encrypt(again));
    // Encrypting the same plaintext again reproduces `valid`, so the four failures did not disturb
    // the key or IV.
    EXPECT_EQ(again, valid);
}

TEST_F(EncryptedBufferSecureStorageTest, SuccessfulWorkLogsNothing)
{
    AesEncryptor encryptor;
    QByteArray buffer = patterned(40);
    ASSERT_TRUE(encryptor.encrypt(buffer));
    ASSERT_TRUE(encryptor.decrypt(buffer));

    EncryptedBufferSecureStorage store;
    // Credentials are named with UTF-16 literals. saveCredential reports success, while
    // getCredential fills its output argument.
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    QByteArray out;
    store.getCredential(u"X", out);
    EXPECT_EQ(out, "token");
    EXPECT_TRUE(store.hasCredential(u"X"));
    store.deleteCredential(u"X");
    // Because SetUp lowered the level to trace, zero records means nothing at all was logged on
    // these successful paths.
    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(EncryptedBufferSecureStorageTest, ReadingAMissingEntryGivesNothingAndLogsNothing)
{
    EncryptedBufferSecureStorage store;
    // Filling `out` with "stale" shows that a miss clears the output instead of leaving it as it
    // was.
    QByteArray out = "stale";
    store.getCredential(u"Y", out);
    EXPECT_TRUE(out.isEmpty());

    // The miss is checked again with another entry present, so an empty store is not the only case
    // covered.
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    logs->clear();
    out = "stale";
    store.getCredential(u"Y", out);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(store.hasCredential(u"Y"));
    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(EncryptedBufferSecureStorageTest, SavingAnEmptyValueDeletesTheEntry)
{
    EncryptedBufferSecureStorage store;
    ASSERT_TRUE(store.saveCredential(u"Z", "cookie"));
    // An empty value returns true and removes the entry, rather than storing zero bytes.
    EXPECT_TRUE(store.saveCredential(u"Z", ""));
    EXPECT_FALSE(store.hasCredential(u"Z"));
    QByteArray out = "stale";
    store.getCredential(u"Z", out);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(store.saveCredential(u"Z", "")) << "deleting what is not there still answers true";
}

TEST_F(EncryptedBufferSecureStorageTest, ValuesOfEverySizeComeBackCutToTheirSavedSize)
{
    EncryptedBufferSecureStorage store;
    // The sizes straddle block edges (15, 16, 17, 32, 33), plus one size of many blocks. Each must
    // read back at its saved length, not its padded length.
    for (const int size : {1, 5, 15, 16, 17, 32, 33, 4096}) {
        SCOPED_TRACE(size);
        const QByteArray value = patterned(size);
        ASSERT_TRUE(store.saveCredential(u"D", value));
        QByteArray out;
        store.getCredential(u"D", out);
        EXPECT_EQ(out, value);
    }
    // Values ending in what looks like padding are kept whole.
    const QByteArray paddingLike(16, '\x10');
    ASSERT_TRUE(store.saveCredential(u"X", paddingLike));
    QByteArray out;
    store.getCredential(u"X", out);
    // All sixteen bytes come back; none is taken for padding and stripped.
    EXPECT_EQ(out, paddingLike);
}

TEST_F(EncryptedBufferSecureStorageTest, SameValueUnderTwoNamesReadsBackUnderBoth)
{
    EncryptedBufferSecureStorage store;
    ASSERT_TRUE(store.saveCredential(u"X", "same"));
    ASSERT_TRUE(store.saveCredential(u"Z", "same"));
    // Two names holding the same value stay independent, so deleting one leaves the other
    // readable.
    store.deleteCredential(u"X");
    QByteArray out;
    store.getCredential(u"Z", out);
    EXPECT_EQ(out, "same");
}

} // namespace
