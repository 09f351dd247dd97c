// Audio library stand-in: the engine, its options and plug-in table, file and URL streams, channels
// and their syncs, with the library's per-thread error codes.
//
// Decoding is FFmpeg's (libavformat, libavcodec, libswresample); a channel's bytes are 16-bit
// samples at the source's own rate and channel count, as the program reckons positions in them.
// Init of a real device (-1 or 1) opens ALSA's "default" PCM at the init frequency in stereo; an
// output thread mixes the playing channels (volume applied) and feeds it, and channel positions
// follow what the device has consumed. Device 0, a machine whose default PCM cannot be opened (one
// WARNING record names the device and ALSA's error) and runs under BassStandIn::useNullOutput get
// the null output, whose clock consumes samples in real time, faster, or in test-driven steps.
// Plug-ins load no code: a load only enables the formats of one of the five known names, and a file
// in a format whose plug-in is not loaded fails with BASS_ERROR_FILEFORM.
// URL streams download over libcurl on a thread of their own (the shared set-up of CurlSetup.h,
// the proxy and time-out options); syncs and download procedures run on the stand-in's threads,
// never the caller's, and none of a channel's runs once BASS_StreamFree has returned.
// Every failure path the program handles can be forced through the fault switches below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using BOOL = int;
using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using HSTREAM = DWORD;
using HCHANNEL = DWORD;
using HSYNC = DWORD;
using HPLUGIN = DWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr int BASS_OK = 0;
constexpr int BASS_ERROR_MEM = 1;
constexpr int BASS_ERROR_FILEOPEN = 2;
constexpr int BASS_ERROR_DRIVER = 3;
constexpr int BASS_ERROR_BUFLOST = 4;
constexpr int BASS_ERROR_HANDLE = 5;
constexpr int BASS_ERROR_FORMAT = 6;
constexpr int BASS_ERROR_POSITION = 7;
constexpr int BASS_ERROR_INIT = 8;
constexpr int BASS_ERROR_START = 9;
constexpr int BASS_ERROR_ALREADY = 14;
constexpr int BASS_ERROR_NOCHAN = 18;
constexpr int BASS_ERROR_ILLTYPE = 19;
constexpr int BASS_ERROR_ILLPARAM = 20;
constexpr int BASS_ERROR_DEVICE = 23;
constexpr int BASS_ERROR_NOPLAY = 24;
constexpr int BASS_ERROR_FREQ = 25;
constexpr int BASS_ERROR_NOTFILE = 27;
constexpr int BASS_ERROR_NONET = 32;
constexpr int BASS_ERROR_NOTAVAIL = 37;
constexpr int BASS_ERROR_TIMEOUT = 40;
constexpr int BASS_ERROR_FILEFORM = 41;
constexpr int BASS_ERROR_CODEC = 44;
constexpr int BASS_ERROR_ENDED = 45;
constexpr int BASS_ERROR_UNKNOWN = -1;

// Options.
constexpr DWORD BASS_CONFIG_NET_TIMEOUT = 11;
constexpr DWORD BASS_CONFIG_NET_BUFFER = 12;
constexpr DWORD BASS_CONFIG_NET_PREBUF = 15;
constexpr DWORD BASS_CONFIG_NET_PROXY = 17;
constexpr DWORD BASS_CONFIG_DEV_DEFAULT = 36;
constexpr DWORD BASS_CONFIG_NET_READTIMEOUT = 37;
constexpr DWORD BASS_CONFIG_AAC_PRESCAN = 0x10702;

// User-file streams: the file system without buffering, and the procedures on the file. A read of 0
// bytes is "no data yet" (the channel waits), 0xFFFFFFFF the end; a length of 0xFFFFFFFF0 (or all bits
// set) is unknown.
constexpr DWORD STREAMFILE_NOBUFFER = 0;
using FILECLOSEPROC = void(void* user);
using FILELENPROC = QWORD(void* user);
using FILEREADPROC = DWORD(void* buffer, DWORD length, void* user);
using FILESEEKPROC = BOOL(QWORD offset, void* user);
struct BASS_FILEPROCS {
    FILECLOSEPROC* close;
    FILELENPROC* length;
    FILEREADPROC* read;
    FILESEEKPROC* seek;
};

// Stream flags.
constexpr DWORD BASS_STREAM_STATUS = 0x800000;
constexpr DWORD BASS_UNICODE = 0x80000000;

// Positions and file positions.
constexpr DWORD BASS_POS_BYTE = 0;
constexpr DWORD BASS_FILEPOS_DOWNLOAD = 1;
constexpr DWORD BASS_FILEPOS_END = 2;

// Attributes.
constexpr DWORD BASS_ATTRIB_VOL = 2;

// Sync types; BASS_SYNC_ONETIME is combined with one of them.
constexpr DWORD BASS_SYNC_END = 2;
constexpr DWORD BASS_SYNC_STALL = 6;
constexpr DWORD BASS_SYNC_DOWNLOAD = 7;
constexpr DWORD BASS_SYNC_ONETIME = 0x80000000;

// Headers (with BASS_STREAM_STATUS: length 0, the status line and header lines each ended by a NUL,
// an empty line last), every downloaded block, and a final (nullptr, 0) when the download ends.
using DOWNLOADPROC = void(const void* buffer, DWORD length, void* user);
using SYNCPROC = void(HSYNC handle, DWORD channel, DWORD data, void* user);

struct BASS_INFO {
    DWORD freq;
    DWORD speakers;
    DWORD latency;
};

struct BASS_PLUGINFORM {
    DWORD ctype;
    const char* name;
    // Patterns separated by ';', such as "*.flac".
    const char* exts;
};

struct BASS_PLUGININFO {
    DWORD version;
    DWORD formatc;
    const BASS_PLUGINFORM* formats;
};

int BASS_ErrorGetCode();

// device -1 is the default output, 1 the same device, 0 no sound; win and dsguid are not used.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* dsguid);
BOOL BASS_Free();
// TRUE when the engine is initialised in this process.
BOOL BASS_GetInfo(BASS_INFO* info);

// Options are process-wide and can be set before Init. A refused read answers 0xFFFFFFFF.
BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option);
// BASS_CONFIG_NET_PROXY: "[user[:password]@]host[:port]"; the text is copied; null or empty for a
// direct connection.
BOOL BASS_SetConfigPtr(DWORD option, const void* value);

HPLUGIN BASS_PluginLoad(const char* file, DWORD flags);
const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle);

// file: UTF-16 with BASS_UNICODE, else UTF-8. Only files on disk (mem FALSE).
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags);
HSTREAM BASS_StreamCreateURL(const char* url, DWORD offset, DWORD flags, DOWNLOADPROC* proc, void* user);
// An ADTS (AAC) stream read through the procedures: the create reads (and may seek) on the calling
// thread until it has decoded a first frame, later reads come from the channel's decode thread.
// BASS_ChannelSetPosition calls the seek procedure with the position and decodes on from the data that
// follows; the channel's position then counts from that position. A channel asked for the position it
// started at, before it played anything, is already there: the procedure is not called. The length is unknown
// (BASS_ERROR_NOTAVAIL) unless a test sets it (BassStandIn::setUserStreamLength). Only
// STREAMFILE_NOBUFFER and flags 0 are taken. The close procedure runs once, when the stream is freed.
HSTREAM BASS_AAC_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user);
BOOL BASS_StreamFree(HSTREAM handle);
// A file stream answers the file size for DOWNLOAD and END; a URL stream the bytes downloaded and the
// content length (all bits set while unknown).
QWORD BASS_StreamGetFilePosition(HSTREAM handle, DWORD mode);

// A channel that played to its end plays again from its start.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
// BASS_ERROR_NOPLAY unless the channel is playing.
BOOL BASS_ChannelPause(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value);
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode);
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD position, DWORD mode);
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD position);
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double seconds);
HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);

// Test controls.
namespace BassStandIn {

// The named call ("BASS_Init", "BASS_AAC_StreamCreateFileUser", "BASS_SetConfig", "BASS_GetConfig", "BASS_SetConfigPtr",
// "BASS_PluginLoad", "BASS_PluginGetInfo", "BASS_StreamCreateFile", "BASS_StreamCreateURL",
// "BASS_ChannelSetSync", "BASS_ChannelSetPosition", "BASS_ChannelSeconds2Bytes",
// "BASS_ChannelGetAttribute", "BASS_ChannelSetAttribute", "BASS_ChannelPlay", "BASS_ChannelPause",
// "BASS_ChannelStop", "BASS_Free") fails with the code, once or until cleared.
void failNext(const std::string& call, int code);
void failAlways(const std::string& call, int code);
void clearFaults();

// Every later Init gets the null output (also when the environment holds ORVANE_NULL_AUDIO=1).
void useNullOutput(bool on);
// The null output's clock: rate 1 is real time, 20 twenty times faster.
void setNullClockRate(double rate);
// Stepped: the null output consumes only the frames granted by stepNullClock.
void setNullClockStepped(bool stepped);
void stepNullClock(std::uint64_t frames);
// True when the current engine plays into the null output.
bool nullOutputActive();

// Plug-in files that cannot be loaded, and the patterns a plug-in declares (tests of the engine).
void setPluginMissing(const std::string& file, bool missing);
void setPluginFormats(const std::string& file, const std::vector<std::string>& patterns);
// The proxy text last set, false when none was set or it was set to null.
bool netProxy(std::string& text);
// Forgets every plug-in load, as in a fresh process.
void unloadPlugins();
// The AAC pre-scan option as it stood at the last user-file create (all bits set before any).
DWORD lastUserStreamPrescan();
// The byte length that every user-file channel reports from now on; all bits set (the default) for
// unknown.
void setUserStreamLength(std::uint64_t bytes);

} // namespace BassStandIn
