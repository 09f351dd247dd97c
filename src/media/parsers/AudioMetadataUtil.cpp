/*
 * Reads and writes text fields and cover pictures in four TagLib tag kinds: ID3v2, Xiph comments,
 * MP4 and ASF. Strings pass through UTF-8 between the app's wide strings and TagLib's String. When
 * the tag is null or the field is absent, each reader returns false and leaves its text or number
 * output as it was; otherwise it takes the first value stored. Each writer returns false for a
 * null tag. ID3v2 picture frames are read through reparsedPicture, which hands back a frame the
 * caller owns.
 */
#include "media/parsers/AudioMetadataUtil.h"

#include <memory>

#include <taglib/asfpicture.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {

namespace {

const char* const utilCategory = "AudioMetadataUtil";
constexpr int frontCover = TagLib::ID3v2::AttachedPictureFrame::FrontCover;

PictureBytes toBytes(const TagLib::ByteVector& data)
{
    // Copies the whole buffer into app-owned bytes, so the result outlives the TagLib frame or
    // item it came from.
    return PictureBytes(data.data(), data.data() + data.size());
}

TagLib::ByteVector toByteVector(const PictureBytes& bytes)
{
    return TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// An "APIC" frame read again from its rendered bytes with plain (ID3v2.3) frame sizes, or parsed
// directly as a picture frame when that does not give one.
std::unique_ptr<TagLib::ID3v2::AttachedPictureFrame> reparsedPicture(TagLib::ID3v2::Frame* frame, const QString& function)
{
    // render gives the frame's full bytes, header included, which the factory then reads as if
    // they came from a version-3 tag.
    const TagLib::ByteVector bytes = frame->render();
    TagLib::ID3v2::Header plainSizes;
    plainSizes.setMajorVersion(3);
    // createFrame may return null or a frame of another type; the unique_ptr deletes either of
    // these when the function returns.
    std::unique_ptr<TagLib::ID3v2::Frame> parsed(TagLib::ID3v2::FrameFactory::instance()->createFrame(bytes, &plainSizes));
    if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(parsed.get())) {
        KELVRA_LOG_IN(function, Logging::TRACE, utilCategory, "") << "id3AlbumArtUsingSyncSafe";
        // release hands the same object over to the returned pointer, so it is owned once and not
        // deleted here.
        parsed.release();
        return std::unique_ptr<TagLib::ID3v2::AttachedPictureFrame>(picture);
    }
    KELVRA_LOG_IN(function, Logging::TRACE, utilCategory, "") << "id3AlbumArtIgnoredSyncSafe";
    // The fallback parses the rendered bytes with the picture frame's own constructor, so callers
    // always receive a non-null frame.
    return std::make_unique<TagLib::ID3v2::AttachedPictureFrame>(bytes);
}

std::string kindOfMimeType(const TagLib::String& mimeType)
{
    // Anything other than exactly "image/png", including an empty or unknown type, is treated as
    // JPEG.
    return mimeType == "image/png" ? "png" : "jpeg";
}

} // namespace

Foundation::StringImpl toWideString(const TagLib::String& text)
{
    // to8Bit(true) gives UTF-8, which toWide then converts to the app's string.
    return Foundation::toWide(text.to8Bit(true));
}

TagLib::String toTagString(const Foundation::StringImpl& text)
{
    return TagLib::String(Foundation::toUtf8(text), TagLib::String::UTF8);
}

bool ReadTextFromID3v2Tag(const char* frameId, TagLib::ID3v2::Tag* tag, Foundation::StringImpl& text)
{
    if (!tag)
        return false;
    // Only the first frame with this id is read; further frames with the same id are ignored.
    const TagLib::ID3v2::FrameList& frames = tag->frameList(frameId);
    if (frames.isEmpty())
        return false;
    // A text frame joins its strings; any other frame of a text id gives its own text form.
    text = toWideString(frames.front()->toString());
    return true;
}

bool ReadTextFromXiphComment(const char* field, TagLib::Ogg::XiphComment* comment, Foundation::StringImpl& text)
{
    // A comment with no fields is rejected before any lookup; otherwise the first value of the
    // field is taken.
    if (!comment || comment->fieldCount() == 0)
        return false;
    const TagLib::Ogg::FieldListMap& fields = comment->fieldListMap();
    const auto found = fields.find(field);
    if (found == fields.end() || found->second.isEmpty())
        return false;
    text = toWideString(found->second.front());
    return true;
}

bool ReadTextFromMP4Tag(const char* key, TagLib::MP4::Tag* tag, Foundation::StringImpl& text)
{
    if (!tag || !tag->contains(key))
        return false;
    const TagLib::StringList strings = tag->item(key).toStringList();
    if (strings.isEmpty())
        return false;
    text = toWideString(strings.front());
    return true;
}

bool ReadUIntFromMP4Tag(const char* key, TagLib::MP4::Tag* tag, unsigned& number)
{
    if (!tag || !tag->contains(key))
        return false;
    const TagLib::MP4::Item item = tag->item(key);
    // Track and disc numbers are stored as (number, total) pairs, so only the number is kept: a
    // "trkn" of 3 of 12 gives 3. Every other key is read as a plain unsigned value.
    number = std::string(key) == "disk" || std::string(key) == "trkn" ? static_cast<unsigned>(item.toIntPair().first)
                                                                      : item.toUInt();
    return true;
}

bool ReadTextFromASFTag(const char* name, TagLib::ASF::Tag* tag, Foundation::StringImpl& text)
{
    if (!tag || !tag->contains(name))
        return false;
    const TagLib::ASF::AttributeList attributes = tag->attribute(name);
    if (attributes.isEmpty())
        return false;
    text = toWideString(attributes.front().toString());
    return true;
}

bool WriteTextForID3v2Tag(const char* frameId, TagLib::ID3v2::Tag* tag, const Foundation::StringImpl& text)
{
    if (!tag)
        return false;
    const TagLib::ID3v2::FrameList& frames = tag->frameList(frameId);
    if (frames.isEmpty()) {
        // A missing frame is created as UTF-8 text and handed to the tag by addFrame, which takes
        // ownership; otherwise only the first existing frame is overwritten.
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame(frameId, TagLib::String::UTF8);
        frame->setText(toTagString(text));
        tag->addFrame(frame);
    } else {
        frames.front()->setText(toTagString(text));
    }
    return true;
}

bool WriteTextForXiphComment(const char* field, TagLib::Ogg::XiphComment* comment, const Foundation::StringImpl& text)
{
    if (!comment)
        return false;
    // The true argument replaces every existing value of the field with this one instead of adding
    // another.
    comment->addField(field, toTagString(text), true);
    return true;
}

bool WriteTextForMP4Tag(const char* key, TagLib::MP4::Tag* tag, const Foundation::StringImpl& text)
{
    if (!tag)
        return false;
    // setItem replaces any earlier item under the key with a one-string list.
    tag->setItem(key, TagLib::MP4::Item(TagLib::StringList(toTagString(text))));
    return true;
}

bool WriteIntForMP4Tag(const char* key, TagLib::MP4::Tag* tag, int number)
{
    if (!tag)
        return false;
    tag->setItem(key, TagLib::MP4::Item(number));
    return true;
}

bool WritePairForMP4Tag(const char* key, TagLib::MP4::Tag* tag, const Foundation::StringImpl& text)
{
    if (!tag)
        return false;
    const std::size_t slash = text.find(u'/');
    // Parses "number/total". "3/12" gives slash = 1, first 3 and second 12; "5" has no slash, so
    // substr keeps the whole text and the total is 0.
    const int first = Foundation::toInt(text.substr(0, slash));
    const int second = slash == Foundation::StringImpl::npos ? 0 : Foundation::toInt(text.substr(slash + 1));
    tag->setItem(key, TagLib::MP4::Item(first, second));
    return true;
}

bool WriteTextForASFTag(const char* name, TagLib::ASF::Tag* tag, const Foundation::StringImpl& text)
{
    if (!tag)
        return false;
    // setAttribute replaces all attributes of this name with the single string.
    tag->setAttribute(name, TagLib::ASF::Attribute(toTagString(text)));
    return true;
}

std::string mimeTypeForImageKind(const std::string& kind)
{
    // Any kind but "png", including an empty one, is written as JPEG.
    return kind == "png" ? "image/png" : "image/jpeg";
}

bool ReadAlbumArtFromID3v2Tag(TagLib::ID3v2::Tag* tag, PictureBytes& bytes, std::string& kind)
{
    kind.clear();
    if (!tag)
        return false;
    int typeTaken = -1;
    // Each non-empty picture overwrites bytes, so a front cover ends the search; without one, the
    // last non-empty picture wins. Back cover, front cover, artist give the front cover; back
    // cover, then artist give the artist picture.
    for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
        const auto picture = reparsedPicture(frame, KELVRA_FUNCTION);
        kind = kindOfMimeType(picture->mimeType());
        if (picture->picture().isEmpty())
            continue;
        bytes = toBytes(picture->picture());
        typeTaken = picture->type();
        if (typeTaken == frontCover)
            break;
    }
    if (bytes.empty())
        return false;
    KELVRA_LOG(Logging::TRACE, utilCategory, "") << "id3AlbumArtType: type=" << std::to_string(typeTaken);
    return true;
}

bool WriteAlbumArtForID3v2Tag(TagLib::ID3v2::Tag* tag, const PictureBytes& bytes, const std::string& kind)
{
    if (!tag)
        return false;
    // Frames are removed one per pass and the walk then restarts, because removing a frame changes
    // the list being walked; the loop ends after a pass that removes nothing. Only front covers
    // are removed; other picture types stay.
    for (bool removed = true; removed;) {
        removed = false;
        for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
            if (reparsedPicture(frame, KELVRA_FUNCTION)->type() == frontCover) {
                tag->removeFrame(frame, true);
                removed = true;
                break;
            }
        }
    }
    // addFrame passes ownership of the new frame to the tag.
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame();
    picture->setMimeType(mimeTypeForImageKind(kind));
    picture->setPicture(toByteVector(bytes));
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    tag->addFrame(picture);
    return true;
}

bool ReadAlbumArtFromMP4Tag(TagLib::MP4::Tag* tag, PictureBytes& bytes, std::string& kind)
{
    kind.clear();
    if (!tag || !tag->contains("covr"))
        return false;
    const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
    if (covers.isEmpty())
        return false;
    // Only the first cover is read; a format other than JPEG or PNG leaves kind empty but still
    // returns the bytes.
    const TagLib::MP4::CoverArt& cover = covers.front();
    bytes = toBytes(cover.data());
    if (cover.format() == TagLib::MP4::CoverArt::JPEG)
        kind = "jpeg";
    else if (cover.format() == TagLib::MP4::CoverArt::PNG)
        kind = "png";
    return !bytes.empty();
}

bool WriteAlbumArtForMP4Tag(TagLib::MP4::Tag* tag, const PictureBytes& bytes, const std::string& kind)
{
    if (!tag || !tag->contains("covr"))
        return false;
    const auto format = kind == "png" ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG;
    TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
    // The first cover is replaced by the new one, which is added at the end: covers A, B become B,
    // new.
    if (!covers.isEmpty())
        covers.erase(covers.begin());
    covers.append(TagLib::MP4::CoverArt(format, toByteVector(bytes)));
    tag->setItem("covr", TagLib::MP4::Item(covers));
    return tag->save();
}

bool ReadAlbumArtFromASFTag(TagLib::ASF::Tag* tag, PictureBytes& bytes, std::string& kind)
{
    kind.clear();
    if (!tag || !tag->contains("WM/Picture"))
        return false;
    const TagLib::ASF::AttributeList pictures = tag->attribute("WM/Picture");
    if (pictures.isEmpty())
        return false;
    // The first picture attribute is taken, whatever its picture type.
    const TagLib::ASF::Picture picture = pictures.front().toPicture();
    bytes = toBytes(picture.picture());
    kind = kindOfMimeType(picture.mimeType());
    return !bytes.empty();
}

bool WriteAlbumArtForASFTag(TagLib::ASF::Tag* tag, const PictureBytes& bytes, const std::string& kind)
{
    if (!tag)
        return false;
    TagLib::ASF::Picture picture;
    picture.setType(TagLib::ASF::Picture::FrontCover);
    picture.setMimeType(mimeTypeForImageKind(kind));
    picture.setPicture(toByteVector(bytes));
    // Replaces every earlier picture attribute with this single front cover.
    tag->setAttribute("WM/Picture", TagLib::ASF::Attribute(picture));
    return true;
}

} // namespace Kelvra
