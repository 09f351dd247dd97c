// Tags of the media files that tests make, set and read back with TagLib directly, so that a test of
// the program's parsers compares against the file itself.
#pragma once

#include <string>
#include <vector>

namespace TestSupport {

struct BasicTags {
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string comment;
    unsigned year = 0;
    unsigned track = 0;
};

// The generic tag of any kind (ID3v2 for mp3, aiff and wav).
bool setBasicTags(const std::string& path, const BasicTags& tags);
BasicTags readBasicTags(const std::string& path);

// A value of the format's own field: an ID3v2 frame id for mp3, aiff and wav (and for flac with the
// prefix "id3:", which gives the file an ID3v2 tag), a Xiph name for flac and ogg, an MP4 key for m4a
// and mp4 ("\251nam"), an ASF attribute for wma and wmv. Adding to a field that holds values adds one
// more (another frame, another value).
bool addTagField(const std::string& path, const std::string& field, const std::string& value);
// Every value of the field, in file order.
std::vector<std::string> tagFieldValues(const std::string& path, const std::string& field);

struct TagPicture {
    std::string mimeType;
    int type = 3; // front cover
    std::string data;
};

// "APIC" frames (mp3, aiff, wav; flac into an ID3v2 tag), "covr" covers (m4a, mp4; "image/png" gives
// a PNG cover, anything else JPEG) or "WM/Picture" attributes (wma, wmv).
bool addPicture(const std::string& path, const TagPicture& picture);
std::vector<TagPicture> readPictures(const std::string& path);

// The major version of an MP3 file's ID3v2 tag; 0 without one.
int id3v2MajorVersion(const std::string& path);

} // namespace TestSupport
