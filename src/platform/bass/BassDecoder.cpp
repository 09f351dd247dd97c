/*
 * Decodes audio through FFmpeg into interleaved stereo float samples at a chosen output rate.
 * Decoder reads a container from a ByteSource through a custom AVIO context, refuses codecs for
 * which pluginLoadedFor answers false, and hands out one decoded frame per decode call. Its seek
 * restarts from an earlier keyframe and trims output up to the asked frame. UserFileDecoder parses
 * raw ADTS bytes fetched through caller procedures, and takes a CallbackGate's lock around every
 * read and seek. Both decoders share the resampler helpers, which rebuild the resampler whenever a
 * frame's format changes.
 */
#include <cstdio>
#include <mutex>

#include <sys/stat.h>

#include "platform/bass/BassInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace BassStandIn {

// Open fails with BASS_ERROR_FILEFORM when this answers false for the chosen stream's codec.
bool pluginLoadedFor(int codecId, bool* needsPlugin);

namespace {

class FileSource : public ByteSource {
public:
    explicit FileSource(std::FILE* file)
        : m_file(file)
    {
    }
    ~FileSource() override { std::fclose(m_file); }

    // fread returns 0 at the end of the file or on an error, and this becomes AVERROR_EOF, which
    // ends FFmpeg's reading. A short read is passed on as it is.
    int read(std::uint8_t* buffer, int size) override
    {
        const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), m_file);
        return got == 0 ? AVERROR_EOF : static_cast<int>(got);
    }

    std::int64_t seek(std::int64_t offset, int whence) override
    {
        // AVSEEK_SIZE asks for the total size without moving: the position is saved, the end is
        // measured, and the position is restored.
        if (whence == AVSEEK_SIZE) {
            const long here = std::ftell(m_file);
            std::fseek(m_file, 0, SEEK_END);
            const long size = std::ftell(m_file);
            std::fseek(m_file, here, SEEK_SET);
            return size;
        }
        // AVSEEK_FORCE is stripped so that fseek gets a plain SEEK_SET, SEEK_CUR or SEEK_END; the
        // answer is the new absolute position.
        if (std::fseek(m_file, static_cast<long>(offset), whence & ~AVSEEK_FORCE) != 0)
            return AVERROR(EINVAL);
        return std::ftell(m_file);
    }

private:
    std::FILE* m_file;
};

// FFmpeg's opaque pointer is the ByteSource that open passed to avio_alloc_context.
int readPacket(void* opaque, std::uint8_t* buffer, int size)
{
    return static_cast<ByteSource*>(opaque)->read(buffer, size);
}

std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence)
{
    return static_cast<ByteSource*>(opaque)->seek(offset, whence);
}

// Interleaved stereo floats at the output rate, whatever the decoder gives.
bool makeStereoResampler(SwrContext** resampler, const AVChannelLayout& layout, AVSampleFormat format, int rate,
                         int outputRate)
{
    // Any earlier resampler is freed first, so after a failure the pointer is left null or
    // unusable and the caller reports an error.
    swr_free(resampler);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout input;
    // An unspecified channel order is replaced by FFmpeg's default layout for that many channels.
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&input, layout.nb_channels);
    else
        av_channel_layout_copy(&input, &layout);
    const int result = swr_alloc_set_opts2(resampler, &stereo, AV_SAMPLE_FMT_FLT, outputRate, &input, format, rate,
                                           0, nullptr);
    av_channel_layout_uninit(&input);
    if (result < 0)
        return false;
    // A mono source plays at full level on both sides, not at the centre's reduced level.
    if (layout.nb_channels == 1) {
        // The one input channel feeds both output rows at gain 1.0. The stride of 1 is the
        // distance between the rows, and the matrix must be set before swr_init.
        const double matrix[2] = {1.0, 1.0};
        swr_set_matrix(*resampler, matrix, 1);
    }
    return swr_init(*resampler) >= 0;
}

bool makeStereoResampler(SwrContext** resampler, const AVCodecContext* codec, int outputRate)
{
    return makeStereoResampler(resampler, codec->ch_layout, codec->sample_fmt, codec->sample_rate, outputRate);
}

// Compares the resampler's input rate, sample format and channel count with the frame's. Only the
// count of channels is compared, not their order, and an option that cannot be read counts as a
// mismatch.
bool resamplerTakesFrame(SwrContext* resampler, const AVFrame* frame)
{
    std::int64_t rate = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout layout{};
    const bool read = av_opt_get_int(resampler, "in_sample_rate", 0, &rate) >= 0
        && av_opt_get_sample_fmt(resampler, "in_sample_fmt", 0, &format) >= 0
        && av_opt_get_chlayout(resampler, "in_chlayout", 0, &layout) >= 0;
    const bool same = read && rate == frame->sample_rate && format == frame->format
        && layout.nb_channels == frame->ch_layout.nb_channels;
    av_channel_layout_uninit(&layout);
    return same;
}

// Appends the frame's samples (null: what the resampler still holds), less the first skipOutput.
void resampleFrame(SwrContext* resampler, const AVFrame* input, int skipOutput, std::vector<float>& out)
{
    // swr_get_out_samples bounds the output frames for this input plus what is already buffered;
    // two floats are needed per frame.
    const int capacity = swr_get_out_samples(resampler, input ? input->nb_samples : 0);
    if (capacity <= 0)
        return;
    std::vector<float> converted(static_cast<std::size_t>(capacity) * 2);
    std::uint8_t* target = reinterpret_cast<std::uint8_t*>(converted.data());
    const int made = swr_convert(resampler, &target, capacity,
                                 input ? const_cast<const std::uint8_t**>(input->extended_data) : nullptr,
                                 input ? input->nb_samples : 0);
    // Also covers an error return. For example, with made 1024 and skipOutput 100, the floats from
    // 200 up to 2047 are appended.
    if (made <= skipOutput)
        return;
    out.insert(out.end(), converted.begin() + skipOutput * 2, converted.begin() + made * 2);
}

// An AAC stream may change its channels or rate between frames: the resampler is made again for a
// frame it was not made for (once handed the frame's planes as if they were the old ones and read past
// them), after passing on what the old one still holds.
bool fitResamplerToFrame(SwrContext** resampler, const AVFrame* frame, int outputRate, std::vector<float>& out)
{
    if (*resampler && resamplerTakesFrame(*resampler, frame))
        return true;
    if (*resampler)
        resampleFrame(*resampler, nullptr, 0, out);
    return makeStereoResampler(resampler, frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                               frame->sample_rate, outputRate);
}

void quietFfmpeg()
{
    // FFmpeg's own notes (timestamps of padded frames and the like) stay out of the program's output.
    static std::once_flag quiet;
    // call_once sets FFmpeg's global log level once per process, however many decoders are made.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
}

} // namespace

// Writes the byte length to size, or 0 when it cannot be measured, and returns null for a folder
// or a file that cannot be opened.
std::shared_ptr<ByteSource> openFileSource(const std::string& utf8Path, std::uint64_t* size)
{
    // A folder opens for reading here, but it is no file to the library.
    struct stat status;
    if (::stat(utf8Path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return nullptr;
    std::FILE* file = std::fopen(utf8Path.c_str(), "rb");
    if (!file)
        return nullptr;
    auto source = std::make_shared<FileSource>(file);
    const std::int64_t length = source->seek(0, AVSEEK_SIZE);
    *size = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    return source;
}

// Owns every FFmpeg object of one Decoder. The destructor frees the format context before the AVIO
// context it reads through, and frees the AVIO buffer through io->buffer, since FFmpeg may replace
// that buffer.
struct Decoder::Impl {
    std::shared_ptr<ByteSource> source;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVStream* stream = nullptr;
    int streamIndex = -1;
    int outputRate = 0;
    // In source frames; stays -1 when neither the stream nor the container gives a duration.
    std::int64_t lengthFrames = -1;
    bool inputEnded = false;
    bool outputEnded = false;
    // After a seek: the source frame the output must start at, -1 once reached.
    std::int64_t seekTarget = -1;

    ~Impl()
    {
        swr_free(&resampler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool makeResampler() { return makeStereoResampler(&resampler, codec, outputRate); }

    // After a seek, the start of the first decoded frame decides how much to trim. For example,
    // with seekTarget 44100 at 44100 Hz, a 1024-sample frame starting at 43008 gives skip 1092, so
    // it is dropped whole. The next frame starts at 44032, giving skip 68, which is rescaled to 74
    // output frames at 48000 Hz.
    void convert(const AVFrame* input, std::vector<float>& out)
    {
        int skipOutput = 0;
        if (input && seekTarget >= 0) {
            const std::int64_t timestamp =
                input->best_effort_timestamp != AV_NOPTS_VALUE ? input->best_effort_timestamp : input->pts;
            // A frame with no timestamp ends the trimming, and the frame is kept whole.
            if (timestamp != AV_NOPTS_VALUE) {
                const std::int64_t first =
                    av_rescale_q(timestamp - startTime(), stream->time_base, AVRational{1, codec->sample_rate});
                const std::int64_t skip = seekTarget - first;
                if (skip >= input->nb_samples)
                    return;
                if (skip > 0)
                    skipOutput = static_cast<int>(av_rescale(skip, outputRate, codec->sample_rate));
            }
            // Reached once a frame covers the target, so later frames pass untrimmed.
            seekTarget = -1;
        }
        // Flushing (a null input) skips the refit and drains the current resampler.
        if (input && !fitResamplerToFrame(&resampler, input, outputRate, out))
            return;
        resampleFrame(resampler, input, skipOutput, out);
    }

    // A stream with an unknown start time counts from 0.
    std::int64_t startTime() const { return stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time; }
};

Decoder::Decoder()
    : m_impl(std::make_unique<Impl>())
{
    quietFfmpeg();
}

Decoder::~Decoder() = default;

// Each failing step returns its BASS error code. Whatever was allocated by then stays in Impl, and
// Impl's destructor frees it.
int Decoder::open(std::shared_ptr<ByteSource> source, int outputRate, bool sourceSeekable)
{
    Impl& d = *m_impl;
    d.source = std::move(source);
    d.outputRate = outputRate;
    constexpr int bufferSize = 32768;
    // The buffer passes to the AVIO context and is freed here only when that context could not be
    // made.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
    // The write flag is 0, so the context is read-only; the source is the opaque pointer handed
    // back to readPacket and seekPacket.
    d.io = avio_alloc_context(buffer, bufferSize, 0, d.source.get(), &readPacket, nullptr, &seekPacket);
    if (!d.io) {
        av_free(buffer);
        return BASS_ERROR_MEM;
    }
    // Without AVIO_SEEKABLE_NORMAL, FFmpeg's probing and seeking do not seek the source.
    d.io->seekable = sourceSeekable ? AVIO_SEEKABLE_NORMAL : 0;
    d.format = avformat_alloc_context();
    d.format->pb = d.io;
    // AVFMT_FLAG_CUSTOM_IO keeps avformat_close_input from closing pb, which the Impl destructor
    // frees itself.
    d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&d.format, nullptr, nullptr, nullptr) < 0)
        return BASS_ERROR_FILEFORM;
    if (avformat_find_stream_info(d.format, nullptr) < 0)
        return BASS_ERROR_FILEFORM;
    d.streamIndex = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (d.streamIndex < 0)
        return BASS_ERROR_FILEFORM;
    d.stream = d.format->streams[d.streamIndex];
    bool needsPlugin = false;
    if (!pluginLoadedFor(d.stream->codecpar->codec_id, &needsPlugin))
        return BASS_ERROR_FILEFORM;
    const AVCodec* decoder = avcodec_find_decoder(d.stream->codecpar->codec_id);
    if (!decoder)
        return BASS_ERROR_CODEC;
    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec || avcodec_parameters_to_context(d.codec, d.stream->codecpar) < 0
        || avcodec_open2(d.codec, decoder, nullptr) < 0)
        return BASS_ERROR_CODEC;
    // A decoder that opened but reports no rate or no channels gives the resampler nothing to work
    // from.
    if (d.codec->sample_rate <= 0 || d.codec->ch_layout.nb_channels <= 0)
        return BASS_ERROR_FILEFORM;
    if (!d.makeResampler())
        return BASS_ERROR_FORMAT;
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.packet || !d.frame)
        return BASS_ERROR_MEM;
    // Rescales the duration to source frames. For example, a duration of 90000 in time base
    // 1/90000 at 44100 Hz gives 44100 frames. Failing that, the container's duration in
    // AV_TIME_BASE microseconds is used.
    if (d.stream->duration != AV_NOPTS_VALUE && d.stream->duration > 0)
        d.lengthFrames = av_rescale_q(d.stream->duration, d.stream->time_base, AVRational{1, d.codec->sample_rate});
    else if (d.format->duration != AV_NOPTS_VALUE && d.format->duration > 0)
        d.lengthFrames = av_rescale(d.format->duration, d.codec->sample_rate, AV_TIME_BASE);
    return BASS_OK;
}

// Changes the AVIO seekable flag after open; FFmpeg checks it on later seeks.
void Decoder::setSeekable(bool seekable)
{
    m_impl->io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
}

// Takes a decoded frame when one is ready, and otherwise feeds the next packet. Each true return
// follows exactly one frame, which may append nothing if trimming dropped it. False comes once the
// decoder is drained and the resampler's remainder appended. Packets of other streams are
// discarded.
bool Decoder::decode(std::vector<float>& out)
{
    Impl& d = *m_impl;
    while (!d.outputEnded) {
        const int received = avcodec_receive_frame(d.codec, d.frame);
        if (received == 0) {
            d.convert(d.frame, out);
            av_frame_unref(d.frame);
            return true;
        }
        if (received != AVERROR(EAGAIN)) {
            // The decoder is drained (or broken): what the resampler still holds ends the source.
            d.convert(nullptr, out);
            d.outputEnded = true;
            break;
        }
        // At the end of the input, a null packet puts the decoder into draining. Later receives
        // give its buffered frames and then AVERROR_EOF, which ends the output.
        if (av_read_frame(d.format, d.packet) < 0) {
            avcodec_send_packet(d.codec, nullptr);
            d.inputEnded = true;
            continue;
        }
        if (d.packet->stream_index == d.streamIndex)
            avcodec_send_packet(d.codec, d.packet);
        av_packet_unref(d.packet);
    }
    return false;
}

// Converts sourceFrame to the stream's time base plus its start time. AVSEEK_FLAG_BACKWARD lands
// on a keyframe at or before it, and convert trims up to sourceFrame. Flushing the codec and
// rebuilding the resampler drop everything from before the seek. The ended flags are cleared, so
// decode works again even after the end.
void Decoder::seek(std::int64_t sourceFrame)
{
    Impl& d = *m_impl;
    const std::int64_t timestamp =
        av_rescale_q(sourceFrame, AVRational{1, d.codec->sample_rate}, d.stream->time_base) + d.startTime();
    av_seek_frame(d.format, d.streamIndex, timestamp, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(d.codec);
    d.makeResampler();
    d.inputEnded = false;
    d.outputEnded = false;
    d.seekTarget = sourceFrame;
}

int Decoder::sourceRate() const
{
    // Needs a successful open, since codec is set only there.
    return m_impl->codec->sample_rate;
}

int Decoder::sourceChannels() const
{
    return m_impl->codec->ch_layout.nb_channels;
}

std::int64_t Decoder::lengthFrames() const
{
    return m_impl->lengthFrames;
}

// ---- user files of ADTS frames

namespace {

// The read procedure's answer for the end of the file.
constexpr DWORD userEndOfFile = 0xFFFFFFFFu;
// Bytes asked of the read procedure per call; input grows by at most this much per read.
constexpr DWORD userReadSize = 16384;

} // namespace

// Holds the caller's procedures and user pointer, the gate shared with whoever closes the stream,
// the ADTS parser and decoder, and an input buffer whose bytes before inputPosition are already
// parsed.
struct UserFileDecoder::Impl {
    BASS_FILEPROCS procs{};
    void* user = nullptr;
    std::shared_ptr<CallbackGate> gate;
    AVCodecParserContext* parser = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int outputRate = 0;
    std::vector<std::uint8_t> input;
    std::size_t inputPosition = 0;
    bool fileEnded = false;
    bool draining = false;
    bool outputEnded = false;
    // Frames decoded by open, handed out by the first decode.
    std::vector<float> opened;

    ~Impl()
    {
        swr_free(&resampler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (parser)
            av_parser_close(parser);
    }

    enum class Read { Bytes, Nothing, End, Closed };

    // One call of the read procedure, appended to the input.
    Read readMore()
    {
        // Parsed bytes are dropped before each read, so the buffer holds only unparsed input plus
        // the new block.
        if (inputPosition > 0) {
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(inputPosition));
            inputPosition = 0;
        }
        const std::size_t before = input.size();
        input.resize(before + userReadSize);
        DWORD got;
        {
            std::lock_guard<std::recursive_mutex> guard(gate->lock);
            // Under the gate's lock, a closed gate answers end of file in place of a call to the
            // procedure.
            got = gate->closed ? userEndOfFile : procs.read(input.data() + before, userReadSize, user);
        }
        // An answer larger than the block counts as end of file too. In each case the unfilled
        // tail is cut off: for example, 5000 bytes read leave the input at before plus 5000.
        if (got == userEndOfFile || got > userReadSize) {
            input.resize(before);
            return Read::End;
        }
        input.resize(before + got);
        return got == 0 ? Read::Nothing : Read::Bytes;
    }

    // The next whole frame from the input into the decoder; false when the input holds none.
    bool sendFrame()
    {
        // Also runs on empty input once the file has ended, so the parser is given zero bytes and
        // can flush a frame it still holds.
        while (inputPosition < input.size() || fileEnded) {
            std::uint8_t* data = nullptr;
            int size = 0;
            const int left = static_cast<int>(input.size() - inputPosition);
            // The parser consumes bytes until it has one whole ADTS frame in data and size; the
            // bytes it consumed advance inputPosition even when no frame is out yet.
            const int used = av_parser_parse2(parser, codec, &data, &size, input.data() + inputPosition, left,
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0)
                return false;
            inputPosition += static_cast<std::size_t>(used);
            if (size > 0) {
                // The packet points into the parser's memory, which stays valid only until the
                // next parse call; the send happens before that.
                packet->data = data;
                packet->size = size;
                avcodec_send_packet(codec, packet);
                return true;
            }
            // Zero bytes were given and no frame came out, so the parser holds nothing more.
            if (left == 0)
                return false;
            // No progress on the bytes left, so more input is needed first.
            if (used == 0 && size == 0)
                return false;
        }
        return false;
    }

    // Decoded frames appended; Nothing when the file had no data yet, End once everything is out.
    Read step(std::vector<float>& out)
    {
        // Tries, in order: a decoded frame, then a parsed frame to send, then draining once the
        // file has ended, then one more read. Nothing leaves every field as it stands, so the next
        // call resumes where this one stopped.
        while (!outputEnded) {
            const int received = avcodec_receive_frame(codec, frame);
            if (received == 0) {
                // A frame no resampler can be built for ends the output.
                if (!fitResamplerToFrame(&resampler, frame, outputRate, out))
                    return Read::End;
                resampleFrame(resampler, frame, 0, out);
                av_frame_unref(frame);
                return Read::Bytes;
            }
            if (received != AVERROR(EAGAIN)) {
                if (resampler)
                    resampleFrame(resampler, nullptr, 0, out);
                outputEnded = true;
                break;
            }
            if (sendFrame())
                continue;
            // The decoder is already draining and there is nothing left to send, so the output
            // ends.
            if (draining) {
                outputEnded = true;
                break;
            }
            if (fileEnded) {
                // The file has ended and the parser is flushed; a null packet starts the decoder's
                // drain.
                avcodec_send_packet(codec, nullptr);
                draining = true;
                continue;
            }
            const Read read = readMore();
            if (read == Read::Nothing)
                return Read::Nothing;
            if (read == Read::End)
                fileEnded = true;
        }
        return Read::End;
    }

    // After a source seek, drops every parsed and decoded byte from before it. A new parser
    // forgets any partial frame, and the codec is flushed. The resampler is rebuilt for the
    // codec's current format, or left null if none was made yet. Answers false when the parser or
    // resampler cannot be made.
    bool reset()
    {
        if (parser)
            av_parser_close(parser);
        parser = av_parser_init(AV_CODEC_ID_AAC);
        avcodec_flush_buffers(codec);
        if (resampler && !makeStereoResampler(&resampler, codec, outputRate))
            return false;
        input.clear();
        inputPosition = 0;
        fileEnded = false;
        draining = false;
        outputEnded = false;
        opened.clear();
        return parser != nullptr;
    }
};

UserFileDecoder::UserFileDecoder(const BASS_FILEPROCS& procs, void* user, std::shared_ptr<CallbackGate> gate)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->procs = procs;
    m_impl->user = user;
    m_impl->gate = std::move(gate);
    quietFfmpeg();
}

UserFileDecoder::~UserFileDecoder() = default;

int UserFileDecoder::open(int outputRate)
{
    Impl& d = *m_impl;
    d.outputRate = outputRate;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!decoder)
        return BASS_ERROR_CODEC;
    d.codec = avcodec_alloc_context3(decoder);
    d.parser = av_parser_init(AV_CODEC_ID_AAC);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    // Checked together after all four allocations; whatever was made is freed by Impl's
    // destructor.
    if (!d.codec || !d.parser || !d.packet || !d.frame)
        return BASS_ERROR_MEM;
    if (avcodec_open2(d.codec, decoder, nullptr) < 0)
        return BASS_ERROR_CODEC;
    // The rate and channels are known from the first decoded frame; the create never waits for data.
    if (d.step(d.opened) != Impl::Read::Bytes || d.codec->sample_rate <= 0 || d.codec->ch_layout.nb_channels <= 0)
        return BASS_ERROR_FILEFORM;
    return BASS_OK;
}

bool UserFileDecoder::decode(std::vector<float>& out)
{
    Impl& d = *m_impl;
    // m_starved marks a true return that stopped for lack of data rather than at the end, so the
    // caller can try again later.
    m_starved = false;
    // The first call hands out the frames open decoded, without reading.
    if (!d.opened.empty()) {
        out.insert(out.end(), d.opened.begin(), d.opened.end());
        d.opened.clear();
        return true;
    }
    const Impl::Read result = d.step(out);
    m_starved = result == Impl::Read::Nothing;
    return result != Impl::Read::End;
}

// The position goes to the caller's seek procedure, under the gate's lock. This fails when the
// gate is closed, when there is no seek procedure, or when the procedure refuses. reset then drops
// the old state, so decoding resumes from the bytes at the new position.
bool UserFileDecoder::seekSource(std::uint64_t position)
{
    Impl& d = *m_impl;
    {
        std::lock_guard<std::recursive_mutex> guard(d.gate->lock);
        if (d.gate->closed || !d.procs.seek || !d.procs.seek(position, d.user))
            return false;
    }
    return d.reset();
}

int UserFileDecoder::sourceRate() const
{
    // Needs a successful open, since codec is set only there.
    return m_impl->codec->sample_rate;
}

int UserFileDecoder::sourceChannels() const
{
    return m_impl->codec->ch_layout.nb_channels;
}

} // namespace BassStandIn
