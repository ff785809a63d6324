#pragma once
// What `edit` decides on its own, apart from running an editor: the name of the file the editor
// sees and the command line that starts it.
#include <string>
#include <string_view>

#include "cli/editor.h"

namespace kestrelle {

// A document's name as one file name in the run's own folder: "/" and NUL become "_", "." and
// ".." become "_" and "__", an empty name becomes "untitled", and a name longer than a file name
// may be is shortened on a character boundary, keeping its extension.
std::string edit_file_name(std::string_view document_name);

// The shell text that runs `editor` on the file "$1": the custom command line as written, or the
// named editor's program (with the option that makes the visual editors wait).
std::string editor_shell_command(const Editor& editor);

}  // namespace kestrelle
