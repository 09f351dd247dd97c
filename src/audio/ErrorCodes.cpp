/*
 * Maps integer error codes to a name and a short description, using two fixed tables: one for the
 * audio library's codes and one for the player's own codes 100 to 106. findRow scans a table and
 * returns the first matching row, or null. The library functions fall back to the "Unknown Error
 * Code" text. The player functions try the player table first and then the library's, so a code
 * found in neither also ends as that text. makeErrorMap writes the code, its name and its brief
 * into a map the caller passes in.
 */
#include "audio/ErrorCodes.h"

namespace Kelvra {
namespace Audio {

namespace {

// One table entry. Both strings are literals with static storage, so the pointers returned from
// them stay valid for the life of the program.
struct ErrorRow {
    std::int32_t code;
    const char* name;
    const char* description;
};

// Serves as both the name and the description of an unmatched code, so errorName(999) and
// errorBrief(999) return the same text.
const char* const unknownCode = "Unknown Error Code";

// The codes have gaps (10 to 13, for example), so lookup searches the table rather than indexing
// it. The -1 row is an ordinary entry, so the library's catch-all code gets its own name instead
// of the unknown text.
constexpr ErrorRow bassErrors[] = {
    {0, "BASS_OK", "all is OK"},
    {1, "BASS_ERROR_MEM", "memory error"},
    {2, "BASS_ERROR_FILEOPEN", "can't open the file"},
    {3, "BASS_ERROR_DRIVER", "can't find a free/valid driver"},
    {4, "BASS_ERROR_BUFLOST", "the sample buffer was lost"},
    {5, "BASS_ERROR_HANDLE", "invalid handle"},
    {6, "BASS_ERROR_FORMAT", "unsupported sample format"},
    {7, "BASS_ERROR_POSITION", "invalid position"},
    {8, "BASS_ERROR_INIT", "BASS_Init has not been successfully called"},
    {9, "BASS_ERROR_START", "BASS_Start has not been successfully called"},
    {14, "BASS_ERROR_ALREADY", "already initialized/paused/whatever"},
    {18, "BASS_ERROR_NOCHAN", "can't get a free channel"},
    {19, "BASS_ERROR_ILLTYPE", "an illegal type was specified"},
    {20, "BASS_ERROR_ILLPARAM", "an illegal parameter was specified"},
    {21, "BASS_ERROR_NO3D", "no 3D support"},
    {22, "BASS_ERROR_NOEAX", "no EAX support"},
    {23, "BASS_ERROR_DEVICE", "illegal device number"},
    {24, "BASS_ERROR_NOPLAY", "not playing"},
    {25, "BASS_ERROR_FREQ", "illegal sample rate"},
    {27, "BASS_ERROR_NOTFILE", "the stream is not a file stream"},
    {29, "BASS_ERROR_NOHW", "no hardware voices available"},
    {31, "BASS_ERROR_EMPTY", "the MOD music has no sequence data"},
    {32, "BASS_ERROR_NONET", "no internet connection could be opened"},
    {33, "BASS_ERROR_CREATE", "couldn't create the file"},
    {34, "BASS_ERROR_NOFX", "effects are not available"},
    {37, "BASS_ERROR_NOTAVAIL", "requested data is not available"},
    {38, "BASS_ERROR_DECODE", "the channel is a \"decoding channel\""},
    {39, "BASS_ERROR_DX", "a sufficient DirectX version is not installed"},
    {40, "BASS_ERROR_TIMEOUT", "connection timedout"},
    {41, "BASS_ERROR_FILEFORM", "unsupported file format"},
    {42, "BASS_ERROR_SPEAKER", "unavailable speaker"},
    {43, "BASS_ERROR_VERSION", "invalid BASS version (used by add-ons)"},
    {44, "BASS_ERROR_CODEC", "codec is not available/supported"},
    {45, "BASS_ERROR_ENDED", "the channel/file has ended"},
    {46, "BASS_ERROR_BUSY", "the device is busy"},
    {-1, "BASS_ERROR_UNKNOWN", "some other mystery problem"},
};

// errorName and errorBrief search this table first, so a code listed here and in the library table
// would take this table's text.
constexpr ErrorRow playerErrors[] = {
    {100, "kError_PlayEndedEarly", "playback ended before expected"},
    {101, "kError_DownloadIncomplete", "fewer bytes were downloaded from network source than expected"},
    {102, "kError_LogicError", "internal implementation logic error"},
    {103, "kError_NoSuchFile", "local file does not exist at specified path"},
    {104, "kError_CacheWriteError", "unable to write stream data to disk"},
    {105, "kError_StreamNotInitialized", "attempted to play an uninitialized stream"},
    {106, "kError_HLSNetworkError", "network error retrieving HLS stream data."},
};

// The array reference lets N come from the table itself, so callers pass no size. The scan is
// linear and the first match wins.
template <std::size_t N> const ErrorRow* findRow(const ErrorRow (&rows)[N], std::int32_t code)
{
    for (const ErrorRow& row : rows) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

} // namespace

const char* bassErrorName(std::int32_t code)
{
    const ErrorRow* row = findRow(bassErrors, code);
    return row ? row->name : unknownCode;
}

const char* bassErrorDescription(std::int32_t code)
{
    const ErrorRow* row = findRow(bassErrors, code);
    return row ? row->description : unknownCode;
}

QString errorName(std::int32_t code)
{
    const ErrorRow* row = findRow(playerErrors, code);
    // Every table string is ASCII, so Latin-1 decoding reproduces it exactly. For example, 101
    // gives "kError_DownloadIncomplete", while 5 misses this table and gives "BASS_ERROR_HANDLE".
    return QString::fromLatin1(row ? row->name : bassErrorName(code));
}

QString errorBrief(std::int32_t code)
{
    const ErrorRow* row = findRow(playerErrors, code);
    return QString::fromLatin1(row ? row->description : bassErrorDescription(code));
}

// The map is taken by value, so the caller's copy is untouched. insert replaces any existing
// "errorCode", "errorName" or "errorBrief" entry.
QVariantMap makeErrorMap(std::int32_t code, QVariantMap map)
{
    map.insert(QStringLiteral("errorCode"), code);
    map.insert(QStringLiteral("errorName"), errorName(code));
    map.insert(QStringLiteral("errorBrief"), errorBrief(code));
    return map;
}

} // namespace Audio
} // namespace Kelvra
