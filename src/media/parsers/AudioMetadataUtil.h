// Access to single values and pictures in the four tag kinds the parsers use. Every function answers
// false when it is given no tag and then touches nothing.
#pragma once

#include <string>
#include <vector>

#include "native/Util/StringImpl.h"

namespace TagLib {
class String;
namespace ID3v2 {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace MP4 {
class Tag;
}
namespace ASF {
class Tag;
}
} // namespace TagLib

namespace Kelvra {

using PictureBytes = std::vector<char>;

Foundation::StringImpl toWideString(const TagLib::String& text);
TagLib::String toTagString(const Foundation::StringImpl& text);

bool ReadTextFromID3v2Tag(const char* frameId, TagLib::ID3v2::Tag* tag, Foundation::StringImpl& text);
bool ReadTextFromXiphComment(const char* field, TagLib::Ogg::XiphComment* comment, Foundation::StringImpl& text);
bool ReadTextFromMP4Tag(const char* key, TagLib::MP4::Tag* tag, Foundation::StringImpl& text);
bool ReadUIntFromMP4Tag(const char* key, TagLib::MP4::Tag* tag, unsigned& number);
bool ReadTextFromASFTag(const char* name, TagLib::ASF::Tag* tag, Foundation::StringImpl& text);

// The first frame of that id takes the text; a new UTF-8 frame when there is none.
bool WriteTextForID3v2Tag(const char* frameId, TagLib::ID3v2::Tag* tag, const Foundation::StringImpl& text);
bool WriteTextForXiphComment(const char* field, TagLib::Ogg::XiphComment* comment, const Foundation::StringImpl& text);
bool WriteTextForMP4Tag(const char* key, TagLib::MP4::Tag* tag, const Foundation::StringImpl& text);
bool WriteIntForMP4Tag(const char* key, TagLib::MP4::Tag* tag, int number);
// "n" or "n/m" as the number pair of a track or disc item ("trkn", "disk").
bool WritePairForMP4Tag(const char* key, TagLib::MP4::Tag* tag, const Foundation::StringImpl& text);
bool WriteTextForASFTag(const char* name, TagLib::ASF::Tag* tag, const Foundation::StringImpl& text);

// The MIME type a picture of that kind ("png", "jpg", "jpeg") is stored with.
std::string mimeTypeForImageKind(const std::string& kind);

// Pictures. Readers give the kind "png", "jpeg" or, for an MP4 cover of another format, the empty
// text; writers take the kind as an image file's extension ("png", "jpg").
bool ReadAlbumArtFromID3v2Tag(TagLib::ID3v2::Tag* tag, PictureBytes& bytes, std::string& kind);
// Replaces every front cover by one new one; other pictures stay.
bool WriteAlbumArtForID3v2Tag(TagLib::ID3v2::Tag* tag, const PictureBytes& bytes, const std::string& kind);
bool ReadAlbumArtFromMP4Tag(TagLib::MP4::Tag* tag, PictureBytes& bytes, std::string& kind);
// Only into an existing "covr" item: its first cover goes, the new one is appended.
bool WriteAlbumArtForMP4Tag(TagLib::MP4::Tag* tag, const PictureBytes& bytes, const std::string& kind);
bool ReadAlbumArtFromASFTag(TagLib::ASF::Tag* tag, PictureBytes& bytes, std::string& kind);
// The one picture of the tag afterwards.
bool WriteAlbumArtForASFTag(TagLib::ASF::Tag* tag, const PictureBytes& bytes, const std::string& kind);

} // namespace Kelvra
