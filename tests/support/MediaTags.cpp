/*
 * Writes and reads audio tags in test files through TagLib, choosing the file class from the
 * path's extension. The basic-tag functions go through FileRef. The field and picture functions
 * use helpers that open one kind of tag (ID3v2, Xiph comment, MP4 or ASF), run a lambda on it and
 * save when asked. The helpers return false for other extensions, so calls can be chained with ||
 * and the first matching kind wins.
 */
#include "support/MediaTags.h"

#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace TestSupport {

namespace {

std::string extensionOf(const std::string& path)
{
    // The text after the last dot. Without a dot, npos + 1 wraps to 0 and the whole path is
    // returned.
    return path.substr(path.rfind('.') + 1);
}

TagLib::String utf8(const std::string& text)
{
    return TagLib::String(text, TagLib::String::UTF8);
}

TagLib::ByteVector bytesOf(const std::string& data)
{
    // The size is narrowed to unsigned int, the type ByteVector takes.
    return TagLib::ByteVector(data.data(), static_cast<unsigned int>(data.size()));
}

// Runs the action on the file's ID3v2 tag (made when missing) and saves; false for other kinds.
template <typename Action> bool withId3v2(const std::string& path, bool save, Action&& action)
{
    const std::string extension = extensionOf(path);
    if (extension == "mp3") {
        TagLib::MPEG::File file(path.c_str());
        action(file.ID3v2Tag(true));
        // MP3 is saved with only its ID3v2 tag written, as version 2.4, and with no other tag
        // stripped.
        return !save || file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
    }
    if (extension == "aiff") {
        TagLib::RIFF::AIFF::File file(path.c_str());
        action(file.tag());
        return !save || file.save();
    }
    if (extension == "wav") {
        TagLib::RIFF::WAV::File file(path.c_str());
        action(file.ID3v2Tag());
        return !save || file.save();
    }
    if (extension == "flac") {
        TagLib::FLAC::File file(path.c_str());
        // FLAC gets an ID3v2 tag, created when missing, alongside any Xiph comment.
        action(file.ID3v2Tag(true));
        return !save || file.save();
    }
    return false;
}

// The same pattern for Xiph comments: FLAC's is created when missing, and Ogg Vorbis uses the
// file's own.
template <typename Action> bool withXiph(const std::string& path, bool save, Action&& action)
{
    const std::string extension = extensionOf(path);
    if (extension == "flac") {
        TagLib::FLAC::File file(path.c_str());
        action(file.xiphComment(true));
        return !save || file.save();
    }
    if (extension == "ogg") {
        TagLib::Ogg::Vorbis::File file(path.c_str());
        action(file.tag());
        return !save || file.save();
    }
    return false;
}

template <typename Action> bool withMp4(const std::string& path, bool save, Action&& action)
{
    const std::string extension = extensionOf(path);
    if (extension != "m4a" && extension != "mp4")
        return false;
    TagLib::MP4::File file(path.c_str());
    action(file.tag());
    return !save || file.save();
}

template <typename Action> bool withAsf(const std::string& path, bool save, Action&& action)
{
    const std::string extension = extensionOf(path);
    if (extension != "wma" && extension != "wmv")
        return false;
    TagLib::ASF::File file(path.c_str());
    action(file.tag());
    return !save || file.save();
}

// For MP3, AIFF and WAV the field is itself the frame ID. FLAC fields reach ID3v2 only with an
// "id3:" prefix: "id3:TPE1" gives "TPE1". Without the prefix they fall through to the Xiph
// comment.
bool isId3Field(const std::string& path, const std::string& field, std::string& frameId)
{
    const std::string extension = extensionOf(path);
    if (extension == "mp3" || extension == "aiff" || extension == "wav") {
        frameId = field;
        return true;
    }
    if (extension == "flac" && field.rfind("id3:", 0) == 0) {
        frameId = field.substr(4);
        return true;
    }
    return false;
}

} // namespace

// Sets all seven basic fields through FileRef's generic tag, so empty strings and zero numbers are
// set too. Returns false when TagLib cannot open the file or the save fails.
bool setBasicTags(const std::string& path, const BasicTags& tags)
{
    TagLib::FileRef file(path.c_str());
    if (file.isNull())
        return false;
    TagLib::Tag* tag = file.tag();
    tag->setTitle(utf8(tags.title));
    tag->setArtist(utf8(tags.artist));
    tag->setAlbum(utf8(tags.album));
    tag->setGenre(utf8(tags.genre));
    tag->setComment(utf8(tags.comment));
    tag->setYear(tags.year);
    tag->setTrack(tags.track);
    return file.save();
}

// Returns a default BasicTags when the file cannot be read or has no tag; the text comes back as
// UTF-8.
BasicTags readBasicTags(const std::string& path)
{
    BasicTags tags;
    TagLib::FileRef file(path.c_str());
    if (file.isNull() || !file.tag())
        return tags;
    const TagLib::Tag* tag = file.tag();
    tags.title = tag->title().to8Bit(true);
    tags.artist = tag->artist().to8Bit(true);
    tags.album = tag->album().to8Bit(true);
    tags.genre = tag->genre().to8Bit(true);
    tags.comment = tag->comment().to8Bit(true);
    tags.year = tag->year();
    tags.track = tag->track();
    return tags;
}

// Adds a value rather than replacing one. ID3v2 gets a new text frame, Xiph gets addField with
// replace false, MP4 gets the value appended to the item's list, and ASF gets an added attribute.
bool addTagField(const std::string& path, const std::string& field, const std::string& value)
{
    std::string frameId;
    if (isId3Field(path, field, frameId)) {
        return withId3v2(path, true, [&](TagLib::ID3v2::Tag* tag) {
            auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(frameId.c_str()),
                                                                      TagLib::String::UTF8);
            frame->setText(utf8(value));
            tag->addFrame(frame);
        });
    }
    return withXiph(path, true, [&](TagLib::Ogg::XiphComment* comment) { comment->addField(field, utf8(value), false); })
           || withMp4(path, true, [&](TagLib::MP4::Tag* tag) {
                  // Track and disc numbers are int pairs: "3/12" stores (3, 12) and "3" stores (3,
                  // 0). std::stoi throws when either part has no leading number.
                  if (field == "trkn" || field == "disk") {
                      const std::size_t slash = value.find('/');
                      const int second = slash == std::string::npos ? 0 : std::stoi(value.substr(slash + 1));
                      tag->setItem(field, TagLib::MP4::Item(std::stoi(value.substr(0, slash)), second));
                      return;
                  }
                  TagLib::StringList values = tag->contains(field) ? tag->item(field).toStringList() : TagLib::StringList();
                  values.append(utf8(value));
                  tag->setItem(field, TagLib::MP4::Item(values));
              })
           || withAsf(path, true, [&](TagLib::ASF::Tag* tag) { tag->addAttribute(field, TagLib::ASF::Attribute(utf8(value))); });
}

// Picks the tag kind the same way addTagField does. An unknown extension or a missing field gives
// an empty vector.
std::vector<std::string> tagFieldValues(const std::string& path, const std::string& field)
{
    std::vector<std::string> values;
    std::string frameId;
    if (isId3Field(path, field, frameId)) {
        withId3v2(path, false, [&](TagLib::ID3v2::Tag* tag) {
            for (TagLib::ID3v2::Frame* frame : tag->frameList(frameId.c_str()))
                values.push_back(frame->toString().to8Bit(true));
        });
        return values;
    }
    withXiph(path, false, [&](TagLib::Ogg::XiphComment* comment) {
        const auto found = comment->fieldListMap().find(field);
        if (found != comment->fieldListMap().end()) {
            for (const TagLib::String& value : found->second)
                values.push_back(value.to8Bit(true));
        }
    }) || withMp4(path, false, [&](TagLib::MP4::Tag* tag) {
        if (!tag->contains(field))
            return;
        const TagLib::MP4::Item item = tag->item(field);
        if (field == "trkn" || field == "disk") {
            // Read back as "first/second", so a stored (3, 0) comes out as "3/0".
            values.push_back(std::to_string(item.toIntPair().first) + "/" + std::to_string(item.toIntPair().second));
            return;
        }
        for (const TagLib::String& value : item.toStringList())
            values.push_back(value.to8Bit(true));
    }) || withAsf(path, false, [&](TagLib::ASF::Tag* tag) {
        // Title and Author are kept in TagLib's ASF title and artist rather than in the attribute
        // map, so they are read through those accessors.
        if (field == "Title" || field == "Author") {
            values.push_back((field == "Title" ? tag->title() : tag->artist()).to8Bit(true));
            return;
        }
        if (!tag->contains(field))
            return;
        for (const TagLib::ASF::Attribute& attribute : tag->attribute(field))
            values.push_back(attribute.toString().to8Bit(true));
    });
    return values;
}

// Adds one picture to the first tag kind the extension matches. withId3v2 also accepts FLAC, so
// FLAC pictures go into its ID3v2 tag.
bool addPicture(const std::string& path, const TagPicture& picture)
{
    const auto id3 = [&](TagLib::ID3v2::Tag* tag) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
        frame->setMimeType(picture.mimeType);
        frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.type));
        frame->setPicture(bytesOf(picture.data));
        tag->addFrame(frame);
    };
    return withId3v2(path, true, id3) || withMp4(path, true, [&](TagLib::MP4::Tag* tag) {
        TagLib::MP4::CoverArtList covers = tag->contains("covr") ? tag->item("covr").toCoverArtList()
                                                                 : TagLib::MP4::CoverArtList();
        // MP4 cover art records only a format: "image/png" gives PNG, and every other MIME type is
        // stored as JPEG.
        const auto format = picture.mimeType == "image/png" ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG;
        covers.append(TagLib::MP4::CoverArt(format, bytesOf(picture.data)));
        tag->setItem("covr", TagLib::MP4::Item(covers));
    }) || withAsf(path, true, [&](TagLib::ASF::Tag* tag) {
        TagLib::ASF::Picture asfPicture;
        asfPicture.setMimeType(picture.mimeType);
        asfPicture.setType(static_cast<TagLib::ASF::Picture::Type>(picture.type));
        asfPicture.setPicture(bytesOf(picture.data));
        tag->addAttribute("WM/Picture", TagLib::ASF::Attribute(asfPicture));
    });
}

// Tries the tag kinds in the same order as addPicture. An MP4 cover has no picture type or MIME
// type of its own, so each is reported with type 3 and a MIME type derived from its format.
std::vector<TagPicture> readPictures(const std::string& path)
{
    std::vector<TagPicture> pictures;
    const auto text = [](const TagLib::ByteVector& data) { return std::string(data.data(), data.size()); };
    withId3v2(path, false, [&](TagLib::ID3v2::Tag* tag) {
        for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
            auto* apic = static_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            pictures.push_back({apic->mimeType().to8Bit(), apic->type(), text(apic->picture())});
        }
    }) || withMp4(path, false, [&](TagLib::MP4::Tag* tag) {
        if (!tag->contains("covr"))
            return;
        for (const TagLib::MP4::CoverArt& cover : tag->item("covr").toCoverArtList())
            pictures.push_back({cover.format() == TagLib::MP4::CoverArt::PNG ? "image/png" : "image/jpeg", 3, text(cover.data())});
    }) || withAsf(path, false, [&](TagLib::ASF::Tag* tag) {
        if (!tag->contains("WM/Picture"))
            return;
        for (const TagLib::ASF::Attribute& attribute : tag->attribute("WM/Picture")) {
            const TagLib::ASF::Picture picture = attribute.toPicture();
            pictures.push_back({picture.mimeType().to8Bit(), picture.type(), text(picture.picture())});
        }
    });
    return pictures;
}

int id3v2MajorVersion(const std::string& path)
{
    TagLib::MPEG::File file(path.c_str());
    // 0 when the MP3 has no ID3v2 tag; otherwise the major version from the tag header, which is 4
    // after a save through withId3v2.
    return file.hasID3v2Tag() ? static_cast<int>(file.ID3v2Tag()->header()->majorVersion()) : 0;
}

} // namespace TestSupport
