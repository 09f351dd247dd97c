// The local album id: a 32-bit hash of the album name and the sort album-artist name, letter case of
// a to z ignored. Tracks and albums compute it alike, so an album's id equals its tracks' album id.
#pragma once

#include <cstdint>
#include <string>

std::uint32_t computeAlbumId(const std::string& albumName, const std::string& sortAlbumArtistName);
