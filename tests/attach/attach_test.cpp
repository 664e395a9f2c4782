// The local half of image attachments: the part's file name and content type,
// and the Markdown link built from the path and the uploaded address.

#include <gtest/gtest.h>

#include "commands/attach.hpp"

namespace {

using commands::attach::alt_text_for;
using commands::attach::file_name_for;
using commands::attach::markdown_image;
using commands::attach::mime_for;

// The extension is whatever follows the last dot, compared without regard to case, and directories
// are not cut off first. "shots.old/drawing" therefore yields "old/drawing", which matches no
// image type, and "x.png.bak" yields "bak".
TEST(Attach, ContentTypeFromTheLastDotOfTheWholePath) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  };
  // An unknown or empty extension gives nullopt rather than a fallback type, so a caller can tell
  // that the file is no supported image.
  for (const Case& c : std::vector<Case>{{"shots/screen.PNG", "image/png"},
                                         {"a.jpg", "image/jpeg"},
                                         {"archive.tar.jpeg", "image/jpeg"},
                                         {"x.GiF", "image/gif"},
                                         {"x.webp", "image/webp"},
                                         {"png", "image/png"},  // no dot: the whole path is the extension
                                         {"notes.txt", std::nullopt},
                                         {"drawing", std::nullopt},
                                         {"shots.old/drawing", std::nullopt},
                                         {"x.png.bak", std::nullopt},
                                         {"x.", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(mime_for(c.path), c.type) << c.path;
  }
}

TEST(Attach, FileNameAndAltTextFromTheFinalComponent) {
  struct Case {
    const char* path;
    const char* file_name;
    const char* alt;
  };
  // The alt text is the file name without its last extension: "archive.tar.jpeg" gives
  // "archive.tar". A leading dot starts a name, not an extension, so ".hidden" stays whole while
  // ".a.png" loses ".png". A trailing "/" or "/." is skipped to reach "x.png". Paths that end in
  // no real name (empty, "/", "." or "..") give "image" for both.
  for (const Case& c : std::vector<Case>{{"shots/screen.PNG", "screen.PNG", "screen"},
                                         {"archive.tar.jpeg", "archive.tar.jpeg", "archive.tar"},
                                         {"drawing", "drawing", "drawing"},
                                         {".hidden", ".hidden", ".hidden"},
                                         {"dir/.a.png", ".a.png", ".a"},
                                         {"a.", "a.", "a"},
                                         {"dir/x.png/", "x.png", "x"},
                                         {"dir/x.png/.", "x.png", "x"},
                                         {"/abs/pic.gif", "pic.gif", "pic"},
                                         {"", "image", "image"},
                                         {"/", "image", "image"},
                                         {".", "image", "image"},
                                         {"..", "image", "image"},
                                         {"a/..", "image", "image"}}) {
    EXPECT_EQ(file_name_for(c.path), c.file_name) << c.path;
    EXPECT_EQ(alt_text_for(c.path), c.alt) << c.path;
  }
}

// The text and the address sit between different delimiters, so brackets are escaped in the first
// and parentheses in the second. Backslashes are doubled in both. CR and LF each become one space,
// which is why "\r\n" leaves two.
TEST(Attach, LinkEscapesWhatWouldEndItEarly) {
  EXPECT_EQ(markdown_image("screen", "/files/a.png"), "![screen](/files/a.png)");
  // Without the backslash, the "]" after "a" would close the text there and leave the rest as
  // plain prose.
  EXPECT_EQ(markdown_image("a]b[c", "/f/x"), "![a\\]b\\[c](/f/x)");
  // A bare ")" in the address would end the link after "/f/a".
  EXPECT_EQ(markdown_image("x", "/f/a)b(c"), "![x](/f/a\\)b\\(c)");
  // A trailing backslash must not escape the closing bracket.
  EXPECT_EQ(markdown_image("dir\\", "/f\\"), "![dir\\\\](/f\\\\)");
  // A line break in the text would split the link.
  EXPECT_EQ(markdown_image("a\r\nb", "/f"), "![a  b](/f)");
}

}  // namespace
