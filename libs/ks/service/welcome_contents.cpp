/*
 * Produces the contents of the welcome documents: Markdown pages kept as literals, a PDF assembled
 * from its objects, and an SVG drawing generated from a fixed seed. The Markdown is written here
 * with plain line feeds and passes through `with_crlf` on its way out, so callers get it ready to
 * store. The PDF and the drawing skip that step, since the PDF's table of byte offsets would no
 * longer match. Both are built on first use and kept for the life of the process.
 */
#include "ks/service/welcome_contents.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/uuid.h"

namespace ks::service {

// Puts a carriage return before each line feed. The input must have bare line feeds: "a\r\n" would
// come out as "a\r\r\n". Working byte by byte is fine for UTF-8, where the byte of a line feed
// never occurs inside a longer character.
std::string with_crlf(std::string_view text) {
  std::string out;
  // Leaves room for one added byte per 16 of text; with shorter lines the string just grows
  // further.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string welcome_writing_guide() {
  // The text starts right after the opening parenthesis, as a line break there would become an
  // empty first line of the document.
  return with_crlf(R"(# Writing in Markdown

Your notes are plain Markdown: text with a little punctuation, readable anywhere and yours to take to any other app.

The punctuation looks a lot like the style it makes, and the toolbar can put it in for you when you would rather not type it.

## Styles

- *italic*: one asterisk on each side
- **bold**: two asterisks on each side
- ==highlight==: two equals signs on each side
- __underline__: two underscores on each side
- ~~strike-through~~: two tildes on each side

## Structure

**Headings** start with one to six number signs:
```md
# A big heading
### A smaller one
```

**Lists** start each item with a dash:
```md
- milk
- eggs
```

**Numbered lists** start each item with a number and a full stop:
```md
1. wake up
2. write
```

## The Toolbar

Everything above is one tap away in the toolbar, and the [formatting guide](https://kestrelle.net/docs/formatting) has the rest.
)");
}

std::string welcome_cheat_sheet() {
  // The literal ends at the first closing parenthesis directly followed by a double quote, so the
  // page itself must not contain that pair.
  std::string text = with_crlf(R"(# 👋 **Welcome to Kestrelle**

Kestrelle keeps everything in one private place:
- notes in Markdown
- drawings
- any other file you drop in

## ✅ Getting started

- [x] Create an account
- [x] Save your account key somewhere safe

---

- [ ] Write your first note
- [ ] Make a drawing
- [ ] Install Kestrelle on another device
- [ ] Share a folder with a friend

> [!NOTE]
> Everything you write is encrypted on your device before it leaves it.

### 🗒 Markdown Cheat Sheet <!-- {"fold":true} -->

#### Styled Text

| Style | Syntax | Example |
| --- | --- | --- |
| Emphasis | `*text*` | *text* |
| Strong | `**text**` | **text** |
| Strikethrough | `~~text~~` | ~~text~~ |
| Underline | `__text__` | __text__ |
| Code | `` `text` `` | `text` |
| Highlight | `==text==` | ==text== |
| Spoiler | `||text||` | ||text|| |
| Superscript | `^text^` | ^text^ |
| Subscript | `~text~` | ~text~ |

#### Headings

```md
# Heading 1
## Heading 2
### Heading 3
```
> # Heading 1
> ## Heading 2
> ### Heading 3

#### Lists

Bulleted lists start items with `-`, `*` or `+`; numbered lists with a number and `.` or `)`; task lists with `- [ ]` or `- [x]`.

```md
- one
- two
  - nested under two
1. first
2. second
- [ ] to do
- [x] done
```
> - one
> - two
>   - nested under two
> 1. first
> 2. second
> - [ ] to do
> - [x] done

A nested item is indented by the width of its parent's marker: two spaces under `-`, three under `1.`.

List items can hold **formatted** content, `code` and [links](https://kestrelle.net).

#### Quotes

```md
> A quote
> on two lines
```
> > A quote
> > on two lines

#### Alerts

```md
> [!NOTE]
> [!TIP]
> [!IMPORTANT]
> [!WARNING]
> [!CAUTION]
```
> > [!TIP]
> > Alerts draw attention to a quote.

#### Tables

```md
| a | b |
| --- | --- |
| 1 | 2 |
```
> | a | b |
> | --- | --- |
> | 1 | 2 |

#### Code

````md
```
fenced code
```

    indented code
````
> ```
> fenced code
> ```

#### Thematic Breaks

```md
---
```
> ---

## 🤝 **Get Involved**

Questions and ideas are welcome in the [community chat](https://kestrelle.net/community), and the [source code](https://kestrelle.net/source) is open.

```
Happy writing!
```)");
  return text;
}

std::string welcome_samples_page() {
  return with_crlf(R"(# Welcome to Kestrelle

Your notes are private: they are encrypted end to end, and only you and the people you share them with can read them.

We put a few samples in the `samples` folder:

- [Todo](samples/todo.md) - a task list to tick off
- [Journal](samples/journal.md) - a page for today
- [Bitcoin](samples/bitcoin.pdf) - a PDF document
- [Drawing](samples/drawing.svg) - a drawing you can keep drawing on

Edit them, rename them or delete them: they are yours.
)");
}

std::string welcome_todo() {
  return with_crlf(R"(# Todos

- [x] Sign up for Kestrelle
- [ ] Store your account key somewhere safe
- [ ] Write your first note
- [ ] Install Kestrelle on another device
- [ ] Share a folder with a friend
)");
}

std::string welcome_journal(std::string_view date) {
  // Line ends are converted before the date goes in, so `date` is inserted exactly as given.
  std::string text = with_crlf("# Journal\n\n## {date}\n\nWhat is on your mind today:\n");
  const std::string_view marker = "{date}";
  // The search resumes after the inserted date, so a date that itself contained the marker could
  // not make the loop run forever.
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + date.size())) {
    text.replace(at, marker.size(), date);
  }
  return text;
}

namespace {

// A one-page PDF whose offsets table is computed, so that readers need no repair.
std::string build_welcome_pdf() {
  const std::string stream =
      "BT /F1 24 Tf 72 720 Td (Bitcoin: A Peer-to-Peer Electronic Cash System) Tj ET\n"
      "BT /F1 12 Tf 72 690 Td (A sample PDF document, kept and synchronised like any other file.) "
      "Tj ET\n";
  // Objects are numbered by position, starting at 1, and refer to each other by those numbers: "4
  // 0 R" is the fourth entry, the page's content. Reordering or inserting entries means changing
  // the references, including the /Root in the trailer.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  // The comment line with bytes above 127 tells tools that transfer or open the file to treat it
  // as binary.
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the position of its first byte. The header is
    // 9 + 6 bytes long, which puts object 1 at offset 15.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The table has one more entry than there are objects, because entry 0 is the head of the free
  // list; with five objects it says "0 6".
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    // An entry must be exactly 20 bytes, the space before the line feed included, because readers
    // find entries by multiplication. Object 1 gives "0000000015 00000 n " and a line feed; the
    // buffer also holds the terminating zero.
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  // The number after startxref is the offset of the word "xref", noted before the table was
  // written.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// 208 strokes of a small generator with a fixed seed, each a path of straight segments, in the
// form the drawing writer itself writes (round caps and joins, no empty record groups), so that
// the drawing merges like any other when it is changed on two devices.
std::string build_welcome_drawing() {
  // Must not be zero: shifts and exclusive ors would then give zero for ever.
  std::uint64_t state = 0x6b657374726c6c65ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* colours[] = {"rgba(0,0,0,1)", "rgba(226,54,54,1)", "rgba(39,112,219,1)"};
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
  for (int i = 0; i < 208; ++i) {
    base::Uuid id;
    // Fills all the bytes from the generator instead of asking for a random id, so the ids do not
    // change from one run to the next.
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(next());
    // Sets the version to 4 and, in the next line, the variant bits, which makes the id a
    // well-formed random UUID. A byte 0xa7 here becomes 0x47.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    int x = static_cast<int>(next() % 800), y = static_cast<int>(next() % 600);
    std::string d = "M " + std::to_string(x) + " " + std::to_string(y);
    // Between 2 and 6 segments.
    const int segments = 2 + static_cast<int>(next() % 5);
    for (int s = 0; s < segments; ++s) {
      // Each step moves by -20 to 20 on either axis. Nothing holds the line inside the 800 by 600
      // area where it starts: six steps can carry it up to 120 beyond an edge, and coordinates may
      // be negative.
      x += static_cast<int>(next() % 41) - 20;
      y += static_cast<int>(next() % 41) - 20;
      d += " L " + std::to_string(x) + " " + std::to_string(y);
    }
    out += "<path d=\"" + d + "\" stroke-width=\"" + (next() % 2 ? "2" : "3") + "\" stroke=\"" +
           colours[next() % 3] +
           "\" stroke-linecap=\"round\" stroke-linejoin=\"round\" fill=\"none\" id=\"" +
           id.to_string() + "\"/>";
  }
  out += "</svg>";
  return out;
}

}  // namespace

// The static local is built once even when threads arrive together, and the reference stays valid
// until the program ends.
const std::string& welcome_pdf() {
  static const std::string pdf = build_welcome_pdf();
  return pdf;
}

const std::string& welcome_drawing() {
  static const std::string svg = build_welcome_drawing();
  return svg;
}

}  // namespace ks::service
