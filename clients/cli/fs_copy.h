#pragma once
// The copy of the command line's data directory that seeds the drive's own. The copy holds the
// account's private key, so it is made private (folders 0700, files 0600) and never half-made:
// a destination that does not exist yet is filled under a temporary name and renamed into place,
// and each file is written under a temporary name and renamed. Nothing already at the
// destination is replaced. Of two first runs at once, the copy renamed first stands and the
// other run takes it as its own.
//
//   copy_data_dir("/home/u/.kestrelle/cli", "/home/u/.kestrelle/drive");
//   // first run: drive/ holds what cli/ holds; later runs: drive/cli/ is topped up
#include <expected>
#include <filesystem>
#include <string>

namespace kestrelle {

// The error is the text after "failed to copy cli -> drive: ".
std::expected<void, std::string> copy_data_dir(const std::filesystem::path& source,
                                               const std::filesystem::path& dest);

}  // namespace kestrelle
