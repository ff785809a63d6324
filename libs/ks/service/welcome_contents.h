#pragma once
// The built-in contents of the welcome documents (account_welcome.h writes them). Texts are
// UTF-8 Markdown with CRLF line ends; the PDF and the drawing are built once, the same bytes every
// time.
#include <string>
#include <string_view>

namespace ks::service {

std::string welcome_writing_guide();  // variant 1 "welcome.md"
std::string welcome_cheat_sheet();    // variant 2 "welcome.md", no line end after the last line
std::string welcome_samples_page();   // variant 3 "welcome.md"
std::string welcome_todo();           // "samples/todo.md"
// "samples/journal.md" with every "{date}" replaced by `date` ("%y-%m-%d").
std::string welcome_journal(std::string_view date);
const std::string& welcome_pdf();      // "samples/bitcoin.pdf": a complete PDF 1.4 file
const std::string& welcome_drawing();  // "samples/drawing.svg": one line of SVG

// LF line ends made CRLF.
std::string with_crlf(std::string_view text);

}  // namespace ks::service
